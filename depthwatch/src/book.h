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
  // ignored. A snapshot keeps the rows changed after it (they arrived first), and its own
  // rows do not replace them. An item without a sequence number (0) applies as it comes; a
  // snapshot without one empties the whole book and starts the numbering afresh (a new
  // connection).
  //
  // Which numbers it takes, and when it cannot be sure of the relay's book, is the
  // numbering's call (numbering.h), on every number the relay sent: the rows' and snapshots'
  // own, and those a `Numbers` item hands over for the envelopes without rows. Each envelope
  // passes the numbering once, then the book once.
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

  // Whether the book is the relay's, and if not why. The consumer shows a book in doubt as
  // not sure and gets the relay's book again by a new connection (whose subscription brings a
  // snapshot), telling the book so with `resync_requested`.
  enum class Doubt : std::uint8_t {
    None,
    Resyncing,   // a new connection's book has not come yet (asked for, or the link came back)
    Renumbered,  // the relay numbered again, or its book is later than the bound (numbering.h):
                 // on a new connection too, whose book then never comes
    Lost,        // datagrams were lost that no snapshot has covered since
  };
  Doubt doubt() const {
    // Until the old connection has ended, what its numbering says asks for nothing more.
    if (resync_ == Resync::AwaitReset) [[unlikely]] return Doubt::Resyncing;
    if (numbering_.renumbered()) [[unlikely]] return Doubt::Renumbered;
    if (resync_ == Resync::AwaitSnapshot || (numbered && !numbering_.covered())) [[unlikely]] {
      return Doubt::Resyncing;
    }
    if (datagrams && numbering_.lost() != 0) [[unlikely]] return Doubt::Lost;
    return Doubt::None;
  }
  // The numbers lost that no snapshot covered since (0 unless `datagrams`).
  std::uint64_t lost() const { return datagrams ? numbering_.lost() : 0; }
  // The consumer asked the feed for a new connection: the book is in doubt until that
  // connection's book has come (the empty snapshot without a number that ends the old
  // connection's, then a numbered snapshot).
  void resync_requested() { resync_ = Resync::AwaitReset; }

  // The feed numbers its envelopes (a relay feed): after each new connection its book is
  // known from the connection's first numbered snapshot on.
  bool numbered = false;
  // Whether the feed's envelopes may be lost on the way (QUIC datagrams). A relay feed
  // without them (WebSocket) delivers in order: numbers never given were skipped by the
  // relay, nothing was lost, and nothing comes late.
  bool datagrams = false;

 private:
  void begin_snapshot(std::uint64_t seq, bool stream);
  void end_snapshot();
  // Before a connection's first number: how its transport delivers (a relay feed not over
  // datagrams is a WebSocket's, in order).
  void note_transport() {
    if (numbering_.top() == 0) [[unlikely]] numbering_.in_order = numbered && !datagrams;
  }

  numbering::Numbering numbering_;
  enum class Resync : std::uint8_t { None, AwaitReset, AwaitSnapshot };
  Resync resync_ = Resync::None;
  std::uint64_t in_snapshot_ = 0;  // number of the snapshot whose rows are coming; 0 for none
  bool snapshot_taken_ = false;    // and whether the book takes them
};

}  // namespace depthwatch::book
