// The one handler of every page command: finds the command by name, runs the six
// window-thread commands at once and every other one as a detached runtime task.
#pragma once

#include "app/src/commands/args.h"
#include "app/src/state.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova_platform::webview {
class AppHandle;
}

namespace kestrova2 {

// The program's one build text: the start-up line, `get_version` and the window title.
inline constexpr std::string_view kBuildText = "0.1.1374 (0636e354)";

namespace dispatcher {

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
};

// A command's outcome: its JSON result, or the error text the page receives.
using CommandResult = std::expected<Json, std::string>;

enum class RunsOn { WindowThread, Task };

struct CommandInfo {
  std::string_view name;
  RunsOn runs_on;
};

// The 42 commands in table order.
const std::array<CommandInfo, 42>& command_table();

// Dispatches one call; false when no command has that name (the caller answers
// "Command {name} not found"). The reply may be completed later, from any thread. The
// arguments are moved along, never copied: a copy recurses once per level of nesting.
bool dispatch(const CommandEnv& env, std::string_view command, Json args, webview::Reply reply);

// The same, answering an unknown name itself.
void dispatch_or_reject(const CommandEnv& env, std::string_view command, Json args, webview::Reply reply);

}  // namespace dispatcher
}  // namespace kestrova2
