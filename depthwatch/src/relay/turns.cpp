/*
 * Lets a feed and the session that paces it agree on when the feed's next connection is made, from
 * either thread. The feed logs what happened to each connection with report and then blocks in
 * wait_turn. The session calls pace, collects the logged events with take_reports and lets one
 * connection through with give_turn. Every change under the mutex bumps a watch counter, so that a
 * waiting feed wakes up and checks the flags again.
 */
#include "depthwatch/src/relay/turns.h"

#include "depthwatch/src/relay/session_wait.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

namespace depthwatch::relay {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;

ConnectionTurns::ConnectionTurns() {
  // Only the sender is kept. Each wait subscribes its own receiver, and the counter's value is
  // never read: any increment wakes every subscriber.
  auto [changes, unused] = rt::make_watch<std::uint64_t>(0);
  changes_ = std::move(changes);
}

void ConnectionTurns::changed() {
  changes_.send_modify([](std::uint64_t& n) { ++n; });
}

void ConnectionTurns::report(Event event, Clock::time_point at, std::chrono::milliseconds floor) {
  std::lock_guard lock(mutex_);
  // A session that does not pace reads nothing: nothing piles up for it.
  if (paced_) reports_.push_back(Report{event, at, floor});
}

asio::awaitable<bool> ConnectionTurns::wait_turn(rt::ShutdownReceiver& shutdown, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto changes = changes_.subscribe();  // has seen every change so far: none is missed
    {
      std::lock_guard lock(mutex_);
      // The exchange uses up the turn, so one give lets one connection through. Two gives before
      // the feed takes one collapse into a single turn.
      if (std::exchange(given_, false)) co_return true;
      // No pacing session, or it left: stop waiting for a turn and fall back to the feed's own
      // delay.
      if (!paced_) break;
    }
    auto race = shutdown.wait_ready() || changes.changed();
    auto woke = co_await std::move(race);
    // Index 0 means the shutdown signal won the race, so no connection is made.
    if (woke.index() == 0) co_return false;
  }
  auto waiting = wait_to_reconnect(shutdown, delay);
  co_return co_await std::move(waiting);
}

std::shared_ptr<void> ConnectionTurns::pace() {
  {
    std::lock_guard lock(mutex_);
    paced_ = true;
  }
  // Holds no reference to this object: the hold may outlive it.
  struct Hold {
    std::weak_ptr<ConnectionTurns> turns;
    ~Hold() {
      if (auto held = turns.lock()) held->leave();
    }
  };
  auto hold = std::make_shared<Hold>();
  // weak_from_this is empty unless this object is owned by a shared_ptr; in that case the hold
  // never calls leave.
  hold->turns = weak_from_this();
  return hold;
}

void ConnectionTurns::leave() {
  std::lock_guard lock(mutex_);
  paced_ = false;
  // Reports that were never taken are dropped, and changed wakes a feed still waiting so it takes
  // its own delay.
  reports_.clear();
  changed();
}

std::vector<ConnectionTurns::Report> ConnectionTurns::take_reports() {
  std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

void ConnectionTurns::give_turn() {
  std::lock_guard lock(mutex_);
  given_ = true;
  changed();
}

}  // namespace depthwatch::relay
