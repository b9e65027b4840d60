// The part of a relay feed task that is the same over every transport: the loop that
// connects again after every ended connection, and the loop of one subscribed connection
// that routes the relay's envelopes into the session's queues.
//
// A transport brings its own reader tasks: they take what the connection received, decode
// the envelopes there and then (so the routing loop does no decoding) and hand them over
// in batches through one queue, their bytes counted against the feed's read-ahead
// allowance until they are routed. The session loop waits on that queue alone (see
// session_wait.h for the watcher of the other sources) and looks at its sources in their
// fixed priority order before every envelope: shutdown signal, control queue, the relay.
#pragma once

#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/src/relay/session_wait.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depthwatch::relay {

// An amount shared by tasks that each wait for their part of it (bytes read ahead of the
// routing, streams read at once); a part comes back when its lease goes.
class Allowance : public std::enable_shared_from_this<Allowance> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Allowance> owner, std::size_t amount) : owner_(std::move(owner)), amount_(amount) {}
    Lease(Lease&& other) noexcept : owner_(std::move(other.owner_)), amount_(std::exchange(other.amount_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
        amount_ = std::exchange(other.amount_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { give_back(); }

    [[nodiscard]] std::size_t amount() const { return owner_ ? amount_ : 0; }

   private:
    void give_back() {
      if (owner_) owner_->give_back(amount_);
      owner_.reset();
    }
    std::shared_ptr<Allowance> owner_;
    std::size_t amount_ = 0;
  };

  explicit Allowance(std::size_t total);

  std::size_t total() const { return total_; }
  // Waits until `amount` (at most the whole) is free and takes it. `also_free`, when given,
  // names a part of what is taken that counts as free for this taker (held by takers that
  // wait for it: it must not wait for them in turn); it is asked again at every return and
  // every wake().
  boost::asio::awaitable<Lease> take(std::size_t amount, std::function<std::size_t()> also_free = {});
  // Has the waiters look again (what `also_free` says has changed).
  void wake();

 private:
  void give_back(std::size_t amount);

  const std::size_t total_;
  std::mutex mutex_;
  std::size_t taken_ = 0;                                       // guarded by mutex_
  kestrova_platform::runtime::WatchSender<std::uint64_t> returns_;  // bumped by every return: wakes the waiters
};

// What a connection's readers hand to the session loop, and the watcher's wake-up.
struct Inbound {
  enum class Kind {
    Envelopes,  // decoded envelopes, in the order the relay sent them
    Text,       // a text message of the relay (`text`)
    Lost,       // the connection is gone; `text` says why
    Wake,       // the watcher: another source has news
  };
  Kind kind = Kind::Lost;
  std::vector<l2_types::L2Envelope> envelopes;
  Allowance::Lease lease;  // the envelopes' part of the read-ahead, returned once they are routed
  std::string text;
  bool log_loss = true;  // Lost: the reason is an error line of its own
};

// How the loop of one connection ended.
enum class LoopEnd {
  Stop,          // the shutdown signal reads true (or its sender is gone)
  ConsumerGone,  // a depth, trade or volume item could not be queued
  Lost,          // the readers lost the connection; the reason is in LoopResult
  Resync,        // the session asked for a new connection; its reason is in LoopResult
};
struct LoopResult {
  LoopEnd how = LoopEnd::Stop;
  std::string reason;
};

// What differs between the transports inside the loop.
struct LoopHooks {
  std::string_view transport;  // "WS", "QUIC": in the control lines
  DepthSender send_depth;
  // A text message of the relay (transports that have them).
  std::move_only_function<boost::asio::awaitable<void>(std::string)> take_text;
  // The transport's sequence check with its own warning line.
  void (*track_sequence)(std::uint64_t seq, std::uint64_t& last_seq) = nullptr;
  // The watcher's idle period (session_wait.h); none: it waits for news only.
  std::optional<std::chrono::steady_clock::duration> idle_period;
  // Ends the connection as the loop's end asks (a Close, or dropping it); runs before the
  // readers are stopped, so the relay hears of the end before any stream of it is dropped.
  std::move_only_function<boost::asio::awaitable<void>(const LoopResult&)> finish;
};

// Starts the transport's reader tasks into `helpers`, each with a sending end of the queue.
using StartReaders = std::move_only_function<void(kestrova_platform::runtime::QueueSender<Inbound>, SessionTasks&)>;

// One subscribed connection: starts the readers and the watcher, routes what they hand
// over until the connection or the feed is to end, ends the connection (hooks.finish) and
// stops every helper before it returns.
boost::asio::awaitable<LoopResult> run_connection(FeedSources& sources, FeedSenders& senders, spdlog::logger& log,
                                                  const std::string& symbol, LoopHooks& hooks,
                                                  std::size_t queue_capacity, StartReaders start_readers);

// How one connection attempt of a feed ended.
struct Attempt {
  enum class How {
    Lost,      // failed or lost: the session hears why, the loss line, the wait, again
    BackOff,   // the same without the loss line
    Finished,  // the feed task ends
    Again,     // ended for the session's resynchronisation: connect again at once
  };
  How how = How::Finished;
  std::string reason;
};
using Connect = std::move_only_function<boost::asio::awaitable<Attempt>(LinkReporter&)>;

// A feed task's loop: while the shutdown signal does not read true, one attempt after the
// other ("L2 {transport} task: shutdown before connect for {}"). A connection ended for the
// session's resynchronisation is made again at once (the session's request was its turn).
// After any other end, with `turns` the feed tells the session how the connection went and
// waits for its turn ("L2 {transport} disconnected for {}, reconnecting at the session's
// pace..."); without, it waits its reconnect delay ("... reconnecting in {}...").
boost::asio::awaitable<void> keep_connecting(FeedSources& sources, FeedSenders& senders, spdlog::logger& log,
                                             std::string_view transport, const std::string& symbol,
                                             std::chrono::milliseconds reconnect_delay, ConnectionTurns* turns,
                                             Connect connect);

}  // namespace depthwatch::relay
