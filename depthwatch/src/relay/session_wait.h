// What both relay feed tasks share beyond the message routing of protocol.h: the relay's
// sequence check, how a feed tells the session about its link to the relay, and how a
// feed's session loop waits.
//
// The relay's messages are taken by reader tasks that wait only on the transport; the
// session's other sources (shutdown signal, control queue) change rarely and are watched by
// one more helper task, which puts a wake-up item into the same queue when one has news.
// So the session loop waits on that one queue alone, and a burst of the relay's messages
// costs it no race of waits per message. It still looks at its sources in their fixed
// priority order at every pass.
#pragma once

#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depthwatch::relay {

// The relay's sequence check: the number of envelopes missed when `seq` skips numbers
// after `last_seq` (0 when it does not, when `last_seq` is 0, or when `seq` is a repeat,
// an older number or a restart); `last_seq` becomes `seq` in every case.
std::uint64_t track_gap(std::uint64_t seq, std::uint64_t& last_seq);

// Never completes (until cancelled): the place of a source a feed no longer waits on.
boost::asio::awaitable<void> wait_forever();

// Tells the depth session how the feed's link to the relay stands, through the link queue:
// every change once, in order (a failed attempt while the link is down already changes
// nothing). When a link that was up goes down, the depth queue gets an empty snapshot
// without a sequence number, so no row of the lost connection stays in the book and the
// book's sequence order starts afresh with the next connection's numbers. Items the
// session no longer reads are dropped. Lives as long as the feed task.
// With `turns`, every connection that reaches the relay is also told there (turns.h).
class LinkReporter {
 public:
  explicit LinkReporter(FeedSenders& senders, ConnectionTurns* turns = nullptr) : senders_(senders), turns_(turns) {}

  // A connection attempt begins.
  void attempt() { reached_ = false; }
  // Whether the connection of this attempt reached the relay.
  [[nodiscard]] bool reached() const { return reached_; }

  // The relay is reached: authenticated and subscribed.
  boost::asio::awaitable<void> up();
  // The relay could not be reached, or the connection is lost; `reason` says why.
  boost::asio::awaitable<void> down(std::string reason);
  // The feed ended a connection that was up to connect again at once (the session asked for
  // the relay's book again): the link stays up for the session, and the depth queue gets the
  // empty snapshot that ends the old connection's book.
  boost::asio::awaitable<void> again();

 private:
  FeedSenders& senders_;
  ConnectionTurns* turns_;
  std::optional<bool> up_;  // none until the first report
  bool reached_ = false;    // in the attempt under way
};

// The session's own sources, kept by a feed task across its connections.
struct FeedSources {
  kestrova_platform::runtime::ShutdownReceiver shutdown;
  kestrova_platform::runtime::QueueReceiver<l2_types::ControlCommand> control;
  bool control_open = true;  // false once every control sender is gone
  // The rows the session started with or asked for last (none: neither, the relay's default
  // stands). A relay knows them only on the connection they went out on: every connection,
  // the first one too, is told.
  std::optional<std::int32_t> depth;
};

enum class SourceNews {
  None,     // nothing new: the relay's messages are next
  Handled,  // one thing was taken care of: look again from the top
  Stop,     // the shutdown signal reads true (or its sender is gone)
  Resync,   // the session asks for a new connection (`resync` says why)
};

// Sends one depth change to the relay in the transport's form; the error text on failure.
using DepthSender = std::move_only_function<boost::asio::awaitable<std::expected<void, std::string>>(std::int32_t)>;

// What a look at the session's own sources found.
struct SourceLook {
  SourceNews news = SourceNews::None;
  std::optional<std::int32_t> set_depth;  // Handled: a depth change taken, still to be sent
  std::string resync;                     // Resync: the session's reason
};

// Looks at the shutdown signal and the control queue, in this order, and takes the first
// news without waiting: a command is taken (a depth change is kept as the session's rows
// and left in the look, for send_set_depth), a closed control queue is logged once
// ("L2 {transport}: command channel closed for {}") and no longer looked at. Called before
// every envelope, so it suspends nothing.
SourceLook look_at_sources(FeedSources& sources, spdlog::logger& log, std::string_view transport,
                           const std::string& symbol);

// Sends a depth change a look took, with `send_depth` ("L2 {transport}: sent set_depth {}
// for {}", or the warning when it fails; the connection goes on either way).
boost::asio::awaitable<void> send_set_depth(std::int32_t depth, spdlog::logger& log, std::string_view transport,
                                            const std::string& symbol, DepthSender& send_depth);

// Tells a new connection, right after its subscription, the rows the session started with
// or asked for last, counting the changes still queued (taken here, so that none goes out
// twice; a request for a new connection still queued is met by this one); sends nothing
// while the session has neither. Logged as a change is when it went
// out; the error text when it could not be sent (the connection is then of no use: the
// next one tries).
boost::asio::awaitable<std::expected<void, std::string>> tell_new_connection_depth(
    FeedSources& sources, spdlog::logger& log, std::string_view transport, const std::string& symbol,
    DepthSender& send_depth);

// The signal reads true, or its sender went away without a word (taken as the end too, so a
// vanished owner never leaves a feed running). Marks the value seen.
bool stop_requested(kestrova_platform::runtime::ShutdownReceiver& shutdown);

// "3s", or "150ms" for a delay of no whole seconds (tests).
std::string delay_text(std::chrono::milliseconds delay);

// Waits out a feed's reconnect delay; false when the shutdown signal changed meanwhile.
boost::asio::awaitable<bool> wait_to_reconnect(kestrova_platform::runtime::ShutdownReceiver& shutdown,
                                               std::chrono::milliseconds delay);

// The helper tasks of one session. stop() aborts them and waits until they have ended,
// so nothing of theirs outlives the session; the destructor only aborts (for a session
// that is itself aborted).
class SessionTasks {
 public:
  SessionTasks() = default;
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;
  ~SessionTasks() {
    for (const auto& task : tasks_) task.abort();
  }

  void add(kestrova_platform::runtime::JoinHandle<void> task) { tasks_.push_back(std::move(task)); }

  boost::asio::awaitable<void> stop() {
    for (const auto& task : tasks_) task.abort();
    for (auto& task : tasks_) {
      auto joining = task.join();
      (void)co_await std::move(joining);
    }
    tasks_.clear();
  }

 private:
  std::vector<kestrova_platform::runtime::JoinHandle<void>> tasks_;
};

// The session loop's side of the watcher: after a wake-up the watcher waits until the loop
// has looked at every source, so a source that stays ready (a queued command) does not
// wake the loop again and again.
class SourceLooks {
 public:
  SourceLooks() {
    auto [sender, receiver] = kestrova_platform::runtime::make_watch<std::uint64_t>(0);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  // For the watcher.
  [[nodiscard]] kestrova_platform::runtime::WatchReceiver<std::uint64_t> receiver() const { return receiver_; }
  // The loop took a wake-up; it will look at every source before it waits.
  void woken() { owed_ = true; }
  // The loop looked at every source and is about to wait: the watcher may watch again.
  void looked() {
    if (!std::exchange(owed_, false)) return;
    sender_.send_modify([](std::uint64_t& n) { ++n; });
  }

 private:
  kestrova_platform::runtime::WatchSender<std::uint64_t> sender_;
  kestrova_platform::runtime::WatchReceiver<std::uint64_t> receiver_;
  bool owed_ = false;
};

// The watcher task: puts a `make_wake()` item into `out` whenever the shutdown signal changes or the
// control queue has a command or closes, then waits for the loop's look.
// With an idle period it also wakes itself after that long without news, which changes
// nothing (a quiet connection costs one wake-up per period). `sources` must outlive the
// task: the session stops its tasks before it returns.
template <class Item, class MakeWake>
boost::asio::awaitable<void> watch_sources(FeedSources& sources, std::optional<std::chrono::steady_clock::duration> idle_period,
                                           kestrova_platform::runtime::WatchReceiver<std::uint64_t> looks,
                                           kestrova_platform::runtime::QueueSender<Item> out, MakeWake make_wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  kestrova_platform::runtime::ShutdownReceiver shutdown = sources.shutdown;  // seen as far as the loop's
  auto& control = sources.control;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer idle(executor);
  for (;;) {
    // Watched until the loop has seen it closed: it may have closed after the loop's first
    // look and before this task began, and the loop still waits to hear of it. Once seen,
    // watching a closed queue would only spin.
    auto control_wait = sources.control_open ? control.wait_ready() : wait_forever();
    if (idle_period) idle.expires_after(*idle_period);
    auto idle_wait = idle_period ? idle.async_wait(boost::asio::use_awaitable) : wait_forever();
    auto race = shutdown.wait_ready() || std::move(control_wait) || std::move(idle_wait);
    auto woke = co_await std::move(race);
    if (woke.index() == 2) continue;  // a quiet period: nothing to do
    (void)shutdown.borrow_and_update();
    auto sending = out.send(make_wake());
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
    auto looking = looks.changed();
    auto looked = co_await std::move(looking);
    if (!looked) co_return;
  }
}

}  // namespace depthwatch::relay
