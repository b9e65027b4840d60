// Scripted relays for the book's numbering tests: what a relay sends in one run of its
// numbering, how the network delivers it, how the feed hands it to the book, and what the
// book should then hold.
//
// A run numbers every message the relay sends: book rows and snapshots, and trades, volume
// and status lines ("other" envelopes), which come in bursts (an opening print, a sweep). It
// opens with a snapshot and sends one every few hundred numbers; now and then it skips
// numbers. Each row names its run in its exchange text and its number in its size, so a row
// of the wrong run or the wrong number is seen at once.
#pragma once

#include "depthwatch/src/book.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace depthwatch::book::script {

// One envelope: a row change, a snapshot's markers with its rows between them, or an
// envelope without rows (no items).
struct Envelope {
  std::vector<DepthUpdate> items;
  std::uint64_t number = 0;
  int run = 0;
  bool snapshot = false;
  bool other() const { return items.empty(); }
  std::uint64_t seq() const { return number; }
};

// The positions rows use: the first eight and one far one (kept apart from the others).
inline constexpr std::array<std::int32_t, 9> kPositions{0, 1, 2, 3, 4, 5, 6, 7, 2000};

inline DepthUpdate scripted_row(int run, std::uint64_t seq, std::uint8_t side, std::int32_t position,
                                std::uint8_t operation) {
  DepthUpdate row;
  row.exchange = "R" + std::to_string(run);
  row.price = 100.0 + (side == 0 ? -0.01 : 0.01) * position;
  row.size = static_cast<std::int64_t>(seq % 1'000'000'007) + 1;
  row.position = position;
  row.side = side;
  row.operation = operation;
  row.seq = seq;
  return row;
}

// A snapshot comes on a stream: the book may be told so (a number on a stream may still come
// after a gap of lost datagrams).
template <typename Item>
void on_stream(Item& item) {
  if constexpr (requires { item.stream; }) item.stream = true;
}

// Whether the book says it does not know the relay's book (a new numbering whose snapshot has
// not come): a book that cannot say so never does.
template <typename Book>
bool book_waiting(const Book& book) {
  if constexpr (requires { book.waiting(); }) {
    return book.waiting();
  } else {
    return false;
  }
}

// What the book says of itself, for a book that can say it (an older book says at most that
// it waits for a snapshot, and cannot be fetched again).
struct BookDoubt {
  bool any = false;        // not shown as live
  bool resyncing = false;  // a new connection's book is on its way
  bool lost = false;       // a burst of loss no snapshot covered (fetched again only after a while)
  std::uint64_t lost_count = 0;
};
template <typename Book>
BookDoubt book_doubt(const Book& book) {
  if constexpr (requires { book.doubt(); }) {
    using Doubt = typename Book::Doubt;
    const Doubt doubt = book.doubt();
    return BookDoubt{doubt != Doubt::None, doubt == Doubt::Resyncing, doubt == Doubt::Lost, book.lost()};
  } else {
    return BookDoubt{book_waiting(book), false, false, 0};
  }
}
template <typename Book>
constexpr bool can_resync() {
  return requires(Book& book) { book.resync_requested(); };
}
template <typename Book>
void book_resync_requested(Book& book) {
  if constexpr (requires { book.resync_requested(); }) book.resync_requested();
}
// The book is a relay feed's, over datagrams (QUIC) or in order (WebSocket), where it can be
// told.
template <typename Book>
void book_over_datagrams(Book& book, bool datagrams) {
  if constexpr (requires { book.numbered; }) book.numbered = true;
  if constexpr (requires { book.datagrams; }) book.datagrams = datagrams;
}

// A snapshot's envelope up to its opening marker; its rows and closing marker follow.
inline Envelope opened_snapshot(int run, std::uint64_t seq) {
  Envelope e;
  e.run = run;
  e.number = seq;
  e.snapshot = true;
  e.items.push_back(DepthUpdate::snapshot_begin(seq));
  return e;
}

inline Envelope scripted_snapshot(int run, std::uint64_t seq, std::mt19937_64& rng) {
  Envelope e = opened_snapshot(run, seq);
  for (std::uint8_t side = 0; side < 2; ++side) {
    for (const std::int32_t position : kPositions) {
      if (rng() % 10 < 7) e.items.push_back(scripted_row(run, seq, side, position, 0));
    }
  }
  e.items.push_back(DepthUpdate::snapshot_end(seq));
  for (DepthUpdate& item : e.items) on_stream(item);
  return e;
}

inline Envelope scripted_change(int run, std::uint64_t seq, std::mt19937_64& rng) {
  Envelope e;
  e.run = run;
  e.number = seq;
  const auto side = static_cast<std::uint8_t>(rng() % 2);
  // Mostly the near positions; the far one now and then.
  const std::int32_t position = rng() % 40 == 0 ? kPositions.back() : kPositions[rng() % 8];
  const auto pick = rng() % 10;
  const auto operation = static_cast<std::uint8_t>(pick < 2 ? 0 : pick < 8 ? 1 : 2);
  e.items.push_back(scripted_row(run, seq, side, position, operation));
  return e;
}

inline Envelope scripted_other(int run, std::uint64_t seq) {
  Envelope e;
  e.run = run;
  e.number = seq;
  return e;
}

struct RunShape {
  std::uint64_t first = 1;   // its first number (a snapshot)
  std::uint64_t length = 1;  // how many envelopes it sends
  double share = 1.0;        // of its envelopes outside bursts, those that are book rows
  std::uint64_t snapshot_every_min = 150;
  std::uint64_t snapshot_every_max = 500;
  double burst_after = 0.0;  // after a row, the chance of a burst of other envelopes
  std::uint64_t burst_min = 20;
  std::uint64_t burst_max = 500;
  double jump_chance = 0.0;  // before an envelope, the chance the relay skips numbers
  std::uint64_t jump_min = 1'000;
  std::uint64_t jump_max = 1'000'000'000'000;
};

// The envelopes of one run, in the order the relay sends them; it stops early at the top of
// the number range.
inline std::vector<Envelope> relay_run(int run, const RunShape& shape, std::mt19937_64& rng) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::vector<Envelope> out;
  out.reserve(shape.length);
  std::bernoulli_distribution is_row(shape.share);
  std::bernoulli_distribution bursts(shape.burst_after);
  std::bernoulli_distribution jumps(shape.jump_chance);
  std::uniform_real_distribution<double> jump_exponent(std::log(static_cast<double>(shape.jump_min)),
                                                       std::log(static_cast<double>(shape.jump_max)));
  std::uint64_t seq = shape.first;
  std::uint64_t next_snapshot = 0;  // envelopes until the next snapshot
  std::uint64_t burst = 0;          // other envelopes still to come in a burst
  for (std::uint64_t n = 0; n < shape.length; ++n) {
    if (n != 0) {
      std::uint64_t step = 1;
      if (shape.jump_chance > 0 && jumps(rng)) step = static_cast<std::uint64_t>(std::exp(jump_exponent(rng)));
      if (kMax - seq < step) break;
      seq += step;
    }
    if (next_snapshot == 0) {
      out.push_back(scripted_snapshot(run, seq, rng));
      next_snapshot = shape.snapshot_every_min + rng() % (shape.snapshot_every_max - shape.snapshot_every_min + 1);
    } else if (burst != 0) {
      --burst;
      out.push_back(scripted_other(run, seq));
    } else if (is_row(rng)) {
      out.push_back(scripted_change(run, seq, rng));
      if (shape.burst_after > 0 && bursts(rng)) burst = shape.burst_min + rng() % (shape.burst_max - shape.burst_min + 1);
    } else {
      out.push_back(scripted_other(run, seq));
    }
    --next_snapshot;
  }
  return out;
}

// How the network delivers what was sent: each envelope is held back by some places (rows and
// other envelopes, the datagrams, 0..row_reach; snapshots, on streams, 0..snapshot_reach), a
// few by far more; datagrams may be lost or come twice. Snapshots are never lost or copied:
// a stream is sent again until it arrives (but for a stream the relay resets, `never`).
//
// Real links also lose datagrams in bursts (a Wi-Fi drop, a full queue): a blackout loses
// every datagram sent while it lasts, and the stream data sent meanwhile is sent again once it
// ends, arriving a round trip later, after the datagrams that follow the gap.
struct Network {
  std::uint64_t row_reach = 3;
  std::uint64_t snapshot_reach = 6;
  double far_snapshot_share = 0.0;  // snapshots (of run `far_run`, or any when -1) held back far_snapshot_min..max
  std::uint64_t far_snapshot_min = 0;
  std::uint64_t far_snapshot_max = 0;
  double far_row_share = 0.0;  // datagrams (of run `far_run`, or any when -1) held back far_row_min..max
  std::uint64_t far_row_min = 0;
  std::uint64_t far_row_max = 0;
  int far_run = -1;
  double loss = 0.0;             // datagrams lost, one by one
  double duplicate_share = 0.0;  // datagrams delivered twice, the copy 1..20 places later
  // Before each envelope sent outside a blackout, the chance one starts, lasting
  // blackout_min..max envelopes; and blackouts placed by the script (first envelope sent, count).
  double blackout_chance = 0.0;
  std::uint64_t blackout_min = 10;
  std::uint64_t blackout_max = 2000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blackouts;
  std::uint64_t round_trip_max = 20;  // stream data sent in a blackout arrives 1..this after it
  std::vector<std::uint64_t> never;   // snapshots (by index sent) whose stream never arrives
  // Snapshots sent in a blackout never arrive: their streams stalled and were given up.
  bool dark_snapshots_lost = false;
  // Copies that come far later than the first: a datagram held in a queue somewhere on the way.
  double far_copy_share = 0.0;
  std::uint64_t far_copy_min = 0;
  std::uint64_t far_copy_max = 0;
  // A connection's own snapshot (its greeting) held back greeting_min..max places, the
  // first `late_greetings` connections' past the bound; and the datagrams sent in the first
  // opening_span places after the greeting lost at opening_loss.
  std::uint64_t greeting_min = 0;
  std::uint64_t greeting_max = 0;
  int late_greetings = 0;
  double opening_loss = 0.0;
  std::uint64_t opening_span = 0;
  // Whether datagrams can be lost at all (a QUIC feed): the book is told, for its doubts.
  bool lossy() const { return loss > 0 || blackout_chance > 0 || !blackouts.empty() || opening_loss > 0; }
};

// A draw in [0, 1) exactly as std::uniform_real_distribution<double>(0.0, 1.0) makes it
// from a 64-bit engine (one number, scaled by 2^-64), without its general path's work on
// every call: the delivery draws a few for each envelope, again on each new connection.
inline double unit_draw(std::mt19937_64& rng) {
  const double x = static_cast<double>(rng()) * 0x1p-64;
  return x < 1.0 ? x : std::nextafter(1.0, 0.0);
}

// The arrival order: pointers into `sent`, copies included, lost ones left out. A new
// connection's delivery starts at the envelope sent `from` (the blackouts keep their places).
inline std::vector<const Envelope*> deliver(const std::vector<Envelope>& sent, const Network& net,
                                            std::mt19937_64& rng, std::uint64_t from = 0) {
  struct Arrival {
    std::uint64_t key;
    std::uint64_t index;
    const Envelope* envelope;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(sent.size() + sent.size() / 32);
  const auto between = [&](std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); };
  std::uint64_t dark_end = 0;     // the blackout under way ends before this envelope
  std::uint64_t dark_resent = 0;  // and the stream data it held arrives from here
  std::size_t placed = 0;         // the script's blackouts passed
  for (std::uint64_t i = from; i < sent.size(); ++i) {
    const Envelope& e = sent[i];
    if (i >= dark_end) {
      std::uint64_t length = 0;
      while (placed < net.blackouts.size() && net.blackouts[placed].first + net.blackouts[placed].second <= i) ++placed;
      if (placed < net.blackouts.size() && net.blackouts[placed].first <= i) {
        length = net.blackouts[placed].first + net.blackouts[placed].second - i;
      } else if (net.blackout_chance > 0 && unit_draw(rng) < net.blackout_chance) {
        length = between(net.blackout_min, net.blackout_max);
      }
      if (length != 0) {
        dark_end = i + length;
        dark_resent = dark_end + between(1, net.round_trip_max);
      }
    }
    const bool dark = i < dark_end;
    const bool far_run = net.far_run < 0 || net.far_run == e.run;
    std::uint64_t delay;
    if (e.snapshot) {
      if (std::find(net.never.begin(), net.never.end(), i) != net.never.end()) continue;
      if (dark && net.dark_snapshots_lost) continue;
      delay = far_run && net.far_snapshot_share > 0 && unit_draw(rng) < net.far_snapshot_share
                  ? between(net.far_snapshot_min, net.far_snapshot_max)
                  : between(0, net.snapshot_reach);
      // Streams are handed over in the order they were opened: none overtakes those resent.
      if (i < dark_resent) delay = std::max(delay, dark_resent - i);
    } else {
      if (dark || (net.loss > 0 && unit_draw(rng) < net.loss)) continue;
      if (i - from < net.opening_span && unit_draw(rng) < net.opening_loss) continue;
      delay = far_run && net.far_row_share > 0 && unit_draw(rng) < net.far_row_share
                  ? between(net.far_row_min, net.far_row_max)
                  : between(0, net.row_reach);
    }
    arrivals.push_back({i + delay, i, &e});
    if (!e.snapshot && net.duplicate_share > 0 && unit_draw(rng) < net.duplicate_share) {
      arrivals.push_back({i + delay + between(1, 20), i, &e});
    }
    if (!e.snapshot && net.far_copy_share > 0 && unit_draw(rng) < net.far_copy_share) {
      arrivals.push_back({i + delay + between(net.far_copy_min, net.far_copy_max), i, &e});
    }
  }
  // By place, then by the order sent; a copy at its first's place is the same envelope. The
  // arrivals were made in the order sent, so counting them out by place keeps that order.
  std::vector<const Envelope*> out(arrivals.size());
  if (arrivals.empty()) return out;
  const auto [lowest, highest] = std::minmax_element(
      arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.key < b.key; });
  const std::uint64_t low = lowest->key;
  const std::uint64_t span = highest->key - low + 1;
  if (span > 4 * arrivals.size() + 1024) {
    std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
      return a.key != b.key ? a.key < b.key : a.index < b.index;
    });
    for (std::size_t n = 0; n < arrivals.size(); ++n) out[n] = arrivals[n].envelope;
    return out;
  }
  std::vector<std::size_t> at(span + 1, 0);  // where each place's arrivals begin
  for (const auto& a : arrivals) ++at[a.key - low + 1];
  for (std::size_t k = 1; k <= span; ++k) at[k] += at[k - 1];
  for (const auto& a : arrivals) out[at[a.key - low]++] = a.envelope;
  return out;
}

// The book a run's envelopes give when taken in the order of their numbers, kept as they
// arrive: a snapshot is the whole book, a row change sets or removes its row. Each envelope
// counts once (a copy changes nothing).
class Reference {
 public:
  void take(const Envelope& e) {
    if (e.other()) return;
    const std::uint64_t seq = e.seq();
    if (e.snapshot) {
      if (seq <= snapshot_seq_ && has_snapshot_) return;
      has_snapshot_ = true;
      snapshot_seq_ = seq;
      for (auto& side : snapshot_) side.fill(std::nullopt);
      for (const auto& item : e.items) {
        if (item.kind == DepthUpdate::Kind::Row) snapshot_[item.side == 0 ? 0 : 1][slot(item.position)] = level(item);
      }
      return;
    }
    const DepthUpdate& item = e.items.front();
    Change& last = changes_[item.side == 0 ? 0 : 1][slot(item.position)];
    if (last.seq >= seq && last.seq != 0) return;
    last.seq = seq;
    last.row = item.operation <= 1 && item.size != 0 ? std::optional<BookLevel>(level(item)) : std::nullopt;
  }

  std::optional<BookLevel> at(int side, std::size_t slot) const {
    const Change& last = changes_[side][slot];
    if (last.seq != 0 && (!has_snapshot_ || last.seq > snapshot_seq_)) return last.row;
    return has_snapshot_ ? snapshot_[side][slot] : std::nullopt;
  }

  // The first difference from the book's sides, as text; empty when there is none.
  std::string difference(const L2Book& book) const {
    const auto text = [](const std::optional<BookLevel>& row) {
      return row ? row->exchange + "#" + std::to_string(row->size - 1) : std::string("none");
    };
    for (int side = 0; side < 2; ++side) {
      const BookSide& rows = side == 0 ? book.bids : book.asks;
      for (std::size_t s = 0; s < kPositions.size(); ++s) {
        const auto want = at(side, s);
        const BookLevel* have = rows.find(kPositions[s]);
        const std::optional<BookLevel> got = have ? std::optional<BookLevel>(*have) : std::nullopt;
        if (want != got) {
          return (side == 0 ? std::string("bid ") : std::string("ask ")) + std::to_string(kPositions[s]) +
                 ": want " + text(want) + ", book has " + text(got);
        }
      }
    }
    return matches(book) ? std::string() : std::string("rows at other positions");
  }

  // Whether the book's sides hold exactly these rows.
  bool matches(const L2Book& book) const {
    for (int side = 0; side < 2; ++side) {
      const BookSide& rows = side == 0 ? book.bids : book.asks;
      std::size_t count = 0;
      for (std::size_t s = 0; s < kPositions.size(); ++s) {
        const auto want = at(side, s);
        const BookLevel* have = rows.find(kPositions[s]);
        if (want.has_value() != (have != nullptr)) return false;
        if (want && !(*want == *have)) return false;
        count += want ? 1 : 0;
      }
      if (rows.size() != count) return false;
    }
    return true;
  }

 private:
  struct Change {
    std::uint64_t seq = 0;
    std::optional<BookLevel> row;
  };
  static std::size_t slot(std::int32_t position) {
    return static_cast<std::size_t>(std::find(kPositions.begin(), kPositions.end(), position) - kPositions.begin());
  }
  static BookLevel level(const DepthUpdate& item) { return BookLevel{item.exchange, item.price, item.size}; }

  std::array<std::array<Change, kPositions.size()>, 2> changes_{};
  std::array<std::array<std::optional<BookLevel>, kPositions.size()>, 2> snapshot_{};
  std::uint64_t snapshot_seq_ = 0;
  bool has_snapshot_ = false;
};

// The relay's book as a snapshot numbered `seq`: what a new connection's subscription brings.
inline Envelope snapshot_of(const Reference& book, int run, std::uint64_t seq) {
  Envelope e = opened_snapshot(run, seq);
  for (std::uint8_t side = 0; side < 2; ++side) {
    for (std::size_t slot = 0; slot < kPositions.size(); ++slot) {
      const auto row = book.at(side, slot);
      if (!row) continue;
      DepthUpdate item;
      item.exchange = row->exchange;
      item.price = row->price;
      item.size = row->size;
      item.position = kPositions[slot];
      item.side = side;
      item.operation = 0;
      item.seq = seq;
      e.items.push_back(std::move(item));
    }
  }
  e.items.push_back(DepthUpdate::snapshot_end(seq));
  for (DepthUpdate& item : e.items) on_stream(item);
  return e;
}

// The book's numbering hears of the envelopes without rows.
inline void hand_numbers(L2Book& book, std::uint64_t first, std::uint64_t count) {
  book.apply(DepthUpdate::numbers(first, count));
}

// Hands the envelopes to the book as a relay feed does: rows and snapshots as their items,
// the numbers of the other envelopes gathered while they run on one after the other and
// handed over before the next book envelope, or when the feed has nothing more for now
// (`flush`).
class Feeder {
 public:
  explicit Feeder(L2Book& book) : book_(book) {}
  void arrive(const Envelope& e) {
    if (e.other()) {
      if (count_ != 0 && e.seq() - first_ == count_) {
        ++count_;
        return;
      }
      flush();
      first_ = e.seq();
      count_ = 1;
      return;
    }
    flush();
    for (const auto& item : e.items) book_.apply(item);
  }
  void flush() {
    if (count_ != 0) hand_numbers(book_, first_, count_);
    count_ = 0;
  }
  // Whether nothing is gathered: the book has heard of everything that arrived.
  bool idle() const { return count_ == 0; }

 private:
  L2Book& book_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

// Each envelope on its own, then everything handed over.
inline void feed(L2Book& book, const Envelope& e) {
  Feeder feeder(book);
  feeder.arrive(e);
  feeder.flush();
}

}  // namespace depthwatch::book::script
