// The real application in this process: the real window context with the embedded page,
// the real builder with its setup hook and dispatcher, under Xvfb with a window manager.
// The test drives the page through its own bridge (scripts evaluated in the page call
// window.__KESTROVA__) and hears the outcomes through one extra command, "__e2e_report";
// every other call goes to the real dispatcher.
#include "app/src/settings/settings_file.h"
#include "core/src/debug.h"
#include "platform/webview/app.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace webview = kestrova_platform::webview;
using webview::Json;
using namespace kestrova_e2e;
using namespace std::chrono_literals;

constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
// The page driver runs the application; these keep this file's own names.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  return PageDriver::pump_until(done, limit);
}

template <class F>
auto off_thread(F fn) {
  return PageDriver::off_thread(std::move(fn));
}

// The work area of the screen (the whole screen less the desktop's panels), as the window
// manager publishes it.
std::optional<Geometry> work_area() {
  Geometry g;
  const std::string out = run({"xprop", "-root", "_NET_WORKAREA"}).out;
  if (std::sscanf(out.c_str(), "_NET_WORKAREA(CARDINAL) = %d, %d, %d, %d", &g.x, &g.y, &g.width, &g.height) != 4) {
    return std::nullopt;
  }
  return g;
}

::testing::AssertionResult answered_null(const Json& outcome) {
  if (outcome.value("ok", false) && outcome.contains("value") && outcome["value"].is_null()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << outcome.dump();
}

class PageE2E : public ::testing::Test {
 protected:
  // The application, started by the first test of the process and shared by the rest. Not
  // in SetUpTestSuite: an assertion failing there makes the tests count as skipped.
  static std::string start_once() {
    if (app_ != nullptr) return {};
    // Stopped when the process ends, after every suite that shares the application.
    auto wm = shared_window_manager();
    if (!wm) return wm.error();
    const char* home = std::getenv("HOME");
    if (home == nullptr) return "HOME is not set";
    log_path_ = std::string(home) + "/kestrova2-debug.log";
    kestrova_core::debug::LOG_PATH.set(log_path_);

    auto failed = PageDriver::start(kestrova2::config::Kestrova2Config::load());
    if (failed) return *failed;
    app_ = &PageDriver::app();  // lives as long as the process
    return {};
  }

  void SetUp() override {
    const std::string failed = start_once();
    ASSERT_TRUE(failed.empty()) << failed;
    // ctest gives every test a process of its own; run together, the tests after the
    // one that ends the application have nothing left to drive.
    if (ended_) GTEST_SKIP() << "the application has ended in this process";
    ASSERT_TRUE(await_page("main")) << "the main page never answered";
  }

  static webview::AppHandle app() { return app_->handle(); }

  // Evaluates `expression` (a promise or a value) in the window's page and returns its
  // outcome: {ok, value} or {ok: false, error, type}.
  static Json call(const std::string& label, const std::string& expression,
                   std::chrono::milliseconds limit = kPatience) {
    return PageDriver::call(label, expression, limit);
  }

  static Json invoke(const std::string& label, const std::string& command, const Json& args) {
    return call(label, "K.invoke(" + js(command) + ", " + args.dump() + ")");
  }

  // The page has loaded, its bridge is there and it answers.
  static bool await_page(const std::string& label) { return PageDriver::await_page(label); }

  static std::size_t event_count() { return PageDriver::reported_events().size(); }

  static std::vector<Json> events_since(std::size_t mark) {
    const auto all = PageDriver::reported_events();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }

  static std::vector<std::string> visible(const std::string& title) {
    return off_thread([title] { return visible_windows_titled(title); });
  }

  static std::vector<std::string> await_visible(const std::string& title) {
    std::vector<std::string> ids;
    pump_until([&] { return !(ids = visible(title)).empty(); });
    return ids;
  }

  static webview::App* app_;
  static std::string log_path_;
  static bool ended_;
};

webview::App* PageE2E::app_ = nullptr;
std::string PageE2E::log_path_;
bool PageE2E::ended_ = false;

TEST_F(PageE2E, MainWindowShowsTheVersionInItsTitleAndSize) {
  EXPECT_TRUE(pump_until([] { return app().title("main").value_or("") == kMainTitle; }))
      << app().title("main").value_or("");
  EXPECT_EQ(call("main", "document.title")["value"], kMainTitle);
  EXPECT_EQ(call("main", "location.search")["value"], "");
  const auto ids = await_visible(kMainTitle);
  ASSERT_EQ(ids.size(), 1u) << off_thread([] { return describe_windows(); });
  auto g = off_thread([id = ids.front()] { return window_geometry(id); });
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, 1400);
  EXPECT_EQ(g->height, 800);

  // The page's geometry queries: outer takes in the window manager's frame, inner is
  // the client area where X shows it.
  auto frame = off_thread([id = ids.front()] { return frame_extents(id); });
  ASSERT_TRUE(frame.has_value());
  EXPECT_GT(frame->top, 0) << "no title bar";
  Json geo = call("main",
                  "Promise.all([K.window.innerSize(), K.window.outerSize(), K.window.innerPosition(),"
                  " K.window.outerPosition()])");
  ASSERT_EQ(geo["ok"], true) << geo.dump();
  const nlohmann::json v = geo["value"];
  EXPECT_EQ(v[0], (nlohmann::json{{"width", 1400}, {"height", 800}}));
  EXPECT_EQ(v[1], (nlohmann::json{{"width", 1400 + frame->left + frame->right},
                                  {"height", 800 + frame->top + frame->bottom}}));
  EXPECT_EQ(v[2], (nlohmann::json{{"x", g->x}, {"y", g->y}}));
  EXPECT_EQ(v[3], (nlohmann::json{{"x", g->x - frame->left}, {"y", g->y - frame->top}}));
}

TEST_F(PageE2E, BridgeAnswersTheCoreCommandsAndItsErrorTexts) {
  EXPECT_EQ(invoke("main", "get_version", Json::object())["value"], "0.1.1374 (0636e354)");

  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"Get_Version", Json::object(), "Command Get_Version not found"},
      {"nope", Json::object(), "Command nope not found"},
      {"open_detached_panel", Json::object(),
       "invalid args `alwaysOnTop` for command `open_detached_panel`: command open_detached_panel missing required "
       "key alwaysOnTop"},
      {"open_locator_panel", Json{{"other", true}},
       "invalid args `alwaysOnTop` for command `open_locator_panel`: command open_locator_panel missing required "
       "key alwaysOnTop"},
      // A task command: the answer comes back from the runtime.
      {"place_order", Json{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LMT"}, {"quantity", 1}},
       "invalid args `tif` for command `place_order`: command place_order missing required key tif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Json r = invoke("main", c.command, c.args);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["type"], "string");  // the plain text, not an Error object
  }
  // A boolean of the wrong kind fails before the body: no window appears.
  Json wrong = invoke("main", "open_detached_panel", Json{{"alwaysOnTop", "yes"}});
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_TRUE(wrong.value("error", "").starts_with(
      "invalid args `alwaysOnTop` for command `open_detached_panel`: "))
      << wrong.dump();
  EXPECT_FALSE(app().has_window("detached-panel"));

  // A task command with a real body answers through the runtime.
  Json ui = invoke("main", "get_ui_settings", Json::object());
  ASSERT_EQ(ui["ok"], true) << ui.dump();
  EXPECT_TRUE(ui["value"].contains("splash_timeout_secs")) << ui.dump();

  // invoke never throws: JSON drops a function, a cycle rejects with a text.
  EXPECT_EQ(call("main", "K.invoke('get_version', { f() {} })")["value"], "0.1.1374 (0636e354)");
  Json cycle = call("main", "(() => { const o = {}; o.o = o; return K.invoke('get_version', o); })()");
  EXPECT_EQ(cycle["ok"], false);
  EXPECT_EQ(cycle["type"], "string");
}

TEST_F(PageE2E, ToggleDebugFlipsTheSwitchAndLogsEachFlip) {
  const bool initial = kestrova_core::debug::DEBUG_ENABLED.load();
  // The keys' order is read in the page: objects the page sends back may be reordered.
  Json first = call("main", "K.invoke('toggle_debug').then((r) => ({ keys: Object.keys(r), r }))");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"]["keys"], Json::parse(R"(["enabled", "log_file"])"));
  EXPECT_EQ(first["value"]["r"]["enabled"], !initial);
  EXPECT_EQ(first["value"]["r"]["log_file"], log_path_);
  EXPECT_EQ(kestrova_core::debug::DEBUG_ENABLED.load(), !initial);
  Json second = invoke("main", "toggle_debug", Json::object());
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["value"]["enabled"], initial);
  EXPECT_EQ(kestrova_core::debug::DEBUG_ENABLED.load(), initial);

  const std::string log = read_file(log_path_);
  const auto enabled = log.find("[debug] Debug logging ENABLED by user");
  const auto disabled = log.find("[debug] Debug logging DISABLED by user");
  ASSERT_NE(enabled, std::string::npos) << log;
  ASSERT_NE(disabled, std::string::npos) << log;
  EXPECT_EQ(enabled < disabled, !initial) << log;
}

// The opening of a script that walks the settings dialog: its helpers (a pause, a wait of
// up to 30 s for a condition, a wait for two painted frames), and the dialog opened with
// Escape once the splash has gone. The script goes on inside the async function.
constexpr const char* kOpenSettingsDialog = R"JS((async () => {
    const pause = () => new Promise((r) => setTimeout(r, 50));
    const until = async (ok) => { for (let i = 0; i < 600 && !ok(); i++) await pause(); return !!ok(); };
    const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    if (!document.querySelector('.backdrop')) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    if (!(await until(() => document.querySelector('.backdrop .tab') && !document.querySelector('.splash')))) {
      throw new Error('the dialog never opened');
    }
)JS";

// The trader clicks each tab where the tabs stood when the dialog opened; the tabs hold
// content of different heights, and the dialog must neither move nor close under the click.
TEST_F(PageE2E, SettingsDialogStaysInPlaceAcrossItsTabs) {
  Json walk = call("main", std::string(kOpenSettingsDialog) + R"JS(
    const centre = (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
    const points = [...document.querySelectorAll('.backdrop .tab')].map(centre);
    const seen = [];
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      hit?.click();
      // The tab's settings have loaded (or failed to) once Save is on or the tab says why.
      await until(() => !document.querySelector('.backdrop') ||
        !document.querySelector('.backdrop .save').disabled || document.querySelector('.backdrop .load-error'));
      await painted();
      const box = document.querySelector('.backdrop .box');
      const r = box?.getBoundingClientRect();
      const what = (e) => !e ? null : e.classList.contains('tab') ? e.textContent.trim() : `${e.tagName} ${e.className}`;
      seen.push({ hit: what(hit), open: !!box,
        active: document.querySelector('.backdrop .tab.active')?.textContent.trim() ?? null,
        top: r ? r.top : null, height: r ? r.height : null });
    }
    document.querySelector('.backdrop .actions button:not(.save)')?.click();
    return seen;
  })())JS");
  ASSERT_EQ(walk["ok"], true) << walk.dump();
  const Json& seen = walk["value"];
  ASSERT_EQ(seen.size(), 4u) << seen.dump();
  const char* labels[] = {"Broker", "Orders", "App Keys", "Trade Keys"};
  std::vector<double> heights;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(seen[i]["hit"], labels[i]) << seen.dump();
    EXPECT_EQ(seen[i]["open"], true) << seen.dump();
    EXPECT_EQ(seen[i]["active"], labels[i]) << seen.dump();
    EXPECT_EQ(seen[i]["top"], seen[0]["top"]) << seen.dump();
    if (seen[i]["height"].is_number()) heights.push_back(seen[i]["height"].get<double>());
  }
  // The walk only shows something when the tabs' heights differ.
  ASSERT_EQ(heights.size(), 4u);
  EXPECT_NE(*std::min_element(heights.begin(), heights.end()), *std::max_element(heights.begin(), heights.end()))
      << seen.dump();
  EXPECT_TRUE(PageDriver::await_true("main", "!document.querySelector('.backdrop')"));
}

// Walks the settings dialog through its tabs (and the fields each choice shows) and
// reports every control the dialog does not show whole. A control must lie inside the
// content of every box between it and the dialog that cuts what overflows it (a table
// cell cuts its text and draws an ellipsis over what runs into its padding), inside the
// dialog's content from side to side, and, once the dialog is scrolled to it (it scrolls
// only up and down), inside what the dialog shows and inside the window.
Json measure_settings_dialog() {
  return PageDriver::call("main", std::string(kOpenSettingsDialog) + R"JS(
    const box = document.querySelector('.backdrop .box');
    const tab = async (label) => {
      [...box.querySelectorAll('.tab')].find((t) => t.textContent.trim() === label).click();
      if (!(await until(() => !box.querySelector('.save').disabled || box.querySelector('.load-error')))) {
        throw new Error(`the ${label} tab never loaded`);
      }
    };
    const field = (label) => [...box.querySelectorAll('.field')]
      .find((f) => f.firstElementChild.textContent === label)?.querySelector('input, select');
    // A choice may bring the next field: each waits until the dialog has redrawn.
    const set = async (label, v) => {
      const el = field(label);
      if (!el) throw new Error(`no field ${label}`);
      el.value = v;
      el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
      await painted();
    };
    const round = (b) => ({ l: Math.round(b.l), r: Math.round(b.r), t: Math.round(b.t), b: Math.round(b.b) });
    const rect = (r) => round({ l: r.left, r: r.right, t: r.top, b: r.bottom });
    const what = (el) => `${el.tagName.toLowerCase()}${el.className ? '.' + el.className.split(' ')[0] : ''}` +
      ` "${(el.textContent || el.placeholder || el.value || '').trim().slice(0, 20)}"`;
    // An element's rectangle without its border (padding box) or also without its padding.
    const inset = (el, padding) => {
      const r = el.getBoundingClientRect(), c = getComputedStyle(el);
      const px = (side) => parseFloat(c.getPropertyValue(`border-${side}-width`)) +
        (padding ? parseFloat(c.getPropertyValue(`padding-${side}`)) : 0);
      return { l: r.left + px('left'), t: r.top + px('top'), r: r.right - px('right'), b: r.bottom - px('bottom') };
    };
    const within = (r, b) => r.left >= b.l - 0.5 && r.right <= b.r + 0.5 && r.top >= b.t - 0.5 && r.bottom <= b.b + 0.5;
    // The dialog's own scroll bar takes its room from the padding box's right.
    const shown = () => {
      const b = inset(box, false);
      return { ...b, r: b.l + box.clientWidth, b: b.t + box.clientHeight };
    };
    const check = (el) => {
      const cut = [];
      for (let up = el.parentElement; up && up !== box; up = up.parentElement) {
        if (getComputedStyle(up).overflowX !== 'visible' && !within(el.getBoundingClientRect(), inset(up, true))) {
          cut.push({ by: what(up), at: rect(el.getBoundingClientRect()), room: round(inset(up, true)) });
        }
      }
      const content = inset(box, true);
      const r0 = el.getBoundingClientRect();
      if (r0.width === 0 || r0.left < content.l - 0.5 || r0.right > content.r + 0.5) {
        cut.push({ by: 'the dialog, side to side', at: rect(r0), room: round(content) });
      }
      // Scrolled to it as a trader would.
      const b = shown();
      if (r0.top < b.t) box.scrollTop -= b.t - r0.top;
      else if (r0.bottom > b.b) box.scrollTop += Math.min(r0.bottom - b.b, r0.top - b.t);
      const r = el.getBoundingClientRect();
      if (!within(r, shown()) || !within(r, { l: 0, t: 0, r: innerWidth, b: innerHeight })) {
        cut.push({ by: 'the dialog or the window, scrolled to it', at: rect(r), room: round(shown()) });
      }
      return cut;
    };

    const views = [
      ['Broker', async () => {
        await tab('Broker'); await set('Type', 'dxtrade'); await set('Source', 'ibkr'); await set('Protocol', 'quic');
      }],
      ['Broker IBKR tunnel', async () => { await set('Type', 'ibkr'); await set('Protocol', 'quic-tunnel'); }],
      ['Broker own quotes', async () => { await set('Source', 'broker'); }],
      ['Orders', async () => { await tab('Orders'); await set('Order Type', 'limit'); }],
      ['Orders limit close', async () => {
        const close = [...box.querySelectorAll('fieldset')][1].querySelector('select');
        close.value = 'limit'; close.dispatchEvent(new Event('change', { bubbles: true }));
      }],
      ['App Keys', async () => { await tab('App Keys'); }],
      ['Trade Keys', async () => {
        await tab('Trade Keys');
        box.querySelector('.add').click();
      }],
    ];
    const seen = [];
    for (const [name, show] of views) {
      await show();
      await painted();
      const controls = [...box.querySelectorAll('input, select, button')];
      const outside = controls.flatMap((el) => check(el).map((c) => ({ what: what(el), ...c })));
      box.scrollTop = 0;
      seen.push({ name, controls: controls.length, remove: box.querySelectorAll('.remove').length,
        scrolls: box.scrollHeight > box.clientHeight, wider: box.scrollWidth - box.clientWidth,
        box: rect(box.getBoundingClientRect()), outside });
    }
    return { width: innerWidth, height: innerHeight, seen };
  })())JS");
}

// The dialog's every control lies inside it, on every tab, at the window's first size and
// at its smallest (where the box scrolls).
TEST_F(PageE2E, EveryControlOfTheSettingsDialogLiesInsideIt) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1400, 800}, Size{800, 400}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(app().set_size("main", webview::Size{size.width, size.height}).has_value());
    ASSERT_TRUE(PageDriver::await_true("main", "innerWidth === " + std::to_string(size.width) +
                                                   " && innerHeight === " + std::to_string(size.height)))
        << PageDriver::value("main", "[innerWidth, innerHeight]").dump();
    Json m = measure_settings_dialog();
    ASSERT_EQ(m["ok"], true) << m.dump();
    // The Trade Keys tab, as measured last, for the eye.
    EXPECT_TRUE(PageDriver::screenshot("settings-trade-keys-" + std::to_string(size.width) + "x" +
                                       std::to_string(size.height) + ".png"));
    ASSERT_EQ(PageDriver::call("main", "([...document.querySelectorAll('.backdrop .actions button')]"
                                       ".find((b) => b.textContent.trim() === 'Close').click(), true)")["ok"],
              true);
    ASSERT_TRUE(PageDriver::await_true("main", "!document.querySelector('.backdrop')"));
    const Json& seen = m["value"]["seen"];
    ASSERT_EQ(seen.size(), 7u) << seen.dump();
    for (const auto& view : seen) {
      SCOPED_TRACE(view["name"].get<std::string>());
      EXPECT_GT(view["controls"].get<int>(), 4) << view.dump();
      EXPECT_EQ(view["outside"], Json::array()) << view.dump();
      EXPECT_LE(view["wider"].get<double>(), 0.0) << "the box scrolls sideways: " << view.dump();
    }
    // The key tables have their rows (the default keys, one added), each with its "x".
    EXPECT_GE(seen[5]["remove"].get<int>(), 10) << seen[5].dump();
    EXPECT_GE(seen[6]["remove"].get<int>(), 7) << seen[6].dump();
    if (size.height == 400) {
      EXPECT_TRUE(seen[0]["scrolls"].get<bool>()) << "the walk never had to scroll: " << seen[0].dump();
    }
  }
  ASSERT_TRUE(app().set_size("main", webview::Size{1400, 800}).has_value());
  EXPECT_TRUE(PageDriver::await_true("main", "innerWidth === 1400 && innerHeight === 800"));
}

// With a panel still open, the host would not end on its own (a window is left), so this
// shows the setup hook's close handler on the main window at work.
TEST_F(PageE2E, ClosingTheMainWindowEndsTheApplicationWithCodeZeroWhileAPanelIsOpen) {
  ASSERT_TRUE(answered_null(invoke("main", "open_locator_panel", Json{{"alwaysOnTop", false}})));
  ASSERT_EQ(await_visible("Short Locates").size(), 1u);
  const auto main_ids = await_visible(kMainTitle);
  ASSERT_EQ(main_ids.size(), 1u);
  ASSERT_TRUE(off_thread([id = main_ids.front()] { return close_with_window_manager(id); }));
  ASSERT_TRUE(pump_until([] { return !app().has_window("main"); })) << "the main window stayed";
  EXPECT_TRUE(app().has_window("locator-panel"));
  // Should the loop not have been told to end, this stops it with another code.
  g_timeout_add_seconds(static_cast<guint>(kPatience.count() / 1000), [](gpointer) -> gboolean {
    app().exit(99);
    return G_SOURCE_REMOVE;
  }, nullptr);
  ended_ = true;
  EXPECT_EQ(app_->run(), 0);
}

struct PanelCase {
  const char* label;
  const char* open;
  const char* close;
  const char* title;
  const char* view;
  int width, height, min_width, min_height;
  const char* closed_event;
};

// Names the case in test listings (ctest test names stay stable).
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.view; }

class Panels : public PageE2E, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(Panels, OpenShowsOneWindowAndClosingHidesIt) {
  const PanelCase& p = GetParam();
  // The main page reports the closed events it hears.
  Json listening = call("main",
                        "(() => { if (window.__e2eListening) return; window.__e2eListening = true;"
                        " for (const ev of ['detached-panel-closed', 'locator-panel-closed'])"
                        " K.listen(ev, (e) => K.invoke('__e2e_report', { id: 'event', out: { event: e.event,"
                        " target: e.target, payload: e.payload } })); })()");
  ASSERT_EQ(listening["ok"], true) << listening.dump();

  // Closing a panel that was never opened creates nothing.
  EXPECT_TRUE(answered_null(invoke("main", p.close, Json::object())));
  EXPECT_FALSE(app().has_window(p.label));

  // The main window low on the screen, where a panel as tall as this one, opened level
  // with it, would hang below the screen's edge.
  const auto main_ids = await_visible(kMainTitle);
  ASSERT_EQ(main_ids.size(), 1u);
  ASSERT_TRUE(app().set_position("main", webview::Position{100, 420}));
  ASSERT_TRUE(pump_until([&] {
    auto m = off_thread([id = main_ids.front()] { return window_geometry(id); });
    return m && m->y > 420;
  })) << off_thread([] { return describe_windows(); });

  const std::size_t mark = event_count();
  EXPECT_TRUE(answered_null(invoke("main", p.open, Json{{"alwaysOnTop", false}})));
  auto ids = await_visible(p.title);
  ASSERT_EQ(ids.size(), 1u) << off_thread([] { return describe_windows(); });
  const std::string id = ids.front();
  auto g = off_thread([id] { return window_geometry(id); });
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, p.width);
  EXPECT_EQ(g->height, p.height);
  // It opens beside the main window, wholly on the screen, its frame and title bar included:
  // with no room right of the main window, along its right edge; level with its top, moved up
  // as far as the screen needs.
  const auto frame = off_thread([id] { return frame_extents(id); });
  const auto area = off_thread([] { return work_area(); });
  const auto main_g = off_thread([id = main_ids.front()] { return window_geometry(id); });
  const auto main_frame = off_thread([id = main_ids.front()] { return frame_extents(id); });
  ASSERT_TRUE(frame.has_value() && area.has_value() && main_g.has_value() && main_frame.has_value());
  const int outer_height = g->height + frame->top + frame->bottom;
  EXPECT_EQ(g->x + g->width + frame->right, main_g->x + main_g->width + main_frame->right);
  EXPECT_EQ(g->y - frame->top, std::min(main_g->y - main_frame->top, area->y + area->height - outer_height));
  const std::string where = "client area " + std::to_string(g->width) + "x" + std::to_string(g->height) + " at " +
                            std::to_string(g->x) + "," + std::to_string(g->y) + ", frame top " +
                            std::to_string(frame->top) + ", work area " + std::to_string(area->width) + "x" +
                            std::to_string(area->height) + " at " + std::to_string(area->x) + "," +
                            std::to_string(area->y);
  EXPECT_GE(g->x - frame->left, area->x) << where;
  EXPECT_GE(g->y - frame->top, area->y) << where;
  EXPECT_LE(g->x + g->width + frame->right, area->x + area->width) << where;
  EXPECT_LE(g->y + g->height + frame->bottom, area->y + area->height) << where;
  const std::string hints = off_thread([id] { return window_property(id, "WM_NORMAL_HINTS"); });
  EXPECT_NE(hints.find("minimum size: " + std::to_string(p.min_width) + " by " + std::to_string(p.min_height)),
            std::string::npos)
      << hints;
  EXPECT_EQ(off_thread([id] { return window_property(id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE"),
            std::string::npos);

  // The panel shows the same page with its view; its bridge reaches the core too. A
  // marker tells later whether the page was ever reloaded.
  ASSERT_TRUE(await_page(p.label));
  EXPECT_EQ(call(p.label, "location.search")["value"], std::string("?view=") + p.view);
  EXPECT_EQ(invoke(p.label, "get_version", Json::object())["value"], "0.1.1374 (0636e354)");
  ASSERT_EQ(call(p.label, "window.__e2eMarker = 'first load'")["ok"], true);
  const std::string shot = std::string(KESTROVA_E2E_ARTIFACTS) + "/panel-" + p.view + ".png";
  EXPECT_TRUE(off_thread([shot] { return screenshot(shot); }));

  // A second open shows the same window and applies always-on-top; no second window.
  EXPECT_EQ(invoke("main", p.open, Json{{"alwaysOnTop", true}})["ok"], true);
  EXPECT_EQ(off_thread([&] { return windows_titled(p.title); }), std::vector<std::string>{id});
  EXPECT_TRUE(pump_until([&] {
    return off_thread([id] { return window_property(id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  }));

  // The close command hides without an event.
  EXPECT_TRUE(answered_null(invoke("main", p.close, Json::object())));
  EXPECT_TRUE(pump_until([&] { return visible(p.title).empty(); }));
  EXPECT_TRUE(app().has_window(p.label));
  EXPECT_EQ(app().is_visible(p.label).value_or(true), false);

  // The window manager's close (Alt+F4) hides it and tells every window.
  EXPECT_EQ(invoke("main", p.open, Json{{"alwaysOnTop", false}})["ok"], true);
  ASSERT_EQ(await_visible(p.title), std::vector<std::string>{id});
  ASSERT_TRUE(off_thread([id] { return close_with_window_manager(id); }));
  EXPECT_TRUE(pump_until([&] { return event_count() > mark; })) << "no closed event";
  EXPECT_TRUE(pump_until([&] { return visible(p.title).empty(); }));
  EXPECT_TRUE(app().has_window(p.label));

  // So does a close request from the host.
  EXPECT_EQ(invoke("main", p.open, Json{{"alwaysOnTop", false}})["ok"], true);
  ASSERT_EQ(await_visible(p.title), std::vector<std::string>{id});
  ASSERT_TRUE(app().close(p.label));
  EXPECT_TRUE(pump_until([&] { return event_count() > mark + 1; })) << "no closed event";
  EXPECT_TRUE(pump_until([&] { return visible(p.title).empty(); }));

  // One event per user close, none for the close command; payload null, for every window.
  ASSERT_EQ(call("main", "true")["ok"], true);  // anything still on its way has arrived
  const auto heard = events_since(mark);
  ASSERT_EQ(heard.size(), 2u) << Json(heard).dump();
  for (const auto& e : heard) {
    EXPECT_EQ(e["event"], p.closed_event);
    EXPECT_TRUE(e["payload"].is_null());
    EXPECT_TRUE(e["target"].is_null());
  }
  // The panel's page was never reloaded, and the program goes on: the main window stays.
  EXPECT_EQ(call(p.label, "window.__e2eMarker")["value"], "first load");
  EXPECT_EQ(visible(kMainTitle).size(), 1u);
  EXPECT_TRUE(app().has_window("main"));
}

INSTANTIATE_TEST_SUITE_P(Windows, Panels,
                         ::testing::Values(PanelCase{"detached-panel", "open_detached_panel", "close_detached_panel",
                                                     "Positions & Orders", "detached", 420, 600, 300, 200,
                                                     "detached-panel-closed"},
                                           PanelCase{"locator-panel", "open_locator_panel", "close_locator_panel",
                                                     "Short Locates", "locator", 700, 260, 500, 180,
                                                     "locator-panel-closed"}),
                         [](const ::testing::TestParamInfo<PanelCase>& case_info) {
                           return std::string(case_info.param.view);
                         });

// At a fresh start the overlay of keys covers the window. The trader's first click on the
// symbol box puts the box in focus, so the letters typed next are the symbol's and run no
// shortcut (a: always on top, l: the short-locate window). The click and the keys are the X
// server's, to whichever window the window manager has given the pointer and the keyboard.
// Each run is a fresh start: under ctest a process, X server and window manager of its own.
class FreshStart : public PageE2E, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    const bool fresh = app_ == nullptr;
    PageE2E::SetUp();
    if (!fresh) GTEST_SKIP() << "a fresh start needs a process of its own (ctest gives each test one)";
  }
};

TEST_P(FreshStart, TheFirstClickOnTheSymbolBoxTakesTheLettersTypedNext) {
  const auto ids = await_visible(kMainTitle);
  ASSERT_EQ(ids.size(), 1u) << off_thread([] { return describe_windows(); });
  const std::string id = ids.front();
  constexpr const char* kBox = "document.querySelector('.toolbar input.symbol')";
  // The page as the trader first sees it: the overlay over the toolbar.
  ASSERT_TRUE(PageDriver::await_true("main", std::string("document.querySelector('.splash') && ") + kBox));
  const Json centre = call("main", std::string("(() => { const r = ") + kBox +
                                       ".getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
                                       " Math.round(r.top + r.height / 2)]; })()")["value"];
  ASSERT_TRUE(centre.is_array()) << centre.dump();
  const auto g = off_thread([id] { return window_geometry(id); });
  ASSERT_TRUE(g.has_value());
  const std::string x = std::to_string(g->x + centre[0].get<int>());
  const std::string y = std::to_string(g->y + centre[1].get<int>());
  ASSERT_EQ(off_thread([&] { return run({"xdotool", "mousemove", "--sync", x, y, "click", "1"}).exit_code; }), 0);
  // The click dismissed the overlay; once it is gone, the trader types.
  ASSERT_TRUE(PageDriver::await_true("main", "!document.querySelector('.splash')"));
  ASSERT_EQ(off_thread([] { return run({"xdotool", "type", "--delay", "40", "al"}).exit_code; }), 0);

  EXPECT_TRUE(PageDriver::await_true("main", std::string(kBox) + ".value === 'al'"))
      << call("main", std::string("[") + kBox + ".value, document.activeElement?.outerHTML ?? null]").dump();
  EXPECT_EQ(call("main", std::string("document.activeElement === ") + kBox)["value"], true);
  // No shortcut ran.
  ASSERT_EQ(call("main", "true")["ok"], true);  // keys on their way have arrived
  EXPECT_TRUE(call("main", "localStorage.getItem('kestrova2-aot')")["value"].is_null());
  EXPECT_EQ(off_thread([id] { return window_property(id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE"),
            std::string::npos);
  EXPECT_FALSE(app().has_window("locator-panel"));
}

INSTANTIATE_TEST_SUITE_P(Runs, FreshStart, ::testing::Range(1, 4));

}  // namespace
