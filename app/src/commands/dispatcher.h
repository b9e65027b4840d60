// The one handler of every page command: finds the command by name, runs the six
// window-thread commands at once and every other one as a detached runtime task.
#pragma once

#include "app/src/commands/command.h"
#include "platform/webview/reply.h"

#include <array>
#include <string_view>

namespace kestrova2::dispatcher {

// The 42 commands in table order.
const std::array<CommandInfo, 42>& command_table();

// Dispatches one call; false when no command has that name (the caller answers
// "Command {name} not found"). The reply may be completed later, from any thread. The
// arguments are moved along, never copied: a copy recurses once per level of nesting.
bool dispatch(const CommandEnv& env, std::string_view command, Json args, webview::Reply reply);

// The same, answering an unknown name itself.
void dispatch_or_reject(const CommandEnv& env, std::string_view command, Json args, webview::Reply reply);

}  // namespace kestrova2::dispatcher
