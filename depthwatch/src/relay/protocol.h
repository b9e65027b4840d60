// What both relay feeds share: the requests a client sends to the relay, the bounded
// queues through which a feed hands its items to the depth-session tasks, and the routing
// of one decoded relay message into those queues.
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/luld.h"
#include "platform/runtime/queue.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthwatch::relay {

namespace rt = kestrova_platform::runtime;

// ---- requests ---------------------------------------------------------------------------
// Compact JSON written with a JSON writer, so a symbol or key can never change what a
// request says. The QUIC forms are lines (members in the relay's order, ending in a line
// feed); the WebSocket forms are single text messages with their members sorted by name.

enum class Transport { Quic, WebSocket };

// {"action":"auth","api_key":K} line, the empty key when there is none (QUIC only: over
// WebSocket the key travels in the address).
std::string auth_request(std::optional<std::string_view> api_key);
// {"action":"subscribe","symbol":S}, or "subscribe_l1" for a quote feed.
std::string subscribe_request(std::string_view symbol, bool l1_only, Transport transport);
// {"action":"subscribe_luld","symbol":S}.
std::string luld_request(std::string_view symbol, Transport transport);
// {"action":"set_depth","symbol":S,"depth":N} (WebSocket: "depth" before "symbol").
std::string set_depth_request(std::string_view symbol, std::int32_t depth, Transport transport);
// {"action":"pong"}, the WebSocket answer to the relay's ping.
std::string pong_request();

// The relay's reply as an error text may show: a relay that echoes the API key back does
// not get it into a log line or onto the page ("***" in its place).
std::string without_key(std::string reply, std::string_view api_key);

// ---- queues -----------------------------------------------------------------------------

// The sending ends a feed task holds.
struct FeedSenders {
  rt::QueueSender<book::DepthUpdate> depth;
  rt::QueueSender<l2_types::TradeUpdate> trades;
  rt::QueueSender<l2_types::RtVolumeUpdate> volume;
  rt::QueueSender<l2_types::CompanyInfoItem> info;
  rt::QueueSender<l2_types::DepthStatusItem> status;
  rt::QueueSender<luld::LuldUpdate> luld;
  rt::QueueSender<l2_types::FeedLink> link;  // the feed's link to the relay (session_wait.h)
};

// What a relay subscription hands to the depth session.
struct SubscriptionChannels {
  rt::QueueReceiver<book::DepthUpdate> depth_rx;
  rt::QueueReceiver<l2_types::TradeUpdate> trade_rx;
  rt::QueueReceiver<l2_types::RtVolumeUpdate> volume_rx;
  rt::QueueReceiver<l2_types::CompanyInfoItem> info_rx;
  rt::QueueReceiver<l2_types::DepthStatusItem> status_rx;
  rt::QueueReceiver<luld::LuldUpdate> luld_rx;
  // Every change of the feed's link to the relay, in order: reached, or lost (or never
  // reached) with the reason.
  rt::QueueReceiver<l2_types::FeedLink> link_rx;
  // True while the feed is authenticated and subscribed; written by the feed task only.
  std::shared_ptr<std::atomic<bool>> feed_connected;
  rt::QueueSender<l2_types::ControlCommand> control_tx;
};

// Both sides of a new relay subscription: what the feed task keeps and what goes to the
// session. Queue capacities as in l2_types.h; `feed_connected` starts false.
struct FeedQueues {
  FeedSenders senders;
  rt::QueueReceiver<l2_types::ControlCommand> control_rx;
  SubscriptionChannels channels;
};
FeedQueues make_feed_queues();

// What an attempt to queue an item without waiting found.
enum class Offer { Queued, Full, Closed };

// Queues the item if there is room now. On Full the item is left in `item` for a send
// that waits; on Queued or Closed it is gone.
template <class T>
Offer offer(rt::QueueSender<T>& sender, T& item) {
  auto queued = sender.try_send(std::move(item));
  if (queued) return Offer::Queued;
  if (queued.error().reason != rt::QueueError::Full) return Offer::Closed;
  item = std::move(queued.error().value);
  return Offer::Full;
}

// Queues the item, waiting for room only when the queue is full; nothing is dropped.
// False when the receiver is gone.
template <class T>
boost::asio::awaitable<bool> send_item(rt::QueueSender<T>& sender, T item) {
  const Offer offered = offer(sender, item);
  if (offered != Offer::Full) co_return offered == Offer::Queued;
  auto wait_for_room = sender.send(std::move(item));
  auto waited = co_await std::move(wait_for_room);
  co_return waited.has_value();
}

}  // namespace depthwatch::relay

namespace depthwatch::ws_client {

using relay::SubscriptionChannels;

// Sends a snapshot into the depth queue: an opening marker (the depth task replaces the
// book and holds its pictures), every row of `bids` then of `asks` as an insert on the
// side its own "side" text names, then the closing marker; each item carries the
// envelope's sequence number `seq`, and the opening marker whether it came on a QUIC
// stream (`stream`, see DepthUpdate). Stops at the first failed send (the depth task is
// gone); true when everything was sent.
boost::asio::awaitable<bool> replay_snapshot_entries(kestrova_platform::runtime::QueueSender<book::DepthUpdate>& depth,
                                                     std::vector<l2_types::SnapshotEntry> bids,
                                                     std::vector<l2_types::SnapshotEntry> asks,
                                                     std::uint64_t seq = 0, bool stream = false);

}  // namespace depthwatch::ws_client

namespace depthwatch::quic_client {

using relay::SubscriptionChannels;

// The depth-queue row of a relay depth message (its exchange moved out), with the sequence
// number of its envelope.
book::DepthUpdate depth_row(l2_types::L2Message::Depth& depth, std::uint64_t seq = 0);

// Routes one decoded relay message into the feed's queues, waiting for room where a queue
// is full. True when the consumer is gone: a depth, trade or volume item could not be
// queued. The company-information, status and limit-band queues may close first; their
// items are then dropped without ending the feed, and so is the rest of a snapshot. Depth
// items carry `seq`, the sequence number of the message's envelope, and `stream`, whether it
// came on a QUIC stream.
//
// The message is consumed (its contents are moved out) but not copied: it is taken by
// reference, so it must stay alive until the returned awaitable has completed, as the
// envelope of a feed's receive loop does:
//   auto routed = dispatch_l2_message(envelope->message, senders);
//   const bool gone = co_await std::move(routed);
boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message& message, relay::FeedSenders& senders,
                                                 std::uint64_t seq = 0, bool stream = false);

}  // namespace depthwatch::quic_client
