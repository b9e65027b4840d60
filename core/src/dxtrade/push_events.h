// Decoded push messages turned into broker events, and applied to a trading state.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/push_messages.h"
#include "core/src/state.h"

#include <optional>
#include <set>
#include <string>

namespace kestrova_core::dxtrade::ws {

// Converts the message with `into_broker_events` and applies each event, in order, to
// the state; whether the state changed is not needed by the drains that use this.
void apply_message(state::AppState& state, types::DxTradeMessage message);

// Whether the orders of a state being filled are an order list the server sent for its
// current account. Only such a list can tell that an order the server no longer lists has
// ended; without one (none came, or the last one held a record that could not be read)
// the orders keep what was last known of them.
class OrderListing {
 public:
  // Applies the message to the state (apply_message), noting what it does to the orders.
  void apply(state::AppState& state, types::DxTradeMessage message);

  // Why the state's orders are not such a list ("the server sent none at connect"); none
  // when they are.
  std::optional<std::string> failure() const;
  // Whether no list came at all (rather than one that could not be read).
  bool none_came() const { return !listed_ && !unreadable_; }

 private:
  bool listed_ = false;      // the state's orders are the last list the server sent
  bool unreadable_ = false;  // a list that could not be read came after the last one taken
  std::set<std::string> held_;  // accounts whose list waits for the account list
};

}  // namespace kestrova_core::dxtrade::ws
