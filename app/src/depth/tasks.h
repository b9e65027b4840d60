// The depth session's background tasks: each reads one queue of the depth feed and turns
// it into page events or shared state. The session start spawns them with the shared
// state, the queues' receiving ends and receivers of the shutdown signals, and keeps
// their join handles; the teardown aborts and awaits them.
//
// Every task waits with the same priority: its shutdown signal first, then its queue,
// then its timer (depth and trades only). A signal that reads true, or whose sender is
// gone, ends the task; a change to false is ignored. Aborting a task stops it at the wait
// it is in, without any of its end actions.
#pragma once

#include "app/src/depth/payloads.h"
#include "app/src/state.h"
#include "depthwatch/src/book.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/luld.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova2::l2_tasks {

namespace rt = kestrova_platform::runtime;
using CombinedStatePtr = std::shared_ptr<state::CombinedState>;

// Periods of the depth and trades tasks, and the pace of new relay connections; tests shrink
// them.
struct Timings {
  std::chrono::milliseconds publish_period{100};  // at most one "depth-update" per period
  std::chrono::milliseconds trades_period{100};   // buffered trades go out once per period
  // Updates lost that no snapshot has covered this long are fetched again.
  std::chrono::milliseconds heal_within{2'000};
  // Between two fetches for lost updates: a link that keeps losing datagrams costs at most a
  // few new connections a minute, the book shown as not sure between them.
  std::chrono::milliseconds loss_spacing{10'000};
  // The pause while the relay is at fault (a new connection failed, a connection was lost
  // soon after its book came, it numbered again right after a fetch, a new connection's book
  // did not come), doubling with every fault from the first to the longest.
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds longest_pause{30'000};
  // A book known this long shows the relay behaves again: no pause from then on, and a
  // renumbering or a lost connection after it is no fault of the connection before.
  std::chrono::milliseconds calm{10'000};
  // A new connection that reached the relay brings its book at once (the relay greets every
  // subscriber with it); one whose book has not come this long after is made again.
  std::chrono::milliseconds greeting_within{5'000};
};

// The one pacer of a relay session's new connections: it decides when the next one is made,
// whatever the cause, and says when on the ladder. A new connection's subscription brings
// the relay's book, so it is also how a book not sure to be the relay's (`L2Book::doubt`) is
// fetched again. The pace by cause:
//   - the link is down (a connection failed or was lost): after the transport's reconnect
//     delay, or the pause, whichever is longer, from the end of the last connection;
//   - the relay numbered again: at once, or the pause after the last new connection;
//   - updates lost: once no snapshot has covered them for `heal_within`, no sooner than
//     `loss_spacing` after the last fetch for loss, nor than the pause after the last new
//     connection;
//   - a new connection that reached the relay but whose book has not come: `greeting_within`
//     after it reached the relay, nor sooner than the pause after the last new connection;
//   - a new connection being made, or a book known: nothing to plan.
// The pause is none while the relay behaves, and grows with each of its faults: a new
// connection that failed, a connection lost before its book was known for `calm`, a
// renumbering before a fetched book was known for `calm`, a new connection whose book did not
// come. A book known for `calm` ends it. Times are given, never read: it reads no clock.
class Resynchroniser {
 public:
  using Clock = std::chrono::steady_clock;
  using Doubt = depthwatch::book::L2Book::Doubt;

  explicit Resynchroniser(const Timings& timings);

  // What the feed told of its connections (depthwatch/src/relay/turns.h).
  // A new connection reached the relay (authenticated and subscribed): its book is on its way.
  void reached(Clock::time_point now);
  // The connection ended without reaching the relay: the relay is at fault. The next one
  // waits at least `floor`, the transport's reconnect delay.
  void failed(Clock::time_point now, Clock::duration floor);
  // The connection that had reached the relay was lost; the next one waits at least `floor`.
  void lost(Clock::time_point now, Clock::duration floor);

  // The reason to make a new connection now, given the book's doubt (`lost`: the numbers
  // lost, for Doubt::Lost); none while none is due. While the link is down the feed waits for
  // its turn; otherwise the connection it has is ended for a new one.
  std::optional<std::string> due(Clock::time_point now, Doubt doubt, std::uint64_t lost);
  // Whether the link is down: the next new connection is the feed's turn, not a request to
  // end the one it has.
  [[nodiscard]] bool link_down() const { return link_ == Link::Down; }
  // A new connection was asked for, or given its turn, at `now` (after `due` gave a reason).
  void asked(Clock::time_point now);
  // The reason of the fetch under way (a new connection asked for while the link was up and
  // whose book has not come); empty for none.
  [[nodiscard]] const std::string& fetching() const { return fetching_; }

  // When the next new connection is planned for the doubt last given to `due` (not before
  // `now`; `now` while one is being made); none: none is (the book is known).
  std::optional<Clock::time_point> next_try(Clock::time_point now) const;

  // What the ladder says of the doubt last given to `due`: what happened, what the program
  // does about it, and when the next new connection is planned (the time it was due or made
  // when that is past: unchanged from one look to the next).
  struct Mark {
    std::string what;
    std::string doing;
    std::optional<Clock::time_point> next_try;
  };
  [[nodiscard]] Mark mark(std::uint64_t lost) const;

  // What happened to the book, as the ladder and the status line say it; empty for none.
  static std::string what(Doubt doubt, std::uint64_t lost);

 private:
  enum class Link : std::uint8_t {
    Connecting,  // a new connection is being made (the session's first, or one asked for)
    Up,          // it reached the relay
    Down,        // it failed or was lost: the next one waits for its turn
  };
  std::optional<Clock::time_point> due_at() const;
  Clock::duration pause(unsigned faults) const;
  bool greeting_overdue(Clock::time_point now) const;
  void fault() { faults_ = std::min(faults_ + 1, kMostFaults); }
  static constexpr unsigned kMostFaults = 16;  // the pause is at its longest long before

  Timings timings_;
  Doubt seen_ = Doubt::None;  // as last given to `due`
  unsigned faults_ = 0;       // the relay's faults since a book was last known for `calm`
  bool fault_now_ = false;    // the renumbering, or the book awaited, under way is one
  Link link_ = Link::Connecting;
  bool reconnecting_ = false;  // the link went down since the last fetch asked for
  std::optional<Clock::time_point> up_at_;     // the last new connection reached the relay
  std::optional<Clock::time_point> ended_at_;  // Down: the last connection ended
  Clock::duration floor_{};                    // Down: the transport's reconnect delay
  bool end_failed_ = false;                    // Down: the last connection never reached the relay
  std::string reason_;    // as last given by `due`
  std::string fetching_;  // the reason of the fetch under way
  std::optional<Clock::time_point> last_fetch_;  // the last new connection asked for or given its turn
  std::optional<Clock::time_point> last_loss_fetch_;
  std::optional<Clock::time_point> lost_since_;  // the loss not covered was first seen
  std::optional<Clock::time_point> known_since_;  // the book was last seen known from then on
};

// A trade batch this large goes out at once, without waiting for the tick.
inline constexpr std::size_t kTradesBatchLimit = 512;

// What the page may be shown of a feed session: pictures of the book go out only while the
// session's source is reached (`live`) and its depth is not paused; while it is being reached
// again, only the book held on the ladder, marked not sure. The announcements of the link
// ("l2-connection-status") and the pictures go out under one lock, so no picture of the book
// as it stands follows the announcement of a loss, and the first one after a (re)connection
// follows its announcement.
class PublishGate {
 public:
  // `live`: the source was reached already (a TWS API session); none: nothing told yet.
  explicit PublishGate(std::optional<bool> live) : live_(live), reached_(live == true) {}
  PublishGate(const PublishGate&) = delete;
  PublishGate& operator=(const PublishGate&) = delete;

  // Runs `emit` (a picture) when pictures may go out; false when they may not.
  template <class F>
  bool publish(F&& emit) {
    std::lock_guard lock(mutex_);
    if (live_ != true || paused_) return false;
    std::forward<F>(emit)();
    return true;
  }
  [[nodiscard]] bool open() const {
    std::lock_guard lock(mutex_);
    return live_ == true && !paused_;
  }
  // The same for a picture held and marked not sure (the book kept while the source is
  // reached again, and when that is planned): it may go out also while the source is lost,
  // once it was reached, unless depth is paused.
  template <class F>
  bool publish_held(F&& emit) {
    std::lock_guard lock(mutex_);
    if (!reached_ || paused_) return false;
    std::forward<F>(emit)();
    return true;
  }
  [[nodiscard]] bool may_show_held() const {
    std::lock_guard lock(mutex_);
    return reached_ && !paused_;
  }
  // Sets whether the source is reached; `announce` runs, under the lock, only when that
  // changes what the page was told (the first report always does). False otherwise.
  template <class F>
  bool set_live(bool live, F&& announce) {
    std::lock_guard lock(mutex_);
    if (live_ == live) return false;
    live_ = live;
    reached_ = reached_ || live;
    std::forward<F>(announce)();
    return true;
  }
  void set_paused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  [[nodiscard]] bool paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<bool> live_;  // guarded by mutex_
  bool reached_ = false;      // guarded by mutex_: live at some time
  bool paused_ = false;       // guarded by mutex_
};
using PublishGatePtr = std::shared_ptr<PublishGate>;

// Applies the depth queue's row changes to `l2_book` as they come and publishes the book
// as "depth-update" at the next tick after a change (or after `depth_reset` was set), while
// `gate` (none: always) lets pictures out; held-back changes go out once it does. A relay
// snapshot is published only once all its rows are in. A book that is not sure to be the
// relay's is published marked so ("sure" false, and the doubt, with when the next new
// connection is made): the book as it stands when updates were lost; the last book that was
// sure when the relay numbered again (the book as it stands would mix two numberings); the
// newest one published while a new connection's book is awaited, also while the link is down
// (before the first one, the book as it stands, once it has rows). With `turns` (a relay Level
// 2 feed's) the task's Resynchroniser decides when each new connection of the feed is made;
// without, it only asks the feed for a new connection when a doubt calls for one. When the
// queue ends, clears `l2_connected` and emits "l2-connection-status" (connected false) unless
// the page was told so already.
rt::Task<void> depth_background(EventSinkPtr events, CombinedStatePtr state,
                                rt::QueueReceiver<depthwatch::book::DepthUpdate> depth_rx,
                                rt::ShutdownReceiver shutdown, Timings timings = {}, PublishGatePtr gate = nullptr,
                                depthwatch::relay::ConnectionTurnsPtr turns = nullptr);

// Turns a relay feed's link reports into the page's view of the session: reached →
// "l2-connection-status" connected true (with `protocol` and `level`) and the whole book at
// the next tick; not reached or lost → connected false at once, and the reason as
// "depth-status". When the feed ends, the page is told the session is over.
rt::Task<void> link_background(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                               std::string protocol, std::string level,
                               rt::QueueReceiver<depthwatch::l2_types::FeedLink> link_rx,
                               rt::ShutdownReceiver shutdown, PublishGatePtr gate);

// Tells the page the session's source is lost: `l2_connected` false and, unless the page
// was told so already, "l2-connection-status" connected false for the active symbol.
rt::Task<void> report_session_lost(EventSinkPtr events, CombinedStatePtr state, const PublishGatePtr& gate);

// Batches trade prints into "trades-batch": at once when kTradesBatchLimit are buffered,
// else at the next tick. Buffered prints are dropped when the task ends.
rt::Task<void> trades_background(EventSinkPtr events, rt::QueueReceiver<depthwatch::l2_types::TradeUpdate> trade_rx,
                                 rt::ShutdownReceiver shutdown, Timings timings = {});

// Keeps `day_volume` and `session_vwap` (values above 0 only); emits nothing.
rt::Task<void> rtvolume_background(CombinedStatePtr state,
                                   rt::QueueReceiver<depthwatch::l2_types::RtVolumeUpdate> volume_rx,
                                   rt::ShutdownReceiver shutdown);

// Stores each company-information item in `company_info` and emits "company-info"; an
// item without information ends the task.
rt::Task<void> info_background(EventSinkPtr events, CombinedStatePtr state,
                               rt::QueueReceiver<depthwatch::l2_types::CompanyInfoItem> info_rx,
                               rt::ShutdownReceiver shutdown);

// Emits each status text as "depth-status".
rt::Task<void> status_background(EventSinkPtr events, rt::QueueReceiver<depthwatch::l2_types::DepthStatusItem> status_rx,
                                 rt::ShutdownReceiver shutdown);

// Emits each limit band as "luld-update" for `symbol`. Announces "luld-connection-status"
// true at its start when the settings enable limit bands, and false whenever it ends by
// its signal or its queue's end (also clearing `luld_connected`).
rt::Task<void> luld_background(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                               rt::QueueReceiver<depthwatch::luld::LuldUpdate> luld_rx,
                               rt::ShutdownReceiver luld_shutdown);

// One published picture of a book, without the statistics and the day's figures: the bid
// levels cut to `rows`; the ask levels above the best bid (when that is above 0), cut to
// `rows`; best prices of the whole book, spread and the change count.
DepthUpdatePayload picture_of(const depthwatch::book::L2Book& book, std::size_t rows);

// The depth status while the book is not sure to be the relay's: "L2: book not sure (…)"
// with what happened; an empty status follows once the book is known again, from whichever
// depth task said it.
inline constexpr std::string_view kDoubtPrefix = "L2: book not sure";

}  // namespace kestrova2::l2_tasks
