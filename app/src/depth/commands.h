// The depth-session commands of the page: open a Level 2 or Level 1 session for a symbol,
// close it, change its depth rows, pause and resume its book. Each comes in two forms: the
// typed operation, and the dispatcher's body that takes the command's argument struct.
#pragma once

#include "app/src/depth/session.h"
#include "app/src/commands/command.h"

#include <cstdint>
#include <string>

namespace kestrova2::l2_cmds {

using dispatcher::arg;
using dispatcher::ArgsRead;
using dispatcher::CommandArgs;
using dispatcher::CommandEnv;
using dispatcher::CommandResult;
using kestrova_core::json::Json;

// Each takes its place in the set-up line with the command's turn (state.h), when given.
//
// Trims the symbol and upper-cases it ("Symbol cannot be empty"), stores the depth rows
// brought into [10, 30], then sets the Level 2 session up.
rt::Task<SetupResult> connect_l2(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                 std::uint64_t depth, std::shared_ptr<state::SetupTurn> turn = nullptr);
// Trims and upper-cases the symbol, then sets a Level 1 session up; the depth rows stay.
rt::Task<SetupResult> connect_l1(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                 std::shared_ptr<state::SetupTurn> turn = nullptr);
// Ends the session and announces "l2-connection-status" (connected false) with the symbol
// the state still holds. A set-up in progress is told to stop and is waited for first, so
// the session it was building never outlives the request.
rt::Task<void> disconnect_l2(EventSinkPtr events, CombinedStatePtr state,
                             std::shared_ptr<state::SetupTurn> turn = nullptr);
// A Level 2 session for the symbol with the depth rows in force (at least 10, at most 30).
rt::Task<SetupResult> connect_l2_for_symbol(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                            std::shared_ptr<state::SetupTurn> turn = nullptr);

// Above 30: "depth-status" and the failure "Maximum depth is 30 levels". Otherwise stores
// the rows (at least 10) in the state and the settings file, hands them to a running relay
// session, or sets an active session without a relay control queue up again.
rt::Task<SetupResult> set_l2_depth(EventSinkPtr events, CombinedStatePtr state, std::uint64_t depth);
// Resumes the book of the active symbol: the broker's depth subscription, the relay feed's
// paused depth, or depth opened again on the session's TWS API client.
rt::Task<SetupResult> toggle_depth_on(EventSinkPtr events, CombinedStatePtr state);
// Pauses the book: the broker's depth subscription is dropped, the relay feed keeps its
// connection (its depth is read and set aside), the depth task stops. Never fails.
rt::Task<void> toggle_depth_off(EventSinkPtr events, CombinedStatePtr state);

// ---- the commands' arguments, each read in the order its keys are listed -----------------

struct ConnectL2Args {
  std::string symbol;
  std::uint64_t depth = 0;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("symbol", symbol), arg("depth", depth)); }
};

struct ConnectL1Args {
  std::string symbol;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("symbol", symbol)); }
};

struct SetL2DepthArgs {
  std::uint64_t depth = 0;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("depth", depth)); }
};

// ---- the dispatcher's bodies ------------------------------------------------------------
rt::Task<CommandResult> connect_l2(CommandEnv env, ConnectL2Args args);
rt::Task<CommandResult> connect_l1(CommandEnv env, ConnectL1Args args);
rt::Task<CommandResult> disconnect_l2(CommandEnv env);
rt::Task<CommandResult> set_l2_depth(CommandEnv env, SetL2DepthArgs args);
rt::Task<CommandResult> toggle_depth_on(CommandEnv env);
rt::Task<CommandResult> toggle_depth_off(CommandEnv env);

}  // namespace kestrova2::l2_cmds
