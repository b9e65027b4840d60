/*
 * Builds the real application in the test process and lets tests drive its pages by running
 * scripts that report back through one extra command. Each script gets a fresh call id. route_call
 * stores the script's outcome in a mutex-guarded recorder under that id, and pump_until turns the
 * GLib main loop until the outcome shows up or time runs out. Blocking helpers run on another
 * thread while the loop keeps turning. start must run before anything that uses app(), and end
 * takes the application back out, which a global test environment does after the last test.
 */
#include "tests/e2e/page_driver.h"

#include "app/src/quit.h"
#include "app/src/run.h"
#include "app/src/state.h"
#include "app/src/window/ui_context.h"
#include "tests/e2e/support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace kestrova_e2e {

namespace {

// The one command route_call keeps for itself; every other name reaches the real dispatcher.
constexpr const char* kReport = "__e2e_report";

// The mutex guards both containers for every reader and writer, since route_call writes them from
// inside pumped loop iterations.
struct Recorder {
  std::mutex mutex;
  std::map<std::string, Json> results;  // by call id
  std::vector<Json> events;             // reports with the id "event"
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// A null pointer here means the application is not built yet, or has already been ended by end().
webview::App*& app_slot() {
  static webview::App* app = nullptr;
  return app;
}

// Pre-incremented, so the first script's id is "call-1", the next "call-2".
std::atomic<int> next_id{0};

// A report with id "event" is appended to events in arrival order. Any other id overwrites
// results[id], so a repeated id keeps its last outcome. A missing id becomes the empty key, and a
// missing "out" is stored as null. Resolving the reply lets the page's await finish.
bool route_call(webview::AppHandle& app, const webview::Invocation& call, webview::Reply reply) {
  if (call.command != kReport) return kestrova2::handle_command(app, call, std::move(reply));
  const std::string id = call.args.value("id", "");
  {
    std::lock_guard lock(recorder().mutex);
    if (id == "event") {
      recorder().events.push_back(call.args.value("out", Json()));
    } else {
      recorder().results[id] = call.args.value("out", Json());
    }
  }
  reply.resolve(nullptr);
  return true;
}

}  // namespace

// Dumping a Json string gives a quoted, escaped literal: the text a"b becomes "a\"b".
std::string js(const std::string& text) { return Json(text).dump(); }

std::optional<std::string> PageDriver::start(kestrova2::config::Kestrova2Config settings,
                                             std::optional<std::string> settings_notice) {
  if (app_slot() != nullptr) return std::string("the application was started already");
  auto builder = kestrova2::make_app_builder(std::move(settings), std::move(settings_notice));
  builder.invoke_handler(route_call);  // the real dispatcher behind the report command
  auto built = builder.build(kestrova2::ui_context::build_context());
  if (!built) return built.error();
  app_slot() = new webview::App(std::move(*built));  // lives as long as the process
  return std::nullopt;
}

webview::App& PageDriver::app() { return *app_slot(); }

bool PageDriver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A 20 ms repeating source wakes the blocking iteration, so done() and the deadline are checked
  // again even when nothing else fires.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // done() is tested before the deadline, so a condition that already holds succeeds even with a
  // zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

Json PageDriver::call(const std::string& label, const std::string& expression, std::chrono::milliseconds limit) {
  const std::string id = "call-" + std::to_string(++next_id);
  // undefined is turned into null so the outcome keeps a value key. A caught error becomes text
  // plus its typeof.
  const std::string script =
      "(async () => { const K = window.__KESTROVA__; let out;"
      " try { const v = await (" + expression + "); out = { ok: true, value: v === undefined ? null : v }; }"
      " catch (e) { out = { ok: false, error: typeof e === 'string' ? e : String(e && e.message || e),"
      " type: typeof e }; }"
      " await K.invoke(" + js(kReport) + ", { id: " + js(id) + ", out }); })();";
  // If evaluation itself fails, the call returns at once without pumping.
  if (auto r = handle().evaluate_script(label, script); !r) return Json{{"ok", false}, {"error", r.error()}};
  std::optional<Json> out;
  pump_until([&] {
    std::lock_guard lock(recorder().mutex);
    auto it = recorder().results.find(id);
    if (it == recorder().results.end()) return false;
    out = it->second;
    return true;
  }, limit);
  return out.value_or(Json{{"ok", false}, {"error", "no answer from the page in " + label}});
}

Json PageDriver::value(const std::string& label, const std::string& expression) {
  Json r = call(label, expression);
  return r.value("ok", false) ? r["value"] : Json();
}

bool PageDriver::await_true(const std::string& label, const std::string& expression,
                            std::chrono::milliseconds limit) {
  return pump_until([&] {
    // A falsy result is turned into a rejection, so ok is false and pump_until asks again. Each
    // try waits at most 2 s.
    Json r = call(label, "(" + expression + ") ? true : Promise.reject('not yet')", 2s);
    return r.value("ok", false);
  }, limit);
}

bool PageDriver::await_page(const std::string& label) {
  return pump_until([&] {
    Json r = call(label, "document.readyState === 'complete' ? location.search : Promise.reject('loading')", 500ms);
    return r.value("ok", false);
  });
}

std::vector<std::string> PageDriver::visible(const std::string& title) {
  return off_thread([title] { return visible_windows_titled(title); });
}

std::vector<std::string> PageDriver::await_visible(const std::string& title) {
  std::vector<std::string> ids;
  // The assignment inside the predicate leaves ids holding the last list seen, which is empty on
  // timeout.
  pump_until([&] { return !(ids = visible(title)).empty(); });
  return ids;
}

bool PageDriver::press(const std::string& title, const std::vector<std::string>& keys) {
  auto ids = await_visible(title);
  if (ids.empty()) return false;
  // Only the first matching window gets the keys.
  return off_thread([id = ids.front(), keys] { return press_keys(id, keys); });
}

bool PageDriver::dismiss_start_overlay(const std::string& label, const std::string& title) {
  return await_true(label, "document.querySelector('.splash')") && press(title, {"q"}) &&
         await_true(label, "!document.querySelector('.splash')");
}

bool PageDriver::screenshot(const std::string& name, const std::string& label) {
  // Two animation frames: the page has drawn what the test just waited for.
  call(label, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  // The predicate never holds, so this just runs the loop for 300 ms; the false it returns is
  // ignored.
  pump_until([] { return false; }, 300ms);
  const std::string path = std::string(KESTROVA_E2E_ARTIFACTS) + "/" + name;
  return off_thread([path] { return kestrova_e2e::screenshot(path); });
}

std::vector<Json> PageDriver::reported_events() {
  std::lock_guard lock(recorder().mutex);
  return recorder().events;
}

void PageDriver::emit(const std::string& event, const Json& payload) { handle().emit(event, payload); }

int PageDriver::close_main_window(const std::string& title) {
  const auto ids = await_visible(title);
  if (ids.empty() || !off_thread([id = ids.front()] { return close_with_window_manager(id); })) return -1;
  // Should the loop not have been told to end, this stops it with another code.
  g_timeout_add_seconds(static_cast<guint>(kPatience.count() / 1000), [](gpointer) -> gboolean {
    handle().exit(99);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return app().run();
}

PageDriver::End PageDriver::end() {
  if (app_slot() == nullptr) return End{std::nullopt, true};
  // Clearing the slot first means app() no longer reaches this instance while it is being
  // destroyed.
  std::unique_ptr<webview::App> app(std::exchange(app_slot(), nullptr));
  const auto state = app->handle().state<kestrova2::state::CombinedState>();
  // The state and exit code are read while the app still exists.
  const std::optional<int> code = app->exit_code();
  app.reset();  // the windows close first, as in the program
  return End{code, kestrova2::quit::end_all(state)};
}

namespace {

// After the last test: the application ends as the program's does, before the test
// process's own exit-time clean-up.
class ApplicationEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto end = PageDriver::end();
    EXPECT_TRUE(end.whole) << "the application's sessions or runtime did not end in time";
  }
};

[[maybe_unused]] ::testing::Environment* const kApplicationEnd =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnd);

}  // namespace

}  // namespace kestrova_e2e
