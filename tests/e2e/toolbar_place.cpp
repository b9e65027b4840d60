#include "tests/e2e/toolbar_place.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova_e2e {

namespace {

using D = PageDriver;

// The smallest window, the first size's neighbourhood and wider.
constexpr int kWidths[] = {800, 900, 1000, 1400};
constexpr int kHeight = 600;

// The toolbar's parts: the symbol box's edges; whether the connect button's label, the
// status text, the account list's choice and the company name show whole; whether the tool
// buttons are inside the window. The account list's choice is measured against the room
// inside its padding.
constexpr const char* kMeasure = R"JS((() => {
  const q = (sel) => document.querySelector('.toolbar ' + sel);
  const fits = (el) => el.scrollWidth <= el.clientWidth + 0.5 && el.scrollHeight <= el.clientHeight + 0.5;
  const symbol = q('input.symbol').getBoundingClientRect();
  const list = q('.accounts');
  let choice = null;
  if (list) {
    const s = getComputedStyle(list);
    const g = document.createElement('canvas').getContext('2d');
    g.font = s.font;
    const text = list.selectedOptions[0]?.textContent ?? '';
    const room = list.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    choice = { text, whole: g.measureText(text).width <= room + 0.5 };
  }
  const status = q('.broker-status');
  const company = q('.company');
  const tools = [...document.querySelectorAll('.toolbar .tool, .toolbar .settings')];
  return {
    width: innerWidth,
    symbol: { l: symbol.left, r: symbol.right },
    connect: { text: q('.connect').textContent.trim(), whole: fits(q('.connect')) },
    status: status && { text: status.textContent, whole: fits(status) },
    choice,
    company: company && { text: company.textContent.trim(), whole: fits(company) },
    toolsInside: tools.length === 3 && tools.every((t) => t.getBoundingClientRect().right <= innerWidth + 0.5),
  };
})())JS";

}  // namespace

Json toolbar_at_widths(const std::string& label) {
  Json out = Json::array();
  for (int width : kWidths) {
    if (!D::handle().set_size(label, webview::Size{width, kHeight})) return Json();
    if (!D::await_true(label, "innerWidth === " + std::to_string(width))) return Json();
    // Laid out at this width: two frames painted.
    Json m = D::call(label, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r("
                            + std::string(kMeasure) + "))))");
    if (m["ok"] != true) return Json();
    out.push_back(m["value"]);
  }
  return out;
}

void expect_symbol_box_in_place(const Json& now, const Json& before) {
  ASSERT_TRUE(now.is_array() && before.is_array()) << now.dump() << "\n" << before.dump();
  ASSERT_EQ(now.size(), before.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    const Json& m = now[i];
    SCOPED_TRACE(m.dump() + "\nbefore: " + before[i].dump());
    ASSERT_EQ(m["width"], before[i]["width"]);
    EXPECT_NEAR(m["symbol"]["l"].get<double>(), before[i]["symbol"]["l"].get<double>(), 0.5);
    EXPECT_NEAR(m["symbol"]["r"].get<double>(), before[i]["symbol"]["r"].get<double>(), 0.5);
    EXPECT_EQ(m["connect"]["whole"], true);
    EXPECT_EQ(m["toolsInside"], true);
    if (m["choice"].is_object()) {
      EXPECT_EQ(m["choice"]["whole"], true);
    }
    if (m["status"].is_object()) {
      EXPECT_EQ(m["status"]["whole"], true);
    }
    if (m["company"].is_object()) {
      EXPECT_TRUE(m["company"]["whole"] == true || m["width"].get<int>() < 900) << "cut only in a narrow window";
    }
  }
}

}  // namespace kestrova_e2e
