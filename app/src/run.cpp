#include "app/src/run.h"

#include "app/src/build_text.h"
#include "app/src/settings/settings_file.h"
#include "app/src/commands/dispatcher.h"
#include "app/src/state.h"
#include "app/src/window/ui_context.h"
#include "core/src/debug.h"
#include "core/src/error.h"
#include "platform/webview/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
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

// Console lines on standard output: UTC time, level, target, message. Colour unless
// NO_COLOR holds a non-empty text, whether or not standard output is a terminal.
void install_console_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color != nullptr && *no_color != '\0' && kestrova_core::error::is_valid_utf8(no_color));
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("kestrova2", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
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
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::unexpected(101);
  }
  pthread_join(thread, nullptr);
  if (outcome.panicked || !outcome.context) {
    std::fprintf(stderr, "generated application context panicked during creation\n");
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

webview::AppBuilder make_app_builder(config::Kestrova2Config settings) {
  // The setup hook owns the settings until it hands them to the shared state.
  auto owned = std::make_shared<std::optional<config::Kestrova2Config>>(std::move(settings));
  webview::AppBuilder builder;
  builder.invoke_handler(handle_command);
  builder.setup([owned](webview::AppHandle& app) -> std::expected<void, std::string> {
    app.manage(state::make_combined_state(std::move(owned->value())));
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

int run() {
  install_console_logging();
  auto settings = config::Kestrova2Config::load();
  spdlog::info("Starting kestrova2 v{}", kBuildText);
  kestrova_core::debug::LOG_PATH.set(settings.debug.log_file);
  kestrova_core::debug::DEBUG_ENABLED.store(env_is_valid_text("KESTROVA_DEBUG"));

  auto context = build_context_on_big_stack();
  if (!context) return context.error();

  auto app = make_app_builder(std::move(settings)).build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running kestrova2 application: %s\n", app.error().c_str());
    return 101;
  }
  return app->run();
}

}  // namespace kestrova2
