// Cost of the depth book's hot path (one row change per feed message) and of one
// published picture: both sides aggregated, best prices, the ask filter and the
// statistics update, as the depth publishing task does every 100 ms.
#include "depthwatch/src/book.h"
#include "depthwatch/src/metrics.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using depthwatch::book::AggregatedLevel;
using depthwatch::book::DepthUpdate;
using depthwatch::book::L2Book;
using depthwatch::metrics::MetricsTracker;

namespace {

const std::array<const char*, 8> kVenues = {"ARCA", "NSDQ", "EDGX", "BATS",
                                            "IEX",  "NYSE", "MEMX", "CHX"};

// A feed-like stream over `depth` positions per side: mostly updates, some inserts and
// deletes, prices wandering around 100.
std::vector<DepthUpdate> feed(std::size_t count, int depth, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pos(0, depth - 1);
  std::uniform_int_distribution<int> op(0, 9);
  std::uniform_int_distribution<int> venue(0, static_cast<int>(kVenues.size()) - 1);
  std::uniform_int_distribution<int> size(1, 50);
  std::vector<DepthUpdate> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto side = static_cast<std::uint8_t>(i & 1);
    const int p = pos(rng);
    const int o = op(rng);
    const double price = side == 0 ? 100.0 - 0.01 * p : 100.01 + 0.01 * p;
    out.push_back(DepthUpdate{kVenues[static_cast<std::size_t>(venue(rng))], price,
                              static_cast<std::int64_t>(size(rng)) * 100, p, side,
                              static_cast<std::uint8_t>(o < 2 ? 0 : (o < 9 ? 1 : 2))});
  }
  return out;
}

void BM_ApplyRowChanges(benchmark::State& st) {
  const auto changes = feed(1 << 16, static_cast<int>(st.range(0)), 7);
  L2Book book("AAPL");
  std::size_t i = 0;
  for (auto _ : st) {
    book.apply(changes[i]);
    i = (i + 1) & (changes.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_ApplyRowChanges)->Arg(30)->Arg(500);

// A relay feed's book: its connection's snapshot (numbered 1, empty here) comes first.
L2Book relay_book() {
  L2Book book("AAPL");
  book.apply(DepthUpdate::snapshot_begin(1));
  book.apply(DepthUpdate::snapshot_end(1));
  return book;
}

// The same changes as a relay delivers them, each with its envelope's sequence number (the
// book then follows the numbers, not the arrival).
void BM_ApplyNumberedRowChanges(benchmark::State& st) {
  auto changes = feed(1 << 16, static_cast<int>(st.range(0)), 7);
  L2Book book = relay_book();
  std::uint64_t seq = 1;
  std::size_t i = 0;
  for (auto _ : st) {
    changes[i].seq = ++seq;
    book.apply(changes[i]);
    i = (i + 1) & (changes.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_ApplyNumberedRowChanges)->Arg(30)->Arg(500);

// Rows among the relay's trades and other messages, which take numbers between them (none to
// three after each row, at random). `hand_numbers`: the book is handed those numbers too.
void apply_rows_among_trades(benchmark::State& st, bool hand_numbers) {
  auto changes = feed(1 << 16, static_cast<int>(st.range(0)), 7);
  std::mt19937 rng(11);
  std::vector<std::uint8_t> gaps(changes.size());
  for (auto& gap : gaps) gap = static_cast<std::uint8_t>(rng() % 4);
  L2Book book = relay_book();
  std::uint64_t seq = 1;
  std::size_t i = 0;
  for (auto _ : st) {
    if (hand_numbers && gaps[i] != 0) book.apply(DepthUpdate::numbers(seq + 1, gaps[i]));
    seq += 1 + gaps[i];
    changes[i].seq = seq;
    book.apply(changes[i]);
    i = (i + 1) & (changes.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}

// The rows alone: the book sees a gap before most rows.
void BM_ApplyNumberedRowChangesAmongTrades(benchmark::State& st) { apply_rows_among_trades(st, false); }
BENCHMARK(BM_ApplyNumberedRowChangesAmongTrades)->Arg(30)->Arg(500);

// With the trades' numbers handed to the book between the rows, as the feeds do: the cost
// per row of reading every number the relay sends.
void BM_ApplyRowChangesAndTheTradesNumbers(benchmark::State& st) { apply_rows_among_trades(st, true); }
BENCHMARK(BM_ApplyRowChangesAndTheTradesNumbers)->Arg(30)->Arg(500);

// A full book of `rows` rows per side; two rows share each price level.
L2Book full_book(int rows) {
  L2Book book("AAPL");
  for (int p = 0; p < rows; ++p) {
    const char* venue = kVenues[static_cast<std::size_t>(p) % kVenues.size()];
    book.apply(DepthUpdate{venue, 100.0 - 0.01 * (p / 2), 100 + p, p, 0, 0});
    book.apply(DepthUpdate{venue, 100.01 + 0.01 * (p / 2), 100 + 2 * p, p, 1, 0});
  }
  return book;
}

void BM_AggregateOneSide(benchmark::State& st) {
  const L2Book book = full_book(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(L2Book::aggregate(book.bids, L2Book::kNoCut, true));
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_AggregateOneSide)->Arg(10)->Arg(30)->Arg(500)->Unit(benchmark::kMicrosecond);

// One publication: bids cut to 30 levels, asks aggregated whole, filtered against the
// best bid and cut, best prices, then the statistics.
void BM_PublishPicture(benchmark::State& st) {
  L2Book book = full_book(static_cast<int>(st.range(0)));
  MetricsTracker tracker;
  constexpr std::size_t kDepth = 30;
  int flip = 0;
  for (auto _ : st) {
    // Nudge the best bid so the tick statistics see movement.
    book.apply(DepthUpdate{"ARCA", 100.0 + 0.01 * (flip ^= 1), 100, 0, 0, 1});
    auto bids = L2Book::aggregate(book.bids, kDepth, true);
    const double reference = book.best_bid().value_or(0.0);
    auto asks = L2Book::aggregate(book.asks, L2Book::kNoCut, false);
    if (reference > 0.0) {
      std::erase_if(asks, [&](const AggregatedLevel& l) { return !(l.price > reference); });
    }
    if (asks.size() > kDepth) asks.resize(kDepth);
    const auto best_bid = book.best_bid();
    const auto best_ask = book.best_ask();
    benchmark::DoNotOptimize(best_ask);
    benchmark::DoNotOptimize(tracker.update(bids, asks, best_bid));
  }
}
BENCHMARK(BM_PublishPicture)->Arg(10)->Arg(30)->Arg(500)->Unit(benchmark::kMicrosecond);

// A feed that names 10^6 distinct positions per side (a hostile or broken relay): the cost
// of one picture afterwards, with the rows the book keeps.
void BM_PictureAfterScatteredPositions(benchmark::State& st) {
  L2Book book("AAPL");
  for (int p = 0; p < 1'000'000; ++p) {
    book.apply(DepthUpdate{"ARCA", 100.0 - 0.0001 * p, 100, 1'000'000 - p, 0, 0});
    book.apply(DepthUpdate{"ARCA", 100.01 + 0.0001 * p, 100, 1'000'000 - p, 1, 0});
  }
  for (auto _ : st) {
    auto bids = L2Book::aggregate(book.bids, 30, true);
    auto asks = L2Book::aggregate_above(book.asks, 30, book.best_bid().value_or(0.0));
    benchmark::DoNotOptimize(bids);
    benchmark::DoNotOptimize(asks);
  }
  st.counters["rows_per_side"] = static_cast<double>(book.bids.size());
}
BENCHMARK(BM_PictureAfterScatteredPositions)->Unit(benchmark::kMillisecond);

void BM_MetricsUpdate(benchmark::State& st) {
  const L2Book book = full_book(30);
  const auto bids = L2Book::aggregate(book.bids, 30, true);
  const auto asks = L2Book::aggregate(book.asks, 30, false);
  MetricsTracker tracker;
  double price = 100.0;
  for (auto _ : st) {
    price += 0.01;
    benchmark::DoNotOptimize(tracker.update(bids, asks, price));
  }
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace

BENCHMARK_MAIN();
