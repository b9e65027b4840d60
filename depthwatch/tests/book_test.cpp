#include "depthwatch/src/book.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <limits>
#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace depthwatch::book {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

DepthUpdate row(std::uint8_t side, std::int32_t position, double price, std::int64_t size,
                std::string exchange = "X", std::uint8_t operation = 0) {
  return DepthUpdate{std::move(exchange), price, size, position, side, operation};
}

// Builds a bid side from (position, exchange, price, size) rows, in the given order.
BookSide side_of(const std::vector<std::tuple<std::int32_t, std::string, double, std::int64_t>>& rows) {
  BookSide side;
  for (const auto& [pos, ex, price, size] : rows) side.set(pos, ex, price, size);
  return side;
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> out;
  for (const auto& l : levels) out.push_back(l.price);
  return out;
}

// ---- row changes -----------------------------------------------------------------------

struct RowChangeCase {
  const char* name;
  DepthUpdate change;
  std::optional<BookLevel> bid_at_3;  // what the bid side holds at position 3 afterwards
  std::size_t bid_rows;
  std::size_t ask_rows;
};
void PrintTo(const RowChangeCase& c, std::ostream* os) { *os << c.name; }

class RowChange : public ::testing::TestWithParam<RowChangeCase> {};

// Every case starts from a book holding one bid row at position 3, put there by one change.
TEST_P(RowChange, AppliesTheRuleAndCountsEveryChange) {
  const RowChangeCase& c = GetParam();
  L2Book book("AAPL");
  book.apply(row(0, 3, 10.0, 200, "OLD"));
  ASSERT_EQ(book.update_count, 1u);
  const auto before = book.last_update;

  book.apply(c.change);

  const BookLevel* at3 = book.bids.find(3);
  if (c.bid_at_3) {
    ASSERT_NE(at3, nullptr);
    EXPECT_EQ(*at3, *c.bid_at_3);
  } else {
    EXPECT_EQ(at3, nullptr);
  }
  EXPECT_EQ(book.bids.size(), c.bid_rows);
  EXPECT_EQ(book.asks.size(), c.ask_rows);
  EXPECT_EQ(book.update_count, 2u);
  EXPECT_GE(book.last_update, before);
  EXPECT_EQ(book.symbol, "AAPL");
}

INSTANTIATE_TEST_SUITE_P(
    Book, RowChange,
    ::testing::Values(
        RowChangeCase{"InsertNewPosition", row(0, 4, 9.99, 100, "A", 0),
                      BookLevel{"OLD", 10.0, 200}, 2, 0},
        RowChangeCase{"UpdateReplacesWholeRow", row(0, 3, 10.5, 7, "NEW", 1),
                      BookLevel{"NEW", 10.5, 7}, 1, 0},
        RowChangeCase{"InsertOverExistingReplaces", row(0, 3, 11.0, 9, "", 0),
                      BookLevel{"", 11.0, 9}, 1, 0},
        RowChangeCase{"UpdateWithSizeZeroRemoves", row(0, 3, 10.0, 0, "OLD", 1), std::nullopt,
                      0, 0},
        RowChangeCase{"InsertWithSizeZeroRemoves", row(0, 3, 10.0, 0, "OLD", 0), std::nullopt,
                      0, 0},
        RowChangeCase{"DeleteRemovesWhateverTheSize", row(0, 3, 10.0, 500, "OLD", 2),
                      std::nullopt, 0, 0},
        RowChangeCase{"UnknownOperationRemoves", row(0, 3, 10.0, 500, "OLD", 9), std::nullopt,
                      0, 0},
        RowChangeCase{"DeleteOfAbsentPositionChangesNothing", row(0, 8, 10.0, 1, "OLD", 2),
                      BookLevel{"OLD", 10.0, 200}, 1, 0},
        RowChangeCase{"NegativeSizeIsStoredUnchanged", row(0, 3, 10.0, -40, "NEG", 0),
                      BookLevel{"NEG", 10.0, -40}, 1, 0},
        RowChangeCase{"SideOneIsAsk", row(1, 3, 10.1, 100, "A", 0),
                      BookLevel{"OLD", 10.0, 200}, 1, 1},
        RowChangeCase{"AnyNonZeroSideIsAsk", row(7, 3, 10.1, 100, "A", 0),
                      BookLevel{"OLD", 10.0, 200}, 1, 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Book, NewBookIsEmpty) {
  L2Book book("");
  EXPECT_EQ(book.symbol, "");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0u);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
}

// Positions come straight from the feed: negative, huge and boundary values must behave
// like any other key and round-trip through set, find, erase and the visit.
TEST(BookSide, AnyPositionIsAKey) {
  const std::vector<std::int32_t> positions = {
      0, 1, BookSide::kDirectPositions - 1, BookSide::kDirectPositions, -1,
      std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 50000};
  BookSide side;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    side.set(positions[i], "E" + std::to_string(i), 1.0 + static_cast<double>(i),
             static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(side.size(), positions.size());

  std::map<std::int32_t, BookLevel> seen;
  side.for_each([&](std::int32_t pos, const BookLevel& level) {
    EXPECT_TRUE(seen.emplace(pos, level).second) << "visited twice: " << pos;
  });
  ASSERT_EQ(seen.size(), positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    ASSERT_NE(side.find(positions[i]), nullptr) << positions[i];
    EXPECT_EQ(side.find(positions[i])->exchange, "E" + std::to_string(i));
    EXPECT_EQ(seen.at(positions[i]).size, static_cast<std::int64_t>(i + 1));
  }

  for (std::int32_t pos : positions) {
    EXPECT_TRUE(side.erase(pos)) << pos;
    EXPECT_FALSE(side.erase(pos)) << pos;
    EXPECT_EQ(side.find(pos), nullptr);
  }
  EXPECT_TRUE(side.empty());
  int visits = 0;
  side.for_each([&](std::int32_t, const BookLevel&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

// A feed naming ever new positions: each side keeps the kMaxRows rows nearest the top.
TEST(BookSide, KeepsAtMostTheMaximumDroppingTheFarthestRows) {
  constexpr auto kMaxRows = static_cast<std::int32_t>(BookSide::kMaxRows);
  L2Book book("AAPL");
  for (std::int32_t p = 1'000'000; p >= 0; --p) book.apply(row(0, p, 10.0, 1));
  EXPECT_EQ(book.bids.size(), BookSide::kMaxRows);
  EXPECT_EQ(book.rows_dropped, 1'000'001u - BookSide::kMaxRows);
  EXPECT_EQ(book.update_count, 1'000'001u) << "a trimmed insert still counts as a change";
  std::int32_t expected = 0;
  bool in_order = true;
  book.bids.for_each([&](std::int32_t p, const BookLevel&) { in_order = in_order && p == expected++; });
  EXPECT_TRUE(in_order) << "positions 0 .. kMaxRows-1 remain, nearest first";
  EXPECT_TRUE(book.asks.empty());

  // Full: a farther new row (or any negative one) is not kept; a nearer one takes the
  // place of the farthest; replacing a row drops nothing.
  book.rows_dropped = 0;
  for (std::int32_t p : {kMaxRows, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(book.bids.set(p, "F", 1.0, 1), 1u) << p;
    EXPECT_EQ(book.bids.find(p), nullptr) << p;
  }
  EXPECT_EQ(book.bids.set(5, "R", 2.0, 2), 0u);
  EXPECT_EQ(book.bids.find(5)->exchange, "R");
  ASSERT_TRUE(book.bids.erase(7));
  EXPECT_EQ(book.bids.set(7, "B", 3.0, 3), 0u) << "room again";
  EXPECT_EQ(book.bids.size(), BookSide::kMaxRows);

  BookSide far_out;  // every row beyond the direct range
  for (std::int32_t p = 2000; p < 2000 + kMaxRows; ++p) far_out.set(p, "S", 1.0, 1);
  EXPECT_EQ(far_out.set(1500, "N", 1.0, 1), 1u);
  EXPECT_EQ(far_out.set(5, "D", 1.0, 1), 1u);
  EXPECT_EQ(far_out.size(), BookSide::kMaxRows);
  EXPECT_NE(far_out.find(1500), nullptr);
  EXPECT_NE(far_out.find(5), nullptr);
  EXPECT_EQ(far_out.find(2000 + kMaxRows - 1), nullptr);
  EXPECT_EQ(far_out.find(2000 + kMaxRows - 2), nullptr);
  EXPECT_NE(far_out.find(2000 + kMaxRows - 3), nullptr);
}

// A snapshot counts what it changes: the rows its opening removes and the rows it inserts.
TEST(Book, ASnapshotCountsTheRowsItRemovesAndInserts) {
  L2Book book("AAPL");
  for (const auto& item : {DepthUpdate::snapshot_begin(), row(0, 0, 10.0, 1), row(1, 0, 10.1, 1),
                           DepthUpdate::snapshot_end()}) {
    book.apply(item);
  }
  EXPECT_EQ(book.update_count, 2u) << "two rows on a fresh book";
  for (const auto& item : {DepthUpdate::snapshot_begin(), row(0, 0, 9.0, 1), DepthUpdate::snapshot_end()}) {
    book.apply(item);
  }
  EXPECT_EQ(book.update_count, 5u) << "two removed, one inserted";
  book.apply(DepthUpdate::snapshot_begin());
  book.apply(DepthUpdate::snapshot_end());
  EXPECT_EQ(book.update_count, 6u) << "an empty snapshot empties the book";
  EXPECT_TRUE(book.bids.empty());
  EXPECT_FALSE(book.snapshot_open);
}

// ---- sequence order --------------------------------------------------------------------

// Items of relay envelopes, each with its envelope's sequence number.
DepthUpdate seq_row(std::uint64_t seq, std::uint8_t side, std::int32_t position, double price,
                    std::uint8_t operation = 0) {
  DepthUpdate item = row(side, position, price, 100, "X", operation);
  item.seq = seq;
  return item;
}
// A snapshot: its opening marker, its bid rows (position, price), its closing marker.
std::vector<DepthUpdate> seq_snapshot(std::uint64_t seq, const std::vector<std::pair<std::int32_t, double>>& bids) {
  std::vector<DepthUpdate> items{DepthUpdate::snapshot_begin(seq)};
  for (const auto& [position, price] : bids) items.push_back(seq_row(seq, 0, position, price));
  items.push_back(DepthUpdate::snapshot_end(seq));
  return items;
}
std::vector<DepthUpdate> items_of(std::initializer_list<std::vector<DepthUpdate>> envelopes) {
  std::vector<DepthUpdate> out;
  for (const auto& e : envelopes) out.insert(out.end(), e.begin(), e.end());
  return out;
}
// The bid side as (position, price), by position.
std::vector<std::pair<std::int32_t, double>> bid_prices(const L2Book& book) {
  std::vector<std::pair<std::int32_t, double>> out;
  book.bids.for_each([&](std::int32_t position, const BookLevel& level) { out.emplace_back(position, level.price); });
  return out;
}

struct OrderCase {
  const char* name;
  std::vector<DepthUpdate> arrived;  // in arrival order
  std::vector<std::pair<std::int32_t, double>> bids;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SequenceOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SequenceOrder, TheBookIsThatOfTheSequenceNumbers) {
  L2Book book("AAPL");
  for (const auto& item : GetParam().arrived) book.apply(item);
  EXPECT_EQ(bid_prices(book), GetParam().bids);
  EXPECT_FALSE(book.snapshot_open);
}

INSTANTIATE_TEST_SUITE_P(
    Book, SequenceOrder,
    ::testing::Values(
        OrderCase{"ARowNewerThanASnapshotSurvivesIt",
                  items_of({{seq_row(11, 0, 0, 10.5)}, seq_snapshot(10, {{0, 10.0}, {1, 9.9}})}),
                  {{0, 10.5}, {1, 9.9}}},
        OrderCase{"ARemovalNewerThanASnapshotSurvivesIt",
                  items_of({{seq_row(11, 0, 1, 0.0, 2)}, seq_snapshot(10, {{0, 10.0}, {1, 9.9}})}), {{0, 10.0}}},
        OrderCase{"RowsOlderThanTheSnapshotChangeNothing",
                  items_of({seq_snapshot(10, {{0, 10.0}}), {seq_row(9, 0, 0, 11.0), seq_row(8, 0, 2, 9.0)}}),
                  {{0, 10.0}}},
        OrderCase{"ARowOlderThanItsPositionsLastChangeIsIgnored",
                  {seq_row(12, 0, 0, 10.2), seq_row(11, 0, 0, 10.1)}, {{0, 10.2}}},
        OrderCase{"AnOlderRowCannotBringBackARemovedOne", {seq_row(12, 0, 0, 0.0, 2), seq_row(11, 0, 0, 10.1)}, {}},
        OrderCase{"AnOlderSnapshotIsIgnoredWhole",
                  items_of({seq_snapshot(20, {{0, 20.0}}), seq_snapshot(15, {{0, 15.0}, {1, 14.0}})}), {{0, 20.0}}},
        OrderCase{"TheRowsBeforeASnapshotGoUnlessNewer",
                  items_of({{seq_row(3, 0, 5, 5.0), seq_row(12, 0, 6, 6.0)}, seq_snapshot(10, {{0, 10.0}})}),
                  {{0, 10.0}, {6, 6.0}}},
        OrderCase{"FarPositionsKeepTheirOrderToo",
                  items_of({{seq_row(12, 0, 5000, 1.5), seq_row(13, 0, -7, 0.0, 2)},
                            seq_snapshot(10, {{5000, 1.0}, {-7, 2.0}}),
                            {seq_row(11, 0, 5000, 1.1)}}),
                  {{5000, 1.5}}},
        OrderCase{"RowsWithoutSequenceNumbersApplyAsTheyCome",
                  {seq_row(0, 0, 0, 10.0), seq_row(0, 0, 0, 9.0), seq_row(0, 0, 1, 8.0)}, {{0, 9.0}, {1, 8.0}}},
        // A lost connection's empty book: the next connection numbers from the start.
        OrderCase{"ASnapshotWithoutSequenceNumberStartsTheOrderAfresh",
                  items_of({seq_snapshot(100, {{0, 10.0}}), seq_snapshot(0, {}), {seq_row(1, 0, 1, 5.0)}}),
                  {{1, 5.0}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// One envelope's items: a row change, or a snapshot's markers with its rows between them.
using Envelope = std::vector<DepthUpdate>;

// Envelopes numbered first..last on both sides of the positions given, about one in
// `snapshot_one_in` a snapshot (the first too when `opens_with_snapshot`).
std::vector<Envelope> random_envelopes(std::mt19937& rng, std::uint64_t first, std::uint64_t last,
                                       const std::vector<std::int32_t>& positions, std::uint32_t snapshot_one_in,
                                       bool opens_with_snapshot = false) {
  std::vector<Envelope> envelopes;
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    if (rng() % snapshot_one_in == 0 || (opens_with_snapshot && seq == first)) {
      Envelope snapshot{DepthUpdate::snapshot_begin(seq)};
      for (std::uint32_t n = rng() % 4; n > 0; --n) {
        auto item = seq_row(seq, static_cast<std::uint8_t>(rng() % 2), positions[rng() % positions.size()],
                            100.0 + static_cast<double>(seq) + 0.01 * n);
        snapshot.push_back(item);
      }
      snapshot.push_back(DepthUpdate::snapshot_end(seq));
      envelopes.push_back(std::move(snapshot));
    } else {
      const auto operation = static_cast<std::uint8_t>(rng() % 3);
      envelopes.push_back({seq_row(seq, static_cast<std::uint8_t>(rng() % 2), positions[rng() % positions.size()],
                                   100.0 + static_cast<double>(seq), operation)});
    }
  }
  return envelopes;
}

using Rows = std::map<std::int32_t, BookLevel>;
struct Sides {
  Rows bids;
  Rows asks;
};

// The relay's own meaning of the envelopes, taken one by one in their sequence order: a
// snapshot is the whole book, a row change sets or removes its row.
Sides meaning(const std::vector<const Envelope*>& in_sequence_order) {
  Sides sides;
  for (const Envelope* envelope : in_sequence_order) {
    for (const auto& item : *envelope) {
      if (item.kind == DepthUpdate::Kind::SnapshotBegin) {
        sides.bids.clear();
        sides.asks.clear();
      } else if (item.kind == DepthUpdate::Kind::Row) {
        Rows& side = item.side == 0 ? sides.bids : sides.asks;
        if (item.operation <= 1 && item.size != 0) {
          side[item.position] = BookLevel{item.exchange, item.price, item.size};
        } else {
          side.erase(item.position);
        }
      }
    }
  }
  return sides;
}

Rows rows_of(const BookSide& side) {
  Rows out;
  side.for_each([&](std::int32_t position, const BookLevel& level) { out.emplace(position, level); });
  return out;
}

// Arrival order, with a swap here and there within a few places, as datagrams beside streams.
template <typename T>
void jostle(std::vector<T>& items, std::mt19937& rng, std::size_t reach) {
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (rng() % 3 == 0) std::swap(items[i], items[std::min(items.size() - 1, i + 1 + rng() % reach)]);
  }
}

// The snapshots among the arrivals put back in their own order, in the places snapshots
// took: the relay's streams are handed over in the order they were opened.
template <typename T, typename EnvelopeOf>
void snapshots_in_order(std::vector<T>& arrival, EnvelopeOf envelope_of) {
  const auto is_snapshot = [&](const T& a) { return envelope_of(a)->front().kind == DepthUpdate::Kind::SnapshotBegin; };
  std::vector<T> snapshots;
  for (const auto& a : arrival) {
    if (is_snapshot(a)) snapshots.push_back(a);
  }
  std::sort(snapshots.begin(), snapshots.end(),
            [&](const T& a, const T& b) { return envelope_of(a)->front().seq < envelope_of(b)->front().seq; });
  std::size_t next = 0;
  for (auto& a : arrival) {
    if (is_snapshot(a)) a = snapshots[next++];
  }
}

// In whatever order the envelopes arrive within a few places (each snapshot's items stay
// together, as one feed task replays them, and snapshots come in their own order), and
// whichever of them arrive, the book is the one their sequence order gives.
TEST(Book, AnyArrivalOrderGivesTheBookOfTheSequenceOrder) {
  std::mt19937 rng(20240611);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 2000, -3};
  for (int script = 0; script < 40; ++script) {
    // Envelopes 1..30: row changes on both sides, a few snapshots.
    const std::vector<Envelope> envelopes = random_envelopes(rng, 1, 30, positions, 6);
    for (int arrival = 0; arrival < 25; ++arrival) {
      std::vector<std::size_t> order(envelopes.size());
      std::iota(order.begin(), order.end(), 0);
      jostle(order, rng, 4);
      for (std::size_t n = rng() % 4; n > 0; --n) order.erase(order.begin() + static_cast<std::ptrdiff_t>(rng() % order.size()));  // some never arrive
      snapshots_in_order(order, [&](std::size_t i) { return &envelopes[i]; });
      L2Book arrived("X");
      for (const auto i : order) {
        for (const auto& item : envelopes[i]) arrived.apply(item);
      }
      std::sort(order.begin(), order.end());
      std::vector<const Envelope*> in_order;
      for (const auto i : order) in_order.push_back(&envelopes[i]);
      const Sides expected = meaning(in_order);
      ASSERT_EQ(rows_of(arrived.bids), expected.bids) << "script " << script << ", arrival " << arrival;
      ASSERT_EQ(rows_of(arrived.asks), expected.asks) << "script " << script << ", arrival " << arrival;
    }
  }
}

// ---- one numbering: late ones, copies, snapshots ------------------------------------------

// Applies the envelopes in arrival order and, after each one, compares the book with the one
// that the envelopes arrived so far give in the order of their sequence numbers.
::testing::AssertionResult in_sequence_order_throughout(const std::vector<const Envelope*>& arrival,
                                                        L2Book& book) {
  std::vector<const Envelope*> so_far;
  for (std::size_t i = 0; i < arrival.size(); ++i) {
    for (const auto& item : *arrival[i]) book.apply(item);
    if (arrival[i]->front().kind == DepthUpdate::Kind::Numbers) continue;
    so_far.insert(std::upper_bound(so_far.begin(), so_far.end(), arrival[i],
                                   [](const Envelope* a, const Envelope* b) { return a->front().seq < b->front().seq; }),
                  arrival[i]);
    const Sides expected = meaning(so_far);
    if (rows_of(book.bids) != expected.bids || rows_of(book.asks) != expected.asks) {
      return ::testing::AssertionFailure() << "the book differs from the sequence order after envelope " << i
                                           << " (number " << arrival[i]->front().seq << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Envelopes that arrived 256 or more below the highest number so far.
std::uint64_t far_below(const std::vector<const Envelope*>& arrival) {
  std::uint64_t top = 0;
  std::uint64_t far = 0;
  for (const Envelope* e : arrival) {
    const std::uint64_t seq = e->front().seq;
    if (seq + 256 <= top) ++far;
    top = std::max(top, seq);
  }
  return far;
}

// What a relay sends: of the numbers first..last, those `depth_share` of the time book
// envelopes (the first always a snapshot), the others trades and status lines, which reach
// the book as their numbers. A snapshot comes one number in `snapshot_one_in`.
std::vector<Envelope> among_trades(std::mt19937& rng, std::uint64_t first, std::uint64_t last, double depth_share,
                                   const std::vector<std::int32_t>& positions, std::uint32_t snapshot_one_in = 500) {
  std::vector<Envelope> all = random_envelopes(rng, first, last, positions, snapshot_one_in, true);
  std::vector<Envelope> out;
  std::bernoulli_distribution is_depth(depth_share);
  for (auto& e : all) {
    if (out.empty() || is_depth(rng)) {
      out.push_back(std::move(e));
    } else {
      out.push_back({DepthUpdate::numbers(e.front().seq, 1)});
    }
  }
  return out;
}

// Marks an envelope as come on a QUIC stream (sent again until it arrived).
Envelope on_stream(Envelope e) {
  for (auto& item : e) item.stream = true;
  return e;
}

// One run over QUIC whose envelopes come jostled, and some of them hundreds of places late
// on streams: at every step the book is the one the sequence order gives, and it is never in
// doubt once the late ones are in.
TEST(Book, LateStreamEnvelopesTakeTheirPlaceInSequenceOrder) {
  std::mt19937 rng(20240919);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 5, 6, 2000, -3};
  std::uint64_t placed = 0;
  for (int script = 0; script < 90; ++script) {
    // A third of the scripts each: every number a book envelope, half of them, a fifth.
    const double share = script % 3 == 0 ? 1.0 : script % 3 == 1 ? 0.5 : 0.2;
    std::vector<Envelope> envelopes = among_trades(rng, 1, 1500, share, positions, 40);
    for (Envelope& e : envelopes) {
      if (e.front().kind == DepthUpdate::Kind::SnapshotBegin) e = on_stream(std::move(e));
    }
    std::vector<const Envelope*> arrival;
    for (const auto& e : envelopes) arrival.push_back(&e);
    jostle(arrival, rng, 4);
    snapshots_in_order(arrival, [](const Envelope* e) { return e; });
    // A few rows from the middle go 260 to 450 places later on streams, one after another at
    // times.
    std::vector<Envelope> resent;
    resent.reserve(16);
    for (int late = 1 + static_cast<int>(rng() % 4); late > 0; --late) {
      const std::size_t from = 300 + rng() % 700;
      const std::size_t to = from + 260 + rng() % 190;
      for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
        // Snapshots keep their order among themselves: the relay's streams are handed over in
        // the order they were opened.
        if (arrival[from]->front().kind != DepthUpdate::Kind::Row) continue;
        resent.push_back(on_stream(*arrival[from]));
        arrival.erase(arrival.begin() + static_cast<std::ptrdiff_t>(from));
        arrival.insert(arrival.begin() + static_cast<std::ptrdiff_t>(to), &resent.back());
      }
    }
    L2Book book("X");
    book.numbered = true;
    book.datagrams = true;
    ASSERT_TRUE(in_sequence_order_throughout(arrival, book)) << "script " << script << ", share " << share;
    EXPECT_EQ(book.doubt(), L2Book::Doubt::None) << "script " << script << ", share " << share;
    placed += far_below(arrival);
  }
  EXPECT_GT(placed, 0u) << "nothing ever came far below: the scripts miss the case";
}

// Late snapshots over QUIC (a snapshot on a stream, rows by datagram): the book is the one
// the sequence order gives at every step, not the late snapshot's alone.
struct LateCase {
  const char* name;
  std::vector<Envelope> arrival;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// Row `seq` at bid position seq % `spread` (+ `from`), its size the number.
Envelope numbered_row(std::uint64_t seq, std::int32_t spread = 10, std::int32_t from = 0) {
  const auto position = from + static_cast<std::int32_t>(seq % static_cast<std::uint64_t>(spread));
  return {DepthUpdate{"X", 100.0 - 0.01 * position, static_cast<std::int64_t>(seq), position, 0, 1,
                      DepthUpdate::Kind::Row, false, seq}};
}
// A snapshot of bid positions 0..rows-1, sized a million above its number; on a stream, as a
// relay sends its snapshots over QUIC.
Envelope numbered_snapshot(std::uint64_t seq, std::int32_t rows = 10, bool stream = true) {
  Envelope out{DepthUpdate::snapshot_begin(seq, stream)};
  for (std::int32_t p = 0; p < rows; ++p) {
    out.push_back(DepthUpdate{"S", 100.0 - 0.01 * p, static_cast<std::int64_t>(1'000'000 + seq), p, 0, 0,
                              DepthUpdate::Kind::Row, stream, seq});
  }
  out.push_back(DepthUpdate::snapshot_end(seq));
  return out;
}
std::vector<Envelope> rows_from(std::uint64_t from, std::uint64_t to, std::int32_t spread = 10, std::int32_t first = 0) {
  std::vector<Envelope> out;
  for (std::uint64_t seq = from; seq <= to; ++seq) out.push_back(numbered_row(seq, spread, first));
  return out;
}
std::vector<Envelope> streamed(std::vector<Envelope> envelopes) {
  for (Envelope& e : envelopes) e = on_stream(std::move(e));
  return envelopes;
}
// Rows numbered from, from + step, ... up to `to`, and the numbers between them (the relay's
// trades).
std::vector<Envelope> rows_every(std::uint64_t step, std::uint64_t from, std::uint64_t to, std::int32_t spread = 7) {
  std::vector<Envelope> out;
  for (std::uint64_t seq = from; seq <= to; seq += step) {
    out.push_back(numbered_row(seq, spread));
    if (seq + step <= to) out.push_back({DepthUpdate::numbers(seq + 1, step - 1)});
  }
  return out;
}
std::vector<Envelope> in_arrival(std::initializer_list<std::vector<Envelope>> parts) {
  std::vector<Envelope> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class LateSnapshots : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateSnapshots, TakeTheirPlaceInSequenceOrderAtOnce) {
  std::vector<const Envelope*> arrival;
  for (const auto& e : GetParam().arrival) arrival.push_back(&e);
  L2Book book("AAPL");
  book.numbered = true;
  book.datagrams = true;
  EXPECT_TRUE(in_sequence_order_throughout(arrival, book));
  EXPECT_EQ(book.doubt(), L2Book::Doubt::None);
  EXPECT_FALSE(book.snapshot_open);
}

INSTANTIATE_TEST_SUITE_P(
    Book, LateSnapshots,
    ::testing::Values(
        // Five rows on the book; a snapshot of one row overtaken by 300 rows.
        LateCase{"OneSnapshotOvertakenBy300Rows",
                 in_arrival({{numbered_snapshot(1, 5)}, rows_from(2, 199, 5), rows_from(201, 500, 5),
                             {numbered_snapshot(200, 1)}, rows_from(501, 502, 5)})},
        // The snapshot's rows behind it on streams, later rows (positions 6..9 only) by datagram.
        LateCase{"RowsBehindALateSnapshot",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 499), rows_from(506, 800, 4, 6),
                             {numbered_snapshot(500)}, streamed(rows_from(501, 505)), rows_from(801, 803)})},
        // A new connection: both snapshots late, the second held behind the first.
        LateCase{"TwoSnapshotsLateOnANewConnection",
                 in_arrival({{numbered_snapshot(0, 0)}, rows_from(2, 299), rows_from(301, 700),
                             {numbered_snapshot(1)}, {numbered_snapshot(300)}, rows_from(701, 703)})},
        // A new connection whose last rows came on streams, among its first datagrams (a
        // busy machine interleaves them): the datagrams behind them are no late ones.
        LateCase{"ANewConnectionsStreamRowsAmongItsFirstDatagrams",
                 [] {
                   std::vector<Envelope> out{numbered_snapshot(0, 0)};
                   for (std::uint64_t seq = 2; seq <= 21; ++seq) {
                     out.push_back(numbered_row(seq));
                     out.push_back(on_stream(numbered_row(seq + 679)));
                   }
                   for (auto& e : in_arrival({rows_from(22, 299), rows_from(301, 680), {numbered_snapshot(1)},
                                              {numbered_snapshot(300)}, rows_from(701, 703)})) {
                     out.push_back(std::move(e));
                   }
                   return out;
                 }()},
        // A new connection's first rows a few places apart, then its late snapshots.
        LateCase{"ANewConnectionsRowsJostledThenItsLateSnapshots",
                 in_arrival({{numbered_snapshot(0, 0)}, rows_from(30, 40), rows_from(2, 29), rows_from(41, 680),
                             {numbered_snapshot(1)}, rows_from(681, 700)})},
        // The relay's numbers mostly go to its trades (a row one number in 20): a late
        // snapshot 2,500 numbers below, its rows behind it.
        LateCase{"ALateSnapshotAmongTradesWithItsRows",
                 in_arrival({{numbered_snapshot(1)}, rows_every(20, 20, 37'480),
                             {{DepthUpdate::numbers(37'481, 19)}, {DepthUpdate::numbers(37'503, 17)}},
                             rows_every(20, 37'520, 40'000), {numbered_snapshot(37'500)},
                             streamed(rows_from(37'501, 37'502, 7)), {{DepthUpdate::numbers(40'001, 19)}},
                             rows_every(20, 40'020, 40'060)})},
        // Rows older than the book's snapshot, late on a stream (the relay's trades between
        // them came in time): copies of what the snapshot covers.
        LateCase{"LateRowsOlderThanTheBooksSnapshot",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 99), {{DepthUpdate::numbers(105, 295)}},
                             {numbered_snapshot(400)}, rows_from(401, 800), streamed(rows_from(100, 104)),
                             rows_from(801, 802)})},
        // Datagrams 101..500 lost in a burst; the snapshot sent at 501 on a stream is sent
        // again and comes after 502..510: the book's cure, with the rows after it on top.
        LateCase{"ASnapshotOnAStreamSentAgainAfterABlackout",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 100), rows_from(502, 510, 5),
                             {numbered_snapshot(501)}, rows_from(511, 530, 5)})}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The two late snapshots of a new connection, swept: snapshot 1 and snapshot S2 arrive after
// every row numbered 2 to `top` (but S2), then three more rows. Whatever S2 and `top`, the
// book is the sequence order's after each snapshot and at the end.
TEST(Book, TwoLateSnapshotsSweptGiveTheSequenceOrder) {
  // The bid side in sequence order: each position 0..9 holds the last envelope that touched
  // it, a snapshot touching them all.
  const auto expected = [](std::uint64_t top, std::uint64_t s2, bool with_s1, bool with_s2) {
    Rows out;
    for (std::int32_t p = 0; p < 10; ++p) {
      std::uint64_t last = 0;  // the highest row number at p, none below 2
      for (std::uint64_t seq = top - (top % 10 + 10 - static_cast<std::uint64_t>(p)) % 10; seq >= 2 && seq <= top;
           seq -= 10) {
        if (seq != s2) {
          last = seq;
          break;
        }
      }
      const std::uint64_t snapshot = with_s2 ? s2 : with_s1 ? 1 : 0;
      if (snapshot > last) {
        out[p] = BookLevel{"S", 100.0 - 0.01 * p, static_cast<std::int64_t>(1'000'000 + snapshot)};
      } else if (last != 0) {
        out[p] = BookLevel{"X", 100.0 - 0.01 * p, static_cast<std::int64_t>(last)};
      }
    }
    return out;
  };
  std::size_t pairs = 0;
  std::uint64_t placed = 0;
  for (std::uint64_t s2 = 10; s2 <= 1000; s2 += 10) {
    const Envelope first = numbered_snapshot(1);
    const Envelope second = numbered_snapshot(s2);
    for (std::uint64_t top = s2 + 10; top <= 2000; top += 10) {
      ++pairs;
      L2Book book("AAPL");
      book.numbered = true;
      book.datagrams = true;
      for (std::uint64_t seq = 2; seq <= top; ++seq) {
        if (seq != s2) book.apply(numbered_row(seq).front());
      }
      for (const auto& item : first) book.apply(item);
      ASSERT_EQ(rows_of(book.bids), expected(top, s2, true, false)) << "S2 " << s2 << ", top " << top;
      for (const auto& item : second) book.apply(item);
      ASSERT_EQ(rows_of(book.bids), expected(top, s2, true, true)) << "S2 " << s2 << ", top " << top;
      for (std::uint64_t seq = top + 1; seq <= top + 3; ++seq) book.apply(numbered_row(seq).front());
      ASSERT_EQ(rows_of(book.bids), expected(top + 3, s2, true, true)) << "S2 " << s2 << ", top " << top;
      ASSERT_EQ(book.doubt(), L2Book::Doubt::None) << "S2 " << s2 << ", top " << top;
      placed += top - s2 >= 256 ? 1 : 0;
    }
  }
  EXPECT_EQ(pairs, 14'950u);
  EXPECT_GT(placed, 0u) << "no snapshot came far below: the sweep misses the case";
}
// ---- best prices -----------------------------------------------------------------------

TEST(Book, BestPricesLookAtEveryRow) {
  L2Book book("X");
  book.apply(row(0, 0, 10.00, 100));
  book.apply(row(0, 5, 10.02, -3, ""));  // odd size and empty exchange still count
  book.apply(row(0, 900, 9.98, 100));
  book.apply(row(0, -2, 10.01, 100));
  book.apply(row(1, 2, 10.05, 100));
  book.apply(row(1, 1, 10.03, 100));
  book.apply(row(1, 4000, 10.04, 100));
  EXPECT_EQ(book.best_bid(), 10.02);
  EXPECT_EQ(book.best_ask(), 10.03);

  book.apply(row(1, 1, 0, 0, "", 2));
  EXPECT_EQ(book.best_ask(), 10.04);
  EXPECT_EQ(book.best_bid(), 10.02);  // the other side is untouched
}

// ---- price key -------------------------------------------------------------------------

struct KeyCase {
  double price;
  std::int64_t key;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.price << " -> " << c.key; }

class PriceKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PriceKey, RoundsHalfAwayAndSaturates) {
  EXPECT_EQ(L2Book::price_key(GetParam().price), GetParam().key) << GetParam().price;
}

INSTANTIATE_TEST_SUITE_P(
    Book, PriceKey,
    ::testing::Values(KeyCase{10.00004, 100000}, KeyCase{10.00001, 100000},
                      KeyCase{1.00004, 10000}, KeyCase{1.00006, 10001},
                      KeyCase{0.03125, 313},    // exactly 312.5: away from zero, not to even
                      KeyCase{-0.03125, -313},  // and symmetric below zero
                      KeyCase{-0.00005, -1}, KeyCase{0.0, 0}, KeyCase{-0.0, 0},
                      KeyCase{kNaN, 0}, KeyCase{9223372036854775808.0 / 10000.0, kMax},
                      KeyCase{1e300, kMax}, KeyCase{kInf, kMax},
                      KeyCase{-9223372036854775808.0 / 10000.0, kMin}, KeyCase{-1e300, kMin},
                      KeyCase{-kInf, kMin}));

// ---- aggregation -----------------------------------------------------------------------

TEST(Aggregate, EmptySideAndCuts) {
  EXPECT_TRUE(L2Book::aggregate(BookSide{}, L2Book::kNoCut, true).empty());

  BookSide side = side_of({{0, "A", 10.0, 1}, {1, "A", 10.1, 1}, {2, "A", 10.2, 1}});
  EXPECT_TRUE(L2Book::aggregate(side, 0, true).empty());
  EXPECT_EQ(L2Book::aggregate(side, 3, true).size(), 3u);
  EXPECT_EQ(L2Book::aggregate(side, 100, true).size(), 3u);
  EXPECT_EQ(L2Book::aggregate(side, L2Book::kNoCut, false).size(), 3u);
}

TEST(Aggregate, SortsByPriceInBothDirectionsAndCutsFromTheBest) {
  // Positions out of price order, some spilled outside the direct range.
  BookSide side = side_of({{4, "A", 10.03, 1},
                           {0, "B", 10.01, 1},
                           {-7, "C", 10.05, 1},
                           {2, "D", 9.99, 1},
                           {70000, "E", 10.00, 1},
                           {1, "F", 10.04, 1},
                           {3, "G", 10.02, 1}});
  EXPECT_EQ(prices(L2Book::aggregate(side, L2Book::kNoCut, true)),
            (std::vector<double>{10.05, 10.04, 10.03, 10.02, 10.01, 10.00, 9.99}));
  EXPECT_EQ(prices(L2Book::aggregate(side, L2Book::kNoCut, false)),
            (std::vector<double>{9.99, 10.00, 10.01, 10.02, 10.03, 10.04, 10.05}));
  EXPECT_EQ(prices(L2Book::aggregate(side, 3, true)), (std::vector<double>{10.05, 10.04, 10.03}));
  EXPECT_EQ(prices(L2Book::aggregate(side, 2, false)), (std::vector<double>{9.99, 10.00}));
}

TEST(Aggregate, MergesRowsWithinOneTenThousandth) {
  for (bool swapped : {false, true}) {
    BookSide side = swapped ? side_of({{0, "B", 10.00001, 300}, {1, "A", 10.00004, 100}})
                            : side_of({{0, "A", 10.00004, 100}, {1, "B", 10.00001, 300}});
    auto levels = L2Book::aggregate(side, L2Book::kNoCut, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, 400);
    EXPECT_TRUE(levels[0].price == 10.00004 || levels[0].price == 10.00001) << levels[0].price;
    using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(levels[0].exchanges, (Pairs{{"B", 300}, {"A", 100}}));
  }

  BookSide apart = side_of({{0, "A", 1.00004, 1}, {1, "B", 1.00006, 1}});
  EXPECT_EQ(prices(L2Book::aggregate(apart, L2Book::kNoCut, false)),
            (std::vector<double>{1.00004, 1.00006}));
}

TEST(Aggregate, ExchangesLargestFirstEqualSizesInVisitOrder) {
  // Direct positions are visited in ascending order.
  BookSide side = side_of({{2, "C", 5.0, 200}, {0, "A", 5.0, 100}, {1, "B", 5.0, 100},
                           {3, "D", 5.0, -50}, {4, "E", 5.0, 100}});
  auto levels = L2Book::aggregate(side, L2Book::kNoCut, true);
  ASSERT_EQ(levels.size(), 1u);
  using Pairs = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(levels[0].exchanges, (Pairs{{"C", 200}, {"A", 100}, {"B", 100}, {"E", 100}, {"D", -50}}));
  EXPECT_EQ(levels[0].total_size, 450);
}

TEST(Aggregate, TotalSizeWrapsLikeTwosComplement) {
  BookSide side = side_of({{0, "A", 1.0, kMax}, {1, "B", 1.0, 1}});
  auto levels = L2Book::aggregate(side, L2Book::kNoCut, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].total_size, kMin);
}

TEST(Aggregate, NotANumberJoinsKeyZeroAndNeverSplitsTheOrder) {
  // The not-a-number row shares key 0 with a row within 0.00005 of zero; whichever is
  // visited first names the level. Whatever its price, the real levels stay ordered.
  BookSide side = side_of({{0, "P", 3.0, 1},
                           {1, "N", kNaN, 10},
                           {2, "Q", 1.0, 1},
                           {3, "Z", 0.00004, 5},
                           {4, "R", 2.0, 1},
                           {5, "M", -0.00005, 2}});
  for (bool descending : {true, false}) {
    auto levels = L2Book::aggregate(side, L2Book::kNoCut, descending);
    ASSERT_EQ(levels.size(), 5u);
    std::vector<double> real;
    const AggregatedLevel* zero = nullptr;
    for (const auto& l : levels) {
      if (std::isnan(l.price)) {
        zero = &l;
      } else {
        real.push_back(l.price);
      }
    }
    ASSERT_NE(zero, nullptr);
    EXPECT_TRUE(std::isnan(levels.back().price)) << "not-a-number level goes last";
    EXPECT_EQ(zero->total_size, 15);
    if (descending) {
      EXPECT_EQ(real, (std::vector<double>{3.0, 2.0, 1.0, -0.00005}));
    } else {
      EXPECT_EQ(real, (std::vector<double>{-0.00005, 1.0, 2.0, 3.0}));
    }
  }
}

TEST(Aggregate, SaturatedPricesShareOneLevelPerEnd) {
  BookSide side = side_of({{0, "A", 1e300, 1},
                           {1, "B", kInf, 2},
                           {2, "C", 9223372036854775808.0 / 10000.0, 3},
                           {3, "D", -1e300, 4},
                           {4, "E", -kInf, 5},
                           {5, "F", 10.0, 6}});
  auto levels = L2Book::aggregate(side, L2Book::kNoCut, true);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].price, 1e300);  // first visited of the top group
  EXPECT_EQ(levels[0].total_size, 6);
  EXPECT_EQ(levels[1].price, 10.0);
  EXPECT_EQ(levels[2].price, -1e300);
  EXPECT_EQ(levels[2].total_size, 9);
}

// ---- doubt ---------------------------------------------------------------------------------

// What the book says of itself after the envelopes came in this order: whether it is the
// relay's book, and if not why. Each doubt beside the case that looks like it and is none.
// An envelope without items stands for the consumer asking for a new connection.
struct DoubtCase {
  const char* name;
  bool datagrams;  // over QUIC (else WebSocket)
  std::vector<Envelope> arrival;
  L2Book::Doubt doubt;
  std::uint64_t lost = 0;
};
void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

class Doubts : public ::testing::TestWithParam<DoubtCase> {};

TEST_P(Doubts, SayWhetherTheBookIsTheRelays) {
  const DoubtCase& c = GetParam();
  L2Book book("AAPL");
  book.numbered = true;
  book.datagrams = c.datagrams;
  for (const auto& e : c.arrival) {
    if (e.empty()) book.resync_requested();
    for (const auto& item : e) book.apply(item);
  }
  EXPECT_EQ(static_cast<int>(book.doubt()), static_cast<int>(c.doubt));
  EXPECT_EQ(book.lost(), c.lost);
}

std::vector<Envelope> stream_snapshot(std::uint64_t seq) { return {numbered_snapshot(seq)}; }
// The consumer asks for a new connection; the old one's end follows (the empty book without a
// number), and the new one's envelopes after it.
std::vector<Envelope> asked() { return {Envelope{}}; }
std::vector<Envelope> new_connection() { return {{DepthUpdate::snapshot_begin(), DepthUpdate::snapshot_end()}}; }
// A run whose book was known, then a new connection asked for.
std::vector<Envelope> known_then_asked() { return in_arrival({stream_snapshot(1), rows_from(2, 3'000), asked()}); }
// `count` copies of rows already had, one after the other.
std::vector<Envelope> copies(std::uint64_t from, std::uint64_t count) { return rows_from(from, from + count - 1); }

constexpr std::uint64_t kCopies = numbering::Numbering::kCopies;
constexpr std::uint64_t kAllow = numbering::Numbering::kAllow;
constexpr std::uint64_t kMark = numbering::Numbering::kMark;
constexpr std::uint64_t kLate = numbering::Numbering::kLate;
constexpr std::uint64_t kWindow = numbering::Numbering::kWindow;

INSTANTIATE_TEST_SUITE_P(
    Book, Doubts,
    ::testing::Values(
        DoubtCase{"ARunInOrder", true, in_arrival({stream_snapshot(1), rows_from(2, 3'000)}), L2Book::Doubt::None},
        DoubtCase{"ARunInOrderOverWebSocket", false, in_arrival({stream_snapshot(1), rows_from(2, 3'000)}),
                  L2Book::Doubt::None},
        // A connection's book is known from its first numbered snapshot on.
        DoubtCase{"RowsBeforeTheConnectionsSnapshot", true, in_arrival({rows_from(2, 300)}), L2Book::Doubt::Resyncing},
        // The relay numbers again: its snapshot at a number it had, or below the bound.
        DoubtCase{"ARestartAt1WithItsSnapshot", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 3'000), stream_snapshot(1), rows_from(2, 100)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"ARestartAt1AfterALongRun", true,
                  in_arrival({stream_snapshot(1'000'000), rows_from(1'000'001, 1'006'000), stream_snapshot(1)}),
                  L2Book::Doubt::Renumbered},
        // The relay sends its snapshots in order: one older than the book's is a new numbering's.
        DoubtCase{"ASnapshotOlderThanTheBooks", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 300), stream_snapshot(301), rows_from(302, 400),
                              stream_snapshot(250)}),
                  L2Book::Doubt::Renumbered},
        // Above every old number, the new numbering's snapshot replaces the book.
        DoubtCase{"ARestartAboveTheOldNumbers", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 3'000), stream_snapshot(3'200), rows_from(3'201, 3'300)}),
                  L2Book::Doubt::None},
        // A new run without its snapshot: its numbers are ones the book had.
        DoubtCase{"ARestartWithoutItsSnapshot", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 1'000), rows_from(2, 1 + kCopies)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"CopiesOneShortOfADoubt", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 1'000), copies(500, kCopies - 1), rows_from(1'001, 1'010)}),
                  L2Book::Doubt::None},
        DoubtCase{"ABurstOfLostDatagrams", true, in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000)}),
                  L2Book::Doubt::Lost, 800},
        DoubtCase{"OneLostDatagram", true, in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(102, 1'000)}),
                  L2Book::Doubt::Lost, 1},
        DoubtCase{"ADatagramLateWithinTheAllowance", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(102, 100 + kAllow), rows_from(101, 101),
                              rows_from(101 + kAllow, 1'000)}),
                  L2Book::Doubt::None},
        DoubtCase{"ABurstOfLostDatagramsCoveredByTheSnapshotSentAfterIt", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(902, 1'000), stream_snapshot(901)}),
                  L2Book::Doubt::None},
        DoubtCase{"ABurstOfLostDatagramsAndTheSnapshotSentInsideIt", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000), stream_snapshot(500)}),
                  L2Book::Doubt::Lost, 400},
        // Over WebSocket nothing is lost: a jump is the relay's own skip.
        DoubtCase{"ASkipOverWebSocket", false, in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000)}),
                  L2Book::Doubt::None},
        // A stream snapshot later than the bound reads as the relay numbering again.
        DoubtCase{"ASnapshotOnAStreamLaterThanTheBound", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 999), rows_from(1'001, 7'000), stream_snapshot(1'000)}),
                  L2Book::Doubt::Renumbered, 1},
        // A connection's snapshot overtaken by datagrams: what was sent after it and did not
        // come is lost, whatever came first; a datagram later than the allowance too.
        DoubtCase{"ARowLostJustAfterTheOvertakenSnapshot", true,
                  in_arrival({rows_from(102, 110), stream_snapshot(100), rows_from(111, 101 + kMark)}),
                  L2Book::Doubt::Lost, 1},
        DoubtCase{"ADatagramTooLateJustAfterTheOvertakenSnapshot", true,
                  in_arrival({rows_from(102, 103), stream_snapshot(100), rows_from(104, 103 + kAllow), rows_from(101, 101),
                              rows_from(104 + kAllow, 200)}),
                  L2Book::Doubt::Lost, 1},
        DoubtCase{"TheSnapshotOvertakenByAFewWithNothingLost", true,
                  in_arrival({rows_from(102, 105), stream_snapshot(100), rows_from(101, 101), rows_from(106, 3'000)}),
                  L2Book::Doubt::None},
        DoubtCase{"ANewConnectionLosingARowJustAfterItsSnapshot", true,
                  in_arrival({known_then_asked(), new_connection(), rows_from(5'002, 5'100), stream_snapshot(5'000)}),
                  L2Book::Doubt::Lost, 1},
        // Over WebSocket, numbers not given after the snapshot were skipped.
        DoubtCase{"ASkipJustAfterTheSnapshotOverWebSocket", false, in_arrival({stream_snapshot(100), rows_from(102, 3'000)}),
                  L2Book::Doubt::None},
        // The relay restarted right after the connection's snapshot, far below it: its new run's
        // rows are not placed on the old book as late ones.
        DoubtCase{"ARestartFarBelowTheSnapshotThatCameAfterItsOwn", true,
                  in_arrival({stream_snapshot(100), rows_from(101, 110), stream_snapshot(100 + kWindow + 1'000),
                              rows_from(111, 110 + kCopies)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"ARestartJustBelowTheSnapshotThatCameAfterItsOwn", true,
                  in_arrival({stream_snapshot(1'000), rows_from(1'001, 1'010), stream_snapshot(1'500),
                              rows_from(1'011, 1'010 + kCopies)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"ARestartAboveTheSnapshot", true,
                  in_arrival({stream_snapshot(1'000), stream_snapshot(1'010), rows_from(1'011, 3'000)}), L2Book::Doubt::None},
        // The connection's book not come within the bound: it is not coming. Within it, it is taken.
        DoubtCase{"NoSnapshotWithinTheBound", true, in_arrival({rows_from(101, 100 + kLate + numbering::Numbering::kCheckEvery)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"TheSnapshotLateWithinTheBound", true,
                  in_arrival({rows_from(101, 99 + kLate), stream_snapshot(100), rows_from(100 + kLate, 200 + kLate)}),
                  L2Book::Doubt::None},
        // A new connection asked for: the old one's envelopes ask for nothing more, even when
        // they read as a renumbering; the new one's numbering is one the consumer acts on.
        DoubtCase{"TheOldConnectionStillComingAfterANewOneWasAsked", true,
                  in_arrival({known_then_asked(), rows_from(2, 1 + kCopies)}), L2Book::Doubt::Resyncing},
        DoubtCase{"ANewConnectionRenumberingBeforeItsSnapshot", true,
                  in_arrival({known_then_asked(), new_connection(), rows_from(5'001, 5'100), rows_from(5'001, 5'000 + kCopies)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"ANewConnectionWithoutItsSnapshotWithinTheBound", true,
                  in_arrival({known_then_asked(), new_connection(), rows_from(5'001, 5'000 + kLate + numbering::Numbering::kCheckEvery)}),
                  L2Book::Doubt::Renumbered},
        DoubtCase{"ANewConnectionsSnapshotLateWithinTheBound", true,
                  in_arrival({known_then_asked(), new_connection(), rows_from(5'001, 4'999 + kLate), stream_snapshot(5'000)}),
                  L2Book::Doubt::None},
        DoubtCase{"ANewConnectionOverWebSocketWithoutItsSnapshot", false,
                  in_arrival({known_then_asked(), new_connection(), rows_from(5'001, 5'000 + kLate + numbering::Numbering::kCheckEvery)}),
                  L2Book::Doubt::Renumbered}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A doubt is cleared by the new connection the consumer asked for, once its book has come:
// not by what the old connection still brings, nor by the empty book that ends it.
TEST(Book, ADoubtEndsWithTheNewConnectionsSnapshot) {
  L2Book book("AAPL");
  book.numbered = true;
  book.datagrams = true;
  for (const auto& e : in_arrival({stream_snapshot(1), rows_from(2, 3'000), stream_snapshot(1), rows_from(2, 50)})) {
    for (const auto& item : e) book.apply(item);
  }
  ASSERT_EQ(book.doubt(), L2Book::Doubt::Renumbered);
  book.resync_requested();
  EXPECT_EQ(book.doubt(), L2Book::Doubt::Resyncing);
  for (const auto& e : rows_from(51, 60)) book.apply(e.front());  // still on their way
  EXPECT_EQ(book.doubt(), L2Book::Doubt::Resyncing);
  book.apply(DepthUpdate::snapshot_begin());
  book.apply(DepthUpdate::snapshot_end());
  EXPECT_EQ(book.doubt(), L2Book::Doubt::Resyncing);
  for (const auto& e : rows_from(8, 9)) book.apply(e.front());  // overtook the snapshot
  EXPECT_EQ(book.doubt(), L2Book::Doubt::Resyncing);
  for (const auto& item : numbered_snapshot(7, 3)) book.apply(item);
  EXPECT_EQ(book.doubt(), L2Book::Doubt::None);
  Rows expected{{0, BookLevel{"S", 100.0, 1'000'007}},
                {1, BookLevel{"S", 99.99, 1'000'007}},
                {2, BookLevel{"S", 99.98, 1'000'007}},
                {8, BookLevel{"X", 99.92, 8}},
                {9, BookLevel{"X", 99.91, 9}}};
  EXPECT_EQ(rows_of(book.bids), expected);

  // A connection lost on its own (not asked for): its book comes with its first snapshot too.
  for (const auto& e : in_arrival({rows_from(10, 3'000), stream_snapshot(100)})) {
    for (const auto& item : e) book.apply(item);
  }
  ASSERT_EQ(book.doubt(), L2Book::Doubt::Renumbered);
  book.apply(DepthUpdate::snapshot_begin());
  book.apply(DepthUpdate::snapshot_end());
  EXPECT_EQ(book.doubt(), L2Book::Doubt::Resyncing);
  for (const auto& item : numbered_snapshot(5'000, 2)) book.apply(item);
  EXPECT_EQ(book.doubt(), L2Book::Doubt::None);
  // A feed without numbers (the TWS API's) is known as it comes.
  L2Book tws("AAPL");
  tws.apply(DepthUpdate::snapshot_begin());
  tws.apply(DepthUpdate::snapshot_end());
  tws.apply(row(0, 0, 10.0, 100));
  EXPECT_EQ(tws.doubt(), L2Book::Doubt::None);
}

// A relay that restarts, its old run and its new run arriving jostled around the restart (a
// few old envelopes late among the new ones, a few lost): once the new run's envelopes come,
// the old book is shown as sure for at most kCopies of them, then the book is in doubt until a
// new connection brings the relay's book, which is then the book.
TEST(Book, ARestartIsADoubtWithinAFewEnvelopesThenTheNewConnectionsBook) {
  std::mt19937 rng(20240918);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 5, 6, 2000, -3};
  int overtaken = 0;
  for (int script = 0; script < 60; ++script) {
    for (const bool quic : {true, false}) {
      const std::uint64_t old_top = 600 + rng() % 9'000;
      const std::uint64_t start = rng() % 2 == 0 ? 1 : 1 + rng() % (old_top - 100);
      const std::uint64_t new_top = start + 200 + rng() % 320;
      const std::vector<Envelope> old_envelopes = random_envelopes(rng, 1, old_top, positions, 200, true);
      std::vector<Envelope> new_envelopes = random_envelopes(rng, start, new_top, positions, 200, true);
      for (Envelope& e : new_envelopes) {
        if (e.front().kind == DepthUpdate::Kind::SnapshotBegin) e = on_stream(std::move(e));
      }
      std::vector<const Envelope*> arrival;
      for (const auto& e : old_envelopes) arrival.push_back(&e);
      std::vector<const Envelope*> after;  // the new run, a few datagrams lost (never its first snapshot)
      for (const auto& e : new_envelopes) {
        if (&e == &new_envelopes.front() || !quic || rng() % 30 != 0) after.push_back(&e);
      }
      if (quic) {
        jostle(arrival, rng, 6);
        jostle(after, rng, 6);
        // Late ones of the old run among the new run's first envelopes.
        for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
          const Envelope* late = arrival[arrival.size() - 1 - rng() % 8];
          arrival.erase(std::find(arrival.begin(), arrival.end(), late));
          after.insert(after.begin() + static_cast<std::ptrdiff_t>(rng() % 6), late);
        }
      }
      overtaken += after.front() != &new_envelopes.front() ? 1 : 0;
      const std::size_t restart = arrival.size();
      arrival.insert(arrival.end(), after.begin(), after.end());

      L2Book book("X");
      book.numbered = true;
      book.datagrams = quic;
      std::size_t new_since = 0;  // the new run's envelopes come so far
      for (std::size_t i = 0; i < arrival.size(); ++i) {
        for (const auto& item : *arrival[i]) book.apply(item);
        if (i < restart) continue;
        if (arrival[i] >= new_envelopes.data() && arrival[i] < new_envelopes.data() + new_envelopes.size()) ++new_since;
        // kCopies copies, and now and then one more that fell into a hole the old run had left
        // for its late ones.
        if (book.doubt() == L2Book::Doubt::None) {
          ASSERT_LE(new_since, kCopies + 2) << "script " << script << (quic ? " QUIC" : " WS") << ": the old book shown as sure";
        }
      }
      ASSERT_EQ(book.doubt(), L2Book::Doubt::Renumbered)
          << "script " << script << (quic ? " QUIC" : " WS") << ", restart at " << start << " after " << old_top;
      // The new connection: the relay's book, then its next envelopes.
      book.resync_requested();
      book.apply(DepthUpdate::snapshot_begin());
      book.apply(DepthUpdate::snapshot_end());
      std::vector<const Envelope*> sent;
      for (const auto& e : new_envelopes) sent.push_back(&e);
      const Sides relay = meaning(sent);
      Envelope greeting{DepthUpdate::snapshot_begin(new_top + 1, true)};
      for (const auto& [position, level] : relay.bids) {
        greeting.push_back(DepthUpdate{level.exchange, level.price, level.size, position, 0, 0, DepthUpdate::Kind::Row, true, new_top + 1});
      }
      for (const auto& [position, level] : relay.asks) {
        greeting.push_back(DepthUpdate{level.exchange, level.price, level.size, position, 1, 0, DepthUpdate::Kind::Row, true, new_top + 1});
      }
      greeting.push_back(DepthUpdate::snapshot_end(new_top + 1));
      for (const auto& item : greeting) book.apply(item);
      ASSERT_EQ(book.doubt(), L2Book::Doubt::None) << "script " << script;
      ASSERT_EQ(rows_of(book.bids), relay.bids) << "script " << script;
      ASSERT_EQ(rows_of(book.asks), relay.asks) << "script " << script;
    }
  }
  EXPECT_GT(overtaken, 0) << "no new run's snapshot was ever overtaken: the scripts miss the case";
}

// Copies one by one, and numbers the relay skips, never read as a renumbering: over
// WebSocket the book stays sure; over QUIC a skip reads as loss (numbers alone cannot tell
// them apart), never as the relay numbering again.
TEST(Book, CopiesAndSkippedNumbersAreNoRenumbering) {
  for (const bool quic : {false, true}) {
    L2Book book("AAPL");
    book.numbered = true;
    book.datagrams = quic;
    for (const auto& item : numbered_snapshot(1)) book.apply(item);
    std::uint64_t seq = 2;
    std::uint64_t copy = 2;
    bool lost = false;
    for (int round = 0; round < 400; ++round) {
      for (int i = 0; i < 5; ++i) book.apply(numbered_row(seq++).front());
      book.apply(numbered_row(copy).front());  // a copy of an earlier row, one by one
      copy = seq - 3;
      if (round % 50 == 49) seq += 5'000;  // the relay skipped numbers
      ASSERT_NE(book.doubt(), L2Book::Doubt::Renumbered) << "round " << round;
      if (!quic) {
        ASSERT_EQ(book.doubt(), L2Book::Doubt::None) << "round " << round;
      }
      lost = lost || book.doubt() == L2Book::Doubt::Lost;
    }
    EXPECT_EQ(lost, quic);
  }
}

// Stragglers of an old numbering after a restart are never shown as the new one's book: from
// the restart's snapshot on the book is in doubt until it is fetched again.
struct StragglerCase {
  const char* name;
  std::vector<Envelope> arrival;
  std::size_t restart;  // the arrival of the new run's snapshot
};
void PrintTo(const StragglerCase& c, std::ostream* os) { *os << c.name; }
class Stragglers : public ::testing::TestWithParam<StragglerCase> {};

TEST_P(Stragglers, LeaveNoBookShownAsLive) {
  const StragglerCase& c = GetParam();
  L2Book book("AAPL");
  book.numbered = true;
  book.datagrams = true;
  for (std::size_t i = 0; i < c.arrival.size(); ++i) {
    for (const auto& item : c.arrival[i]) book.apply(item);
    if (i < c.restart) {
      ASSERT_EQ(book.doubt(), L2Book::Doubt::None) << "arrival " << i;
    } else {
      ASSERT_NE(book.doubt(), L2Book::Doubt::None) << "arrival " << i << " shows a book as live after the restart";
    }
  }
}

std::vector<Envelope> old_run_with_a_late_copy() {
  // One run numbered 1..13,700 in order; one copy of its row 9000 after 10,000.
  return in_arrival({stream_snapshot(1), rows_from(2, 10'000), {numbered_row(9'000)}, rows_from(10'001, 13'700)});
}
std::vector<Envelope> old_run_with_snapshots() {
  return in_arrival({stream_snapshot(1), rows_from(2, 2'499), stream_snapshot(2'500), rows_from(2'501, 5'000)});
}

INSTANTIATE_TEST_SUITE_P(
    Book, Stragglers,
    ::testing::Values(
        StragglerCase{"ACopyOfAnOldRowThenARestartAt1",
                      in_arrival({old_run_with_a_late_copy(), stream_snapshot(1), rows_from(2, 12'000)}), 13'701},
        // The new run lost 1,000..1,999 in a blackout; the old run's snapshot at 1,500 comes late.
        StragglerCase{"AnOldSnapshotInAHoleOfTheNewRun",
                      in_arrival({old_run_with_snapshots(), stream_snapshot(1), rows_from(2, 999), rows_from(2'000, 2'200),
                                  stream_snapshot(1'500), rows_from(2'201, 4'000)}),
                      5'000}),
    [](const auto& case_info) { return std::string(case_info.param.name); });
TEST(Aggregate, LeavesTheBookUnchanged) {
  L2Book book("X");
  book.apply(row(0, 0, 10.0, 5, "A"));
  book.apply(row(0, 1, 10.0, 7, "B"));
  auto levels = L2Book::aggregate(book.bids, L2Book::kNoCut, true);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(book.bids.size(), 2u);
  EXPECT_EQ(book.update_count, 2u);
  book.apply(row(0, 0, 0, 0, "", 2));  // the picture owns its data
  EXPECT_EQ(levels[0].exchanges.size(), 2u);
  EXPECT_EQ(levels[0].exchanges[1].first, "A");
}

// ---- JSON form -------------------------------------------------------------------------

TEST(AggregatedLevelJson, KeysInOrderAndNonFinitePriceAsNull) {
  AggregatedLevel level{10.25, 400, {{"ARCA", 300}, {"", 100}}};
  EXPECT_EQ(to_json(level).dump(),
            R"({"price":10.25,"total_size":400,"exchanges":[["ARCA",300],["",100]]})");
  EXPECT_EQ(to_json(AggregatedLevel{kNaN, 0, {}}).dump(),
            R"({"price":null,"total_size":0,"exchanges":[]})");
  EXPECT_EQ(to_json(AggregatedLevel{kInf, -3, {{"X", -3}}}).dump(),
            R"({"price":null,"total_size":-3,"exchanges":[["X",-3]]})");
  EXPECT_EQ(to_json(std::vector<AggregatedLevel>{}).dump(), "[]");
  EXPECT_EQ(to_json(std::vector<AggregatedLevel>{{1.0, 1, {{"A", 1}}}}).dump(),
            R"([{"price":1.0,"total_size":1,"exchanges":[["A",1]]}])");
}

}  // namespace
}  // namespace depthwatch::book
