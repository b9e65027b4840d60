#include "depthwatch/src/relay/feed_router.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>
#include <variant>

namespace depthwatch::relay {

namespace rt = kestrova_platform::runtime;
using book::DepthUpdate;

std::uint64_t track_gap(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = std::exchange(last_seq, seq);
  // (Written without last + 1, which would wrap at the top of the range.)
  if (last == 0 || seq <= last || seq - last == 1) return 0;
  return seq - last - 1;
}

boost::asio::awaitable<void> wait_forever() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- DepthGate --------------------------------------------------------------------------

DepthGate::DepthGate() {
  auto [changes, unused] = rt::make_watch<std::uint64_t>(0);
  changes_ = std::move(changes);
}

void DepthGate::pause() {
  {
    std::lock_guard lock(mutex_);
    paused_.store(true);
    generation_.fetch_add(1);
  }
  changes_.send_modify([](std::uint64_t& n) { ++n; });
}

rt::QueueReceiver<DepthUpdate> DepthGate::resume() {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(l2_types::kDepthQueueCapacity);
  {
    std::lock_guard lock(mutex_);
    paused_.store(false);
    generation_.fetch_add(1);
    // With the feed gone `tx` goes at the end of this call and the queue reads closed.
    if (!feed_gone_) pending_ = std::move(tx);
  }
  changes_.send_modify([](std::uint64_t& n) { ++n; });
  return std::move(rx);
}

std::optional<rt::QueueSender<DepthUpdate>> DepthGate::take_pending() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

rt::WatchReceiver<std::uint64_t> DepthGate::subscribe_changes() const { return changes_.subscribe(); }

void DepthGate::detach() {
  std::optional<rt::QueueSender<DepthUpdate>> dropped;
  std::lock_guard lock(mutex_);
  feed_gone_ = true;
  dropped = std::exchange(pending_, std::nullopt);
}

// ---- FeedRouter -------------------------------------------------------------------------

FeedRouter::FeedRouter(FeedSenders senders, std::shared_ptr<DepthGate> gate)
    : senders_(std::move(senders)), gate_(std::move(gate)), kept_(std::string()) {
  if (gate_) changes_ = gate_->subscribe_changes();
  // Room for any snapshot one relay message can hold: the tap is emptied right after
  // every message, so it never holds more than that.
  auto [tx, rx] = rt::make_queue<DepthUpdate>(std::numeric_limits<std::size_t>::max());
  tap_tx_ = std::move(tx);
  tap_rx_ = std::move(rx);
}

FeedRouter::~FeedRouter() {
  if (gate_) gate_->detach();
}

bool FeedRouter::gate_changed() const { return gate_ && changes_.has_changed(); }

boost::asio::awaitable<void> FeedRouter::wait_gate() {
  if (!gate_) {
    co_await wait_forever();
    co_return;
  }
  co_await changes_.wait_ready();
}

boost::asio::awaitable<bool> FeedRouter::route(l2_types::L2Message& message) {
  using L2Message = l2_types::L2Message;
  const bool snapshot = std::holds_alternative<L2Message::Snapshot>(message.kind);
  if (gate_ && (snapshot || std::holds_alternative<L2Message::Depth>(message.kind))) {
    auto routed = route_depth(message, snapshot);
    co_return co_await std::move(routed);
  }
  auto routed = quic_client::dispatch_l2_message(message, senders_);
  co_return co_await std::move(routed);
}

boost::asio::awaitable<bool> FeedRouter::route_depth(l2_types::L2Message& message, bool snapshot) {
  // The shared routing turns the message into depth items (rows, or a snapshot with its
  // markers) in the tap, which always has room; each item then goes to the kept book and,
  // unless paused, on to the depth task.
  std::swap(senders_.depth, tap_tx_);
  struct SwapBack {
    FeedRouter& router;
    ~SwapBack() { std::swap(router.senders_.depth, router.tap_tx_); }
  };
  {
    SwapBack swap_back{*this};
    auto routed = quic_client::dispatch_l2_message(message, senders_);
    (void)co_await std::move(routed);
  }
  bool delivering = true;
  bool gone = false;
  while (auto item = tap_rx_.try_recv()) {
    if (gate_changed()) {
      // A resume first gets the book as it stands before this item.
      auto follow = follow_gate();
      co_await std::move(follow);
    }
    kept_.apply(*item);
    if (!delivering) continue;
    auto delivery = deliver(std::move(*item));
    const bool delivered = co_await std::move(delivery);
    if (!delivered) {
      // The rest of a snapshot is dropped without ending the feed, as in the shared routing.
      delivering = false;
      gone = !snapshot;
    }
  }
  co_return gone;
}

boost::asio::awaitable<bool> FeedRouter::deliver(DepthUpdate item) {
  if (gate_->paused()) co_return true;
  auto send = send_item(senders_.depth, std::move(item));
  const bool sent = co_await std::move(send);
  if (sent) co_return true;
  // A queue dropped while the gate moved (since this router last looked at it) was let go of
  // on purpose, not by a finished session; the kept book has the item for the next queue.
  co_return gate_->generation() != followed_generation_ || gate_->paused();
}

boost::asio::awaitable<void> FeedRouter::follow_gate() {
  if (!gate_) co_return;
  (void)changes_.borrow_and_update();
  followed_generation_ = gate_->generation();  // before taking: a later move shows as a change
  auto fresh = gate_->take_pending();
  if (!fresh) co_return;
  senders_.depth = std::move(*fresh);
  if (gate_->paused()) co_return;
  // The kept book as a snapshot: the new depth task's book becomes exactly this.
  std::vector<DepthUpdate> rows;
  rows.reserve(kept_.bids.size() + kept_.asks.size() + 2);
  rows.push_back(DepthUpdate::snapshot_begin());
  for (std::uint8_t side : {std::uint8_t{0}, std::uint8_t{1}}) {
    (side == 0 ? kept_.bids : kept_.asks).for_each([&](std::int32_t position, const book::BookLevel& level) {
      rows.push_back(DepthUpdate{level.exchange, level.price, level.size, position, side, 0});
    });
  }
  rows.push_back(DepthUpdate::snapshot_end());
  for (auto& row : rows) {
    auto send = send_item(senders_.depth, std::move(row));
    const bool sent = co_await std::move(send);
    if (!sent) co_return;  // dropped again already: the next change notices
  }
}

}  // namespace depthwatch::relay
