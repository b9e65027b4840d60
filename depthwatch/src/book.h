// Level 2 book of one symbol, kept in feed order (by row position), and its aggregated
// price-level picture.
//
// Rows are stored as the feed numbers them; nothing is kept in price order. Grouping,
// sorting and cutting happen only when a picture is published (`L2Book::aggregate`), which
// keeps a row change down to one slot write.
#pragma once

#include "core/src/json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depthwatch::book {

using kestrova_core::json::Json;

// One item of a depth queue: a change of one book row, as a depth feed delivers it, or
// one of the two markers that bracket a relay snapshot.
//
// `seq` is the relay's sequence number of the envelope the item came from; 0 where there is
// none (the TWS API feed, the empty book a feed sends when its connection is lost). The
// relay's envelopes may arrive out of order (datagrams beside streams), and the book
// follows their sequence numbers, not their arrival (L2Book::apply).
struct DepthUpdate {
  enum class Kind : std::uint8_t {
    Row,            // a row change (the members below)
    SnapshotBegin,  // the rows up to SnapshotEnd are the new book
    SnapshotEnd,    // the snapshot's rows are all in
  };

  std::string exchange;  // exchange or market maker; may be empty
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  std::uint8_t side = 0;       // 0 bid, anything else ask
  std::uint8_t operation = 0;  // 0 insert, 1 update, 2 delete
  Kind kind = Kind::Row;       // markers leave the row members unused
  std::uint64_t seq = 0;

  static DepthUpdate snapshot_begin(std::uint64_t seq = 0) { return marker(Kind::SnapshotBegin, seq); }
  static DepthUpdate snapshot_end(std::uint64_t seq = 0) { return marker(Kind::SnapshotEnd, seq); }

 private:
  static DepthUpdate marker(Kind k, std::uint64_t seq) {
    DepthUpdate item;
    item.kind = k;
    item.seq = seq;
    return item;
  }
};

// One row of a side.
struct BookLevel {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;  // as delivered, of either sign
  friend bool operator==(const BookLevel&, const BookLevel&) = default;
};

// One published price level.
struct AggregatedLevel {
  double price = 0.0;          // price of the first row visited for this level
  std::int64_t total_size = 0;  // sum of the merged rows' sizes
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first
};

// {"price": number or null, "total_size": integer, "exchanges": [[exchange, size], ...]}
Json to_json(const AggregatedLevel& level);
Json to_json(const std::vector<AggregatedLevel>& levels);

// The rows of one side, keyed by row position.
//
// Feeds number their rows 0, 1, 2 … up to the book's depth, so positions below
// kDirectPositions sit in a slot vector indexed by position (a row change is then a
// bounds check and an assignment). Any other position, negative or far out, goes to an
// ordered map, so a stray huge position costs one map node instead of a giant vector.
//
// A side keeps at most kMaxRows rows: a feed that names ever new positions cannot grow the
// book (and the cost of every picture) without bound. When a new row would exceed it, the
// row farthest from the top goes: the highest position, negative positions counting as
// farther than any other (no feed numbers its rows below 0).
// Visiting order: direct slots by ascending position, then the others from the nearest to
// the farthest.
//
// Each position also keeps the sequence number of its last change, a removal included (so
// an older row arriving late cannot bring back a removed one). For the far positions
// outside the direct range those of removed rows are kept up to kMaxRows of them; beyond
// that they are forgotten and every such position counts as changed at the newest of them.
class BookSide {
 public:
  static constexpr std::int32_t kDirectPositions = 1024;
  static constexpr std::size_t kMaxRows = 10'000;

  // Puts a row at the position, replacing any row there. Returns the number of rows
  // dropped to stay within kMaxRows (0 or 1; the new row itself when it is the farthest).
  std::size_t set(std::int32_t position, std::string_view exchange, double price, std::int64_t size,
                  std::uint64_t seq = 0);
  std::size_t set(std::int32_t position, const BookLevel& level) {
    return set(position, level.exchange, level.price, level.size);
  }
  // Removes the row at the position; false when there was none. The position counts as
  // changed at `seq` either way.
  bool erase(std::int32_t position, std::uint64_t seq = 0);
  // Removes every row and every sequence number, keeping the storage.
  void clear();
  // The sequence number of the position's last change; 0 for none.
  std::uint64_t changed_at(std::int32_t position) const;
  // Removes the rows last changed at `seq` or before, and forgets the sequence numbers up
  // to it; returns the number of rows removed.
  std::size_t forget_up_to(std::uint64_t seq);

  const BookLevel* find(std::int32_t position) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls f(position, const BookLevel&) for every row, in visiting order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < direct_.size(); ++i) {
      if (direct_[i].used) f(static_cast<std::int32_t>(i), direct_[i].level);
    }
    for (const auto& [rank, level] : spill_) f(static_cast<std::int32_t>(rank), level);
  }

 private:
  struct Slot {
    BookLevel level;
    std::uint64_t seq = 0;  // last change, also once the row is gone
    bool used = false;
  };
  // Distance from the top: the position itself, negative positions after all others.
  static std::uint32_t rank(std::int32_t position) { return static_cast<std::uint32_t>(position); }
  static bool is_direct(std::int32_t position) { return position >= 0 && position < kDirectPositions; }
  void note_spilled_change(std::uint32_t key, std::uint64_t seq);

  std::vector<Slot> direct_;
  std::map<std::uint32_t, BookLevel> spill_;  // by rank
  std::map<std::uint32_t, std::uint64_t> spill_seq_;  // by rank: last changes other than 0
  std::uint64_t spill_floor_ = 0;  // last change of the far positions whose own was forgotten
  std::size_t count_ = 0;
};

class L2Book {
 public:
  // An empty book for the symbol (the empty symbol is allowed).
  explicit L2Book(std::string symbol_text);

  // Applies one row change to the side it names: insert or update with a non-zero size
  // sets the row, anything else (a delete, or a size of 0) removes it. Every change
  // applied counts, even the removal of an absent row.
  // A snapshot's opening marker removes the rows the snapshot replaces (each counts as a
  // change) and opens the snapshot; its closing marker closes it. An opening marker right
  // followed by a closing one empties the book of those rows.
  //
  // Sequence order: the book is the one the relay's envelopes give in the order of their
  // sequence numbers, whatever order they arrived in. A row change older than the last
  // snapshot applied, or than the last change of its position (a removal included), is
  // ignored, and so is a whole snapshot older than the last one. A snapshot keeps the rows
  // changed after it (they arrived first), and its own rows do not replace them. An item
  // without a sequence number (0) applies as it comes; a snapshot without one empties the
  // whole book and starts the order afresh (a new connection numbers from the start).
  //
  // Numbering runs: a relay that restarts behind a proxy that keeps the connection numbers
  // from the start again on the same connection, and must be followed. A snapshot numbered
  // far below the highest number so far (kRestartGap or more) is either such a new start or
  // a late snapshot of the same run (over QUIC a snapshot travels on a stream and rows on
  // datagrams, so hundreds of rows can overtake it); the distance alone cannot tell them
  // apart. So such a snapshot is placed in sequence order like any late one, and the run it
  // would start is built aside. The book turns to that run only on evidence that the relay
  // numbers from the snapshot again: the snapshot's own number was already had, or a row
  // numbered just above it (arriving before or after it) is one the current run cannot have
  // sent: a number it already had, one below every number it has applied since it has a
  // snapshot, or one further below its highest than any late envelope can be
  // (kSeenWindow). The relay numbers its trades and other messages in the same run, and
  // those numbers never reach the book: a number it had is one that came here. An envelope
  // above the run's highest number shows the run going on, and the run aside is given up.
  //
  // Once the book has turned, the run it left is kept aside, and kept up to date, until the
  // new run has gone kRestartGap numbers past its snapshot: an envelope numbered above that
  // run's highest number before then says its numbering goes on after all, and the book goes
  // back to it.
  //
  // Whose envelope is it, once there are several runs: one numbered at most the current
  // run's highest is the current run's (the usual rules decide). One above it goes where its
  // number is nearest: just above the current run's highest (the current run climbing, also
  // on a tie), a little below an earlier run's highest (a late envelope of that run: into
  // the run kept aside if it is that run's, else dropped), or above the kept run's highest
  // (that run goes on: the book goes back to it). An earlier run is forgotten once the
  // current run's numbers reach its highest one (kEarlierRuns of them at most).
  //
  // Rows numbered kRestartGap or more below the run's highest are kept (kEarlyRows at most)
  // until the run's numbers have risen kRestartGap further: they may be the first rows of a
  // new run that overtook its snapshot, and a new run takes those numbered after its
  // snapshot once the snapshot is in.
  //
  // Limits: a relay that starts again less than kRestartGap below where it had reached is
  // taken for one run: its snapshot may be ignored, and its rows apply only where they are
  // newer than the old ones, all of them once its numbers pass the old ones (within
  // kRestartGap numbers). A late snapshot whose late rows just above it are also older than
  // everything else the run has applied looks like a new start; the book goes back at the
  // run's next number. Each number is taken to be sent once: a relay that sent one number
  // twice would look as if it had started again.
  //
  // The clock is not read here: a row change costs less than reading it, so whoever needs
  // the time stamps `last_update` once for a whole batch (the depth task does so per
  // publication).
  void apply(const DepthUpdate& update);

  // Highest bid row price; none when the bid side is empty.
  std::optional<double> best_bid() const;
  // Lowest ask row price; none when the ask side is empty.
  std::optional<double> best_ask() const;

  static constexpr std::size_t kNoCut = std::numeric_limits<std::size_t>::max();

  // Merges rows whose prices agree to four decimals into levels, sorts them by price
  // (descending: highest first, for bids) and keeps the first max_levels. A level whose
  // price is not a number goes after every other level.
  static std::vector<AggregatedLevel> aggregate(const BookSide& rows, std::size_t max_levels,
                                                bool descending);

  // The ask picture against a reference bid: the levels of `aggregate(rows, kNoCut, false)`
  // whose price is greater than `floor` (so no not-a-number level), cut to max_levels.
  // Levels that the filter drops are never built.
  static std::vector<AggregatedLevel> aggregate_above(const BookSide& rows, std::size_t max_levels,
                                                      double floor);

  // Price key of the grouping: price × 10000 rounded half away from zero, saturated to
  // the signed 64-bit range; not-a-number gives 0.
  static std::int64_t price_key(double price);

  std::string symbol;
  std::chrono::steady_clock::time_point last_update;  // set at creation, then by the consumer
  BookSide bids;
  BookSide asks;
  std::uint64_t update_count = 0;
  // Rows dropped to keep a side within BookSide::kMaxRows since the consumer last took
  // the count (the depth task logs it once per burst).
  std::uint64_t rows_dropped = 0;
  // True between a snapshot's markers: the book is then only partly rebuilt and must not
  // be published.
  bool snapshot_open = false;
  // Sequence number of the last snapshot applied; 0 for none.
  std::uint64_t snapshot_seq = 0;

  // What the book noticed of the relay's numbering since the consumer last took it (the
  // depth task logs it once per burst).
  struct NumberingNews {
    std::uint64_t restarts = 0;       // new runs started (see apply)
    std::uint64_t restarted_at = 0;   // the last one's snapshot number
    std::uint64_t had_reached = 0;    // and the highest number of the run before it
    std::uint64_t late_snapshots = 0;  // new runs given up: their snapshot was a late one
    std::uint64_t late_at = 0;         // the last such snapshot's number
    std::uint64_t goes_on_at = 0;      // and the number that showed the old run going on
    std::uint64_t late_far = 0;        // snapshots far below placed as late ones, no new run shown
    std::uint64_t late_far_at = 0;     // the last one's number
    std::uint64_t late_far_top = 0;    // and the run's highest number when it came
    friend bool operator==(const NumberingNews&, const NumberingNews&) = default;
  };
  NumberingNews numbering;

  static constexpr std::uint64_t kRestartGap = 256;
  static constexpr std::size_t kEarlierRuns = 4;
  static constexpr std::size_t kEarlyRows = 1024;
  // How far below its highest number the run remembers which numbers it had; an envelope
  // further below than that is no late one of the run.
  static constexpr std::uint64_t kSeenWindow = std::uint64_t{1} << 16;

 private:
  // A run of numbers other than the book's: the run a restart replaced, while the new one
  // is not yet sure, or the run a snapshot far below would start, while no evidence says so.
  struct AsideRun {
    BookSide bids;
    BookSide asks;
    std::uint64_t snapshot_seq = 0;
    std::uint64_t top = 0;     // its highest number
    std::uint64_t lowest = 0;  // the lowest number it applied (the replaced run)
    std::uint64_t since = 0;   // the snapshot that started it, or that replaced it
    bool in_snapshot = false;  // it takes the rows of the snapshot under way
  };
  enum class Owner : std::uint8_t { Book, Replaced, Nobody };
  struct EarlyRow {
    std::uint64_t kept_at;  // top_ when kept
    DepthUpdate row;
    bool foreign;  // from_another_run when it came
  };

  void begin_snapshot(std::uint64_t seq);
  void end_snapshot();
  void snapshot_row(const DepthUpdate& update);
  // The book's run goes aside as the replaced one, for a new run from the snapshot `since`.
  void put_run_aside(std::uint64_t since);
  void restart_numbering(std::uint64_t seq);
  // The run built aside becomes the book.
  void turn_to_candidate();
  void roll_back(std::uint64_t seq);
  // Whose envelope one numbered `seq` is, with earlier runs about; rolls back first when it
  // shows the replaced run going on.
  Owner owner_of(std::uint64_t seq);
  // A snapshot far below: whether something already shows the relay numbering from it.
  bool shows_new_start(std::uint64_t seq) const;
  void set_candidate(std::uint64_t seq);
  // A row outside any snapshot, while a run is built aside: it may belong there, and it may
  // show that run to be the relay's.
  void follow_candidate(const DepthUpdate& update);
  // Whether an envelope numbered `seq` (at most top_) cannot be one of the current run's.
  bool from_another_run(std::uint64_t seq) const;
  bool nearer_candidate(std::uint64_t seq) const;
  void raise_top(std::uint64_t seq);
  void settle_top(std::uint64_t seq);  // what a higher number changes, when there is anything
  void keep_early(const DepthUpdate& update);
  static void apply_aside(AsideRun& run, const DepthUpdate& update);
  // The run's numbers are known afresh from its highest; `lowest` is the lowest it applied.
  void start_numbers(std::uint64_t lowest);
  void advance_seen(std::uint64_t seq);  // a new highest number at most 64 above the last
  void note_jump(std::uint64_t seq);     // the run's first number, or one further above
  void mark(std::uint64_t seq);      // a number at most the highest came
  bool had(std::uint64_t seq) const;  // whether the number came already
  void set_seen(std::uint64_t seq) { seen_[(seq / 64) % kSeenWords] |= std::uint64_t{1} << (seq % 64); }
  void clear_seen();

  std::uint64_t top_ = 0;     // highest number of the current run; 0 for none
  std::uint64_t lowest_ = 0;  // lowest number the current run applied; 0 for none
  std::uint64_t in_snapshot_ = 0;  // number of the snapshot whose rows are coming; 0 for none
  // The numbers the current run had, from first_ (0: none yet) to top_, within the last
  // kSeenWindow: one bit a number, in a ring where number n has bit n % kSeenWindow. The bits
  // of numbers skipped as the highest rises are cleared, so every bit within the window
  // below top_ stands for its own number; numbers below first_ there were never set since
  // the ring was last cleared. A row that comes next sets one bit, one after a short gap
  // clears the gap's bits in the same word or two; the ring is allocated with the first
  // number and cleared only when the run's numbers start afresh or leap past the window.
  static constexpr std::size_t kSeenWords = kSeenWindow / 64;
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> seen_;
  bool seen_set_ = false;  // a bit was set since the ring was last cleared
  std::vector<std::uint64_t> earlier_tops_;  // highest numbers of earlier runs, each above top_
  std::optional<AsideRun> replaced_;
  std::optional<AsideRun> candidate_;
  std::deque<EarlyRow> early_rows_;  // oldest first
  bool restart_open_ = false;  // the open snapshot started a new run
};

}  // namespace depthwatch::book
