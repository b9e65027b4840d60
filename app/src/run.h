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
// state from `settings` (with the notice of a settings file that was not used, and of an
// order history left as it is) and makes closing the main window end the application.
kestrova_platform::webview::AppBuilder make_app_builder(config::Kestrova2Config settings,
                                                        std::optional<std::string> settings_notice = {},
                                                        std::optional<std::string> order_history_notice = {});

// Installs console logging, loads the settings (logging why a settings file that is there
// was not used), makes the order history readable by its owner only (logging when a newer
// version of the program wrote it, which leaves it as it is), sets up the debug log,
// builds the
// window host with the command dispatcher and the setup hook, and runs the window event
// loop until the application ends; returns the process exit code.
int run();

// The application's run from its event loop to its end: runs the loop until the main
// window closes, `close_window`, SIGTERM or SIGINT (the windows leave the screen at that
// moment), then destroys the windows and ends every session and the runtime (quit.h) before
// it returns the exit code, all of it within one bound (quit::Limits, 10 s) counted from the
// close. An end that runs out of time (a peer that hangs) is cut short at the bound: the
// "[quit] …" lines on standard error name what had not ended, and the process ends there
// with the same exit code (0), without its exit-time clean-up (quit::leave). Such an end may
// leave a hung peer without an orderly close and loses what a broker said after its stream's
// last take; the order log, let go before the broker's disconnect, loses rows only when
// "[quit] … order log(s) still writing …" says so.
int end_run(kestrova_platform::webview::App app);

}  // namespace kestrova2
