/*
 * Helpers that the relay feed loops share around each connection: counting sequence gaps,
 * reporting the link to the session through its link and depth queues, polling the shutdown signal
 * and control queue without waiting, sending depth requests and waiting out the reconnect delay.
 * LinkReporter compares `up_` with true and with false separately, so a report before any other
 * still goes out. Only a fall from true empties the book with an empty snapshot. Both
 * `look_at_sources` and `tell_new_connection_depth` record the last asked depth in
 * `sources.depth`, which each new connection then sends again.
 */
#include "depthwatch/src/relay/session_wait.h"

#include <utility>
#include <variant>

namespace depthwatch::relay {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;

std::uint64_t track_gap(std::uint64_t seq, std::uint64_t& last_seq) {
  // The new value is stored in every case, so a duplicate or older seq becomes the baseline for
  // the next check.
  const std::uint64_t last = std::exchange(last_seq, seq);
  // (Written without last + 1, which would wrap at the top of the range.)
  if (last == 0 || seq <= last || seq - last == 1) return 0;
  // Example: last=5, seq=9 gives 3 missed (6, 7 and 8).
  return seq - last - 1;
}

asio::awaitable<void> wait_forever() {
  auto executor = co_await asio::this_coro::executor;
  // A deadline of time_point::max never comes, so only cancellation ends this wait.
  asio::steady_timer timer(executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- LinkReporter -------------------------------------------------------------------------

asio::awaitable<void> LinkReporter::up() {
  // `reached_` is set and the turns are told even when `up_` is already true.
  reached_ = true;
  // Every connection, also one made again while the link stayed up for the session.
  if (turns_) {
    turns_->report(ConnectionTurns::Event::Reached, ConnectionTurns::Clock::now(), std::chrono::milliseconds(0));
  }
  // An up while already up puts nothing on the link queue.
  if (up_ == true) co_return;
  up_ = true;
  auto telling = send_item(senders_.link, l2_types::FeedLink{true, std::string()});
  (void)co_await std::move(telling);
}

asio::awaitable<void> LinkReporter::down(std::string reason) {
  if (up_ == false) co_return;
  const bool was_up = up_ == true;
  up_ = false;
  auto telling = send_item(senders_.link, l2_types::FeedLink{false, std::move(reason)});
  (void)co_await std::move(telling);
  // With no earlier report there is no book to empty, so only the link change is sent.
  if (!was_up) co_return;
  // An empty snapshot: the book of the lost connection goes (a closed queue changes nothing).
  auto begin = send_item(senders_.depth, book::DepthUpdate::snapshot_begin());
  const bool began = co_await std::move(begin);
  // A closed depth queue makes the closing half of the snapshot pointless.
  if (!began) co_return;
  auto end = send_item(senders_.depth, book::DepthUpdate::snapshot_end());
  (void)co_await std::move(end);
}

asio::awaitable<void> LinkReporter::again() {
  if (up_ != true) co_return;  // a link that went down had its book emptied then
  auto begin = send_item(senders_.depth, book::DepthUpdate::snapshot_begin());
  const bool began = co_await std::move(begin);
  if (!began) co_return;
  auto end = send_item(senders_.depth, book::DepthUpdate::snapshot_end());
  (void)co_await std::move(end);
}

// ---- waiting ------------------------------------------------------------------------------

SourceLook look_at_sources(FeedSources& sources, spdlog::logger& log, std::string_view transport,
                           const std::string& symbol) {
  // The shutdown signal is checked before the control queue, so a stop wins over a pending
  // command.
  if (sources.shutdown.has_changed() || sources.shutdown.sender_gone()) {
    // A change to false changes nothing.
    return SourceLook{stop_requested(sources.shutdown) ? SourceNews::Stop : SourceNews::Handled, std::nullopt};
  }
  if (!sources.control_open) return SourceLook{};
  // try_recv does not wait, so each look takes at most one command.
  auto command = sources.control.try_recv();
  if (command) {
    SourceLook look{SourceNews::Handled, std::nullopt};
    if (const auto* set = std::get_if<l2_types::ControlCommand::SetDepth>(&command->kind)) {
      look.set_depth = set->depth;
      // Kept so that the next connection repeats this depth.
      sources.depth = set->depth;
    } else if (auto* resync = std::get_if<l2_types::ControlCommand::Resync>(&command->kind)) {
      look.news = SourceNews::Resync;
      look.resync = std::move(resync->reason);
    }
    return look;
  }
  // Closed is reported only once, because `control_open` then skips the queue.
  if (command.error() == rt::QueueError::Closed) {
    log.debug("L2 {}: command channel closed for {}", transport, symbol);
    sources.control_open = false;
    return SourceLook{SourceNews::Handled, std::nullopt};
  }
  // The queue was empty: nothing new.
  return SourceLook{};
}

asio::awaitable<void> send_set_depth(std::int32_t depth, spdlog::logger& log, std::string_view transport,
                                     const std::string& symbol, DepthSender& send_depth) {
  auto sending = send_depth(depth);
  auto sent = co_await std::move(sending);
  if (sent) {
    log.debug("L2 {}: sent set_depth {} for {}", transport, depth, symbol);
  } else {
    log.warn("L2 {}: failed to send set_depth: {}", transport, sent.error());
  }
}

asio::awaitable<std::expected<void, std::string>> tell_new_connection_depth(FeedSources& sources, spdlog::logger& log,
                                                                           std::string_view transport,
                                                                           const std::string& symbol,
                                                                           DepthSender& send_depth) {
  // A closed queue is left for the session loop's look, which says so once.
  while (sources.control_open) {
    auto command = sources.control.try_recv();
    // Stops at an empty or closed queue. Commands other than SetDepth that are taken here, such as
    // a Resync, are dropped.
    if (!command) break;
    if (const auto* set = std::get_if<l2_types::ControlCommand::SetDepth>(&command->kind)) sources.depth = set->depth;
  }
  // With no depth yet, nothing is sent and this counts as success.
  if (!sources.depth) co_return std::expected<void, std::string>{};
  auto sending = send_depth(*sources.depth);
  auto sent = co_await std::move(sending);
  if (sent) log.debug("L2 {}: sent set_depth {} for {}", transport, *sources.depth, symbol);
  co_return sent;
}

// A gone sender counts as a stop, as does a signal reading true.
bool stop_requested(rt::ShutdownReceiver& shutdown) { return shutdown.borrow_and_update() || shutdown.sender_gone(); }

std::string delay_text(std::chrono::milliseconds delay) {
  // Example: 3000 gives "3s" and 1500 gives "1500ms".
  return delay.count() % 1000 == 0 ? std::to_string(delay.count() / 1000) + "s" : std::to_string(delay.count()) + "ms";
}

asio::awaitable<bool> wait_to_reconnect(rt::ShutdownReceiver& shutdown, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  auto race = timer.async_wait(asio::use_awaitable) || shutdown.wait_ready();
  auto woke = co_await std::move(race);
  // True when the delay ran out, false when the shutdown signal changed first.
  co_return woke.index() == 0;
}

}  // namespace depthwatch::relay
