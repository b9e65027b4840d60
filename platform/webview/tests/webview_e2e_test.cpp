// The window host with real windows under Xvfb: page loading under the policy, the
// command bridge, events, window operations, the navigation lock and local storage.
#include "platform/webview/app.h"
#include "platform/webview/tests/test_page.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace kestrova_platform::webview;
using namespace std::chrono_literals;

namespace {

// The window config and the xdotool searches both use this title; the search is anchored at both
// ends, so only an exact match counts.
constexpr const char* kMainTitle = "Webview Test";

// Collects everything the page's commands and the window callbacks send back, for the tests to
// poll. Writers and readers both take `mutex` before touching any member.
struct Recorder {
  std::mutex mutex;
  std::map<std::string, Json> ready;    // by window label
  // A later report under the same key replaces the earlier one, which is why `scenario` erases the
  // key before it asks.
  std::map<std::string, Json> reports;  // by "scenario@label"
  // Kept in arrival order and never cleared, so tests take `events.size()` as a mark before acting
  // and then search only from it.
  std::vector<WindowEvent> events;
  std::vector<Json> page_resizes;
  // One entry per `handle_call`, whatever the command, including unknown ones.
  std::vector<std::thread::id> dispatch_threads;

  // Returns a copy taken under the lock, so the caller holds nothing into the map after the lock
  // is released; nullopt while the key is absent.
  std::optional<Json> report(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = reports.find(key);
    return it == reports.end() ? std::nullopt : std::optional<Json>(it->second);
  }
};

Recorder& recorder() {
  // A function-local static: one recorder for the whole process, shared by every test, since the
  // app also lives that long.
  static Recorder r;
  return r;
}

// Pumps the window thread's main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The 20 ms source wakes the blocking iteration below at least that often, so `done` and the
  // deadline are checked again even when nothing else is pending.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    // Passing true blocks until some source is ready, and the tick bounds that wait to about 20
    // ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs a program, returns its standard output (nothing when it could not run or failed).
std::optional<std::string> run_program(const std::vector<std::string>& args,
                                       gchar** envp = nullptr, int* status_out = nullptr) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  // g_spawn_sync needs a null-terminated argv; the pointers borrow from `args`, which outlives the
  // call.
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Only standard output is captured. The program is found through PATH.
  bool ok = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                         nullptr, &status, &error);
  if (!ok) {
    g_error_free(error);
    return std::nullopt;
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  // The raw status is handed out before the exit check, so a caller can still inspect it when a
  // non-zero exit returns nullopt.
  if (status_out != nullptr) *status_out = status;
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

std::vector<std::string> visible_windows_named(const std::string& title) {
  auto out = run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  if (!out) return ids;  // xdotool exits 1 when nothing matches
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    // xdotool prints one window id per line; blank lines are skipped.
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// Reads the KEY=VALUE lines of `--shell` output; "WIDTH=640" becomes 640 (6 is the length of
// "WIDTH="). A key that is absent leaves 0.
std::optional<Size> x_geometry(const std::string& id) {
  auto out = run_program({"xdotool", "getwindowgeometry", "--shell", id});
  if (!out) return std::nullopt;
  Size size{};
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("WIDTH=")) size.width = std::stoi(line.substr(6));
    if (line.starts_with("HEIGHT=")) size.height = std::stoi(line.substr(7));
  }
  return size;
}

std::string x_name(const std::string& id) {
  auto out = run_program({"xdotool", "getwindowname", id});
  std::string name = out.value_or("");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Returning true means the command was taken and answered now or later; false leaves the answer to
// the host, which the failures test expects to read "Command nope not found". The thread id is
// recorded before dispatch, so every call counts.
bool handle_call(AppHandle& app, const Invocation& call, Reply reply) {
  auto& r = recorder();
  {
    std::lock_guard lock(r.mutex);
    r.dispatch_threads.push_back(std::this_thread::get_id());
  }
  if (call.command == "page_ready") {
    std::lock_guard lock(r.mutex);
    r.ready[call.window_label] = call.args;
  } else if (call.command == "report") {
    std::lock_guard lock(r.mutex);
    r.reports[call.args.at("name").get<std::string>()] = call.args.at("data");
  } else if (call.command == "resized_seen") {
    std::lock_guard lock(r.mutex);
    r.page_resizes.push_back(call.args);
  } else if (call.command == "echo") {
    // Answered later from another thread, as command tasks do.
    std::thread([reply, args = call.args] {
      reply.resolve(Json{{"args", args}, {"from", "worker"}});
    }).detach();
    return true;
  } else if (call.command == "fail") {
    // Rejected with a plain string, which the failures test expects the page to see with type
    // "string".
    reply.reject("boom: plain text");
    return true;
  } else {
    return false;
  }
  (void)app;
  // The recording commands resolve with null once their data is stored.
  reply.resolve(nullptr);
  return true;
}

// Builds one App for the whole process and shares it across tests. Window state a test changes
// must therefore be restored, or tolerated by the tests after it.
class WebviewE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second suite setup, for example on a repeated run, reuses the app instead of building
    // another.
    if (app_ != nullptr) return;
    // The thread that builds the app; the round-trip test checks that every command was dispatched
    // on it.
    main_thread_ = std::this_thread::get_id();
    WindowConfig main_window;
    main_window.label = "main";
    main_window.title = kMainTitle;
    main_window.inner_size = {640, 480};
    // Later a 100x100 request must come out as this minimum.
    main_window.min_inner_size = Size{320, 240};
    AppBuilder builder;
    builder.invoke_handler(handle_call).setup([](AppHandle& app) -> std::expected<void, std::string> {
      // The first test reads this string back through `state<std::string>()`.
      app.manage(std::make_shared<std::string>("managed"));
      for (const char* label : {"main", "panel"}) {
        // "panel" is registered before that window exists, so its close and other events are
        // caught once a test creates it.
        app.on_window_event(label, [](AppHandle& h, WindowEvent& e) {
          if (e.kind == WindowEventKind::CloseRequested && e.label == "panel") {
            e.prevent_close = true;  // panels hide instead of closing
            (void)h.hide(e.label);
          }
          std::lock_guard lock(recorder().mutex);
          // Recorded after the handler has run, so a panel's close request is stored with
          // `prevent_close` already set.
          recorder().events.push_back(e);
        });
      }
      return {};
    });
    // Only "main" is built here; tests create "panel" on demand.
    auto built = builder.build(webview_test::make_context({main_window}));
    // Told by SetUp: an assertion failing here would make the tests count as skipped.
    if (!built) {
      // Kept for SetUp's failure message.
      start_error_ = built.error();
      return;
    }
    app_ = new App(std::move(*built));  // lives for the whole process
  }

  void SetUp() override {
    // The build failed, so each test stops here with the builder's error.
    ASSERT_NE(app_, nullptr) << start_error_;
    // Returns at once after the first success, since `ready` entries are never removed.
    ASSERT_TRUE(await_ready("main")) << "the main page never reported in";
  }

  static AppHandle app() { return app_->handle(); }

  static bool await_ready(const std::string& label) {
    return pump_until([&] {
      std::lock_guard lock(recorder().mutex);
      return recorder().ready.contains(label);
    });
  }

  // `at` throws for a label that never reported, so callers wait with `await_ready` first.
  static Json ready(const std::string& label) {
    std::lock_guard lock(recorder().mutex);
    return recorder().ready.at(label);
  }

  // Sends a scenario to one window's page and waits for its report.
  static Json scenario(const std::string& label, Json payload) {
    // The key follows the "scenario@label" form the page reports under, e.g. "echo@main".
    const std::string key = payload.at("name").get<std::string>() + "@" + label;
    {
      std::lock_guard lock(recorder().mutex);
      // Without this erase, a report from an earlier run of the same scenario would end the wait
      // at once.
      recorder().reports.erase(key);
    }
    app().emit_to(label, "scenario", payload);
    std::optional<Json> result;
    // EXPECT rather than ASSERT, because this helper returns a value; on timeout it returns a null
    // Json, and the caller's check of `["ok"]` then fails.
    EXPECT_TRUE(pump_until([&] { return (result = recorder().report(key)).has_value(); }))
        << "no report for " << key;
    return result.value_or(Json());
  }

  // Returns the first event at index `from` or later that matches, or nullopt once `limit` runs
  // out.
  static std::optional<WindowEvent> await_event(const std::function<bool(const WindowEvent&)>& match,
                                                std::size_t from,
                                                std::chrono::seconds limit = 30s) {
    std::optional<WindowEvent> found;
    pump_until([&] {
      std::lock_guard lock(recorder().mutex);
      // Each poll rescans from `from`, so an event appended between polls is still found.
      for (std::size_t i = from; i < recorder().events.size(); ++i) {
        if (match(recorder().events[i])) {
          found = recorder().events[i];
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  static std::size_t event_count() {
    std::lock_guard lock(recorder().mutex);
    return recorder().events.size();
  }

  static App* app_;
  static std::thread::id main_thread_;
  static std::string start_error_;
};

App* WebviewE2E::app_ = nullptr;
std::thread::id WebviewE2E::main_thread_;
std::string WebviewE2E::start_error_;

TEST_F(WebviewE2E, PageLoadsUnderThePolicyAndRunsOnlyItsModuleScript) {
  Json r = ready("main");
  EXPECT_EQ(r["moduleRan"], true);   // the Brotli-served module passed the policy
  EXPECT_EQ(r["inlineRan"], false);  // the inline script has no hash: refused
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["view"], "main");
  // The managed string from the setup callback must be found by its type.
  ASSERT_NE(app().state<std::string>(), nullptr);
  EXPECT_EQ(*app().state<std::string>(), "managed");
}

TEST_F(WebviewE2E, CommandRoundTripResolvesWithReplyFromAnotherThread) {
  // Non-ASCII text, U+2028, "</script>" and quotes, which would end or break a script literal if
  // inserted unescaped, must come back unchanged.
  const Json args = {{"n", 1},
                     {"price", 150.25},
                     {"text", "Z\u00fcrich \u2028 </script> \"quoted\""},
                     {"list", {1, 2.5, nullptr, "x"}},
                     {"nested", {{"flag", true}}}};
  Json r = scenario("main", {{"name", "echo"}, {"args", args}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["value"]["result"]["from"], "worker");
  // Member order is not part of JSON's meaning.
  EXPECT_EQ(nlohmann::json(r["value"]["result"]["args"]), nlohmann::json(args));
  std::lock_guard lock(recorder().mutex);
  // Covers every command dispatched so far in the process, not just this test's: all ran on the
  // setup thread, even though echo's reply came from a worker.
  for (auto id : recorder().dispatch_threads) EXPECT_EQ(id, main_thread_);
}

TEST_F(WebviewE2E, FailuresRejectWithThePlainTextAndForeignCallsAreRefused) {
  Json r = scenario("main", {{"name", "failures"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& v = r["value"];
  EXPECT_EQ(v["fail"]["ok"], false);
  EXPECT_EQ(v["fail"]["error"], "boom: plain text");
  EXPECT_EQ(v["fail"]["type"], "string");
  EXPECT_EQ(v["unknown"]["error"], "Command nope not found");
  // A direct post to the message handler lacks the window's token; so does a frame.
  EXPECT_EQ(v["raw"]["ok"], false);
  EXPECT_EQ(v["raw"]["error"], "Call refused: not from the application's page");
  EXPECT_EQ(v["frame"]["ok"], false) << v["frame"].dump();
}

TEST_F(WebviewE2E, EventsFromAnyThreadReachThePageInOrder) {
  // Emitted from a non-window thread and joined before pumping, so all three are queued before the
  // page runs.
  std::thread([] {
    AppHandle h = app();
    h.emit_to("panel", "note", Json{{"n", 1}});
    h.emit_to("main", "note", Json{{"n", 2}});
    h.emit("note", Json{{"n", 3}, {"last", true}});
  }).join();
  std::optional<Json> notes;
  ASSERT_TRUE(pump_until([&] { return (notes = recorder().report("notes@main")).has_value(); }));
  const Json& any = (*notes)["any"];
  // The unbound listener hears all three, in the order they were sent.
  ASSERT_EQ(any.size(), 3u) << notes->dump();
  EXPECT_EQ(any[0]["payload"]["n"], 1);
  EXPECT_EQ(any[0]["target"], "panel");  // heard, though addressed elsewhere
  EXPECT_EQ(any[1]["target"], "main");
  // `emit` without a target arrives with a null target.
  EXPECT_TRUE(any[2]["target"].is_null());
  // A listener bound to its own window hears its own and everyone's events only.
  EXPECT_EQ((*notes)["own"], Json::parse(R"([{"n":2},{"n":3,"last":true}])"));
}

TEST_F(WebviewE2E, PageWindowOperationsFollowTheGrantAndShowInX) {
  std::vector<std::string> ids;
  ASSERT_TRUE(pump_until([&] { return !(ids = visible_windows_named(kMainTitle)).empty(); }))
      << "xdotool does not see the main window";
  // Exactly one match: the panel has a different title.
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.front();
  // With no window manager, X reports the configured inner size as the window's size.
  EXPECT_EQ(x_geometry(id), (Size{640, 480}));

  // Taken before the page acts, so the resize search ignores older events.
  const std::size_t mark = event_count();
  Json r = scenario("main", {{"name", "winops"}, {"title", "Renamed by page"}, {"width", 700},
                             {"height", 500}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& v = r["value"];
  EXPECT_EQ(v["setTitle"]["ok"], true);
  EXPECT_EQ(v["title"]["value"], "Renamed by page");
  EXPECT_EQ(v["setSize"]["ok"], true);
  // Maximize and fullscreen are not among the seven operations `make_context` grants, so the
  // page's calls are refused with these texts.
  EXPECT_EQ(v["maximize"]["error"], "window.maximize not allowed on window main");
  EXPECT_EQ(v["fullscreen"]["error"], "window.set_fullscreen not allowed on window main");
  EXPECT_EQ(v["badSize"]["ok"], false);

  EXPECT_TRUE(pump_until([&] { return x_name(id) == "Renamed by page"; }));
  std::optional<Size> seen;
  // On failure the message gives both X's last geometry and GTK's inner size.
  EXPECT_TRUE(pump_until([&] { return (seen = x_geometry(id)) == Size{700, 500}; }))
      << "X last gave " << (seen ? std::to_string(seen->width) + "x" + std::to_string(seen->height) : "nothing")
      << "; GTK gives " << [] {
           const auto inner = app().inner_size("main");
           return inner ? std::to_string(inner->width) + "x" + std::to_string(inner->height) : "nothing";
         }();
  auto resized = await_event(
      [](const WindowEvent& e) {
        return e.kind == WindowEventKind::Resized && e.size == Size{700, 500};
      },
      mark);
  EXPECT_TRUE(resized.has_value()) << "no resize notice to the callback";
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(recorder().mutex);
    for (const auto& s : recorder().page_resizes) {
      // Compared as nlohmann::json, so member order does not matter.
      if (nlohmann::json(s) == nlohmann::json{{"width", 700}, {"height", 500}}) return true;
    }
    return false;
  })) << "no resize notice in the page: " << [] {
    std::lock_guard lock(recorder().mutex);
    return Json(recorder().page_resizes).dump();
  }();

  // The minimum inner size holds against a smaller request.
  ASSERT_TRUE(app().set_size("main", {100, 100}));
  // 100x100 is below the 320x240 minimum on both axes, so both come out at the minimum.
  EXPECT_TRUE(pump_until([&] { return app().inner_size("main") == Size{320, 240}; }));
  Json size = scenario("main", {{"name", "size"}});
  EXPECT_EQ(nlohmann::json(size["value"]["inner"]), (nlohmann::json{{"width", 320}, {"height", 240}}));

  // Restored because the app is shared: later tests find the window by `kMainTitle` and read its
  // size.
  ASSERT_TRUE(app().set_title("main", kMainTitle));
  ASSERT_TRUE(app().set_size("main", {640, 480}));
  EXPECT_TRUE(pump_until([&] { return app().inner_size("main") == Size{640, 480}; }));
}

TEST_F(WebviewE2E, PageGeometryQueriesAnswerInnerAndOuterApart) {
  // Without a window manager there is no frame: outer equals inner. The page's corner
  // is where X puts the client window.
  std::vector<std::string> ids;
  ASSERT_TRUE(pump_until([&] { return !(ids = visible_windows_named(kMainTitle)).empty(); }));
  Json r = scenario("main", {{"name", "geometry"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& v = r["value"];
  // The host's inner size and the page's answer must agree.
  const auto inner = app().inner_size("main");
  ASSERT_TRUE(inner);
  EXPECT_EQ(v["innerSize"]["width"], inner->width);
  EXPECT_EQ(v["innerSize"]["height"], inner->height);
  EXPECT_EQ(nlohmann::json(v["outerSize"]), nlohmann::json(v["innerSize"]));
  EXPECT_EQ(nlohmann::json(v["innerPosition"]), nlohmann::json(v["outerPosition"]));
  auto out = run_program({"xdotool", "getwindowgeometry", "--shell", ids.front()});
  ASSERT_TRUE(out.has_value());
  // The trailing newline keeps "X=12" from matching inside "X=123".
  EXPECT_NE(out->find("X=" + std::to_string(v["innerPosition"]["x"].get<int>()) + "\n"),
            std::string::npos)
      << *out << v.dump();
  EXPECT_NE(out->find("Y=" + std::to_string(v["innerPosition"]["y"].get<int>()) + "\n"),
            std::string::npos)
      << *out << v.dump();
}

TEST_F(WebviewE2E, ObjectMembersKeepTheirOrderBothWays) {
  Json r = scenario("main", {{"name", "order"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Each of the five entries must list member names in insertion order, not sorted; comparing
  // arrays makes the order count.
  ASSERT_EQ(r["value"].size(), 5u);
  for (const auto& seen : r["value"]) {
    EXPECT_EQ(seen["top"], Json::parse(R"(["args", "from"])"));
    EXPECT_EQ(seen["args"], Json::parse(R"(["zeta", "alpha", "mike", "delta", "kilo", "echo"])"));
    EXPECT_EQ(seen["nested"], Json::parse(R"(["yankee", "bravo", "xray"])"));
  }
}

TEST_F(WebviewE2E, InvokeNeverThrowsAndSendsItsArgumentsAsJson) {
  Json r = scenario("main", {{"name", "unsendable"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& v = r["value"];
  // A cyclic object and a BigInt cannot be written as JSON; the page's invoke must reject with a
  // non-empty string rather than throw.
  for (const char* name : {"cycle", "bigint"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(v[name]["ok"], false) << v.dump();
    EXPECT_EQ(v[name]["type"], "string") << v.dump();
    EXPECT_FALSE(v[name]["error"].get<std::string>().empty()) << v.dump();
  }
  // Functions and symbols are left out, as JSON leaves them; the call still goes out.
  EXPECT_EQ(v["dropped"]["ok"], true) << v.dump();
  EXPECT_EQ(nlohmann::json(v["dropped"]["value"]["args"]), (nlohmann::json{{"kept", 1}}));
}

TEST_F(WebviewE2E, EvaluateScriptRunsInTheWindowsDocument) {
  {
    std::lock_guard lock(recorder().mutex);
    // Clears a report left by an earlier run, so the wait below sees only this one.
    recorder().reports.erase("evaluated@main");
  }
  // The script reports first and then throws; the test expects the call to succeed all the same.
  ASSERT_TRUE(app().evaluate_script(
      "main", "window.__KESTROVA__.invoke('report', {name: 'evaluated@main', "
              "data: {label: window.__KESTROVA__.window.label, view: location.search}});"
              "throw new Error('ignored');"));
  std::optional<Json> got;
  ASSERT_TRUE(pump_until([&] { return (got = recorder().report("evaluated@main")).has_value(); }));
  EXPECT_EQ((*got)["label"], "main");
  // An unknown label fails.
  EXPECT_FALSE(app().evaluate_script("nowhere", "1"));
  std::optional<std::string> error;
  std::thread([&] {
    auto r = app().evaluate_script("main", "1");
    // From another thread the call fails with this error text.
    error = r ? std::string() : r.error();
  }).join();
  EXPECT_EQ(error, "window operations must run on the window thread");
}

TEST_F(WebviewE2E, SecondWindowIsCreatedShownAndHiddenByLabel) {
  WindowConfig panel;
  panel.label = "panel";
  panel.url = "index.html?view=panel";
  panel.title = "Webview Panel";
  panel.inner_size = {420, 300};
  panel.min_inner_size = Size{300, 200};
  // Another test may already have created the panel, since the app is shared.
  if (!app().has_window("panel")) {
    ASSERT_TRUE(app().create_window(panel));
  }
  ASSERT_TRUE(await_ready("panel"));
  EXPECT_EQ(ready("panel")["view"], "panel");  // same document, the page reads the query

  auto duplicate = app().create_window(panel);
  ASSERT_FALSE(duplicate);
  // A second window with a label in use is refused with this text.
  EXPECT_EQ(duplicate.error(), "a window with the label panel already exists");
  WindowConfig foreign;
  foreign.label = "foreign";
  foreign.url = "http://127.0.0.1:9/";
  // A window whose URL is an http address is refused and never registered.
  EXPECT_FALSE(app().create_window(foreign));
  EXPECT_FALSE(app().has_window("foreign"));

  ASSERT_TRUE(app().show("panel"));
  EXPECT_TRUE(pump_until([&] { return visible_windows_named("Webview Panel").size() == 1; }));
  ASSERT_TRUE(app().hide("panel"));
  // A failed query defaults to true, so it also fails this check.
  EXPECT_EQ(app().is_visible("panel").value_or(true), false);
  EXPECT_TRUE(pump_until([&] { return visible_windows_named("Webview Panel").empty(); }));
  ASSERT_TRUE(app().show("panel"));
  ASSERT_TRUE(app().set_focus("panel"));
  EXPECT_TRUE(pump_until([&] { return visible_windows_named("Webview Panel").size() == 1; }));

  // A close request that the handler prevents only hides; the page keeps running.
  const std::size_t mark = event_count();
  // The close request reaches the callback, which sets `prevent_close` and hides the panel.
  ASSERT_TRUE(app().close("panel"));
  EXPECT_TRUE(await_event(
      [](const WindowEvent& e) {
        return e.kind == WindowEventKind::CloseRequested && e.label == "panel";
      },
      mark));
  EXPECT_TRUE(pump_until([&] { return visible_windows_named("Webview Panel").empty(); }));
  EXPECT_TRUE(app().has_window("panel"));
  Json ping = scenario("panel", {{"name", "ping"}});
  // The same docId shows the page was neither closed nor reloaded.
  EXPECT_EQ(ping["value"]["docId"], ready("panel")["docId"]);
  EXPECT_FALSE(app().hide("nowhere"));
}

TEST_F(WebviewE2E, EveryEventReachesEveryListeningWindowWithNoneLost) {
  // Created without a size if no earlier test made it.
  if (!app().has_window("panel")) {
    WindowConfig panel;
    panel.label = "panel";
    panel.url = "index.html?view=panel";
    panel.title = "Webview Panel";
    ASSERT_TRUE(app().create_window(panel));
  }
  ASSERT_TRUE(await_ready("panel"));
  // Two senders, each with events for "main", for "panel" and for every window, some of
  // them large or with texts that would end a script literal; all of it reaches both pages.
  constexpr int kPerSender = 600;
  constexpr int kSpecial = 3;
  // Each page hears every "burst" whatever its target: 2 × 600 sender events plus the big, quotes
  // and bare samples, so 1203.
  constexpr int kTotal = 2 * kPerSender + kSpecial;
  for (const char* label : {"main", "panel"}) {
    // Tells each page how many events to wait for before it reports.
    ASSERT_EQ(scenario(label, {{"name", "expectBurst"}, {"count", kTotal}})["ok"], true);
  }
  const std::string big(256 * 1024, 'x');
  auto sender = [&](int id) {
    AppHandle h = app();
    for (int seq = 0; seq < kPerSender; ++seq) {
      Json p = {{"sender", id}, {"seq", seq}};
      switch (seq % 3) {
        case 0: h.emit_to("main", "burst", p); break;
        case 1: h.emit_to("panel", "burst", p); break;
        default: h.emit("burst", p); break;
      }
    }
  };
  // The two senders interleave freely; only each sender's own seq order must hold, which
  // `outOfOrder` and `lastSeq` check.
  std::thread a(sender, 1), b(sender, 2);
  a.join();
  b.join();
  app().emit("burst", Json{{"sender", 3}, {"seq", 0}, {"sample", "big"}, {"text", big}});
  app().emit("burst", Json{{"sender", 4}, {"seq", 0}, {"sample", "quotes"},
                           {"text", "</script>\u2028\u2029 \"'`${x}` Z\u00fcrich"}});
  // A payload written as text with a broken byte sequence still arrives, repaired.
  app().emit_text_to("main", "burst", "\"bad \xff byte\"");

  for (const char* label : {"main", "panel"}) {
    SCOPED_TRACE(label);
    std::optional<Json> got;
    ASSERT_TRUE(pump_until([&] { return (got = recorder().report(std::string("burst@") + label)).has_value(); }))
        << "not every event arrived";
    EXPECT_EQ((*got)["count"], kTotal);
    EXPECT_EQ((*got)["outOfOrder"], 0);
    EXPECT_EQ((*got)["lastSeq"]["1"], kPerSender - 1);
    EXPECT_EQ((*got)["lastSeq"]["2"], kPerSender - 1);
    // Targets "main": 200 from each sender (seq % 3 == 0 out of 600) plus the bare text, so 401;
    // "panel" gets 400 and "every" 400 plus the big and quotes samples, so 402.
    EXPECT_EQ((*got)["targets"]["main"], 2 * (kPerSender / 3) + 1);
    EXPECT_EQ((*got)["targets"]["panel"], 2 * (kPerSender / 3));
    EXPECT_EQ((*got)["targets"]["every"], 2 * (kPerSender / 3) + 2);
    EXPECT_EQ((*got)["samples"]["big"], big);
    EXPECT_EQ((*got)["samples"]["quotes"], "</script>\u2028\u2029 \"'`${x}` Z\u00fcrich");
    // The 0xff byte is not valid UTF-8 and arrives as U+FFFD.
    EXPECT_EQ((*got)["samples"]["bare"], "bad \ufffd byte");
  }
}

TEST_F(WebviewE2E, NavigationElsewhereAndNewWindowsAreRefused) {
  // A loopback listener stands in for "elsewhere": had the page gone there, it would
  // have been connected to.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  const Json doc = ready("main")["docId"];
  // An http address on loopback, and another host on the application's own scheme.
  const std::string cases[] = {elsewhere, "kestrova://elsewhere/index.html"};
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    const std::size_t mark = event_count();
    Json r = scenario("main", {{"name", "navigate"}, {"url", url}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(await_event(
        [&](const WindowEvent& e) {
          // Only the start of the URI is compared, so extra text after the URL still matches.
          return e.kind == WindowEventKind::NavigationRefused && e.label == "main" &&
                 e.uri.starts_with(url);
        },
        mark));
    // The same docId shows the page stayed put after the refusal.
    EXPECT_EQ(scenario("main", {{"name", "ping"}})["value"]["docId"], doc);  // same document
  }

  // A click on a link that targets a new window.
  const auto labels = app().window_labels();
  const std::size_t mark = event_count();
  const std::string target = "kestrova://localhost/index.html?view=popup";
  Json r = scenario("main", {{"name", "link"}, {"url", target}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> ids;
  ASSERT_TRUE(pump_until([&] { return !(ids = visible_windows_named(kMainTitle)).empty(); }));
  std::optional<WindowEvent> refused;
  EXPECT_TRUE(pump_until([&] {
    // Each round clicks inside the main window and then waits up to 2 s for the refusal; rounds
    // repeat until the outer 30 s limit.
    run_program({"xdotool", "mousemove", "--window", ids.front(), "40", "40", "click", "1"});
    refused = await_event(
        [&](const WindowEvent& e) { return e.kind == WindowEventKind::NewWindowRefused; }, mark,
        2s);
    return refused.has_value();
  }));
  if (refused) {
    EXPECT_EQ(refused->uri, target);
  }
  EXPECT_EQ(app().window_labels(), labels);
  EXPECT_EQ(scenario("main", {{"name", "ping"}})["value"]["docId"], doc);

  // With no pending connection the non-blocking accept fails, showing nothing connected to the
  // listener.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody came
  close(listener);
}

TEST_F(WebviewE2E, LocalStoragePersistsAcrossRunsWithTheSameHome) {
  // Two fresh processes on the same X display with one HOME of their own.
  const std::string home = std::string(g_get_home_dir()) + "/storage-home";
  std::filesystem::create_directories(home);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
  // With the XDG variables unset, the user data and cache directories come from the new HOME, e.g.
  // HOME/.local/share, which the last check relies on.
  env = g_environ_unsetenv(env, "XDG_DATA_HOME");
  env = g_environ_unsetenv(env, "XDG_CACHE_HOME");
  // Run one after the other, so the second probe reads what the first stored; `timeout 60` bounds
  // each run.
  auto first = run_program({"timeout", "60", KESTROVA_WEBVIEW_STORAGE_PROBE, "first value"}, env);
  auto second = run_program({"timeout", "60", KESTROVA_WEBVIEW_STORAGE_PROBE, "second value"}, env);
  g_strfreev(env);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Each probe prints its report as JSON on standard output; parse throws if it printed anything
  // else.
  Json a = Json::parse(*first);
  Json b = Json::parse(*second);
  EXPECT_EQ(a["name"], "storage@main");
  EXPECT_TRUE(a["data"]["value"]["old"].is_null()) << *first;
  EXPECT_EQ(b["data"]["value"]["old"], "first value") << *second;
  // The data folder is named by the identifier set in `make_context`.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.local/share/com.example.webview-test"));
}

}  // namespace
