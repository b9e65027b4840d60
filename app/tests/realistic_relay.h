// A relay and a network as a trader's link has them, in simulated time, for sweeps of the
// depth book and of the depth task's way back to the relay's book.
//
// The relay sends a few hundred to a few thousand envelopes a second for one symbol: book rows
// at positions 0-19 of each side (inserted, updated and deleted as a book's levels come and
// go), trades, volume and status lines, and now and then a burst of trades. It sends a
// snapshot of its book only when a connection subscribes, and when it starts its numbering
// again (behind a proxy that keeps the connection). A relay that serves many symbols numbers
// them all in one sequence, so one subscriber's numbers may skip.
//
// The network carries a connection's envelopes over QUIC (datagrams, which are late by a few
// milliseconds now and then, lost one by one or in bursts, and copied; snapshots on streams,
// never lost but overtaken by up to a few hundred datagrams, and held up by a burst until a
// round trip after it) or over WebSocket (in order, nothing lost).
//
// Every value the relay ever gives a row has a size of its own, so a row on screen is the
// relay's row by its size alone, and the relay keeps each row's values with the time it gave
// them (`Truth`): a row shown is right when the relay had it within the last one-way delay.
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/tests/relay_script.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrova2::depth_sweep {

using depthwatch::book::DepthUpdate;
using depthwatch::book::script::Envelope;

// Simulated time, in microseconds.
using Micros = std::int64_t;
inline constexpr Micros kMillisecond = 1'000;
inline constexpr Micros kSecond = 1'000'000;

inline constexpr int kPositions = 20;  // a side's rows: positions 0 .. kPositions - 1
inline constexpr int kRows = 2 * kPositions;

// A row's value, by its size: every value the relay gives a row is new; 0 for no row.
using Key = std::int64_t;

inline int row_index(int side, int position) { return side * kPositions + position; }

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  bool chance(double p) { return p > 0 && unit() < p; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + rng_() % (hi - lo + 1); }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // lo to hi, evenly spread on a log scale.
  double log_real(double lo, double hi) { return std::exp(real(std::log(lo), std::log(hi))); }
  // An exponentially distributed wait of the given mean, at least 1.
  Micros wait(double mean) {
    return std::max<Micros>(1, static_cast<Micros>(std::exponential_distribution<double>(1.0 / mean)(rng_)));
  }
  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Each row's values with the time the relay gave them, kept for a while.
class Truth {
 public:
  void set(int row, Key key, Micros at) { changes_[static_cast<std::size_t>(row)].push_back({at, key}); }
  // Whether the row held `key` at some moment from `from` to `to`.
  bool had(int row, Key key, Micros from, Micros to) const {
    const auto& changes = changes_[static_cast<std::size_t>(row)];
    Micros until = to + 1;  // the value after the one looked at came then
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (until <= from) return false;
      if (it->at <= to && it->key == key) return true;
      until = it->at;
    }
    return key == 0 && until > from;  // before its first value the row was empty
  }
  // Forgets the values replaced before `before`.
  void forget_before(Micros before) {
    for (auto& changes : changes_) {
      while (changes.size() >= 2 && changes[1].at < before) changes.pop_front();
    }
  }

 private:
  struct Change {
    Micros at;
    Key key;
  };
  std::array<std::deque<Change>, kRows> changes_;
};

struct RelayShape {
  double rate = 1'000;                 // envelopes a second, bursts aside
  double row_share = 0.7;              // of them, book rows; the others trades, volume, status
  double trade_bursts_a_second = 0.2;  // bursts of 20..200 trades sent back to back
  bool skips = false;                  // 1..50 between a subscriber's numbers, 1 % of steps 51..1,000
};

// Numbers the relay never sent this subscriber, or that the network lost in a burst: an
// envelope of a later run may be numbered inside (first, next), both exclusive.
struct Hole {
  std::uint64_t first = 0;
  std::uint64_t next = 0;
};

// The relay draws from dice of its own: what it sends, and when, is the same whatever the
// program does.
class Relay {
 public:
  Relay(const RelayShape& shape, std::uint64_t seed, std::uint64_t first_number)
      : shape_(shape), dice_(seed), number_(first_number), run_first_(first_number) {
    next_at_ = dice_.wait(kSecond / shape_.rate);
    next_burst_ = burst_wait();
    // Its book is full when the sweep starts.
    for (int row = 0; row < kRows; ++row) {
      if (dice_.chance(0.9)) give(row, 0);
    }
  }

  Micros next_at() const { return next_at_; }
  // The envelope sent at next_at(): its book changed by it.
  Envelope send() {
    const Micros at = next_at_;
    Envelope e;
    e.run = run_;
    e.number = number_ = step(number_);
    if (burst_left_ != 0) {
      --burst_left_;
    } else if (dice_.chance(shape_.row_share)) {
      e.items.push_back(change_row(at));
    }
    if (burst_left_ != 0) {
      next_at_ = at + static_cast<Micros>(dice_.between(20, 200));
    } else {
      next_at_ = at + dice_.wait(kSecond / shape_.rate);
      if (next_at_ >= next_burst_) {
        burst_left_ = dice_.between(20, 200);
        next_burst_ = next_at_ + burst_wait();
      }
    }
    return e;
  }

  // A subscription's snapshot: the relay's book as it stands, numbered as its next envelope.
  Envelope snapshot() { return snapshot_numbered(++number_); }

  // The relay starts its numbering again from `first`, and its book again (every row given a
  // new value at `at`): the new run's snapshot.
  Envelope restart(std::uint64_t first, Micros at) {
    ++run_;
    number_ = run_first_ = first;
    holes_.clear();
    for (int row = 0; row < kRows; ++row) {
      if (rows_[static_cast<std::size_t>(row)] != 0) give(row, at);
    }
    return snapshot_numbered(first);
  }

  Key key(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  const Truth& truth() const { return truth_; }
  Truth& truth() { return truth_; }
  std::uint64_t highest() const { return number_; }
  std::uint64_t run_first() const { return run_first_; }
  int run() const { return run_; }
  // The holes its numbering left since its run began, the newest last (at most kHolesKept).
  const std::deque<Hole>& holes() const { return holes_; }
  static constexpr std::size_t kHolesKept = 256;

 private:
  Micros burst_wait() {
    return shape_.trade_bursts_a_second > 0 ? dice_.wait(kSecond / shape_.trade_bursts_a_second)
                                            : std::numeric_limits<Micros>::max() / 2;
  }
  std::uint64_t step(std::uint64_t from) {
    std::uint64_t by = 1;
    if (shape_.skips) by = dice_.chance(0.01) ? dice_.between(51, 1'000) : dice_.between(1, 50);
    if (by >= 2) {
      holes_.push_back({from, from + by});
      if (holes_.size() > kHolesKept) holes_.pop_front();
    }
    return from + by;
  }
  static double price(int row) {
    const int side = row / kPositions;
    const int position = row % kPositions;
    return side == 0 ? 100.0 - 0.01 * (position + 1) : 100.0 + 0.01 * (position + 1);
  }
  void give(int row, Micros at) {
    rows_[static_cast<std::size_t>(row)] = ++last_key_;
    truth_.set(row, last_key_, at);
  }
  DepthUpdate row_item(int row, std::uint8_t operation, std::uint64_t seq) const {
    DepthUpdate item;
    item.exchange = "R" + std::to_string(run_);
    item.price = price(row);
    item.size = operation == 2 ? 0 : rows_[static_cast<std::size_t>(row)];
    item.position = row % kPositions;
    item.side = static_cast<std::uint8_t>(row / kPositions);
    item.operation = operation;
    item.seq = seq;
    return item;
  }
  // A row changes as a book's levels do: mostly near the top; an empty position gets a level,
  // a level changes its size or goes.
  DepthUpdate change_row(Micros at) {
    const int side = static_cast<int>(dice_.between(0, 1));
    const double u = dice_.unit();
    const int position = std::min(kPositions - 1, static_cast<int>(kPositions * u * u));
    const int row = row_index(side, position);
    std::uint8_t operation = 1;
    if (rows_[static_cast<std::size_t>(row)] == 0) {
      operation = 0;
      give(row, at);
    } else if (dice_.chance(0.15)) {
      operation = 2;
      rows_[static_cast<std::size_t>(row)] = 0;
      truth_.set(row, 0, at);
    } else {
      give(row, at);
    }
    return row_item(row, operation, number_);
  }
  Envelope snapshot_numbered(std::uint64_t seq) const {
    Envelope e;
    e.run = run_;
    e.number = seq;
    e.snapshot = true;
    e.items.push_back(DepthUpdate::snapshot_begin(seq));
    for (int row = 0; row < kRows; ++row) {
      if (rows_[static_cast<std::size_t>(row)] != 0) e.items.push_back(row_item(row, 0, seq));
    }
    e.items.push_back(DepthUpdate::snapshot_end(seq));
    return e;
  }

  RelayShape shape_;
  Dice dice_;
  Micros next_at_ = 0;
  Micros next_burst_ = 0;
  std::uint64_t burst_left_ = 0;
  std::uint64_t number_;
  std::uint64_t run_first_;
  int run_ = 0;
  Key last_key_ = 0;
  std::array<Key, kRows> rows_{};
  Truth truth_;
  std::deque<Hole> holes_;
};

struct NetworkShape {
  bool datagrams = true;  // QUIC; false: WebSocket (in order, nothing lost)
  Micros delay = 20 * kMillisecond;  // one way
  double loss = 0.0;                 // datagrams lost one by one
  // Bursts of loss: how many start a second, and how many datagrams one loses on average at
  // the relay's rate (it lasts that long).
  double bursts_a_second = 0.0;
  double burst_mean = 0.0;
  double late = 0.01;     // datagrams held back 0.5..5 ms more than the others
  double copies = 0.001;  // datagrams that come twice, the copy 0..20 ms later
};

// What the network does with what the relay sends, in time. It draws from dice of its own, one
// set for the datagrams (asked about every envelope the relay sends, whether a connection takes
// it or not) and one for the streams: each envelope meets the same fate whatever the program
// does.
class Network {
 public:
  Network(const NetworkShape& shape, double rate, std::uint64_t seed, Micros end)
      : shape_(shape), rate_(rate), dice_(seed), stream_dice_(seed ^ 0x5851F42D4C957F2DULL) {
    if (shape_.bursts_a_second <= 0) return;
    for (Micros at = dice_.wait(kSecond / shape_.bursts_a_second); at < end;) {
      const Micros length = dice_.wait(shape_.burst_mean * kSecond / rate_);
      bursts_.push_back({at, at + length});
      at += length + dice_.wait(kSecond / shape_.bursts_a_second);
    }
  }

  const NetworkShape& shape() const { return shape_; }
  // The longest a datagram takes: a row shown is the relay's when the relay had it within this.
  Micros reach() const { return shape_.delay + 6 * kMillisecond; }

  // The burst under way at `at`, if any.
  std::optional<std::pair<Micros, Micros>> burst_at(Micros at) {
    while (next_burst_ < bursts_.size() && bursts_[next_burst_].second <= at) ++next_burst_;
    if (next_burst_ < bursts_.size() && bursts_[next_burst_].first <= at) return bursts_[next_burst_];
    return std::nullopt;
  }

  // When a datagram sent at `at` arrives, and its copy's arrival; none for one lost.
  struct Fate {
    std::optional<Micros> first;
    std::optional<Micros> copy;
    bool burst = false;  // lost in a burst
    bool lost() const { return !first; }
  };
  Fate datagram(Micros at) {
    Fate fate;
    if (burst_at(at)) {
      fate.burst = true;
      return fate;
    }
    if (dice_.chance(shape_.loss)) return fate;
    Micros arrival = at + shape_.delay + static_cast<Micros>(dice_.between(0, 500));
    if (dice_.chance(shape_.late)) arrival += static_cast<Micros>(dice_.between(500, 5'000));
    fate.first = arrival;
    if (dice_.chance(shape_.copies)) fate.copy = arrival + static_cast<Micros>(dice_.between(0, 20'000));
    return fate;
  }

  // When a snapshot sent at `at` on a stream arrives: overtaken by up to a few hundred of the
  // datagrams sent after it; one sent in a burst comes a round trip after the burst; and the
  // connection hands streams over in the order they were opened (`last`: the one before).
  Micros stream(Micros at, Micros& last) {
    const double overtaken = stream_dice_.chance(0.3) ? stream_dice_.real(20, 300) : stream_dice_.real(0, 20);
    Micros arrival = at + shape_.delay + static_cast<Micros>(overtaken * kSecond / rate_);
    if (const auto burst = burst_at(at)) {
      arrival = std::max(arrival, burst->second + 2 * shape_.delay + static_cast<Micros>(stream_dice_.between(0, 20'000)));
    }
    last = std::max(last, arrival);
    return last;
  }

  // When an envelope sent at `at` on an in-order transport arrives (`last`: the one before); a
  // snapshot's with `snapshot`.
  Micros in_order(Micros at, Micros& last, bool snapshot = false) {
    Dice& dice = snapshot ? stream_dice_ : dice_;
    last = std::max(last, at + shape_.delay + static_cast<Micros>(dice.between(0, 500)));
    return last;
  }

 private:
  NetworkShape shape_;
  double rate_;
  Dice dice_;
  Dice stream_dice_;
  std::vector<std::pair<Micros, Micros>> bursts_;  // [from, to)
  std::size_t next_burst_ = 0;
};

}  // namespace kestrova2::depth_sweep
