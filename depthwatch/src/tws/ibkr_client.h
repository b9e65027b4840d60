// A whole TWS API depth session for one symbol: the connection, the depth, trade, RT
// Volume and company-information tasks (depthwatch::ibkr) and a keeper task that lets go
// of the session's hold on the client when the session's shutdown signal fires.
//
// Log lines go to the levelled log under "depthwatch::ibkr_client".
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/src/config.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/tws/ibkr.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace depthwatch::ibkr_client {

namespace rt = kestrova_platform::runtime;

// The session's ends, for the depth-session tasks. Each queue reports closed once its
// producers have ended (the depth queue of a Level 1 session at once); every producer ends
// when the connection to the gateway is lost.
struct Subscription {
  rt::QueueReceiver<book::DepthUpdate> depth_rx;          // capacity 1000 (Level 1: 1, closed)
  rt::QueueReceiver<l2_types::TradeUpdate> trade_rx;      // capacity 1000
  rt::QueueReceiver<l2_types::RtVolumeUpdate> volume_rx;  // capacity 200
  rt::QueueReceiver<l2_types::CompanyInfoItem> info_rx;   // capacity 4, exactly one item
  ibkr::DepthActive depth_active;                         // false after shutdown
  ibkr::SharedClient client;
};

// Connects (ibkr::connect; its failure is returned unchanged), starts the tasks and
// returns. With `l1_only` nothing asks for market depth. The tasks run detached: only the
// keeper watches `shutdown`; the stream tasks end when the receiving ends of their queues
// are gone (cancelling their requests at the gateway), and the connection closes when the
// last of them, the keeper and the caller have let go of the client.
//
// Build the awaitable in a named local before awaiting it (the options record is taken by
// value).
boost::asio::awaitable<std::expected<Subscription, std::string>> subscribe(config::Args args, std::string symbol,
                                                                          bool l1_only, rt::ShutdownReceiver shutdown,
                                                                          ibkr::Timings timings = {});

}  // namespace depthwatch::ibkr_client
