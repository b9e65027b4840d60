// Start-up of the application shell.
#pragma once

#include "app/src/settings/settings_file.h"
#include "platform/webview/app.h"

namespace kestrova2 {

// The dispatcher as the window host calls it: the shared state and the host handle make
// the command's environment.
bool handle_command(kestrova_platform::webview::AppHandle& app, const kestrova_platform::webview::Invocation& call,
                    kestrova_platform::webview::Reply reply);

// A window-host builder with the dispatcher and the setup hook, which creates the shared
// state from `settings` (with the notice of a settings file that was not used) and makes
// closing the main window end the application.
kestrova_platform::webview::AppBuilder make_app_builder(config::Kestrova2Config settings,
                                                        std::optional<std::string> settings_notice = {});

// Installs console logging, loads the settings (logging why a settings file that is there
// was not used), makes the order history readable by its owner only, sets up the debug log,
// builds the
// window host with the command dispatcher and the setup hook, and runs the window event
// loop until the application ends; returns the process exit code.
int run();

// The application's run from its event loop to its end: runs the loop until the main
// window closes, `close_window`, SIGTERM or SIGINT, then closes the windows and ends every
// session and the runtime (quit.h) before it returns the exit code; an end that was not
// whole in time ends the process there (quit::leave).
int end_run(kestrova_platform::webview::App app);

}  // namespace kestrova2
