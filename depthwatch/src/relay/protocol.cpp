#include "depthwatch/src/relay/protocol.h"

#include "core/src/json_writer.h"

#include <utility>
#include <variant>

namespace depthwatch::relay {

namespace {

using kestrova_core::json::TextWriter;

std::string finish(TextWriter& w, Transport transport) {
  w.end_object();
  std::string text = w.take();
  if (transport == Transport::Quic) text += '\n';
  return text;
}

std::string symbol_request(std::string_view action, std::string_view symbol, Transport transport) {
  TextWriter w;
  w.begin_object();
  w.key("action");
  w.string(action);
  w.key("symbol");
  w.string(symbol);
  return finish(w, transport);
}

}  // namespace

std::string auth_request(std::optional<std::string_view> api_key) {
  TextWriter w;
  w.begin_object();
  w.key("action");
  w.string("auth");
  w.key("api_key");
  w.string(api_key.value_or(std::string_view()));
  return finish(w, Transport::Quic);
}

std::string subscribe_request(std::string_view symbol, bool l1_only, Transport transport) {
  return symbol_request(l1_only ? "subscribe_l1" : "subscribe", symbol, transport);
}

std::string luld_request(std::string_view symbol, Transport transport) {
  return symbol_request("subscribe_luld", symbol, transport);
}

std::string set_depth_request(std::string_view symbol, std::int32_t depth, Transport transport) {
  TextWriter w;
  w.begin_object();
  w.key("action");
  w.string("set_depth");
  if (transport == Transport::Quic) {
    w.key("symbol");
    w.string(symbol);
    w.key("depth");
    w.integer(depth);
  } else {
    w.key("depth");
    w.integer(depth);
    w.key("symbol");
    w.string(symbol);
  }
  return finish(w, transport);
}

std::string pong_request() {
  TextWriter w;
  w.begin_object();
  w.key("action");
  w.string("pong");
  return finish(w, Transport::WebSocket);
}

std::string without_key(std::string reply, std::string_view api_key) {
  if (api_key.empty()) return reply;
  for (auto at = reply.find(api_key); at != std::string::npos; at = reply.find(api_key, at + 3)) {
    reply.replace(at, api_key.size(), "***");
  }
  return reply;
}

FeedQueues make_feed_queues() {
  auto [depth_tx, depth_rx] = rt::make_queue<book::DepthUpdate>(l2_types::kDepthQueueCapacity);
  auto [trade_tx, trade_rx] = rt::make_queue<l2_types::TradeUpdate>(l2_types::kTradeQueueCapacity);
  auto [volume_tx, volume_rx] = rt::make_queue<l2_types::RtVolumeUpdate>(l2_types::kVolumeQueueCapacity);
  auto [info_tx, info_rx] = rt::make_queue<l2_types::CompanyInfoItem>(l2_types::kInfoQueueCapacity);
  auto [status_tx, status_rx] = rt::make_queue<l2_types::DepthStatusItem>(l2_types::kStatusQueueCapacity);
  auto [luld_tx, luld_rx] = rt::make_queue<luld::LuldUpdate>(l2_types::kLuldQueueCapacity);
  auto [control_tx, control_rx] = rt::make_queue<l2_types::ControlCommand>(l2_types::kControlQueueCapacity);
  auto [link_tx, link_rx] = rt::make_queue<l2_types::FeedLink>(l2_types::kLinkQueueCapacity);
  return FeedQueues{
      FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
                  std::move(status_tx), std::move(luld_tx), std::move(link_tx)},
      std::move(control_rx),
      SubscriptionChannels{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                           std::move(status_rx), std::move(luld_rx), std::move(link_rx),
                           std::make_shared<std::atomic<bool>>(false), std::move(control_tx)},
  };
}

}  // namespace depthwatch::relay

namespace depthwatch::ws_client {

namespace {

book::DepthUpdate insert_row(l2_types::SnapshotEntry& entry, std::uint64_t seq) {
  // The entry's own side decides, not the array that holds it.
  return book::DepthUpdate{std::move(entry.exchange), entry.price, entry.size, entry.position,
                           static_cast<std::uint8_t>(entry.side == "bid" ? 0 : 1), 0, book::DepthUpdate::Kind::Row,
                           false, seq};
}

}  // namespace

boost::asio::awaitable<bool> replay_snapshot_entries(kestrova_platform::runtime::QueueSender<book::DepthUpdate>& depth,
                                                     std::vector<l2_types::SnapshotEntry> bids,
                                                     std::vector<l2_types::SnapshotEntry> asks,
                                                     std::uint64_t seq, bool stream) {
  // (Each awaited call is built in a named local first: g++ 12 mishandles temporaries
  // made inside a co_await expression.)
  // The snapshot is the whole book: rows from before it (say, from before a reconnect)
  // that it does not name must go, so the depth task empties the book first.
  auto begin = relay::send_item(depth, book::DepthUpdate::snapshot_begin(seq, stream));
  bool sent = co_await std::move(begin);
  if (!sent) co_return false;
  for (auto* rows : {&bids, &asks}) {
    for (auto& entry : *rows) {
      book::DepthUpdate row = insert_row(entry, seq);
      const relay::Offer offered = relay::offer(depth, row);
      if (offered == relay::Offer::Closed) co_return false;
      if (offered == relay::Offer::Full) {
        auto wait = relay::send_item(depth, std::move(row));
        sent = co_await std::move(wait);
        if (!sent) co_return false;
      }
    }
  }
  auto end = relay::send_item(depth, book::DepthUpdate::snapshot_end(seq));
  sent = co_await std::move(end);
  co_return sent;
}

}  // namespace depthwatch::ws_client

namespace depthwatch::quic_client {

namespace {

std::uint8_t operation_code(std::int32_t operation) {
  if (operation == 0) return 0;
  if (operation == 2) return 2;
  return 1;
}

}  // namespace

book::DepthUpdate depth_row(l2_types::L2Message::Depth& depth, std::uint64_t seq) {
  return book::DepthUpdate{std::move(depth.exchange),
                           depth.price,
                           depth.size,
                           depth.position,
                           static_cast<std::uint8_t>(depth.side == "bid" ? 0 : 1),
                           operation_code(depth.operation),
                           book::DepthUpdate::Kind::Row,
                           false,
                           seq};
}

boost::asio::awaitable<bool> dispatch_l2_message(l2_types::L2Message& message, relay::FeedSenders& senders,
                                                 std::uint64_t seq, bool stream) {
  using L2Message = l2_types::L2Message;
  // Every co_await sits in this function's own body (a visitor lambda cannot suspend it),
  // and every awaited call is built in a named local first (g++ 12 mishandles temporaries
  // made inside a co_await expression).
  if (auto* depth = std::get_if<L2Message::Depth>(&message.kind)) {
    book::DepthUpdate row = depth_row(*depth, seq);
    const relay::Offer offered = relay::offer(senders.depth, row);
    if (offered != relay::Offer::Full) co_return offered == relay::Offer::Closed;
    auto send = relay::send_item(senders.depth, std::move(row));
    const bool sent = co_await std::move(send);
    co_return !sent;
  }
  if (auto* trade = std::get_if<L2Message::Trade>(&message.kind)) {
    l2_types::TradeUpdate print;
    print.time = std::move(trade->time);
    print.price = trade->price;
    print.size = trade->size;
    print.exchange = std::move(trade->exchange);
    const relay::Offer offered = relay::offer(senders.trades, print);
    if (offered != relay::Offer::Full) co_return offered == relay::Offer::Closed;
    auto send = relay::send_item(senders.trades, std::move(print));
    const bool sent = co_await std::move(send);
    co_return !sent;
  }
  if (auto* volume = std::get_if<L2Message::RtVolume>(&message.kind)) {
    l2_types::RtVolumeUpdate update;
    update.total_volume = volume->total_volume;
    update.vwap = volume->vwap;
    auto send = relay::send_item(senders.volume, update);
    const bool sent = co_await std::move(send);
    co_return !sent;
  }
  if (auto* info = std::get_if<L2Message::ContractInfo>(&message.kind)) {
    l2_types::CompanyInfo company;
    company.long_name = std::move(info->long_name);
    company.industry = std::move(info->industry);
    company.category = std::move(info->category);
    l2_types::CompanyInfoItem item(std::move(company));
    auto send = relay::send_item(senders.info, std::move(item));
    (void)co_await std::move(send);
    co_return false;
  }
  if (auto* snapshot = std::get_if<L2Message::Snapshot>(&message.kind)) {
    auto replay = ws_client::replay_snapshot_entries(senders.depth, std::move(snapshot->bids),
                                                     std::move(snapshot->asks), seq, stream);
    (void)co_await std::move(replay);
    co_return false;
  }
  if (auto* status = std::get_if<L2Message::DepthStatus>(&message.kind)) {
    auto send = relay::send_item(senders.status, std::move(status->message));
    (void)co_await std::move(send);
    co_return false;
  }
  if (auto* band = std::get_if<L2Message::Luld>(&message.kind)) {
    luld::LuldUpdate update;
    update.limit_up = band->limit_up;
    update.limit_down = band->limit_down;
    auto send = relay::send_item(senders.luld, update);
    (void)co_await std::move(send);
    co_return false;
  }
  co_return false;
}

}  // namespace depthwatch::quic_client
