// The real program across restarts, driven from the keyboard: Control+w ends it with exit
// code 0, and always-on-top, the layout and the window's size and place come back when
// it starts again. Every test runs in an X server and HOME of its own.
#include "tests/e2e/support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kestrova_e2e;
using Json = nlohmann::json;

constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

struct Running {
  Child app;
  std::string id;
};

std::optional<Running> start_program(const std::string& tag) {
  auto app = Child::start_program({KESTROVA2_BINARY}, {{"NO_COLOR", "1"}}, home(), home() + "/" + tag + ".out",
                                  home() + "/" + tag + ".err");
  if (!app) return std::nullopt;
  const std::vector<std::string> ids = shown_windows_of(*app, kMainTitle);
  if (ids.empty()) return std::nullopt;
  return Running{std::move(*app), ids.front()};
}

// What the page has stored, as the web engine wrote it to disk.
Json stored_items() {
  const std::string script =
      "import glob, json, os, sqlite3\n"
      "out = {}\n"
      "for f in glob.glob(os.path.join(os.environ.get('XDG_DATA_HOME') or os.path.expanduser('~/.local/share'),"
      " 'com.brisklane.kestrova2', 'localstorage', '*.localstorage')):\n"
      "    try:\n"
      "        c = sqlite3.connect('file:' + f + '?mode=ro', uri=True, timeout=5)\n"
      "        for k, v in c.execute('select key, value from ItemTable'):\n"
      "            out[k] = bytes(v).decode('utf-16-le')\n"
      "        c.close()\n"
      "    except sqlite3.Error:\n"
      "        pass  # being written: read again at the next poll\n"
      "print(json.dumps(out))\n";
  RunResult r = run({"python3", "-c", script});
  if (r.exit_code != 0) return Json::object();
  Json parsed = Json::parse(r.out, nullptr, false);
  return parsed.is_discarded() ? Json::object() : parsed;
}

// The colour of one pixel of the toolbar's empty middle, as "#RRGGBB": the toolbar's own
// #1A1A1A, or darker while the hotkey overlay covers the window.
std::string toolbar_colour(const std::string& id) {
  auto g = window_geometry(id);
  if (!g) return {};
  const std::string at = "1x1+" + std::to_string(g->x + g->width / 2) + "+" + std::to_string(g->y + 3);
  RunResult r = run({"import", "-window", "root", "-crop", at, "txt:-"});
  // "# ImageMagick pixel enumeration: ..." then "0,0: (26,26,26)  #1A1A1A  srgb(...)".
  const auto hash = r.out.find('#', r.out.find('\n'));
  return hash == std::string::npos ? std::string() : r.out.substr(hash, 7);
}

bool overlay_gone(const std::string& id) { return toolbar_colour(id) == "#1A1A1A"; }

bool above(const std::string& id) {
  return window_property(id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

TEST(Restart, ControlWEndsTheProgramWithCodeZeroEvenAtTheStartOverlay) {
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  auto first = start_program("run");
  ASSERT_TRUE(first.has_value()) << describe_windows();
  ASSERT_TRUE(press_keys(first->id, {"ctrl+w"}));
  const auto code = first->app.wait_for(kPatience);
  ASSERT_TRUE(code.has_value()) << "Control+w did not end the program";
  EXPECT_EQ(*code, 0) << read_file(home() + "/run.err");
}

TEST(Restart, AlwaysOnTopLayoutAndGeometryComeBack) {
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  auto first = start_program("first");
  ASSERT_TRUE(first.has_value()) << describe_windows();
  EXPECT_FALSE(above(first->id));
  // The first key only dismisses the overlay; then wide layout and always-on-top.
  ASSERT_TRUE(wait_until([&] { return toolbar_colour(first->id).starts_with("#0"); }))
      << toolbar_colour(first->id);
  ASSERT_TRUE(press_keys(first->id, {"q"}));
  ASSERT_TRUE(wait_until([&] { return overlay_gone(first->id); })) << toolbar_colour(first->id);
  ASSERT_TRUE(press_keys(first->id, {"m", "a"}));
  ASSERT_TRUE(wait_until([&] { return above(first->id); })) << "a did not set always-on-top";
  ASSERT_EQ(run({"xdotool", "windowsize", first->id, "1000", "700"}).exit_code, 0);
  ASSERT_TRUE(wait_until([] {
    const Json items = stored_items();
    if (!items.contains("kestrova2-window-geo")) return false;
    const Json geo = Json::parse(items["kestrova2-window-geo"].get<std::string>(), nullptr, false);
    return !geo.is_discarded() && geo.value("width", 0) == 1000 && geo.value("height", 0) == 700;
  })) << stored_items().dump();
  const Json items = stored_items();
  EXPECT_EQ(items.value("kestrova2-layout", ""), "wide") << items.dump();
  EXPECT_EQ(items.value("kestrova2-aot", ""), "true") << items.dump();
  ASSERT_TRUE(press_keys(first->id, {"ctrl+w"}));
  ASSERT_EQ(first->app.wait_for(kPatience), 0);

  auto second = start_program("second");
  ASSERT_TRUE(second.has_value()) << describe_windows();
  EXPECT_TRUE(wait_until([&] { return above(second->id); })) << "always-on-top was not restored";
  EXPECT_TRUE(wait_until([&] {
    auto g = window_geometry(second->id);
    return g && g->width == 1000 && g->height == 700;
  })) << describe_windows();
  // The page is drawn (the overlay first), then shown without it.
  EXPECT_TRUE(wait_until([&] { return toolbar_colour(second->id).starts_with("#0"); })) << toolbar_colour(second->id);
  ASSERT_TRUE(press_keys(second->id, {"q"}));
  EXPECT_TRUE(wait_until([&] { return overlay_gone(second->id); })) << toolbar_colour(second->id);
  EXPECT_TRUE(screenshot(std::string(KESTROVA_E2E_ARTIFACTS) + "/restart-wide-on-top.png"));
  ASSERT_TRUE(press_keys(second->id, {"ctrl+w"}));
  EXPECT_EQ(second->app.wait_for(kPatience), 0);
}

}  // namespace
