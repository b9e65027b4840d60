// Decode throughput of the DXtrade push channel on one core, frame text to broker events:
// an ORDERS message with 500 orders (the largest message a busy account gets) and a
// LADDER of 2 books x 50 levels x 5 venues, each as one length-prefixed frame; the ORDERS
// message also as it arrives in 64 KiB frames that carry it over.
#include "bench/dxtrade_orders_sample.h"
#include "core/src/broker/handle.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

namespace dx = kestrova_core::dxtrade::types;

std::string framed(const std::string& text) { return fmt::format("{}|{}", text.size(), text); }

std::string orders_frame() { return framed(kestrova_bench::dxtrade_orders_message()); }

std::string ladder_frame() {
  const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG"};
  std::string books = "[";
  for (int b = 0; b < 2; ++b) {
    if (b) books += ',';
    books += fmt::format(R"({{"orderBookSymbol":{{"symbol":"AAPL","modelFilter":"{}"}})",
                         b == 0 ? "ORDER" : "COMPOSITE_REGIONAL");
    for (const char* side : {"bids", "asks"}) {
      books += fmt::format(R"(,"{}":[)", side);
      for (int l = 0; l < 50; ++l) {
        if (l) books += ',';
        const double price = side[0] == 'b' ? 150.10 - l * 0.01 : 150.11 + l * 0.01;
        books += fmt::format(R"({{"price":{:.2f},"size":{},"marketMakerTOs":[)", price, 500 * (l + 1));
        for (int v = 0; v < 5; ++v) {
          if (v) books += ',';
          books += fmt::format(R"({{"exchangeCode":"{}","size":{}}})", venues[v], 100 * (l + 1));
        }
        books += "]}";
      }
      books += ']';
    }
    books += '}';
  }
  books += ']';
  return framed(R"({"type":"LADDER","body":)" + books + "}");
}

std::size_t to_events(dx::FrameParts parts) {
  std::size_t events = 0;
  for (auto& message : parts.messages) {
    auto list = std::move(message).into_broker_events();
    events += list.size();
    benchmark::DoNotOptimize(list.data());
  }
  return events;
}

void run(benchmark::State& state, const std::string& frame, std::size_t expected_events, std::size_t piece) {
  // Sanity: the sample must decode into what it holds, or the numbers mean nothing.
  {
    dx::PushFrameSplitter splitter;
    std::size_t events = 0;
    for (std::size_t at = 0; at < frame.size(); at += piece) events += to_events(splitter.feed(frame.substr(at, piece)));
    if (events != expected_events) {
      state.SkipWithError("sample frame does not decode into its events");
      return;
    }
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < frame.size(); at += piece) pieces.push_back(frame.substr(at, piece));
  dx::PushFrameSplitter splitter;
  for (auto _ : state) {
    for (const auto& p : pieces) benchmark::DoNotOptimize(to_events(splitter.feed(p)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_Orders500(benchmark::State& state) {
  static const std::string frame = orders_frame();
  run(state, frame, 1, frame.size());
}

void BM_Orders500In64KiBFrames(benchmark::State& state) {
  static const std::string frame = orders_frame();
  run(state, frame, 1, 64 * 1024);
}

void BM_Ladder2x50x5(benchmark::State& state) {
  static const std::string frame = ladder_frame();
  run(state, frame, 1, frame.size());  // the ORDER book only
}

}  // namespace

BENCHMARK(BM_Orders500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Orders500In64KiBFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ladder2x50x5)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
