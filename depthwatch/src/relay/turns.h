// When a relay feed makes its next connection, where its session decides that: the feed
// tells how each of its connections went (the relay reached, a connection that failed, one
// that was lost) and, once one has ended, waits for its turn; the session's pacer (the
// depth task's, app/src/depth/tasks.h) reads what the feed told and gives the turn when the
// cause's pace says. So every new connection of the feed is paced in one place, whatever
// the cause: a connection the session asks for to get the relay's book again is made at
// once on its request (the request is the turn), every other one waits for a turn.
//
// The feed and the session run on different threads: every member is safe to call from
// either. A feed without turns (a quote session, the tunnel) keeps its own reconnect delay,
// and so does one whose session stopped pacing (its depth task ended).
#pragma once

#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace depthwatch::relay {

class ConnectionTurns : public std::enable_shared_from_this<ConnectionTurns> {
 public:
  using Clock = std::chrono::steady_clock;

  // What the feed tells of a connection.
  enum class Event : std::uint8_t {
    Reached,  // authenticated and subscribed: the relay's book is on its way
    Failed,   // ended without reaching the relay (refused, handshake, authentication, subscription)
    Lost,     // ended after it had reached the relay
  };
  struct Report {
    Event event = Event::Reached;
    Clock::time_point at;
    // The feed's own reconnect delay (the transport's): a lost connection waits at least this.
    std::chrono::milliseconds floor{0};
    friend bool operator==(const Report&, const Report&) = default;
  };

  ConnectionTurns();
  ConnectionTurns(const ConnectionTurns&) = delete;
  ConnectionTurns& operator=(const ConnectionTurns&) = delete;

  // ---- the feed's side

  void report(Event event, Clock::time_point at, std::chrono::milliseconds floor);
  // Waits for the turn of the next connection: true once the session gives it, false when
  // the shutdown signal changes first. While (or once) the session does not pace, waits the
  // feed's own `delay` instead.
  boost::asio::awaitable<bool> wait_turn(kestrova_platform::runtime::ShutdownReceiver& shutdown,
                                         std::chrono::milliseconds delay);

  // ---- the session's side

  // The session paces from now on, until it leaves (also when the returned hold goes: a
  // depth task that is stopped never leaves a feed waiting for a turn nobody gives).
  [[nodiscard]] std::shared_ptr<void> pace();
  // What the feed told since the last call, in order.
  std::vector<Report> take_reports();
  // Lets the next connection be made (now, or as soon as the feed asks).
  void give_turn();

 private:
  void leave();
  void changed();  // mutex held

  std::mutex mutex_;
  std::vector<Report> reports_;  // guarded by mutex_
  bool paced_ = false;           // guarded by mutex_
  bool given_ = false;           // guarded by mutex_: a turn not yet taken
  kestrova_platform::runtime::WatchSender<std::uint64_t> changes_;  // wakes a feed waiting for its turn
};

using ConnectionTurnsPtr = std::shared_ptr<ConnectionTurns>;

}  // namespace depthwatch::relay
