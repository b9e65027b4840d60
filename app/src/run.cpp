#include "app/src/run.h"

#include "app/src/build_text.h"
#include "app/src/settings/settings_file.h"
#include "app/src/commands/dispatcher.h"
#include "app/src/quit.h"
#include "app/src/state.h"
#include "app/src/trading/order_log.h"
#include "app/src/window/ui_context.h"
#include "core/src/console.h"
#include "core/src/debug.h"
#include "core/src/diag.h"
#include "core/src/error.h"
#include "platform/webview/app.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace kestrova2 {

namespace {

namespace webview = kestrova_platform::webview;

bool env_is_valid_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && kestrova_core::error::is_valid_utf8(value);
}

struct ContextOutcome {
  std::optional<webview::AppContext> context;
  bool panicked = false;
};

void* build_context_thread(void* arg) {
  auto* outcome = static_cast<ContextOutcome*>(arg);
  try {
    outcome->context = ui_context::build_context();
  } catch (...) {
    outcome->panicked = true;
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
std::expected<webview::AppContext, int> build_context_on_big_stack() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ContextOutcome outcome;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &outcome);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    kestrova_core::diag::write_stderr(fmt::format("unable to create thread with 8MiB stack: {}\n", std::strerror(rc)));
    return std::unexpected(101);
  }
  pthread_join(thread, nullptr);
  if (outcome.panicked || !outcome.context) {
    kestrova_core::diag::write_stderr("generated application context panicked during creation\n");
    return std::unexpected(101);
  }
  return std::move(*outcome.context);
}

}  // namespace

bool handle_command(webview::AppHandle& app, const webview::Invocation& call, webview::Reply reply) {
  dispatcher::CommandEnv env;
  env.state = app.state<state::CombinedState>();
  env.events = std::make_shared<webview::AppHandle>(app);
  env.exit = [app](int code) mutable { app.exit(code); };
  env.app = &app;
  return dispatcher::dispatch(env, call.command, call.args, std::move(reply));
}

webview::AppBuilder make_app_builder(config::Kestrova2Config settings, std::optional<std::string> settings_notice,
                                     std::optional<std::string> order_history_notice) {
  // The setup hook owns the settings until it hands them to the shared state.
  auto owned = std::make_shared<std::optional<config::Kestrova2Config>>(std::move(settings));
  webview::AppBuilder builder;
  builder.invoke_handler(handle_command);
  builder.setup([owned, settings_notice,
                 order_history_notice](webview::AppHandle& app) -> std::expected<void, std::string> {
    app.manage(state::make_combined_state(std::move(owned->value()), settings_notice, order_history_notice));
    owned->reset();
    if (app.has_window("main")) {
      // Closing the main window ends the process, whatever else is running.
      app.on_window_event("main", [](webview::AppHandle& handle, webview::WindowEvent& event) {
        if (event.kind == webview::WindowEventKind::CloseRequested) handle.exit(0);
      });
    }
    return {};
  });
  return builder;
}

// An order history written before it was kept private may still be readable by every user
// of the machine: it is made private at every start, not only once a broker connects. One
// that a newer version of the program wrote is left as it is, and said so: the notice.
std::optional<std::string> check_order_history() {
  const auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  for (const auto& problem : order_logger::make_owner_only(*dir / "orders.db", /*create=*/false)) {
    kestrova_core::console::log().warn("Could not make the order history private: {}", problem);
  }
  auto notice = order_logger::layout_notice(*dir / "orders.db");
  if (notice) kestrova_core::console::log().warn("{}", *notice);
  return notice;
}

int run() {
  // A desktop's log-out (SIGTERM) and Control+C in a terminal end the program as closing
  // its window does, also while it is still starting.
  webview::exit_on_signal(SIGTERM, 0);
  webview::exit_on_signal(SIGINT, 0);
  kestrova_core::console::install();
  auto loaded = config::Kestrova2Config::load_at_start();
  kestrova_core::console::log().info("Starting kestrova2 v{}", kBuildText);
  if (loaded.notice) kestrova_core::console::log().warn("{}", *loaded.notice);
  auto order_history_notice = check_order_history();
  kestrova_core::debug::LOG_PATH.set(loaded.settings.debug.log_file);
  kestrova_core::debug::DEBUG_ENABLED.store(env_is_valid_text("KESTROVA_DEBUG"));

  auto context = build_context_on_big_stack();
  if (!context) return context.error();

  auto app = make_app_builder(std::move(loaded.settings), std::move(loaded.notice), std::move(order_history_notice))
                 .build(std::move(*context));
  if (!app) {
    kestrova_core::diag::write_stderr(fmt::format("error while running kestrova2 application: {}\n", app.error()));
    return 101;
  }
  return end_run(std::move(*app));
}

int end_run(webview::App app) {
  const auto state = app.handle().state<state::CombinedState>();
  const int code = app.run();
  // The end's bound counts from the trader's close (the key, the window's close button, the
  // signal), when the windows left the screen, so whatever came between counts too.
  const auto begun = app.exit_requested_at().value_or(std::chrono::steady_clock::now());
  quit::keep_bound(begun, quit::Limits{}, code);
  {
    // The windows are destroyed first (the page writes its local storage as they close),
    // while the connections close behind them.
    webview::App closing = std::move(app);
  }
  return quit::leave(quit::end_all(state, quit::Limits{}, begun), code);
}

}  // namespace kestrova2
