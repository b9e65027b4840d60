// The real application in the test's own process: the real window context with the
// embedded page and the real builder with its dispatcher, driven through the page's own
// bridge. Scripts evaluated in a page call window.__KESTROVA__ and report their outcome
// through one extra command, "__e2e_report", that only this test build has; every other
// call goes to the real dispatcher.
#pragma once

#include "app/src/settings/settings_file.h"
#include "platform/webview/app.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova_e2e {

namespace webview = kestrova_platform::webview;
using webview::Json;
using namespace std::chrono_literals;

class PageDriver {
 public:
  // Builds the application from these settings (at most once per process), with the notice
  // of a settings file start-up did not use.
  static std::optional<std::string> start(kestrova2::config::Kestrova2Config settings,
                                          std::optional<std::string> settings_notice = std::nullopt);
  static webview::App& app();
  static webview::AppHandle handle() { return app().handle(); }

  // Runs the window thread's main loop until `done` holds or the time is up.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);

  // Runs a blocking helper (xdotool, xprop ...) on another thread while the windows keep
  // answering: the window manager may wait for our windows while it works.
  template <class F>
  static auto off_thread(F fn) {
    auto future = std::async(std::launch::async, std::move(fn));
    pump_until([&] { return future.wait_for(0ms) == std::future_status::ready; }, 90s);
    return future.get();
  }

  // Runs one command of a fake peer (`peer.run`) on another thread while the windows keep
  // drawing; false when the peer refused it.
  template <class Peer, class Command>
  static bool run_peer(Peer& peer, Command command) {
    return off_thread([&] {
      try {
        peer.run(std::move(command));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  // Evaluates `expression` (a promise or a value; `K` is window.__KESTROVA__) in the
  // window's page: {ok, value} or {ok: false, error, type}.
  static Json call(const std::string& label, const std::string& expression,
                   std::chrono::milliseconds limit = 60s);
  // The value of `expression`, or null when it failed.
  static Json value(const std::string& label, const std::string& expression);
  // Waits until `expression` gives a truthy value in the page.
  static bool await_true(const std::string& label, const std::string& expression,
                         std::chrono::milliseconds limit = 60s);
  static bool await_page(const std::string& label);

  static std::vector<std::string> visible(const std::string& title);
  static std::vector<std::string> await_visible(const std::string& title);
  // Presses keys in the window titled `title`.
  static bool press(const std::string& title, const std::vector<std::string>& keys);
  // Waits for the start overlay in `label`'s page and dismisses it with the Q key, as a
  // trader does, until it is gone.
  static bool dismiss_start_overlay(const std::string& label, const std::string& title);
  // Saves the screen once `label`'s page has painted its latest state.
  static bool screenshot(const std::string& name, const std::string& label = "main");

  // What pages reported with the id "event" (listeners a test installed), in order.
  static std::vector<Json> reported_events();

  // Delivers an event to every window, as the core emits it.
  static void emit(const std::string& event, const Json& payload);

  // Ends the application as the trader does, by closing the main window (titled `title`)
  // with the window manager, and tells how it ended: the exit code of its event loop, -1
  // when the window could not be closed.
  static int close_main_window(const std::string& title);

  // Ends the application as the program ends it once its event loop is over (run.h): the
  // windows close, then every session and the runtime end. `code`: the exit code the
  // application was asked to end with (Control+w, the main window's close), none when it was
  // not; `whole`: everything ended within its limits. Once the tests are over the
  // application is ended this way if a test has not, and the run fails unless it is whole.
  struct End {
    std::optional<int> code;
    bool whole = false;
  };
  static End end();
};

// A JSON string literal for a script.
std::string js(const std::string& text);

}  // namespace kestrova_e2e
