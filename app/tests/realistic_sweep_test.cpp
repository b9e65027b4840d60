// The depth book and the depth task's way back to the relay's book, against a relay and a
// network as they are in use (realistic_relay.h), in simulated time: minutes of a relay
// sending 200 to 2,000 envelopes a second, over WebSocket or over QUIC with loss one by one
// or in bursts, a relay that skips numbers, and relays that start their numbering again just
// below the numbers they were sending; and relays that misbehave around a new connection for a
// while: they start their numbering again after each subscription (below, far below or above
// its snapshot), hold the subscription's snapshot, lose what follows it, refuse connections or
// drop each one after a second.
//
// The program is modelled as its depth task runs it: every publish period it reads the book's
// doubt and asks the real Resynchroniser (on a simulated clock) whether a new connection is
// due. A fetch is a new connection: the book is told, the old connection's envelopes still on
// their way are left behind, the feed hands the book the empty snapshot without a number, and
// after the connect time the subscription brings the relay's book as it stands, then the
// relay's envelopes. A connect that fails now and then (or that a relay refuses), or a
// connection the relay drops, is told to the pacer, which gives the feed its turn to connect
// again (on 392425f the feed connects again after its own reconnect delay).
//
// At every publication the sweep compares what is on screen with the relay's book: the rows
// shown (or, for a blank ladder, the book under it) are right when every one of them is a value
// the relay had within the network's one-way delay. It reports per family the share of time a
// wrong book was shown as sure, blank after the first snapshot, and marked not sure while the
// book shown was right; the new connections a minute; and the time from a doubt to the relay's
// book shown as sure again; the connections tried a minute, and the longest time the ladder was
// marked with nothing planned to get the relay's book (no connection under way, no next try).
// It asserts, per script, that no doubt is left without a next try at the end, and that a
// wrong book is shown as sure with envelopes arriving for at most the reordering allowance.
// SWEEP_FULL=1 runs every family longer and with more scripts;
// SWEEP_TRACE=1 tells each new connection, restart and wrong book shown as sure.
#include "app/src/depth/tasks.h"
#include "app/tests/realistic_relay.h"
#include "depthwatch/src/numbering.h"
#include "depthwatch/src/relay/quic_feed.h"
#include "depthwatch/src/relay/ws_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova2::depth_sweep {
namespace {

using depthwatch::book::L2Book;
using depthwatch::book::script::Feeder;
using l2_tasks::Resynchroniser;
using Doubt = L2Book::Doubt;

// How the screen shows a book in doubt. A book that has the doubt of a run without its
// snapshot (87bf40e) shows no levels while in doubt. Otherwise the ladder is blank only before
// the first snapshot; a book that lost updates is shown as it stands, marked not sure; one
// renumbered shows the last book shown as sure, marked, and so does one being fetched again
// on 392425f (where the pacer paces every connection, the newest book shown stays instead);
// before any was sure, the book as it stands once it has rows, else the last one shown.
template <class Book>
constexpr bool kBlankWhileInDoubt = requires { Book::Doubt::NoSnapshot; };

// Whether the depth task's pacer decides every new connection of the feed: the feed tells it
// how each went (reached, failed, lost) and, once one ended, waits for its turn. Otherwise
// (392425f) the feed connects again after its own reconnect delay, and the pacer hears only of
// a fetch whose connection failed. Where it paces, the ladder also keeps the newest book it
// showed while a new connection's book is awaited (the last sure one only for a book the
// relay numbered again).
template <class Pacer>
constexpr bool kPacesEveryConnection =
    requires(Pacer& pacer, typename Pacer::Clock::time_point at) { pacer.reached(at); };
template <class Pacer>
void tell_reached(Pacer& pacer, typename Pacer::Clock::time_point at) {
  if constexpr (kPacesEveryConnection<Pacer>) pacer.reached(at);
}
// A connection ended: `reached` it had, else it failed; `fetching`: a fetch asked for is
// under way (392425f counts only such a failure as the relay's fault).
template <class Pacer>
void tell_ended(Pacer& pacer, typename Pacer::Clock::time_point at, typename Pacer::Clock::duration floor, bool reached,
                bool fetching) {
  if constexpr (kPacesEveryConnection<Pacer>) {
    if (reached) {
      pacer.lost(at, floor);
    } else {
      pacer.failed(at, floor);
    }
  } else if (fetching) {
    pacer.failed(at);
  }
}
template <class Pacer>
bool link_down(const Pacer& pacer) {
  if constexpr (kPacesEveryConnection<Pacer>) {
    return pacer.link_down();
  } else {
    return false;
  }
}

bool full_run() {
  const char* full = std::getenv("SWEEP_FULL");
  return full != nullptr && std::string_view(full) != "" && std::string_view(full) != "0";
}

// Where a relay that starts its numbering again numbers from, just below what it was sending.
enum class Below {
  Top,          // a few hundred below its highest number
  Connection,   // below the connection's first number (its subscription's snapshot)
  Hole,         // inside a hole of the connection's numbers: numbers skipped, or lost in a burst
  PreviousRun,  // just below the first number of the run it replaces
  Any,          // each time one of those
  // Not among those: far below the connection's first number (further than the numbers a
  // connection keeps), or just above it.
  FarBelowConnection,
  AboveConnection,
};

enum class Restarts {
  None,
  Single,  // one now and then (every 20 s on average)
  InARow,  // five in a row, 0.5 to 3 s apart (every 45 s on average)
};

struct Family {
  const char* name;
  bool quic = true;
  double loss = 0.0;             // datagrams lost one by one
  double burst_mean = 0.0;       // datagrams lost in a burst, on average
  double bursts_a_second = 0.0;  // 0 with a burst_mean: as many as lose about 1 % in all
  bool skips = false;
  Restarts restarts = Restarts::None;
  Below below = Below::Any;
  double restart_after_subscription = 0.0;  // the relay restarts right after a new subscription
  double rate_min = 200;
  double rate_max = 2'000;
  // For a while (from `misbehaves_from` seconds on, for this share of the script) the relay
  // misbehaves around new connections: it starts its numbering again `restart_after` (in ms,
  // drawn between the two; right after, below 5 ms: its new run's snapshot then goes out
  // before the subscription's) after each subscription, where `below` says; it holds each
  // subscription's snapshot `greeting_held` seconds; the network loses up to
  // `lost_after_greeting` datagrams right after it; the relay refuses new connections (and
  // drops the one there at the start); or drops each connection `drops_after` seconds after it
  // was made.
  double misbehaves_from = 0;
  double misbehaves_share = 0;
  std::pair<int, int> restart_after{0, 0};
  double greeting_held = 0;
  int lost_after_greeting = 0;
  bool refuses = false;
  double drops_after = 0;
};
void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

// What a family's scripts showed.
struct Tally {
  int scripts = 0;
  int without_snapshot = 0;  // scripts whose first snapshot never came
  double seconds = 0;        // simulated, from each script's first snapshot on
  std::int64_t ticks = 0;    // publications from the first snapshot on
  std::int64_t wrong_sure = 0;
  // Of those, publications with nothing come since the one before: the network dropped all
  // the relay sent meanwhile, which no numbering can see until something comes again.
  std::int64_t wrong_sure_dark = 0;
  std::int64_t blank = 0;
  std::int64_t unsure = 0;
  std::int64_t unsure_right = 0;
  double longest_wrong_sure = 0;  // seconds in a row
  std::int64_t requests = 0;      // new connections the program asked for
  std::int64_t restarts = 0;  // of the relay's numbering
  std::int64_t lost = 0;      // datagrams lost on the way
  std::vector<double> recoveries;  // seconds from a doubt to the relay's book shown as sure
  int open = 0;                    // doubts still open at a script's end
  int stuck = 0;                   // of those, with no connection under way and no next try
  std::int64_t tries = 0;          // connections tried after the first, failed ones included
  double tries_seconds = 0;        // while they were counted: while the relay misbehaved, if only for a while
  double longest_without_try = 0;  // seconds marked with no connection under way, no next try
  std::int64_t longest_wrong_arrivals = 0;  // envelopes come while a wrong book was shown as sure, in a row
};

double share(std::int64_t part, std::int64_t whole) { return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole); }

enum class Screen { Blank, Sure, Marked };

// The rows a book holds, by the keys of realistic_relay.h; `extra`: rows elsewhere.
struct Rows {
  std::array<Key, kRows> keys{};
  bool extra = false;
};
template <class Side>
void take_rows(const Side& side_rows, int side, Rows& rows) {
  const auto take = [&](std::int32_t position, std::int64_t size) {
    if (position < 0 || position >= kPositions) {
      rows.extra = true;
    } else {
      rows.keys[static_cast<std::size_t>(row_index(side, position))] = size;
    }
  };
  if constexpr (requires { side_rows.for_each([](std::int32_t, const auto&) {}); }) {
    side_rows.for_each([&](std::int32_t position, const auto& level) { take(position, level.size); });
  } else {
    std::size_t found = 0;
    for (std::int32_t position = 0; position < kPositions; ++position) {
      if (const auto* level = side_rows.find(position)) {
        take(position, level->size);
        ++found;
      }
    }
    rows.extra = rows.extra || side_rows.size() != found;
  }
}
bool has_rows(const Rows& rows) {
  return rows.extra || std::ranges::any_of(rows.keys, [](Key key) { return key != 0; });
}
Rows rows_of(const L2Book& book) {
  Rows rows;
  take_rows(book.bids, 0, rows);
  take_rows(book.asks, 1, rows);
  return rows;
}

class Script {
 public:
  // The relay, the network and the script's shape draw from dice of their own, the program's
  // reactions (connect times, failed connects) from others: every script is the same on every
  // tree, whatever its book does.
  Script(const Family& family, std::uint64_t seed, Micros length)
      : family_(family),
        length_(length),
        shape_dice_(seed),
        dice_(seed ^ 0x2545F4914F6CDD1DULL),
        rate_(shape_dice_.log_real(family.rate_min, family.rate_max)),
        relay_(RelayShape{rate_, 0.7, 0.2, family.skips}, seed ^ 0x9E3779B97F4A7C15ULL,
               shape_dice_.between(100'000, 1'000'000'000)),
        network_(network_shape(family, rate_, shape_dice_), rate_, seed ^ 0xD1B54A32D192ED03ULL, length),
        resync_(l2_tasks::Timings{}) {
    feeder_.emplace(book_);
    depthwatch::book::script::book_over_datagrams(book_, family.quic);
    next_tick_ = static_cast<Micros>(dice_.between(0, kPublish - 1));
    plan_restarts();
    // A relay that refuses or drops connections for a while drops the one there first.
    if (family.refuses || family.drops_after > 0) drop_at_ = static_cast<Micros>(family.misbehaves_from * kSecond);
    start_attempt(0);
  }

  void run(Tally& tally) {
    for (;;) {
      Next what = Next::Tick;
      Micros at = next_tick_;
      const auto consider = [&](std::optional<Micros> when, Next next) {
        if (when && (*when < at || (*when == at && next < what))) {
          at = *when;
          what = next;
        }
      };
      if (!arrivals_.empty()) consider(arrivals_.top().at, Next::Arrival);
      consider(empty_at_, Next::Empty);
      consider(relay_.next_at(), Next::Send);
      if (!restarts_.empty()) consider(*restarts_.begin(), Next::Restart);
      if (late_snapshot_) consider(late_snapshot_->first, Next::LateSnapshot);
      consider(connect_at_, Next::Connect);
      consider(drop_at_, Next::Drop);
      if (at >= length_) break;
      now_ = at;
      switch (what) {
        case Next::Arrival: arrive(); break;
        case Next::Empty: empty(); break;
        case Next::Send: send(); break;
        case Next::Restart: restart(); break;
        case Next::LateSnapshot: send_late_snapshot(); break;
        case Next::Connect: connected(); break;
        case Next::Drop: lose_connection(); break;
        case Next::Tick: tick(); break;
      }
    }
    if (trace_) {
      std::printf("script end: %.0f envelopes a second, %lld sent, %lld lost; %d restarts; %lld new connections asked "
                  "for, %d made, %lld connects failed\n",
                  rate_, static_cast<long long>(sent_), static_cast<long long>(lost_), restarted_,
                  static_cast<long long>(requests_), connections_, static_cast<long long>(failed_connects_));
    }
    ++tally.scripts;
    if (!first_snapshot_) ++tally.without_snapshot;
    tally.seconds += first_snapshot_ ? static_cast<double>(length_ - *first_snapshot_) / kSecond : 0.0;
    tally.ticks += ticks_;
    tally.wrong_sure += wrong_sure_;
    tally.wrong_sure_dark += wrong_sure_dark_;
    tally.blank += blank_;
    tally.unsure += unsure_;
    tally.unsure_right += unsure_right_;
    tally.longest_wrong_sure = std::max(tally.longest_wrong_sure, longest_wrong_sure_);
    tally.requests += requests_;
    tally.restarts += restarted_;
    tally.lost += lost_;
    tally.recoveries.insert(tally.recoveries.end(), recoveries_.begin(), recoveries_.end());
    if (doubt_since_) ++tally.open;
    if (without_try_since_) ++tally.stuck;
    tally.tries += tries_;
    tally.tries_seconds += window()          ? window_seconds()
                           : first_snapshot_ ? static_cast<double>(length_ - *first_snapshot_) / kSecond
                                             : 0.0;
    tally.longest_without_try = std::max(tally.longest_without_try, longest_without_try_);
    tally.longest_wrong_arrivals = std::max(tally.longest_wrong_arrivals, longest_wrong_arrivals_);
  }

 private:
  static constexpr Micros kPublish = std::chrono::duration_cast<std::chrono::microseconds>(l2_tasks::Timings{}.publish_period).count();
  static constexpr double kFailedConnects = 0.03;  // of the attempts to connect

  // Ties go in this order: what arrived first, the clock's tick last.
  enum class Next { Arrival, Empty, Send, Restart, LateSnapshot, Connect, Drop, Tick };

  struct Arrival {
    Micros at;
    std::uint64_t order;
    int connection;
    std::shared_ptr<const Envelope> envelope;
    bool operator>(const Arrival& other) const { return at != other.at ? at > other.at : order > other.order; }
  };

  // The connection the relay sends to.
  struct Connection {
    int id = 0;  // 0: none
    std::uint64_t first = 0;  // its subscription's snapshot's number
    Micros last_stream = 0;
    Micros last_in_order = 0;
    std::uint64_t last_number = 0;  // the last number sent on it
    std::optional<std::uint64_t> dark_from;  // a burst is losing its numbers from after this one
    std::vector<Hole> dark_holes;  // of the relay's run, lost in bursts
    int lose_next = 0;  // datagrams still to lose right after its subscription's snapshot
  };

  static NetworkShape network_shape(const Family& family, double rate, Dice& dice) {
    NetworkShape shape;
    shape.datagrams = family.quic;
    shape.delay = static_cast<Micros>(dice.between(5, 40)) * kMillisecond;
    if (!family.quic) {
      shape.late = 0;
      shape.copies = 0;
      return shape;
    }
    shape.loss = family.loss;
    shape.burst_mean = family.burst_mean;
    if (family.burst_mean > 0) {
      shape.bursts_a_second = family.bursts_a_second > 0 ? family.bursts_a_second : 0.01 * rate / family.burst_mean;
    }
    return shape;
  }

  void plan_restarts() {
    if (family_.restarts == Restarts::None) return;
    const bool row = family_.restarts == Restarts::InARow;
    for (Micros at = static_cast<Micros>(shape_dice_.between(5, 15)) * kSecond; at < length_;) {
      if (row) {
        Micros in_row = at;
        for (int n = 0; n < 5; ++n) {
          restarts_.insert(in_row);
          in_row += static_cast<Micros>(shape_dice_.real(0.5, 3.0) * kSecond);
        }
      } else {
        restarts_.insert(at);
      }
      at += shape_dice_.wait((row ? 45.0 : 20.0) * kSecond);
    }
  }

  Micros connect_time() {
    return static_cast<Micros>(family_.quic ? dice_.between(40, 200) : dice_.between(20, 100)) * kMillisecond;
  }
  Micros reconnect_delay() const {
    const auto delay = family_.quic ? depthwatch::quic_client::Timings{}.reconnect_delay
                                    : depthwatch::ws_client::Timings{}.reconnect_delay;
    return std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  }
  void start_attempt(Micros at) {
    if ((connections_ != 0 || failed_connects_ != 0) && (!window() || misbehaves())) ++tries_;
    connect_at_ = at + connect_time();
    connect_fails_ = dice_.chance(kFailedConnects);
  }
  // A connection failed (`reached`: it was lost after it reached the relay): the feed tells the
  // session its link is down, and connects again on its turn, or after its own delay.
  void connection_ended(bool reached) {
    tell_ended(resync_, clock_at(now_), std::chrono::microseconds(reconnect_delay()), reached,
               asked_ && book_.doubt() == Doubt::Resyncing);
    if constexpr (!kPacesEveryConnection<Resynchroniser>) start_attempt(now_ + reconnect_delay());
  }

  static Resynchroniser::Clock::time_point clock_at(Micros at) {
    return Resynchroniser::Clock::time_point{} + std::chrono::hours(1) + std::chrono::microseconds(at);
  }
  // Whether the program is on its way to the relay's book: a connection under way, or a next
  // try planned.
  bool trying(Resynchroniser::Clock::time_point clock) const {
    return connect_at_.has_value() || resync_.next_try(clock).has_value();
  }
  // Whether the family's relay misbehaves for a while only (the connections tried are counted
  // then).
  bool window() const { return family_.misbehaves_share > 0 && family_.misbehaves_share < 1; }
  double window_seconds() const { return family_.misbehaves_share * static_cast<double>(length_) / kSecond; }
  // Whether the relay misbehaves around a connection made now.
  bool misbehaves() const {
    const Micros from = static_cast<Micros>(family_.misbehaves_from * kSecond);
    return now_ >= from && now_ < from + static_cast<Micros>(family_.misbehaves_share * static_cast<double>(length_));
  }
  // The relay drops the connection (or the network loses it): the feed tells the session its
  // link is down, ends the book it had shown, and connects again.
  void lose_connection() {
    drop_at_.reset();
    if (connection_.id == 0) return;
    if (trace_) std::printf("t=%.3f connection %d lost\n", seconds(now_), connection_.id);
    connection_ = Connection{};
    late_snapshot_.reset();
    draining_ = 0;
    link_up_ = false;
    empty_book();
    connection_ended(true);
  }

  // The feed ends the book of the connection that ended: the empty snapshot without a number.
  void empty_book() {
    feeder_.emplace(book_);  // the numbers it had gathered are left behind with the connection
    book_.apply(DepthUpdate::snapshot_begin());
    book_.apply(DepthUpdate::snapshot_end());
  }

  void push(Micros at, int connection, std::shared_ptr<const Envelope> envelope) {
    arrivals_.push(Arrival{at, order_++, connection, std::move(envelope)});
  }

  void send_snapshot(Envelope snapshot) {
    if (connection_.id == 0) return;
    if (family_.quic) {
      for (DepthUpdate& item : snapshot.items) depthwatch::book::script::on_stream(item);
    }
    const Micros at = family_.quic ? network_.stream(now_, connection_.last_stream)
                                   : network_.in_order(now_, connection_.last_in_order, true);
    push(at, connection_.id, std::make_shared<const Envelope>(std::move(snapshot)));
  }

  void send() {
    Envelope e = relay_.send();
    ++sent_;
    Connection& c = connection_;
    if (!family_.quic) {
      Micros unused = 0;
      const Micros at = network_.in_order(now_, c.id != 0 ? c.last_in_order : unused);
      if (c.id != 0) push(at, c.id, std::make_shared<const Envelope>(std::move(e)));
      return;
    }
    const Network::Fate fate = network_.datagram(now_);
    lost_ += fate.lost() ? 1 : 0;
    if (c.id == 0) return;
    if (fate.burst) {
      if (!c.dark_from) c.dark_from = c.last_number;
    } else if (c.dark_from) {
      c.dark_holes.push_back({*c.dark_from, e.number});
      c.dark_from.reset();
    }
    c.last_number = e.number;
    if (c.lose_next > 0) {
      --c.lose_next;
      ++lost_;
      return;
    }
    if (!fate.first) return;
    auto shared = std::make_shared<const Envelope>(std::move(e));
    push(*fate.first, c.id, shared);
    if (fate.copy) push(*fate.copy, c.id, shared);
  }

  void arrive() {
    const Arrival a = arrivals_.top();
    arrivals_.pop();
    if (a.connection != connection_.id && a.connection != draining_) return;  // left behind
    feeder_->arrive(*a.envelope);
    ++came_since_tick_;
    if (a.envelope->snapshot && !first_snapshot_) first_snapshot_ = now_;
    // The feed hands over the numbers it gathered when it has nothing more for now.
    if (arrivals_.empty() || arrivals_.top().at > now_ + 200) feeder_->flush();
  }

  void empty() {
    empty_at_.reset();
    draining_ = 0;
    empty_book();
  }

  std::uint64_t restart_number(Below below) {
    Dice& dice = shape_dice_;
    if (below == Below::Any) below = static_cast<Below>(dice.between(0, 3));
    const auto under = [](std::uint64_t number, std::uint64_t by) { return number > by ? number - by : 1; };
    const std::uint64_t first = connection_.first != 0 ? connection_.first : last_first_;
    switch (below) {
      case Below::Top: return under(relay_.highest(), dice.between(100, 500));
      case Below::PreviousRun: return under(relay_.run_first(), dice.between(1, 500));
      case Below::Hole: {
        std::vector<Hole> holes;
        for (const Hole& hole : relay_.holes()) {
          if (hole.first >= first && hole.next - hole.first >= 2) holes.push_back(hole);
        }
        for (const Hole& hole : connection_.dark_holes) {
          if (hole.next - hole.first >= 2) holes.push_back(hole);
        }
        if (holes.empty()) break;
        const Hole& hole = holes[dice.between(0, holes.size() - 1)];
        return hole.first + dice.between(1, hole.next - hole.first - 1);
      }
      case Below::FarBelowConnection: return under(first, dice.between(20'000, 100'000));
      case Below::AboveConnection: return first + dice.between(1, 2'000);
      case Below::Connection:
      case Below::Any: break;
    }
    return under(first, dice.between(1, 1'000));
  }

  void restart() {
    restarts_.erase(restarts_.begin());
    ++restarted_;
    const std::uint64_t first = restart_number(family_.below);
    if (trace_) {
      std::printf("t=%.3f restart at %llu (was at %llu, run from %llu, connection from %llu)\n", seconds(now_),
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(relay_.highest()),
                  static_cast<unsigned long long>(relay_.run_first()), static_cast<unsigned long long>(connection_.first));
    }
    connection_.dark_holes.clear();
    connection_.dark_from.reset();
    send_snapshot(relay_.restart(first, now_));
  }

  void send_late_snapshot() {
    Envelope snapshot = std::move(late_snapshot_->second);
    late_snapshot_.reset();
    send_snapshot(std::move(snapshot));
  }

  void connected() {
    connect_at_.reset();
    if (connect_fails_ || (family_.refuses && misbehaves())) {
      ++failed_connects_;
      // The feed tells the session its link is down, and ends the book it had shown.
      if (link_up_) empty_book();
      link_up_ = false;
      connection_ended(false);
      return;
    }
    const bool was_up = link_up_;
    link_up_ = true;
    tell_reached(resync_, clock_at(now_));
    if (request_waiting_) {
      // A request that came while the feed was connecting: it ends this connection first thing.
      request_waiting_ = false;
      if (was_up) empty_book();
      start_attempt(now_);
      return;
    }
    connection_ = Connection{};
    connection_.id = ++connections_;
    Envelope snapshot = relay_.snapshot();
    connection_.first = last_first_ = snapshot.number;
    connection_.last_number = snapshot.number;
    if (family_.quic && connection_.id > 1 && dice_.chance(family_.restart_after_subscription)) {
      // The relay starts its numbering again while it readies the subscription's snapshot: the
      // new run's snapshot goes out first.
      restarts_.insert(now_ + static_cast<Micros>(dice_.between(1'000, 5'000)));
      late_snapshot_.emplace(now_ + static_cast<Micros>(dice_.between(6'000, 50'000)), std::move(snapshot));
      return;
    }
    if (!misbehaves()) {
      send_snapshot(std::move(snapshot));
      return;
    }
    if (family_.drops_after > 0) drop_at_ = now_ + static_cast<Micros>(family_.drops_after * kSecond);
    if (family_.lost_after_greeting > 0) {
      connection_.lose_next = static_cast<int>(dice_.between(1, static_cast<std::uint64_t>(family_.lost_after_greeting)));
    }
    Micros held = static_cast<Micros>(family_.greeting_held * kSecond);
    if (family_.restart_after.second > 0) {
      const Micros after = static_cast<Micros>(dice_.between(static_cast<std::uint64_t>(family_.restart_after.first),
                                                             static_cast<std::uint64_t>(family_.restart_after.second))) *
                           kMillisecond;
      restarts_.insert(now_ + after);
      // Right after: the new run's snapshot goes out before the subscription's.
      if (after < 5 * kMillisecond) held = std::max(held, after + static_cast<Micros>(dice_.between(1'000, 45'000)));
    }
    if (held > 0) {
      late_snapshot_.emplace(now_ + held, std::move(snapshot));
      return;
    }
    send_snapshot(std::move(snapshot));
  }

  // The depth task asks its feed for a new connection.
  void request(Resynchroniser::Clock::time_point now) {
    ++requests_;
    if (trace_) {
      std::printf("t=%.3f new connection asked for (doubt %d, lost %llu)\n", seconds(now_), static_cast<int>(book_.doubt()),
                  static_cast<unsigned long long>(book_.lost()));
    }
    book_.resync_requested();
    resync_.asked(now);
    asked_ = true;
    if (connection_.id == 0) {
      request_waiting_ = true;
      return;
    }
    // The feed sees the request before its next envelope: what it routed before is applied.
    draining_ = connection_.id;
    connection_ = Connection{};
    late_snapshot_.reset();
    empty_at_ = now_ + static_cast<Micros>(dice_.between(0, 2'000));
    start_attempt(*empty_at_);
  }

  void tick() {
    next_tick_ += kPublish;
    const std::int64_t came = std::exchange(came_since_tick_, 0);
    feeder_->flush();
    const auto clock = clock_at(now_);
    const Doubt doubt = book_.doubt();
    if (resync_.due(clock, doubt, book_.lost())) {
      if (link_down(resync_)) {
        // The feed waits for its turn: it connects now.
        resync_.asked(clock);
        start_attempt(now_);
      } else {
        request(clock);
      }
    }
    const Doubt shown_doubt = book_.doubt();
    if (shown_doubt == Doubt::None) asked_ = false;
    Screen screen = Screen::Sure;
    Rows rows = rows_of(book_);  // what is shown, or the book under a blank ladder
    if constexpr (kBlankWhileInDoubt<L2Book>) {
      if (shown_doubt != Doubt::None) screen = Screen::Blank;
    } else {
      if (!first_snapshot_) {
        screen = Screen::Blank;
      } else if (shown_doubt == Doubt::None) {
        held_ = rows;
      } else if (shown_doubt == Doubt::Lost) {
        screen = Screen::Marked;
      } else if (kPacesEveryConnection<Resynchroniser> && shown_doubt == Doubt::Resyncing && held_ && shown_) {
        screen = Screen::Marked;  // the newest book shown stays until the new connection's comes
        rows = *shown_;
      } else if (held_) {
        screen = Screen::Marked;
        rows = *held_;
      } else if (has_rows(rows)) {
        screen = Screen::Marked;  // none was sure yet: the book as it stands
      } else if (shown_) {
        screen = Screen::Marked;  // nothing to show: the ladder keeps what it showed
        rows = *shown_;
      } else {
        screen = Screen::Blank;
      }
      if (screen != Screen::Blank) shown_ = rows;
    }
    relay_.truth().forget_before(now_ - network_.reach() - kSecond);
    if (!first_snapshot_) return;
    ++ticks_;
    const bool right = is_right(rows);
    if (screen == Screen::Sure && !right) {
      ++wrong_sure_;
      if (came == 0) ++wrong_sure_dark_;
      // What came since the last publication, unless the book was shown right then.
      wrong_arrivals_ = wrong_since_ ? wrong_arrivals_ + came : 0;
      longest_wrong_arrivals_ = std::max(longest_wrong_arrivals_, wrong_arrivals_);
      if (trace_) trace_wrong(rows);
      if (!wrong_since_) wrong_since_ = now_;
      longest_wrong_sure_ = std::max(longest_wrong_sure_, static_cast<double>(now_ - *wrong_since_ + kPublish) / kSecond);
    } else {
      wrong_since_.reset();
    }
    // (As the program last looked: a doubt that came after the last publication is the next
    // one's to see.)
    if (screen != Screen::Sure && !trying(clock)) {
      if (!without_try_since_) without_try_since_ = now_;
      longest_without_try_ = std::max(longest_without_try_, static_cast<double>(now_ - *without_try_since_) / kSecond);
    } else {
      without_try_since_.reset();
    }
    if (screen == Screen::Blank) ++blank_;
    if (screen != Screen::Sure) {
      ++unsure_;
      if (right) ++unsure_right_;
    }
    if (doubt != Doubt::None && !doubt_since_) doubt_since_ = now_;
    if (doubt_since_ && screen == Screen::Sure && right) {
      recoveries_.push_back(static_cast<double>(now_ - *doubt_since_) / kSecond);
      doubt_since_.reset();
    }
  }

  void trace_wrong(const Rows& rows) const {
    std::printf("t=%.3f wrong as sure: run %d (from %llu, at %llu), connection %d (from %llu), restarts %d; %lld envelopes "
                "came since it was first\n",
                seconds(now_), relay_.run(), static_cast<unsigned long long>(relay_.run_first()),
                static_cast<unsigned long long>(relay_.highest()), connection_.id,
                static_cast<unsigned long long>(connection_.first), restarted_, static_cast<long long>(wrong_arrivals_));
    for (int row = 0; row < kRows; ++row) {
      const Key key = rows.keys[static_cast<std::size_t>(row)];
      if (!relay_.truth().had(row, key, now_ - network_.reach(), now_)) {
        std::printf("  row %d: shown %lld, relay %lld\n", row, static_cast<long long>(key), static_cast<long long>(relay_.key(row)));
      }
    }
  }

  // Whether every row is one the relay had within the network's one-way delay.
  bool is_right(const Rows& rows) const {
    if (rows.extra) return false;
    for (int row = 0; row < kRows; ++row) {
      if (!relay_.truth().had(row, rows.keys[static_cast<std::size_t>(row)], now_ - network_.reach(), now_)) return false;
    }
    return true;
  }

  static double seconds(Micros at) { return static_cast<double>(at) / kSecond; }

  // SWEEP_TRACE set: each new connection, restart and wrong book shown as sure, and each script's end.
  const bool trace_ = std::getenv("SWEEP_TRACE") != nullptr;
  const Family& family_;
  Micros length_;
  Dice shape_dice_;
  Dice dice_;
  double rate_;
  Relay relay_;
  Network network_;
  L2Book book_{"X"};
  std::optional<Feeder> feeder_;
  Resynchroniser resync_;

  Micros now_ = 0;
  Micros next_tick_ = 0;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals_;
  std::uint64_t order_ = 0;
  std::multiset<Micros> restarts_;
  std::optional<std::pair<Micros, Envelope>> late_snapshot_;
  std::optional<Micros> empty_at_;
  std::optional<Micros> connect_at_;
  std::optional<Micros> drop_at_;  // the relay drops the connection then
  bool connect_fails_ = false;
  bool asked_ = false;  // a new connection asked for, its book not known yet
  bool link_up_ = false;
  bool request_waiting_ = false;
  Connection connection_;
  int connections_ = 0;
  int draining_ = 0;  // the connection whose envelopes the feed still routes
  std::uint64_t last_first_ = 0;
  int restarted_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t lost_ = 0;  // datagrams the network lost, whether a connection was there or not

  std::optional<Micros> first_snapshot_;
  std::optional<Rows> held_;   // the book last shown as sure
  std::optional<Rows> shown_;  // the book last shown, sure or not
  std::int64_t ticks_ = 0;
  std::int64_t wrong_sure_ = 0;
  std::int64_t wrong_sure_dark_ = 0;
  std::int64_t came_since_tick_ = 0;  // envelopes come since the last publication
  std::int64_t blank_ = 0;
  std::int64_t unsure_ = 0;
  std::int64_t unsure_right_ = 0;
  std::optional<Micros> wrong_since_;
  double longest_wrong_sure_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t failed_connects_ = 0;
  std::int64_t tries_ = 0;
  std::optional<Micros> without_try_since_;
  double longest_without_try_ = 0;
  std::int64_t wrong_arrivals_ = 0;
  std::int64_t longest_wrong_arrivals_ = 0;
  std::optional<Micros> doubt_since_;
  std::vector<double> recoveries_;
};

// One line a family, in columns: the share of the time from the first snapshot on that a wrong
// book was shown as sure (wrong-sure%) and the longest stretch of it in seconds (wrong-max); that
// the ladder was blank (blank%); that it was not shown as sure, blank or marked (unsure%), and so
// while the book shown, or the one under a blank ladder, was the relay's (unsure-ok%); the new
// connections the program asked for a minute; the seconds from a doubt to the relay's book shown
// as sure, median and longest (back-med, back-max); the doubts still open at a script's end
// (open), and of those with nothing planned (stuck); the connections tried a minute after the
// first, failed ones included, while the relay misbehaved where it does so for a while only
// (tries/min); the longest time in seconds the ladder was marked with no connection under way
// and no next try (no-try-max); and the most envelopes that came while a wrong book was shown
// as sure in a row (wrong-env).
void print_header() {
  static bool printed = false;
  if (std::exchange(printed, true)) return;
  std::printf("%-40s %-4s %4s %7s %11s %7s %9s %9s %9s %10s %8s %8s %8s %4s %5s %9s %10s %9s\n", "family", "feed", "runs",
              "minutes", "wrong-sure%", "dark%", "wrong-max", "blank%", "unsure%", "unsure-ok%", "conn/min", "back-med",
              "back-max", "open", "stuck", "tries/min", "no-try-max", "wrong-env");
}

void print_line(const Family& family, const Tally& t) {
  std::vector<double> back = t.recoveries;
  std::sort(back.begin(), back.end());
  const double median = back.empty() ? 0.0 : back[back.size() / 2];
  const double longest = back.empty() ? 0.0 : back.back();
  const double minutes = t.seconds / 60.0;
  std::printf("%-40s %-4s %4d %7.1f %11.3f %7.3f %9.1f %9.3f %9.3f %10.3f %8.2f %8.2f %8.2f %4d %5d %9.2f %10.1f %9lld\n",
              family.name, family.quic ? "QUIC" : "WS", t.scripts, minutes, share(t.wrong_sure, t.ticks),
              share(t.wrong_sure_dark, t.ticks), t.longest_wrong_sure, share(t.blank, t.ticks), share(t.unsure, t.ticks),
              share(t.unsure_right, t.ticks), minutes > 0 ? static_cast<double>(t.requests) / minutes : 0.0, median,
              longest, t.open, t.stuck, t.tries_seconds > 0 ? 60.0 * static_cast<double>(t.tries) / t.tries_seconds : 0.0,
              t.longest_without_try, static_cast<long long>(t.longest_wrong_arrivals));
  std::fflush(stdout);
}

class RealisticSweep : public ::testing::TestWithParam<Family> {};

// Whether a family's relay and network take nothing away: nothing lost, no numbering started
// again, and (over QUIC, where a skip reads as loss) no numbers skipped.
bool loses_nothing(const Family& family) {
  return family.loss == 0 && family.burst_mean == 0 && family.restarts == Restarts::None &&
         family.restart_after_subscription == 0 && !(family.quic && family.skips) && family.misbehaves_share == 0;
}

TEST_P(RealisticSweep, ShowsTheRelaysBookOrSaysItIsNotSure) {
  const Family& family = GetParam();
  const bool full = full_run();
  const int scripts = full ? 30 : 4;
  const Micros length = (full ? 300 : 60) * kSecond;
  Tally tally;
  for (int n = 0; n < scripts; ++n) {
    // Each script from a seed of its own.
    const std::uint64_t seed =
        std::hash<std::string_view>{}(family.name) ^ (0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(n + 1));
    Script script(family, seed, length);
    script.run(tally);
  }
  print_header();
  print_line(family, tally);

  // The scripts did what their family says: the relay's book came on the first connection, the
  // minutes were swept, the relay started its numbering again, the network lost datagrams.
  ASSERT_EQ(tally.without_snapshot, 0);
  ASSERT_GT(tally.ticks, scripts * (length / (2 * kSecond)) * 10);
  if (family.restarts != Restarts::None || family.restart_after_subscription > 0 || family.restart_after.second > 0) {
    ASSERT_GT(tally.restarts, 0);
  }
  if (family.refuses || family.drops_after > 0) {
    ASSERT_GT(tally.tries, 0);
  }
  if (family.loss > 0 || family.burst_mean > 0) {
    ASSERT_GT(tally.lost, 0);
  }

  // A relay and a network that take nothing away (datagrams late and copied, numbers skipped
  // over WebSocket): the book is the relay's at every publication, never fetched.
  if (loses_nothing(family)) {
    EXPECT_EQ(tally.wrong_sure, 0);
    EXPECT_EQ(tally.requests, 0);
    if constexpr (kBlankWhileInDoubt<L2Book>) {
      EXPECT_EQ(tally.unsure, 0);
    } else {
      // Marked at most now and then for a publication: a datagram that a burst of trades
      // overtook by more than kMark places, before it came.
      EXPECT_LE(share(tally.unsure, tally.ticks), 0.05);
    }
  }

  // Where the ladder keeps a book that is not sure on screen, marked: never blank once the
  // first snapshot came; a wrong book shown as sure only while nothing came (a blackout, which
  // no numbering can see until something comes after it) or briefly after a loss; and a few
  // new connections a minute at most for loss. (87bf40e hides a book in doubt, and shows a book that
  // lost single datagrams as sure.)
  if constexpr (!kBlankWhileInDoubt<L2Book>) {
    EXPECT_EQ(tally.blank, 0);
    EXPECT_LE(share(tally.wrong_sure - tally.wrong_sure_dark, tally.ticks), 1.0);
    if (family.restarts == Restarts::None && family.restart_after_subscription == 0 && family.misbehaves_share == 0) {
      const double minutes = tally.seconds / 60.0;
      EXPECT_LE(static_cast<double>(tally.requests) / minutes, 6.5) << "new connections a minute for loss";
    }
  }

  // Every doubt has a next step: at each script's end the program has a connection under way
  // or a next try planned, whatever state the book is in.
  EXPECT_EQ(tally.stuck, 0) << "scripts that ended with the book not sure and nothing planned";
  // A level that differs from the relay's is shown as sure while envelopes keep coming only
  // until the numbering can tell a datagram lost from one late (its reordering allowance).
  EXPECT_LE(tally.longest_wrong_arrivals, static_cast<std::int64_t>(depthwatch::numbering::Numbering::kAllow))
      << "envelopes that came in a row while a wrong book was shown as sure";
}

INSTANTIATE_TEST_SUITE_P(
    Depth, RealisticSweep,
    ::testing::Values(
        // WebSocket: in order, nothing lost.
        Family{.name = "WsInOrder", .quic = false},
        Family{.name = "WsSkippingRelay", .quic = false, .skips = true},
        Family{.name = "WsRestartsJustBelow", .quic = false, .restarts = Restarts::Single},
        Family{.name = "WsRestartsInsideSkipHoles", .quic = false, .skips = true, .restarts = Restarts::Single, .below = Below::Hole},
        Family{.name = "WsRestartsInARow", .quic = false, .restarts = Restarts::InARow},
        // QUIC: datagrams late now and then and copied; lost one by one or in bursts.
        Family{.name = "QuicNoLoss"},
        Family{.name = "QuicLoss0p01", .loss = 0.0001},
        Family{.name = "QuicLoss0p1", .loss = 0.001},
        Family{.name = "QuicLoss1", .loss = 0.01},
        Family{.name = "QuicBursts5", .burst_mean = 5},
        Family{.name = "QuicBursts50", .burst_mean = 50},
        Family{.name = "QuicBursts50At2000", .burst_mean = 50, .rate_min = 2'000},
        Family{.name = "QuicBursts500", .burst_mean = 500},
        Family{.name = "QuicRareBursts50", .burst_mean = 50, .bursts_a_second = 0.2},
        Family{.name = "QuicRareBursts500", .burst_mean = 500, .bursts_a_second = 1.0 / 15},
        Family{.name = "QuicSkippingRelay", .skips = true},
        // Relays that start their numbering again just below what they were sending.
        Family{.name = "QuicRestartsBelowTop", .restarts = Restarts::Single, .below = Below::Top},
        Family{.name = "QuicRestartsBelowConnection", .restarts = Restarts::Single, .below = Below::Connection},
        Family{.name = "QuicRestartsInsideSkipHoles", .skips = true, .restarts = Restarts::Single, .below = Below::Hole},
        Family{.name = "QuicRestartsInsideBurstHoles", .burst_mean = 50, .bursts_a_second = 0.2, .restarts = Restarts::Single, .below = Below::Hole},
        Family{.name = "QuicRestartsBelowPreviousRun", .restarts = Restarts::Single, .below = Below::PreviousRun},
        Family{.name = "QuicRestartsInARow", .restarts = Restarts::InARow},
        Family{.name = "QuicRestartAfterOwnSubscription", .burst_mean = 500, .bursts_a_second = 0.1,
               .below = Below::Connection, .restart_after_subscription = 1.0},
        // Relays that misbehave around new connections for a while, then behave. Loss just
        // after a new connection's snapshot, which the datagrams after it overtake (the
        // program's connections come after rare bursts of loss).
        Family{.name = "QuicLossJustAfterGreeting", .burst_mean = 50, .bursts_a_second = 0.2, .misbehaves_share = 0.3,
               .lost_after_greeting = 3},
        // A restart up to 0.7 s after each subscription (for the first 30 % of the script):
        // below the subscription's snapshot, further below than a connection keeps numbers,
        // or above it (which reads as the relay going on: the program's connections come after
        // rare bursts of loss).
        Family{.name = "QuicRestartsBelowEachSubscription", .below = Below::Connection, .misbehaves_share = 0.3,
               .restart_after = {1, 700}},
        Family{.name = "QuicRestartsFarBelowEachSubscription", .below = Below::FarBelowConnection,
               .misbehaves_share = 0.3, .restart_after = {1, 700}},
        Family{.name = "QuicRestartsAboveEachSubscription", .burst_mean = 50, .bursts_a_second = 0.2,
               .below = Below::AboveConnection, .misbehaves_share = 0.3, .restart_after = {1, 700}},
        Family{.name = "WsRestartsBelowEachSubscription", .quic = false, .below = Below::Connection,
               .misbehaves_share = 0.3, .restart_after = {1, 700}},
        // Each subscription's snapshot held 3 s at 2,000 envelopes a second: later than the bound.
        Family{.name = "QuicGreetingLaterThanTheBound", .rate_min = 2'000, .misbehaves_share = 0.3, .greeting_held = 3.0},
        // From 10 s on, for 60 % of the script (three minutes of the full run), the relay
        // refuses new connections (dropping the one there), or drops each one after a second.
        Family{.name = "QuicRefusesConnections", .misbehaves_from = 10, .misbehaves_share = 0.6, .refuses = true},
        Family{.name = "WsRefusesConnections", .quic = false, .misbehaves_from = 10, .misbehaves_share = 0.6,
               .refuses = true},
        Family{.name = "QuicDropsConnections", .misbehaves_from = 10, .misbehaves_share = 0.6, .drops_after = 1.0},
        Family{.name = "WsDropsConnections", .quic = false, .misbehaves_from = 10, .misbehaves_share = 0.6,
               .drops_after = 1.0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kestrova2::depth_sweep
