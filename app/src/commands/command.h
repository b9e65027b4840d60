// What every page command shares: the environment it runs in, its outcome, where it runs,
// and the reader of its arguments. The command files include this header, never the
// dispatcher's: the dispatcher includes them.
#pragma once

#include "app/src/commands/args.h"
#include "app/src/state.h"
#include "platform/webview/event_sink.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova_platform::webview {
class AppHandle;
}

namespace kestrova2::dispatcher {

namespace webview = kestrova_platform::webview;

// What a command may use besides its arguments. Commands that outlive the call keep
// their own copy.
struct CommandEnv {
  std::shared_ptr<state::CombinedState> state;
  std::shared_ptr<webview::EventSink> events;
  // Ends the application with the given exit code.
  std::function<void(int)> exit;
  // Window operations; only on the window thread and only where a window host exists.
  webview::AppHandle* app = nullptr;
  // A depth-session set-up or teardown's place in the set-up line, taken as the command
  // arrived (state.h); none for other commands.
  std::shared_ptr<state::SetupTurn> setup_turn;
};

// A command's outcome: its JSON result, or the error text the page receives.
using CommandResult = std::expected<Json, std::string>;

enum class RunsOn { WindowThread, Task };

struct CommandInfo {
  std::string_view name;
  RunsOn runs_on;
};

}  // namespace kestrova2::dispatcher
