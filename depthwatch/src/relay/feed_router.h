// What both relay feed tasks share beyond the message routing of protocol.h: the relay's
// sequence check, and pausing the depth of a running feed without dropping its connection.
//
// Pausing: the depth session pauses a feed's depth (its depth task stops) while trades,
// volume, status and limit bands keep flowing over the same relay connection. While paused
// the feed keeps reading depth and applies it to a book of its own instead of queueing it;
// a resume hands the feed a fresh depth queue, and the feed first sends that book into it
// as a snapshot (which replaces whatever the new depth task starts with), then the live
// changes. So a resumed ladder is whole at once, without a reconnect to the relay.
//
//   toggle off:  gate->pause();  then stop the depth task (its queue goes)
//   toggle on:   stop any depth task, reset the session's book, then
//                auto depth_rx = gate->resume();  and start a new depth task on depth_rx
// (A book reset after the resume could wipe the snapshot that opens the new queue.)
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/relay/protocol.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace depthwatch::relay {

// The relay's sequence check: the number of envelopes missed when `seq` skips numbers
// after `last_seq` (0 when it does not, when `last_seq` is 0, or when `seq` is a repeat,
// an older number or a restart); `last_seq` becomes `seq` in every case.
std::uint64_t track_gap(std::uint64_t seq, std::uint64_t& last_seq);

// Never completes (until cancelled): the place of a source a feed no longer waits on.
boost::asio::awaitable<void> wait_forever();

class FeedRouter;

// The depth switch of one relay subscription, shared by the depth session (pause, resume)
// and the subscription's feed task. One gate per subscription.
class DepthGate {
 public:
  DepthGate();
  DepthGate(const DepthGate&) = delete;
  DepthGate& operator=(const DepthGate&) = delete;

  // Depth stops reaching the depth queue; the feed keeps its connection and its own book.
  // Call it before the depth task stops, so that the task's end does not read as the end
  // of the session.
  void pause();

  // A new depth queue (its capacity that of every depth queue): the feed sends the book it
  // kept into it as a snapshot, then every further change. Also ends a pause. When the
  // feed has ended already, the queue is closed at once (its depth task then ends as for
  // any finished feed).
  kestrova_platform::runtime::QueueReceiver<book::DepthUpdate> resume();

  [[nodiscard]] bool paused() const { return paused_.load(); }

 private:
  friend class FeedRouter;

  // Bumped by every pause and resume: a depth send that fails after the gate moved was
  // refused by a queue the session let go of on purpose.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  // Feed side: the depth queue a resume left for it, if any.
  std::optional<kestrova_platform::runtime::QueueSender<book::DepthUpdate>> take_pending();
  kestrova_platform::runtime::WatchReceiver<std::uint64_t> subscribe_changes() const;
  // The feed has ended: nothing waits for depth queues any more.
  void detach();

  std::mutex mutex_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> generation_{0};
  bool feed_gone_ = false;  // guarded by mutex_
  std::optional<kestrova_platform::runtime::QueueSender<book::DepthUpdate>> pending_;  // guarded by mutex_
  kestrova_platform::runtime::WatchSender<std::uint64_t> changes_;  // wakes the feed
};

// Routes a feed task's decoded messages into its queues (protocol.h's rules), with the
// gate's pause and resume when the subscription has a gate. Lives as long as the feed task,
// across its reconnections; detaches the gate when it goes.
class FeedRouter {
 public:
  FeedRouter(FeedSenders senders, std::shared_ptr<DepthGate> gate);
  ~FeedRouter();
  FeedRouter(const FeedRouter&) = delete;
  FeedRouter& operator=(const FeedRouter&) = delete;

  // Routes one message; true when the consumer is gone (a depth, trade or volume item could
  // not be queued, a paused depth aside). The message must stay alive until the awaitable
  // has completed.
  boost::asio::awaitable<bool> route(l2_types::L2Message& message);

  [[nodiscard]] bool has_gate() const { return static_cast<bool>(gate_); }
  // The gate was paused or resumed since the last follow_gate().
  [[nodiscard]] bool gate_changed() const;
  // Completes when gate_changed() would say so; takes nothing (safe in any `||` race).
  // Without a gate it never completes.
  boost::asio::awaitable<void> wait_gate();
  // Takes up a resume: the new depth queue first gets the kept book as a snapshot.
  boost::asio::awaitable<void> follow_gate();
  // A receiver of the gate's changes that has seen what this router has seen (for a task
  // that watches the gate for the feed); an empty one without a gate.
  [[nodiscard]] kestrova_platform::runtime::WatchReceiver<std::uint64_t> gate_changes() const { return changes_; }

 private:
  boost::asio::awaitable<bool> route_depth(l2_types::L2Message& message, bool snapshot);
  // Queues one depth item unless paused; false when the depth task is gone.
  boost::asio::awaitable<bool> deliver(book::DepthUpdate item);

  FeedSenders senders_;
  std::shared_ptr<DepthGate> gate_;
  kestrova_platform::runtime::WatchReceiver<std::uint64_t> changes_;
  std::uint64_t followed_generation_ = 0;  // the gate's generation at the last follow_gate()
  // The book as the depth task would hold it, kept only when there is a gate.
  book::L2Book kept_;
  // The shared routing writes a message's depth items here first (see route_depth).
  kestrova_platform::runtime::QueueSender<book::DepthUpdate> tap_tx_;
  kestrova_platform::runtime::QueueReceiver<book::DepthUpdate> tap_rx_;
};

}  // namespace depthwatch::relay
