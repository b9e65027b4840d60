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

// Whatever order the envelopes arrive in (each snapshot's items stay together, as one feed
// task replays them), and whichever of them arrive, the book is the one their sequence
// order gives.
TEST(Book, AnyArrivalOrderGivesTheBookOfTheSequenceOrder) {
  std::mt19937 rng(20240611);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 2000, -3};
  for (int script = 0; script < 40; ++script) {
    // Envelopes 1..30: row changes on both sides, a few snapshots.
    const std::vector<Envelope> envelopes = random_envelopes(rng, 1, 30, positions, 6);
    for (int arrival = 0; arrival < 25; ++arrival) {
      std::vector<std::size_t> order(envelopes.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      order.resize(order.size() - rng() % 4);  // some never arrive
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

// ---- numbering runs ----------------------------------------------------------------------

// The changes of run the book made: how many, and the last one's new run (the snapshot that
// started it) and the highest number of the run it left, and whether it went back.
struct Turns {
  std::uint64_t count = 0;
  std::uint64_t to_since = 0;
  std::uint64_t from_top = 0;
  bool back = false;
  friend bool operator==(const Turns&, const Turns&) = default;
};
void PrintTo(const Turns& t, std::ostream* os) {
  *os << t.count << " changes, the last to " << t.to_since << " from a run at " << t.from_top
      << (t.back ? ", back" : "");
}
Turns turns_of(L2Book& book) {
  const auto changes = book.take_numbering_changes();
  if (changes.count == 0) return Turns{};
  const auto& last = changes.last.back();
  return Turns{changes.count, last.to_since, last.from_top, last.back};
}

// A row's price that names its number: base + seq / 1000.
double priced(double base, std::uint64_t seq) { return base + static_cast<double>(seq) / 1000; }
// Rows numbered from..to, all at one bid position, each priced by its number.
std::vector<DepthUpdate> climb(std::uint64_t from, std::uint64_t to, std::int32_t position, double base) {
  std::vector<DepthUpdate> out;
  for (std::uint64_t seq = from; seq <= to; ++seq) out.push_back(seq_row(seq, 0, position, priced(base, seq)));
  return out;
}
// The items without the rows numbered as given (those come late, elsewhere).
std::vector<DepthUpdate> skipping(std::vector<DepthUpdate> items, std::initializer_list<std::uint64_t> numbers) {
  std::erase_if(items, [&](const DepthUpdate& item) {
    return std::find(numbers.begin(), numbers.end(), item.seq) != numbers.end();
  });
  return items;
}
// The run before the relay's restart: a snapshot at 1000, then rows up to 1100.
std::vector<DepthUpdate> old_run() {
  return items_of({seq_snapshot(1000, {{0, 100.00}, {1, 99.99}}), climb(1001, 1100, 2, 90.0)});
}
const std::vector<std::pair<std::int32_t, double>> kOldBook{{0, 100.00}, {1, 99.99}, {2, priced(90.0, 1100)}};
// The same book from a connection the relay opened at 1: a restart at 1 is a number it had.
std::vector<DepthUpdate> opened_at_1() {
  return items_of({seq_snapshot(1, {{0, 100.00}, {1, 99.99}}), climb(2, 1100, 2, 90.0)});
}

struct RunCase {
  const char* name;
  std::vector<DepthUpdate> arrived;  // in arrival order
  std::vector<std::pair<std::int32_t, double>> bids;
  Turns turns;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class NumberingRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(NumberingRuns, TheBookIsTheLiveRunsOwn) {
  L2Book book("AAPL");
  for (const auto& item : GetParam().arrived) book.apply(item);
  EXPECT_EQ(bid_prices(book), GetParam().bids);
  EXPECT_EQ(turns_of(book), GetParam().turns);
  EXPECT_FALSE(book.snapshot_open);
}

// The restart rule: a snapshot the run followed cannot have starts a new run at once; one it
// could have as a late one, or one below the snapshot the run opened with, starts a run beside
// that is followed once kSupport (4) envelopes show the relay numbering from it again; until
// then it is a late one, placed in sequence order. A new run whose old numbering goes on after
// all is undone.
INSTANTIATE_TEST_SUITE_P(
    Book, NumberingRuns,
    ::testing::Values(
        RunCase{"ARestartedNumberingIsFollowed",
                items_of({old_run(), seq_snapshot(1, {{0, 50.00}}), climb(2, 17, 1, 40.0)}),
                {{0, 50.00}, {1, priced(40.0, 17)}},
                Turns{1, 1, 1100}},
        RunCase{"ARestartBelowEverythingTheRunTookWaitsForAStreamOfItsNumbers",
                items_of({old_run(), seq_snapshot(1, {{0, 50.00}}), climb(2, 16, 1, 40.0)}), kOldBook, Turns{}},
        RunCase{"ASnapshotLessThanTheGapBelowIsALateOne",
                items_of({old_run(), seq_snapshot(1100 - 255, {{0, 1.0}})}), kOldBook, Turns{}},
        // The distance alone shows no new start: the snapshot is older than the book's own.
        RunCase{"ASnapshotTheGapBelowAloneIsALateOne",
                items_of({old_run(), seq_snapshot(1100 - 256, {{0, 1.0}})}), kOldBook, Turns{}},
        // Its next numbers, older than anything the run applied: the relay numbers from it.
        RunCase{"RowsJustAboveItOlderThanTheRunStartTheNewRun",
                items_of({old_run(), seq_snapshot(1100 - 256, {{0, 1.0}}), climb(845, 860, 1, 2.0)}),
                {{0, 1.0}, {1, priced(2.0, 860)}}, Turns{1, 844, 1100}},
        // A relay numbering each connection from 1: the snapshot's own number was had already.
        RunCase{"ASnapshotWhoseNumberTheRunHadStartsTheNewRun",
                items_of({seq_snapshot(1, {{0, 100.00}}), climb(2, 1100, 2, 90.0), seq_snapshot(1, {{0, 50.00}})}),
                {{0, 50.00}}, Turns{1, 1, 1100}},
        // Number 2 never came, so snapshot 2 may be a late one; but rows 3 to 6 came already.
        RunCase{"RowsJustAboveItWhoseNumbersTheRunHadStartTheNewRun",
                items_of({seq_snapshot(1, {{0, 100.00}}), climb(3, 1100, 2, 90.0), seq_snapshot(2, {{0, 50.00}}),
                          climb(3, 6, 1, 40.0)}),
                {{0, 50.00}, {1, priced(40.0, 6)}}, Turns{1, 2, 1100}},
        // Numbers 2 to 69999 never came: snapshot 3 and row 4 are late ones, within reach.
        RunCase{"ALateSnapshotAndRowWithinReachKeepTheirPlace",
                items_of({seq_snapshot(1, {{0, 100.00}}), {seq_row(60000, 0, 2, 90.0)}, seq_snapshot(3, {{0, 50.00}}),
                          climb(4, 4, 1, 40.0)}),
                {{0, 50.00}, {1, priced(40.0, 4)}, {2, 90.0}}, Turns{}},
        // Numbers the run skipped: the relay's next numbers after a snapshot among them, in a
        // stream with none of the run's own, show that it numbers from there.
        RunCase{"ARestartAmongNumbersTheRunSkippedIsFollowedOnAStream",
                items_of({seq_snapshot(1, {{0, 100.00}}), {seq_row(70000, 0, 2, 90.0)}, seq_snapshot(3, {{0, 50.00}}),
                          climb(4, 19, 1, 40.0)}),
                {{0, 50.00}, {1, priced(40.0, 19)}}, Turns{1, 3, 70000}},
        RunCase{"ARowLateWithinItsRunStillApplies",
                items_of({seq_snapshot(1000, {{0, 100.00}}), climb(1001, 1009, 2, 90.0),
                          climb(1011, 1400, 2, 90.0), {seq_row(1010, 0, 5, 5.0)}, climb(1401, 1700, 2, 90.0)}),
                {{0, 100.00}, {2, priced(90.0, 1700)}, {5, 5.0}}, Turns{}},
        RunCase{"LateEnvelopesOfTheOldRunAreSetAside",
                items_of({skipping(old_run(), {1090, 1095, 1098}), seq_snapshot(1, {{0, 50.00}}), climb(2, 10, 1, 40.0),
                          {seq_row(1090, 0, 1, 95.0), seq_row(1095, 0, 5, 95.5)},
                          seq_snapshot(1098, {{0, 100.5}, {3, 99.0}}), climb(11, 17, 4, 30.0)}),
                {{0, 50.00}, {1, priced(40.0, 10)}, {4, priced(30.0, 17)}},
                Turns{1, 1, 1100}},
        RunCase{"LateEnvelopesOfTheOldRunStaySetAsideOnceTheNewRunIsSure",
                items_of({skipping(old_run(), {1090, 1095, 1098}), seq_snapshot(1, {{0, 50.00}}), climb(2, 600, 1, 40.0),
                          {seq_row(1090, 0, 1, 95.0), seq_row(1095, 0, 5, 95.5)},
                          seq_snapshot(1098, {{0, 100.5}, {3, 99.0}})}),
                {{0, 50.00}, {1, priced(40.0, 600)}},
                Turns{1, 1, 1100}},
        RunCase{"TheNewRunClimbsPastTheOldNumbers",
                items_of({old_run(), seq_snapshot(1, {{0, 50.00}}), climb(2, 1098, 1, 40.0),
                          {seq_row(1099, 0, 7, 7.0), seq_row(1100, 0, 8, 8.0), seq_row(1101, 0, 9, 9.0)},
                          climb(1102, 1200, 1, 40.0)}),
                {{0, 50.00}, {1, priced(40.0, 1200)}, {7, 7.0}, {8, 8.0}, {9, 9.0}},
                Turns{1, 1, 1100}},
        RunCase{"RepeatedRestartsAreEachFollowed",
                items_of({skipping(old_run(), {1095}), seq_snapshot(1, {{0, 50.00}}),
                          skipping(climb(2, 400, 1, 40.0), {390}), seq_snapshot(1, {{0, 20.00}}),
                          skipping(climb(2, 300, 2, 10.0), {290}),
                          seq_snapshot(1, {{0, 30.00}}), climb(2, 3, 3, 20.0),
                          // late ones of each earlier run
                          {seq_row(290, 0, 5, 5.0), seq_row(390, 0, 6, 6.0), seq_row(1095, 0, 7, 7.0)}}),
                {{0, 30.00}, {3, priced(20.0, 3)}},
                Turns{3, 1, 300}},
        RunCase{"ALateSnapshotFarBelowTakesItsPlaceInSequenceOrder",
                items_of({seq_snapshot(1000, {{0, 100.00}, {1, 99.99}}), climb(1001, 1004, 2, 90.0),
                          climb(1007, 1389, 2, 90.0), climb(1391, 1400, 2, 90.0),
                          // late: the snapshot 1005, its row 1006, and 1390
                          seq_snapshot(1005, {{0, 100.01}}), {seq_row(1006, 0, 4, 4.0)}, {seq_row(1390, 0, 5, 5.0)},
                          {seq_row(1401, 0, 3, 3.0)}}),
                {{0, 100.01}, {2, priced(90.0, 1400)}, {3, 3.0}, {4, 4.0}, {5, 5.0}},
                Turns{}},
        RunCase{"ALateSnapshotOlderThanTheBooksChangesNothing",
                items_of({seq_snapshot(1000, {{0, 100.00}}), climb(1001, 1400, 2, 90.0),
                          seq_snapshot(700, {{0, 1.0}}), {seq_row(1401, 0, 3, 3.0)}}),
                {{0, 100.00}, {2, priced(90.0, 1400)}, {3, 3.0}},
                Turns{}},
        // A new run whose old numbering goes on after all (a stream of kStreak of its next
        // numbers): back to the old one, with the rows it had kept.
        RunCase{"ANewRunWhoseOldNumberingGoesOnIsUndone",
                items_of({opened_at_1(), seq_snapshot(1, {{0, 50.00}}), climb(2, 2, 1, 40.0), climb(1101, 1116, 3, 30.0)}),
                {{0, 100.00}, {1, 99.99}, {2, priced(90.0, 1100)}, {3, priced(30.0, 1116)}},
                Turns{2, 0, 2, true}},
        // One late next number of the old run (it was on its way when the relay restarted)
        // changes nothing: the new run is followed.
        RunCase{"AStrayNextNumberOfTheOldRunChangesNothing",
                items_of({opened_at_1(), seq_snapshot(1, {{0, 50.00}}), climb(2, 2, 1, 40.0), climb(1101, 1101, 3, 30.0),
                          climb(3, 3, 4, 20.0)}),
                {{0, 50.00}, {1, priced(40.0, 2)}, {4, priced(20.0, 3)}},
                Turns{1, 1, 1100}},
        RunCase{"TheNewRunsRowsThatOvertookItsSnapshotAreKept",
                items_of({opened_at_1(), {seq_row(2, 0, 1, 49.9), seq_row(3, 0, 2, 49.8)}, seq_snapshot(1, {{0, 50.00}})}),
                {{0, 50.00}, {1, 49.9}, {2, 49.8}},
                Turns{1, 1, 1100}},
        // Row 3 is newer than the old run's snapshot and its position: the old book takes it
        // too, as a late row, before the new run's snapshot shows whose it is.
        RunCase{"AnOvertakingRowTheOldRunTookIsTheNewRunsToo",
                items_of({seq_snapshot(1, {{0, 100.00}}), climb(2, 1100, 2, 90.0), {seq_row(3, 0, 6, 49.0)},
                          seq_snapshot(2, {{0, 50.00}})}),
                {{0, 50.00}, {6, 49.0}},
                Turns{1, 2, 1100}},
        // Two restarts close together, the newest run's first row ahead of its snapshot
        // (datagrams beside a stream) and a burst of trades behind it.
        RunCase{"TheNewestRunsRowThatOvertookItsSnapshotIsKept",
                items_of({old_run(), seq_snapshot(1, {{0, 50.00}}), climb(2, 60, 1, 40.0), {seq_row(901, 0, 1, 69.99)},
                          seq_snapshot(900, {{0, 70.00}}), {DepthUpdate::numbers(902, 39)}}),
                {{0, 70.00}, {1, 69.99}},
                Turns{2, 900, 60}},
        RunCase{"AnUnnumberedSnapshotForgetsTheRuns",
                items_of({old_run(), seq_snapshot(1, {{0, 50.00}}), climb(2, 17, 1, 40.0), seq_snapshot(0, {}),
                          seq_snapshot(1090, {{0, 70.00}}), climb(1091, 1092, 1, 60.0)}),
                {{0, 70.00}, {1, priced(60.0, 1092)}},
                Turns{1, 1, 1100}},
        RunCase{"UnnumberedRowsApplyAsTheyComeBesideARestart",
                items_of({opened_at_1(), seq_snapshot(1, {{0, 50.00}}),
                          {seq_row(0, 0, 3, 33.0), seq_row(2, 0, 1, 49.0), seq_row(0, 0, 4, 34.0)}}),
                {{0, 50.00}, {1, 49.0}, {3, 33.0}, {4, 34.0}},
                Turns{1, 1, 1100}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Arrival order, with a swap here and there within a few places, as datagrams beside streams.
template <typename T>
void jostle(std::vector<T>& items, std::mt19937& rng, std::size_t reach) {
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (rng() % 3 == 0) std::swap(items[i], items[std::min(items.size() - 1, i + 1 + rng() % reach)]);
  }
}

// A relay that restarts: its old run (numbers up to 600..1500) arrives jostled, then its
// new run from a snapshot at 1 (rows of which may overtake that snapshot), with a few late
// envelopes of the old run among them and a few envelopes lost. The book is the new run's.
TEST(Book, AnyArrivalAroundARestartGivesTheNewRunsBook) {
  std::mt19937 rng(20240918);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 5, 6, 2000, -3};
  int overtaken = 0;
  for (int script = 0; script < 60; ++script) {
    const std::uint64_t old_top = 600 + rng() % 900;
    const std::uint64_t new_top = 1 + rng() % 320;
    const std::vector<Envelope> old_envelopes = random_envelopes(rng, 1, old_top, positions, 8, true);
    const std::vector<Envelope> new_envelopes = random_envelopes(rng, 1, new_top, positions, 8, true);

    // Late ones of the old run, numbered below where it had reached: they come among the new
    // run's envelopes, not before.
    std::vector<const Envelope*> late;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) late.push_back(&old_envelopes[old_top - 10 - rng() % 90 - 1]);
    std::vector<const Envelope*> arrival;
    for (const auto& e : old_envelopes) {
      if (std::find(late.begin(), late.end(), &e) == late.end()) arrival.push_back(&e);
    }
    jostle(arrival, rng, 6);
    std::vector<const Envelope*> after;  // the new run, some envelopes lost (never its first snapshot)
    for (const auto& e : new_envelopes) {
      if (&e == &new_envelopes.front() || rng() % 30 != 0) after.push_back(&e);
    }
    std::vector<const Envelope*> delivered = after;
    jostle(after, rng, 6);
    std::sort(late.begin(), late.end());
    late.erase(std::unique(late.begin(), late.end()), late.end());
    for (const Envelope* e : late) {
      after.insert(after.begin() + static_cast<std::ptrdiff_t>(rng() % (after.size() + 1)), e);
    }
    overtaken += after.front() != &new_envelopes.front() ? 1 : 0;
    arrival.insert(arrival.end(), after.begin(), after.end());

    L2Book book("X");
    for (const Envelope* e : arrival) {
      for (const auto& item : *e) book.apply(item);
    }
    std::sort(delivered.begin(), delivered.end(), [](const Envelope* a, const Envelope* b) {
      return a->front().seq < b->front().seq;
    });
    const Sides expected = meaning(delivered);
    ASSERT_EQ(rows_of(book.bids), expected.bids) << "script " << script;
    ASSERT_EQ(rows_of(book.asks), expected.asks) << "script " << script;
    const Turns turns = turns_of(book);
    EXPECT_EQ(turns.count, 1u) << "script " << script;
    EXPECT_FALSE(turns.back) << "script " << script;
  }
  EXPECT_GT(overtaken, 0) << "no new run's snapshot was ever overtaken: the scripts miss the case";
}

// The relay numbers its trades, volumes and status lines in the same run as the book's
// envelopes, and only the book's reach the book: of the numbers first..last, those
// `depth_share` of the time are book envelopes (the first always a snapshot), the others
// never come here. A snapshot comes one number in `snapshot_one_in`.
std::vector<Envelope> among_trades(std::mt19937& rng, std::uint64_t first, std::uint64_t last, double depth_share,
                                   const std::vector<std::int32_t>& positions, std::uint32_t snapshot_one_in = 500) {
  std::vector<Envelope> all = random_envelopes(rng, first, last, positions, snapshot_one_in, true);
  std::vector<Envelope> out;
  std::bernoulli_distribution is_depth(depth_share);
  for (auto& e : all) {
    if (out.empty() || is_depth(rng)) out.push_back(std::move(e));
  }
  return out;
}

// A relay that restarts after a long run shared with trades: however many numbers the old
// run had and however few of them came here, the book is the new run's after its first 200
// numbers, and a late envelope of the old run then changes nothing.
TEST(Book, ARestartAfterARunSharedWithTradesIsFollowed) {
  std::mt19937 rng(20241216);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 5, 6};
  int cases = 0;
  for (const std::uint64_t old_top : {1'100u, 3'000u, 10'000u, 40'000u, 65'000u, 70'000u, 200'000u}) {
    for (const double share : {1.0, 0.7, 0.4, 0.2}) {
      for (const std::uint64_t start : {1u, 2u, 50u}) {
        ++cases;
        const std::vector<Envelope> old_run = among_trades(rng, 1, old_top, share, positions);
        const std::vector<Envelope> new_run = among_trades(rng, start, start + 200, share, positions);
        L2Book book("X");
        // All but the one before last, which comes late.
        for (std::size_t i = 0; i < old_run.size(); ++i) {
          if (i + 2 == old_run.size()) continue;
          for (const auto& item : old_run[i]) book.apply(item);
        }
        std::vector<const Envelope*> delivered;
        for (const auto& e : new_run) {
          for (const auto& item : e) book.apply(item);
          delivered.push_back(&e);
        }
        const std::string where = fmt::format("old run to {}, share {}, new run from {}", old_top, share, start);
        const Sides expected = meaning(delivered);
        ASSERT_EQ(rows_of(book.bids), expected.bids) << where;
        ASSERT_EQ(rows_of(book.asks), expected.asks) << where;
        EXPECT_EQ(turns_of(book).count, 1u) << where;
        // The late one of the old run, numbered just below where it had reached.
        for (const auto& item : old_run[old_run.size() - 2]) book.apply(item);
        ASSERT_EQ(rows_of(book.bids), expected.bids) << where << ", after a late envelope of the old run";
      }
    }
  }
  EXPECT_EQ(cases, 84);
}

// Applies the envelopes in arrival order and, after each one, compares the book with the one
// that the envelopes arrived so far give in the order of their sequence numbers.
::testing::AssertionResult in_sequence_order_throughout(const std::vector<const Envelope*>& arrival,
                                                        L2Book& book) {
  std::vector<const Envelope*> so_far;
  for (std::size_t i = 0; i < arrival.size(); ++i) {
    for (const auto& item : *arrival[i]) book.apply(item);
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

// Snapshots that arrived 256 or more below the highest number so far.
std::uint64_t far_below(const std::vector<const Envelope*>& arrival) {
  std::uint64_t top = 0;
  std::uint64_t far = 0;
  for (const Envelope* e : arrival) {
    const std::uint64_t seq = e->front().seq;
    if (e->front().kind == DepthUpdate::Kind::SnapshotBegin && seq + 256 <= top) ++far;
    top = std::max(top, seq);
  }
  return far;
}

// One run whose snapshots and rows come late, some of them by far more than the restart
// gap: at every step the book is the one the sequence order gives, and no new run is taken.
// Its numbers are the book's alone, or shared with trades that never reach the book.
TEST(Book, LateSnapshotsFarBelowLeaveTheRunsBook) {
  std::mt19937 rng(20240919);
  const std::vector<std::int32_t> positions{0, 1, 2, 3, 4, 5, 6, 2000, -3};
  std::uint64_t placed = 0;
  for (int script = 0; script < 90; ++script) {
    // A third of the scripts each: every number a book envelope, half of them, a fifth.
    const double share = script % 3 == 0 ? 1.0 : script % 3 == 1 ? 0.5 : 0.2;
    const std::vector<Envelope> envelopes =
        among_trades(rng, 1, static_cast<std::uint64_t>(1500 / share), share, positions, 40);
    std::vector<const Envelope*> arrival;
    for (const auto& e : envelopes) arrival.push_back(&e);
    jostle(arrival, rng, 4);
    // A few envelopes from the middle go 260 to 450 places later, one after another at times.
    for (int late = 1 + static_cast<int>(rng() % 4); late > 0; --late) {
      const std::size_t from = 300 + rng() % 700;
      const std::size_t to = from + 260 + rng() % 190;
      for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
        const Envelope* e = arrival[from];
        arrival.erase(arrival.begin() + static_cast<std::ptrdiff_t>(from));
        arrival.insert(arrival.begin() + static_cast<std::ptrdiff_t>(to), e);
      }
    }
    L2Book book("X");
    ASSERT_TRUE(in_sequence_order_throughout(arrival, book)) << "script " << script << ", share " << share;
    EXPECT_EQ(turns_of(book).count, 0u) << "script " << script << ", share " << share;
    placed += far_below(arrival);
  }
  EXPECT_GT(placed, 0u) << "no snapshot ever came far below: the scripts miss the case";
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
// A snapshot of bid positions 0..rows-1, sized a million above its number.
Envelope numbered_snapshot(std::uint64_t seq, std::int32_t rows = 10, bool stream = false) {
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
// Rows numbered from, from + step, ... up to `to`: the numbers between are the relay's trades.
std::vector<Envelope> rows_every(std::uint64_t step, std::uint64_t from, std::uint64_t to, std::int32_t spread = 7) {
  std::vector<Envelope> out;
  for (std::uint64_t seq = from; seq <= to; seq += step) out.push_back(numbered_row(seq, spread));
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
  EXPECT_TRUE(in_sequence_order_throughout(arrival, book));
  EXPECT_EQ(turns_of(book).count, 0u);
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
                             {numbered_snapshot(500)}, rows_from(501, 505), rows_from(801, 803)})},
        // A new connection: both snapshots late, the second held behind the first.
        LateCase{"TwoSnapshotsLateOnANewConnection",
                 in_arrival({{numbered_snapshot(0, 0)}, rows_from(2, 299), rows_from(301, 700),
                             {numbered_snapshot(1)}, {numbered_snapshot(300)}, rows_from(701, 703)})},
        // A new connection whose last rows came on streams, among its first datagrams (a
        // busy machine interleaves them): the jump to them skipped no numbers.
        LateCase{"ANewConnectionsStreamRowsAmongItsFirstDatagrams",
                 [] {
                   std::vector<Envelope> out{numbered_snapshot(0, 0)};
                   for (std::uint64_t seq = 2; seq <= 21; ++seq) {
                     out.push_back(numbered_row(seq));
                     out.push_back(numbered_row(seq + 679));
                     out.back().front().stream = true;
                   }
                   for (auto& e : in_arrival({rows_from(22, 299), rows_from(301, 680), {numbered_snapshot(1, 10, true)},
                                              {numbered_snapshot(300, 10, true)}, rows_from(701, 703)})) {
                     out.push_back(std::move(e));
                   }
                   return out;
                 }()},
        // A new connection's first rows in any order, then its late snapshots.
        LateCase{"ANewConnectionsRowsInAnyOrderThenItsLateSnapshots",
                 in_arrival({{numbered_snapshot(0, 0)}, rows_from(681, 700), rows_from(2, 299), rows_from(301, 680),
                             {numbered_snapshot(1)}, {numbered_snapshot(300)}, rows_from(701, 703)})},
        // The relay's numbers mostly go to its trades (a row one number in 20): a late
        // snapshot 25,000 numbers below, its rows behind it.
        LateCase{"ALateSnapshotAmongTradesWithItsRows",
                 in_arrival({{numbered_snapshot(1)}, rows_every(20, 20, 14'980), rows_every(20, 15'020, 40'000),
                             {numbered_snapshot(15'000)}, rows_from(15'001, 15'002, 7), rows_every(20, 40'020, 40'060)})},
        // The same past the numbers the book remembers: row 115,016 is new, though the row
        // a window below it (49,480) came.
        LateCase{"ALateSnapshotAmongTradesPastTheWindow",
                 in_arrival({{numbered_snapshot(1)}, rows_every(20, 20, 114'980), rows_every(20, 115'020, 140'000),
                             {numbered_snapshot(115'000)}, rows_from(115'016, 115'016, 7),
                             rows_every(20, 140'020, 140'060)})},
        // A late snapshot older than the book's own, its late rows behind it (the relay's
        // trades between them came in time).
        LateCase{"ALateSnapshotOlderThanTheBooksWithItsRows",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 99), {{DepthUpdate::numbers(105, 295)}},
                             {numbered_snapshot(400)}, rows_from(401, 800), {numbered_snapshot(100)}, rows_from(101, 104),
                             rows_from(801, 802)})},
        // Datagrams 101..500 lost in a burst; the snapshot sent at 300 on a stream is sent
        // again and comes after 501..510: the book's cure, with the rows after it on top.
        LateCase{"ASnapshotOnAStreamSentAgainAfterABlackout",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 100), rows_from(501, 510, 5),
                             {numbered_snapshot(300, 10, true)}, rows_from(511, 530, 5)})},
        // The same with the blackout 3,000 long and more loss right after the snapshot.
        LateCase{"ASnapshotOnAStreamAfterALongBlackoutAndMoreLoss",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 100), rows_from(3'101, 3'110, 5),
                             {numbered_snapshot(2'000, 10, true)}, rows_from(3'180, 3'200, 5)})},
        // A snapshot on a stream that stalled behind the link for more than the bound (6,000
        // arrivals), at a number the run never had: still the run's own late one.
        LateCase{"ASnapshotOnAStreamLaterThanTheBound",
                 in_arrival({{numbered_snapshot(1)}, rows_from(2, 999), rows_from(1'001, 7'000),
                             {numbered_snapshot(1'000, 10, true)}, rows_from(7'001, 7'020)})}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A relay that restarts while the new run's snapshot is lost (its stream reset): the book
// knows it is waiting once the new run's numbers come kStreak in a row, and shows the new
// run's book once a snapshot comes. The same numbers without a restart never make it wait:
// copies of the run's own envelopes one by one, and a relay that skips numbers.
TEST(Book, ARestartWhoseSnapshotNeverComesIsWaitedFor) {
  L2Book book("AAPL");
  for (const auto& e : in_arrival({{numbered_snapshot(1)}, rows_from(2, 2'000)})) {
    for (const auto& item : e) book.apply(item);
  }
  ASSERT_FALSE(book.waiting());
  // The new run's rows 2..40, its snapshot at 1 never arrives.
  std::size_t waited_from = 0;
  for (std::uint64_t seq = 2; seq <= 40; ++seq) {
    book.apply(numbered_row(seq, 5).front());
    if (book.waiting() && waited_from == 0) waited_from = seq;
  }
  EXPECT_NE(waited_from, 0u) << "39 rows of a new run without its snapshot, and the book still shows the old one";
  EXPECT_LE(waited_from, 2u + numbering::RunTracker::kStreak + numbering::RunTracker::kSupport);
  EXPECT_TRUE(book.waiting());
  // Its next snapshot comes (the relay's periodic one, on a new stream): the book is known.
  for (const auto& item : numbered_snapshot(41, 3, true)) book.apply(item);
  for (std::uint64_t seq = 42; seq <= 60; ++seq) book.apply(numbered_row(seq, 5).front());
  EXPECT_FALSE(book.waiting());
  Rows expected;
  for (std::int32_t p = 0; p < 5; ++p) {
    const std::uint64_t last = 60 - (60 - static_cast<std::uint64_t>(p)) % 5;
    expected[p] = BookLevel{"X", 100.0 - 0.01 * p, static_cast<std::int64_t>(last)};
  }
  EXPECT_EQ(rows_of(book.bids), expected);
}

TEST(Book, CopiesAndSkippedNumbersOfTheRunFollowedAreNoReasonToWait) {
  L2Book book("AAPL");
  for (const auto& item : numbered_snapshot(1)) book.apply(item);
  std::uint64_t seq = 2;
  std::uint64_t copy = 2;
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 5; ++i) book.apply(numbered_row(seq++).front());
    book.apply(numbered_row(copy).front());  // a copy of an earlier row, one by one
    copy += 3;
    if (round % 50 == 49) seq += 5'000;  // the relay skipped numbers
    ASSERT_FALSE(book.waiting()) << "round " << round;
  }
  EXPECT_EQ(turns_of(book).count, 0u);
}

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
      for (std::uint64_t seq = 2; seq <= top; ++seq) {
        if (seq != s2) book.apply(numbered_row(seq).front());
      }
      for (const auto& item : first) book.apply(item);
      ASSERT_EQ(rows_of(book.bids), expected(top, s2, true, false)) << "S2 " << s2 << ", top " << top;
      for (const auto& item : second) book.apply(item);
      ASSERT_EQ(rows_of(book.bids), expected(top, s2, true, true)) << "S2 " << s2 << ", top " << top;
      for (std::uint64_t seq = top + 1; seq <= top + 3; ++seq) book.apply(numbered_row(seq).front());
      ASSERT_EQ(rows_of(book.bids), expected(top + 3, s2, true, true)) << "S2 " << s2 << ", top " << top;
      ASSERT_EQ(turns_of(book).count, 0u) << "S2 " << s2 << ", top " << top;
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
struct DoubtCase {
  const char* name;
  bool datagrams;  // over QUIC: a jump of the numbers is a loss
  std::vector<Envelope> arrival;
  L2Book::Doubt doubt;
  std::uint64_t lost = 0;
};
void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

class Doubts : public ::testing::TestWithParam<DoubtCase> {};

TEST_P(Doubts, SayWhetherTheBookIsTheRelays) {
  const DoubtCase& c = GetParam();
  L2Book book("AAPL");
  book.datagrams = c.datagrams;
  for (const auto& e : c.arrival) {
    for (const auto& item : e) book.apply(item);
  }
  EXPECT_EQ(static_cast<int>(book.doubt()), static_cast<int>(c.doubt));
  EXPECT_EQ(book.lost(), c.lost);
}

std::vector<Envelope> stream_snapshot(std::uint64_t seq) { return {numbered_snapshot(seq, 10, true)}; }

INSTANTIATE_TEST_SUITE_P(
    Book, Doubts,
    ::testing::Values(
        DoubtCase{"ARunInOrder", true, in_arrival({stream_snapshot(1), rows_from(2, 3'000)}), L2Book::Doubt::None},
        // The relay numbers again from below: stragglers and copies of the old numbering may
        // read as the new one's from here on.
        DoubtCase{"ARestartAt1WithItsSnapshot", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 3'000), stream_snapshot(1), rows_from(2, 100)}),
                  L2Book::Doubt::Renumbered},
        // From above every old number, the sequence order leaves every straggler behind.
        DoubtCase{"ARestartAboveTheOldNumbers", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 3'000), stream_snapshot(3'200), rows_from(3'201, 3'300)}),
                  L2Book::Doubt::None},
        // A new run without its snapshot stays in doubt once its numbers pass the old top.
        DoubtCase{"ARestartWithoutItsSnapshot", false,
                  in_arrival({stream_snapshot(1), rows_from(2, 1'000), rows_from(2, 1'500)}), L2Book::Doubt::NoSnapshot},
        DoubtCase{"ABurstOfLostDatagrams", true, in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000)}),
                  L2Book::Doubt::Lost, 800},
        DoubtCase{"ABurstOfLostDatagramsCoveredByTheSnapshotSentAfterIt", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(902, 1'000), stream_snapshot(901)}),
                  L2Book::Doubt::None},
        DoubtCase{"ABurstOfLostDatagramsAndTheSnapshotSentInsideIt", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000), stream_snapshot(500)}),
                  L2Book::Doubt::Lost, 400},
        DoubtCase{"ASkipOverWebSocket", false, in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(901, 1'000)}),
                  L2Book::Doubt::None},
        DoubtCase{"AGapWithinTheMargin", true,
                  in_arrival({stream_snapshot(1), rows_from(2, 100), rows_from(101 + numbering::RunTracker::kMargin, 300)}),
                  L2Book::Doubt::None}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A doubt is cleared by the new connection the consumer asked for, once its book has come:
// not by what the old connection still brings, nor by the empty book that ends it.
TEST(Book, ADoubtEndsWithTheNewConnectionsSnapshot) {
  L2Book book("AAPL");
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
  for (const auto& item : numbered_snapshot(7, 3, true)) book.apply(item);
  EXPECT_EQ(book.doubt(), L2Book::Doubt::None);
  Rows expected{{0, BookLevel{"S", 100.0, 1'000'007}},
                {1, BookLevel{"S", 99.99, 1'000'007}},
                {2, BookLevel{"S", 99.98, 1'000'007}},
                {8, BookLevel{"X", 99.92, 8}},
                {9, BookLevel{"X", 99.91, 9}}};
  EXPECT_EQ(rows_of(book.bids), expected);

  // A connection lost on its own (not asked for) ends the doubts with its book.
  for (const auto& e : in_arrival({rows_from(10, 3'000), stream_snapshot(100)})) {
    for (const auto& item : e) book.apply(item);
  }
  ASSERT_EQ(book.doubt(), L2Book::Doubt::Renumbered);
  book.apply(DepthUpdate::snapshot_begin());
  book.apply(DepthUpdate::snapshot_end());
  EXPECT_EQ(book.doubt(), L2Book::Doubt::None);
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
