// The relay depth path end to end: reading and routing relay envelopes, rows through the
// depth queue into the book with the depth task publishing, and the cost of one published
// picture (aggregation, statistics and the "depth-update" text).
//
// `bench_depth --soak=SECONDS` runs instead a synthetic feed at full speed through the
// depth and trades tasks for that long and prints the resident set size as it goes (a
// run by hand, to see that a long session does not grow).
#include "app/src/depth/payloads.h"
#include "app/src/depth/tasks.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/tests/msgpack_builder.h"
#include "platform/runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace rt = kestrova_platform::runtime;
namespace asio = boost::asio;
using depthwatch::book::DepthUpdate;
using depthwatch::book::L2Book;

// ---- envelopes --------------------------------------------------------------------------

using Packer = depthwatch::test::Pack;

std::string depth_envelope(std::uint64_t seq) {
  Packer p;
  p.map(9).str("seq").uint(seq).str("type").str("depth").str("symbol").str("AAPL");
  p.str("position").uint(seq % 30).str("operation").uint(1).str("side").str(seq % 2 ? "bid" : "ask");
  p.str("price").dbl(190.25 + 0.01 * static_cast<double>(seq % 30)).str("size").uint(100 + seq % 700);
  p.str("exchange").str("NSDQ");
  return p.bytes();
}

std::string snapshot_envelope(int rows_per_side) {
  Packer p;
  p.map(5).str("seq").uint(1).str("type").str("snapshot").str("symbol").str("AAPL");
  for (const char* side : {"bids", "asks"}) {
    p.str(side).array(static_cast<std::uint32_t>(rows_per_side));
    for (int i = 0; i < rows_per_side; ++i) {
      p.map(5).str("position").uint(static_cast<std::uint64_t>(i)).str("side").str(side[0] == 'b' ? "bid" : "ask");
      p.str("price").dbl(100.0 + (side[0] == 'b' ? -0.01 : 0.01) * i).str("size").uint(100).str("exchange").str("ARCA");
    }
  }
  return p.bytes();
}

// Feed queues with a depth queue large enough to take a whole snapshot between drains.
struct BenchQueues {
  depthwatch::relay::FeedQueues queues = depthwatch::relay::make_feed_queues();
  rt::QueueReceiver<DepthUpdate> depth_rx;
  BenchQueues() {
    auto [tx, rx] = rt::make_queue<DepthUpdate>(4096);
    queues.senders.depth = std::move(tx);
    depth_rx = std::move(rx);
  }
};

void BM_DecodeDepthEnvelope(benchmark::State& st) {
  const std::string bytes = depth_envelope(12345);
  for (auto _ : st) benchmark::DoNotOptimize(depthwatch::l2_types::decode_envelope(bytes));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeDepthEnvelope);

// Decode + route of single depth envelopes on one thread; the queue is emptied every 1000.
void BM_DecodeAndDispatchDepth(benchmark::State& st) {
  std::vector<std::string> envelopes;
  for (std::uint64_t i = 0; i < 1000; ++i) envelopes.push_back(depth_envelope(i));
  BenchQueues q;
  asio::io_context io;
  for (auto _ : st) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& bytes : envelopes) {
            auto envelope = depthwatch::l2_types::decode_envelope(bytes);
            auto routed = depthwatch::quic_client::dispatch_l2_message(envelope->message, q.queues.senders);
            const bool gone = co_await std::move(routed);
            benchmark::DoNotOptimize(gone);
          }
        },
        asio::detached);
    io.run();
    io.restart();
    while (q.depth_rx.try_recv()) {
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(envelopes.size()));
}
BENCHMARK(BM_DecodeAndDispatchDepth)->Unit(benchmark::kMicrosecond);

// A snapshot of 500 rows per side (1,000 rows): read, routed as inserts; time per row.
void BM_DecodeAndDispatchSnapshot(benchmark::State& st) {
  const std::string bytes = snapshot_envelope(500);
  BenchQueues q;
  asio::io_context io;
  for (auto _ : st) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto envelope = depthwatch::l2_types::decode_envelope(bytes);
          auto routed = depthwatch::quic_client::dispatch_l2_message(envelope->message, q.queues.senders);
          benchmark::DoNotOptimize(co_await std::move(routed));
        },
        asio::detached);
    io.run();
    io.restart();
    while (q.depth_rx.try_recv()) {
    }
  }
  st.SetItemsProcessed(st.iterations() * 1000);  // items/s = rows/s
}
BENCHMARK(BM_DecodeAndDispatchSnapshot)->Unit(benchmark::kMicrosecond);

// ---- rows through the queue into the book -----------------------------------------------

class CountingSink final : public kestrova_platform::webview::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override { ++events; }
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override { ++events; }
  void emit_text_to(std::string_view, std::string_view, std::string payload) override {
    ++events;
    bytes += payload.size();
  }
  std::atomic<long> events{0};
  std::atomic<long> bytes{0};
};

rt::Runtime& bench_runtime() {
  static rt::Runtime runtime([] {
    rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.thread_name = "depth-bench";
    return options;
  }());
  return runtime;
}

// A feed task sends range(0) rows (30 positions a side, mostly updates) into the depth
// queue of capacity 1000 as fast as the queue takes them; the depth task applies them and
// publishes every 100 ms. Items/s = rows/s end to end.
void BM_RowsThroughDepthTask(benchmark::State& st) {
  const auto rows = static_cast<int>(st.range(0));
  std::vector<DepthUpdate> feed;
  for (int i = 0; i < 4096; ++i) {
    const auto side = static_cast<std::uint8_t>(i & 1);
    const int position = (i / 2) % 30;
    feed.push_back(DepthUpdate{"NSDQ", side == 0 ? 100.0 - 0.01 * position : 100.01 + 0.01 * position,
                               100 + i % 500, position, side, static_cast<std::uint8_t>(i % 7 == 0 ? 0 : 1)});
  }
  auto& runtime = bench_runtime();
  auto sink = std::make_shared<CountingSink>();
  long published = 0;
  for (auto _ : st) {
    auto state = kestrova2::state::make_combined_state(kestrova2::config::Kestrova2Config{});
    auto [tx, rx] = rt::make_queue<DepthUpdate>(depthwatch::l2_types::kDepthQueueCapacity);
    auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
    const long before = sink->events.load();
    auto task = runtime.spawn(kestrova2::l2_tasks::depth_background(sink, state, std::move(rx), shutdown_rx));
    auto producer = runtime.spawn([&feed, rows, tx = std::move(tx)]() mutable -> rt::Task<void> {
      for (int i = 0; i < rows; ++i) {
        auto send = depthwatch::relay::send_item(tx, feed[static_cast<std::size_t>(i) & 4095]);
        co_await std::move(send);
      }
    });
    (void)producer.blocking_join();
    (void)task.blocking_join();  // ends once the queue is drained and closed
    published += sink->events.load() - before;
    benchmark::DoNotOptimize(state->l2_book.blocking_lock()->update_count);
  }
  st.SetItemsProcessed(st.iterations() * rows);
  st.counters["events_per_run"] = static_cast<double>(published) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_RowsThroughDepthTask)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- one published picture --------------------------------------------------------------

// `rows` rows a side, two rows at each price, all of them published.
L2Book full_book(int rows) {
  L2Book book("AAPL");
  const char* venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "CHX"};
  for (int p = 0; p < rows; ++p) {
    book.apply(DepthUpdate{venues[p % 8], 100.0 - 0.01 * (p / 2), 100 + p, p, 0, 0});
    book.apply(DepthUpdate{venues[(p + 3) % 8], 100.01 + 0.01 * (p / 2), 100 + 2 * p, p, 1, 0});
  }
  return book;
}

void publish(benchmark::State& st, std::size_t depth_rows) {
  const L2Book book = full_book(static_cast<int>(st.range(0)));
  depthwatch::metrics::MetricsTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto payload = kestrova2::l2_tasks::picture_of(book, depth_rows);
    payload.stats = tracker.update(payload.bids, payload.asks, payload.best_bid);
    payload.total_volume = 1.5e6;
    payload.vwap = 190.25;
    auto text = kestrova2::l2_tasks::depth_update_text(payload);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
}

// Every level published (the depth row count as large as the book).
void BM_PublishWholeBook(benchmark::State& st) { publish(st, static_cast<std::size_t>(st.range(0))); }
BENCHMARK(BM_PublishWholeBook)->Arg(30)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The page's largest choice: 30 levels a side from a deeper book.
void BM_Publish30Levels(benchmark::State& st) { publish(st, 30); }
BENCHMARK(BM_Publish30Levels)->Arg(30)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The "depth-update" text alone, for a picture of range(0) levels a side.
void BM_DepthUpdateText(benchmark::State& st) {
  const L2Book book = full_book(static_cast<int>(st.range(0)));
  depthwatch::metrics::MetricsTracker tracker;
  auto payload = kestrova2::l2_tasks::picture_of(book, static_cast<std::size_t>(st.range(0)));
  payload.stats = tracker.update(payload.bids, payload.asks, payload.best_bid);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto text = kestrova2::l2_tasks::depth_update_text(payload);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DepthUpdateText)->Arg(30)->Arg(5000)->Unit(benchmark::kMicrosecond);

// ---- soak ------------------------------------------------------------------------------

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A feed that keeps changing a 30-row book on both sides (inserts, updates, deletes, now
// and then a row far out), sends a snapshot every 50,000 rows and a trade every 8 rows.
int soak(int seconds) {
  using depthwatch::l2_types::TradeUpdate;
  auto& runtime = bench_runtime();
  auto sink = std::make_shared<CountingSink>();
  auto state = kestrova2::state::make_combined_state(kestrova2::config::Kestrova2Config{});
  *state->l2_depth.blocking_lock() = 30;
  auto [depth_tx, depth_rx] = rt::make_queue<DepthUpdate>(depthwatch::l2_types::kDepthQueueCapacity);
  auto [trade_tx, trade_rx] = rt::make_queue<TradeUpdate>(depthwatch::l2_types::kTradeQueueCapacity);
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  auto depth = runtime.spawn(kestrova2::l2_tasks::depth_background(sink, state, std::move(depth_rx), shutdown_rx));
  auto trades = runtime.spawn(kestrova2::l2_tasks::trades_background(sink, std::move(trade_rx), shutdown_rx));

  std::atomic<bool> stop{false};
  std::atomic<long> rows_sent{0};
  auto feed = runtime.spawn([&stop, &rows_sent, depth_tx = std::move(depth_tx),
                             trade_tx = std::move(trade_tx)]() mutable -> rt::Task<void> {
    const char* venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "CHX"};
    std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      ++n;
      if (n % 50'000 == 0) {
        auto begin = depthwatch::relay::send_item(depth_tx, DepthUpdate::snapshot_begin());
        co_await std::move(begin);
        for (int p = 0; p < 60; ++p) {
          const auto side = static_cast<std::uint8_t>(p & 1);
          DepthUpdate row{venues[p % 8], side == 0 ? 100.0 - 0.01 * (p / 2) : 100.01 + 0.01 * (p / 2), 100 + p, p / 2,
                          side, 0};
          auto send = depthwatch::relay::send_item(depth_tx, std::move(row));
          co_await std::move(send);
        }
        auto end = depthwatch::relay::send_item(depth_tx, DepthUpdate::snapshot_end());
        co_await std::move(end);
      }
      const auto side = static_cast<std::uint8_t>(n & 1);
      const auto position = static_cast<std::int32_t>(n % 97 == 0 ? 1000 + n % 500 : (n / 2) % 30);
      const auto operation = static_cast<std::uint8_t>(n % 11 == 0 ? 2 : n % 5 == 0 ? 0 : 1);
      const double drift = 0.01 * static_cast<double>(n / 100'000 % 50);
      DepthUpdate row{venues[n % 8],
                      side == 0 ? 100.0 + drift - 0.01 * position : 100.01 + drift + 0.01 * position,
                      static_cast<std::int64_t>(100 + n % 900), position, side, operation};
      auto send = depthwatch::relay::send_item(depth_tx, std::move(row));
      co_await std::move(send);
      rows_sent.fetch_add(1, std::memory_order_relaxed);
      if (n % 8 == 0) {
        TradeUpdate trade{"09:30:00.123", 100.0 + drift, static_cast<std::int64_t>(n % 500), venues[n % 8]};
        auto sent = depthwatch::relay::send_item(trade_tx, std::move(trade));
        co_await std::move(sent);
      }
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::printf("%6s %14s %12s %10s\n", "secs", "rows", "events", "rss_kib");
  for (int elapsed = 0;; elapsed += 30) {
    std::printf("%6d %14ld %12ld %10ld\n", elapsed, rows_sent.load(), sink->events.load(), resident_kib());
    std::fflush(stdout);
    if (elapsed >= seconds) break;
    std::this_thread::sleep_until(start + std::chrono::seconds(elapsed + 30));
  }
  stop = true;
  (void)feed.blocking_join();
  shutdown_tx.send(true);
  (void)depth.blocking_join();
  (void)trades.blocking_join();
  std::printf("ended: rows %ld, events %ld, rss_kib %ld\n", rows_sent.load(), sink->events.load(), resident_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kSoak = "--soak=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSoak)) return soak(std::atoi(arg.substr(kSoak.size()).data()));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
