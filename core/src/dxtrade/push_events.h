// Decoded push messages turned into broker events, and applied to a trading state.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/push_messages.h"
#include "core/src/state.h"

namespace kestrova_core::dxtrade::ws {

// Converts the message with `into_broker_events` and applies each event, in order, to
// the state; whether the state changed is not needed by the drains that use this.
void apply_message(state::AppState& state, types::DxTradeMessage message);

}  // namespace kestrova_core::dxtrade::ws
