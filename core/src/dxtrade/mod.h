// The DXtrade adapter: log in to a DXtrade web-trading server the way its browser page
// does, open the push channel, select and guard the account, and hand back a broker
// session (initial trading state, shared handle, event streamer).
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/config.h"
#include "core/src/dxtrade/handle.h"
#include "core/src/dxtrade/push_channel.h"
#include "core/src/dxtrade/stream.h"
#include "core/src/dxtrade/timings.h"

#include <functional>
#include <string>
#include <utility>

namespace kestrova_core::dxtrade {

// What connect reaches besides the server. The defaults are the real ones.
struct ConnectOptions {
  // The broker user name and password; empty: config::load_credentials (the desktop
  // credential store).
  std::function<broker::Result<std::pair<std::string, std::string>>()> credentials;
  // Further trusted CA certificates for the web API and the push channel (tests); the
  // system's roots stay in use and the chain and host name are always verified.
  std::string extra_ca_file;
};

// Blocks for several seconds (the push channel's first messages, the account switch):
// call it on a blocking thread. Reads the broker section's base_url and the account
// section's id and allow_live.
broker::Result<broker::BrokerSession> connect(const config::Config& config, const Timings& timings = {},
                                              const ConnectOptions& options = {});

}  // namespace kestrova_core::dxtrade
