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

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova_core::ibkr {

// Added to the configured client id; grows by one on every connect of the process, so a
// reconnect never collides with a session the gateway has not let go of yet.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

inline constexpr std::int32_t kDefaultClientId = 2001;
inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";

// The hint appended to a connection failure, chosen from the client's error text.
std::string connect_hint(std::string_view error_text);

// Blocks for the whole set-up and the initial load: call it on a blocking thread.
// Failures are ConfigError, except LiveAccountGuard for a refused live account.
broker::Result<broker::BrokerSession> connect(const config::Config& config, const Timings& timings = {});

}  // namespace kestrova_core::ibkr
