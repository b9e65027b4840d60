// End-to-end rate of the relay depth feeds on loopback: envelopes sent by a test relay as
// fast as it can, through our feed (transport, envelope reader, sequence check, routing),
// counted as they come out of the depth queue.
//   QUIC: the quinn relay sends depth envelopes as datagrams, in batches.
//   WebSocket: the python3-websockets relay sends them as binary messages over TLS.
#include "depthwatch/src/relay/quic_feed.h"
#include "depthwatch/src/relay/ws_feed.h"
#include "platform/runtime/runtime.h"
#include "tests/fakes/dxtrade/test_certs.h"
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;
using Json = nlohmann::json;

Json depth_envelope() {
  return {{"seq", 1},       {"type", "depth"}, {"symbol", "AAPL"}, {"position", 0},     {"operation", 1},
          {"side", "bid"}, {"price", 190.25}, {"size", 300},     {"exchange", "NSDQ"}};
}

struct Rate {
  std::size_t received = 0;
  double seconds = 0;
};

// Drains the depth queue until `expected` rows came or nothing came for a second (datagrams
// may be lost); the time from the first row to the last.
Rate drain(rt::QueueReceiver<depthwatch::book::DepthUpdate>& depth, std::size_t expected) {
  Rate rate;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  while (rate.received < expected) {
    auto item = depth.try_recv();
    if (!item) {
      if (item.error() == rt::QueueError::Closed || std::chrono::steady_clock::now() - last > 1s) break;
      std::this_thread::yield();
      continue;
    }
    last = std::chrono::steady_clock::now();
    if (rate.received++ == 0) first = last;
  }
  rate.seconds = std::chrono::duration<double>(last - first).count();
  return rate;
}

bool wait_connected(const depthwatch::relay::SubscriptionChannels& channels) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!channels.feed_connected->load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void report(benchmark::State& state, const Rate& rate, std::size_t sent) {
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(rate.received);
  state.counters["envelopes_per_s"] = rate.seconds > 0 ? static_cast<double>(rate.received) / rate.seconds : 0;
}

void BM_QuicDatagramsIntoDepthQueue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  rt::Runtime runtime;
  kestrova_test::FakeRelay relay;
  // Batches smaller than the transport's datagram queue: the relay sends each at full speed
  // and nothing is lost to a full queue, so the figure is the feed's own pace.
  constexpr std::size_t kBatch = 4'000;
  constexpr std::size_t kBatches = 50;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  depthwatch::quic_client::FeedOptions options;
  options.extra_ca_file = kestrova_test::TestPki::get().ca;
  auto channels = runtime.block_on([&]() -> rt::Task<depthwatch::relay::SubscriptionChannels> {
    co_return depthwatch::quic_client::subscribe(relay.url(), "AAPL", "test-key", false, false, std::nullopt, shutdown,
                                                 options);
  });
  if (!channels || !wait_connected(*channels)) {
    state.SkipWithError("feed did not connect");
    return;
  }
  Rate total;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatches; ++i) {
      std::thread sender([&] { relay.command({{"cmd", "datagram"}, {"envelope", depth_envelope()}, {"count", kBatch}}); });
      const Rate batch = drain(channels->depth_rx, kBatch);
      sender.join();
      total.received += batch.received;
      total.seconds += batch.seconds;
    }
    state.SetIterationTime(total.seconds > 0 ? total.seconds : 1e-9);
  }
  report(state, total, kBatch * kBatches);
  stop.send(true);
}
BENCHMARK(BM_QuicDatagramsIntoDepthQueue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WebSocketMessagesIntoDepthQueue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  rt::Runtime runtime;
  const auto& certs = kestrova_test::test_certs();
  kestrova_test::FakeRelayWs relay({certs.server_cert(), certs.server_key()});
  constexpr std::size_t kCount = 100'000;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  depthwatch::ws_client::FeedOptions options;
  options.extra_ca_file = certs.ca();
  auto channels = runtime.block_on([&]() -> rt::Task<depthwatch::relay::SubscriptionChannels> {
    co_return depthwatch::ws_client::subscribe(relay.url("/api/ws/l2", "localhost"), "AAPL", "bench-key", false,
                                               false, std::nullopt, shutdown, options);
  });
  if (!channels || !wait_connected(*channels)) {
    state.SkipWithError("feed did not connect");
    return;
  }
  Rate rate;
  for (auto _ : state) {
    relay.command({{"cmd", "binary"}, {"envelope", depth_envelope()}, {"count", kCount}, {"seq_from", 1}});
    rate = drain(channels->depth_rx, kCount);
    state.SetIterationTime(rate.seconds > 0 ? rate.seconds : 1e-9);
  }
  report(state, rate, kCount);
  stop.send(true);
}
BENCHMARK(BM_WebSocketMessagesIntoDepthQueue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
