// Level 2 book of one symbol, kept in feed order (by row position), and its aggregated
// price-level picture.
//
// Rows are stored as the feed numbers them; nothing is kept in price order. Grouping,
// sorting and cutting happen only when a picture is published (`L2Book::aggregate`), which
// keeps a row change down to one slot write.
#pragma once

#include "core/src/json.h"
#include "depthwatch/src/numbering.h"

#include <array>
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

// One item of a depth queue: a change of one book row, as a depth feed delivers it, one of
// the two markers that bracket a relay snapshot, or the numbers of the relay's other
// envelopes.
//
// `seq` is the relay's sequence number of the envelope the item came from; 0 where there is
// none (the TWS API feed, the empty book a feed sends when its connection is lost). The
// relay's envelopes may arrive out of order (datagrams beside streams), and the book
// follows their sequence numbers, not their arrival (L2Book::apply). The relay numbers every
// message it sends, trades and status lines too; the book reads all those numbers to tell
// the runs of its numbering apart, so a relay feed hands it the numbers of the envelopes
// that carry no rows as well (`numbers`), in the order it processed them.
struct DepthUpdate {
  enum class Kind : std::uint8_t {
    Row,            // a row change (the members below)
    SnapshotBegin,  // the rows up to SnapshotEnd are the new book
    SnapshotEnd,    // the snapshot's rows are all in
    Numbers,        // envelopes without rows came, numbered seq .. seq + count() - 1, in that order
  };

  std::string exchange;  // exchange or market maker; may be empty
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  std::uint8_t side = 0;       // 0 bid, anything else ask
  std::uint8_t operation = 0;  // 0 insert, 1 update, 2 delete
  Kind kind = Kind::Row;       // markers leave the row members unused
  // The envelope came on a QUIC stream: the relay's transport sends it again until it
  // arrives, so it may come after datagrams the relay sent after it, across a gap of lost
  // ones (a number missing behind such a gap may still come this way). A datagram, or any
  // envelope of an in-order transport (WebSocket), never does. A snapshot's opening marker
  // carries it for the whole snapshot.
  bool stream = false;
  std::uint64_t seq = 0;

  static DepthUpdate snapshot_begin(std::uint64_t seq = 0, bool stream = false) {
    DepthUpdate item = marker(Kind::SnapshotBegin, seq);
    item.stream = stream;
    return item;
  }
  static DepthUpdate snapshot_end(std::uint64_t seq = 0) { return marker(Kind::SnapshotEnd, seq); }
  // `count` (at least 1) envelopes without rows, numbered from `first` on. The count travels
  // in `size`: such an item has no row.
  static DepthUpdate numbers(std::uint64_t first, std::uint64_t count) {
    DepthUpdate item = marker(Kind::Numbers, first);
    item.size = static_cast<std::int64_t>(count);
    return item;
  }
  std::uint64_t count() const { return static_cast<std::uint64_t>(size); }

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
  // from the start again on the same connection, and must be followed, while its old run's
  // last envelopes may still arrive. Which run each envelope belongs to is the RunTracker's
  // call (numbering.h), on every number the relay sent: the rows' and snapshots' own, and
  // those a `Numbers` item hands over for the envelopes without rows. The book keeps the rows
  // of every run it tracks, each under the rule above, and shows those of the run it follows.
  // A change of that run is told in `take_numbering_changes`.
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

  // The relay numbers a new run whose snapshot has not come (numbering.h, `waiting`): the
  // rows held are not the relay's book, and the book it has is not known.
  bool waiting() const { return runs_.waiting(); }

  // Whether the book is the relay's, and if not why. A book in doubt is not shown as live;
  // the consumer gets the relay's book again by a new connection (whose subscription brings
  // a snapshot), and tells the book so with `resync_requested`.
  enum class Doubt : std::uint8_t {
    None,
    Resyncing,   // a new connection was asked for: its book has not come yet
    Renumbered,  // the relay numbered again among the numbers it had used (numbering.h)
    NoSnapshot,  // the relay started a new run whose snapshot did not come in line with it
    Lost,        // datagrams were lost in a burst that no snapshot has covered since
  };
  Doubt doubt() const {
    if (resync_ != Resync::None) [[unlikely]] return Doubt::Resyncing;
    if (runs_.renumbered()) [[unlikely]] return Doubt::Renumbered;
    if (runs_.waited()) [[unlikely]] return Doubt::NoSnapshot;
    if (datagrams && runs_.unhealed() != 0) [[unlikely]] return Doubt::Lost;
    return Doubt::None;
  }
  // The numbers lost in bursts that no snapshot covered since (0 unless `datagrams`).
  std::uint64_t lost() const { return datagrams ? runs_.unhealed() : 0; }
  // The consumer asked the feed for a new connection: the book is in doubt until that
  // connection's book has come (the empty snapshot without a number that ends the old
  // connection's, then a numbered snapshot).
  void resync_requested() { resync_ = Resync::AwaitReset; }

  // Whether the feed's envelopes may be lost on the way (QUIC datagrams): a jump of its
  // numbers then is a loss. Over an in-order transport (WebSocket) a jump is the relay's
  // skip: nothing was lost.
  bool datagrams = false;

  // The changes of the run the book follows since the consumer last asked (the depth task
  // logs them once per burst).
  numbering::RunTracker::Changes take_numbering_changes() { return runs_.take_changes(); }

  // Envelopes held because they may be a new run's, ahead of its snapshot (rows, and the
  // numbers of other envelopes no run could have): for as long as its snapshot can be later
  // than they are, and so at most as many as arrive meanwhile.
  static constexpr std::uint64_t kHoldFor = numbering::RunTracker::kLate;
  static constexpr std::size_t kHeldRows = numbering::RunTracker::kLate;

 private:
  // The rows of a run the book does not show.
  struct RunRows {
    BookSide bids;
    BookSide asks;
    std::uint64_t snapshot_seq = 0;
  };
  struct HeldRow {
    std::uint64_t at;          // the tracker's arrivals when held
    std::uint64_t after_next;  // and its last_next()
    DepthUpdate row;           // a row, or the number of an envelope without rows (kind Numbers)
    bool foreign;
    bool left = false;  // a late one of a run the book left, which the run followed would have to jump for
  };

  void begin_snapshot(std::uint64_t seq, bool stream);
  void join_live(std::uint64_t seq);
  void end_snapshot();
  // The rows of the run the tracker follows go to `bids`/`asks`, those shown until now aside.
  void follow_live() {
    if (runs_.live() != shown_) [[unlikely]] show(runs_.live());
  }
  void show(std::size_t slot);
  void take(numbering::RunSet runs, const DepthUpdate& update);
  // The envelopes held as copies that a run's jump over a gap showed to be its own.
  void retake(const numbering::Verdict& verdict, std::uint64_t seq);
  void take_shown(const DepthUpdate& update);
  void hold(const DepthUpdate& update, bool foreign, bool left = false);
  void apply_numbers(std::uint64_t first, std::uint64_t count);

  numbering::RunTracker runs_;
  enum class Resync : std::uint8_t { None, AwaitReset, AwaitSnapshot };
  Resync resync_ = Resync::None;
  std::size_t shown_ = 0;  // the run whose rows are in bids/asks
  std::array<RunRows, numbering::kMaxRuns> aside_;  // the others' (the shown slot's is unused)
  std::uint64_t in_snapshot_ = 0;  // number of the snapshot whose rows are coming; 0 for none
  numbering::RunSet snapshot_runs_ = 0;  // the runs taking them
  int snapshot_started_ = -1;            // the run that snapshot started, if any
  std::deque<HeldRow> held_;             // oldest first
};

}  // namespace depthwatch::book
