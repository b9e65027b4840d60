// The Interactive Brokers adapter: connect to TWS or IB Gateway and hand back a broker
// session (initial trading state, shared handle, event streamer).
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/config.h"
#include "core/src/ibkr/fetch.h"
#include "core/src/ibkr/handle.h"
#include "core/src/ibkr/stream.h"
#include "core/src/ibkr/timings.h"
#include "core/src/ibkr/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova_core::ibkr {

// The client id of every connect when none is configured. The gateway binds each order to
// the client id that placed it: only a connection with that id can cancel it and hears of
// it afterwards, so every connect asks for the same id, and takes the next one only while
// the gateway refuses it as in use (a session it has not let go of yet).
inline constexpr std::int32_t kDefaultClientId = 2001;
inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";

// The hint appended to a connection failure, chosen from the client's error text.
std::string connect_hint(std::string_view error_text);

// Blocks for the whole set-up and the initial load: call it on a blocking thread.
// Failures are ConfigError, except LiveAccountGuard for a refused live account.
broker::Result<broker::BrokerSession> connect(const config::Config& config, const Timings& timings = {});

}  // namespace kestrova_core::ibkr
