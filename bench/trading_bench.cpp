// Trading benchmarks.
//  - place_order: from the command entering the dispatcher to its answer, which the
//    Interactive Brokers adapter gives once the gateway's first word on the order came back
//    (a status, from the fake gateway on 127.0.0.1); 10,000 orders, p50 and p99 reported as
//    counters (µs).
//  - state_update: one order-list event applied to a state of 500 orders and 200 positions,
//    then the "state-update" payload built and written as text.
#include "app/src/commands/dispatcher.h"
#include "app/src/state.h"
#include "app/src/trading/commands.h"
#include "core/src/broker/handle.h"
#include "core/src/json.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"
#include "tests/harness/test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>

namespace {

namespace kc = kestrova_core;
namespace kt = kestrova_core::types;
using kestrova_core::json::Json;
using namespace std::chrono_literals;

// Drops events: the benchmark measures the command path, not a page.
class NullSink final : public kestrova_platform::webview::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

kestrova_platform::webview::CallOutcome call(const kestrova2::dispatcher::CommandEnv& env, std::string_view name,
                                             const Json& args) {
  auto promise = std::make_shared<std::promise<kestrova_platform::webview::CallOutcome>>();
  auto future = promise->get_future();
  auto reply = kestrova_platform::webview::Reply::make(
      std::string(name), [promise](kestrova_platform::webview::CallOutcome o) { promise->set_value(std::move(o)); });
  kestrova2::dispatcher::dispatch_or_reject(env, name, args, std::move(reply));
  return future.get();
}

void BM_PlaceOrderLatency(benchmark::State& st) {
  namespace hs = kestrova2::harness_support;
  auto scenario = hs::gateway_scenario();
  scenario["place_script"] = {{{"type", "order_status"}, {"status", "Submitted"}}};  // the least a gateway answers
  hs::FakeGateway gateway(176, scenario);
  const auto dir = hs::fresh_dir("trading-bench");

  kestrova2::config::Kestrova2Config settings;
  settings.broker.broker_type = kc::config::BrokerType::Ibkr;
  settings.broker.gateway_address = gateway.address();
  settings.account.id = "DU111";
  auto state = kestrova2::state::make_combined_state(settings);
  auto adapters = kestrova2::trading_cmds::Adapters::defaults();
  adapters.config_dir = [dir] { return std::optional<std::filesystem::path>(dir); };
  kestrova2::trading_cmds::configure(state, adapters);
  const kestrova2::dispatcher::CommandEnv env{state, std::make_shared<NullSink>(), nullptr, nullptr};
  if (auto connected = call(env, "connect_broker", Json::object()); !connected) {
    st.SkipWithError(connected.error().c_str());
    return;
  }

  const Json order = {{"symbol", "AAPL"}, {"side", "BUY"},       {"orderType", "LIMIT"}, {"quantity", 1},
                      {"price", 150.25},  {"stopPrice", nullptr}, {"tif", "DAY"}};
  std::vector<double> micros;
  micros.reserve(10'000);
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = call(env, "place_order", order);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!answer) {
      st.SkipWithError(answer.error().c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    st.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  (void)call(env, "disconnect_broker", Json::object());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  st.counters["p50_us"] = at(0.50);
  st.counters["p99_us"] = at(0.99);
  st.counters["max_us"] = micros.back();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PlaceOrderLatency)->Iterations(10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

kc::state::AppState big_state(std::vector<kt::Order>& orders) {
  kc::state::AppState s;
  kt::Account a;
  a.id = "DU1";
  a.paperMoney = true;
  s.accounts = {a};
  s.current_account = a;
  for (int i = 0; i < 200; ++i) {
    kt::Position p;
    p.symbol = "SYM" + std::to_string(i);
    p.quantity = 100 + i;
    p.costBasis = 10.5 + i;
    p.cost = 1050.0 + i;
    p.accountId = "DU1";
    p.positionKey = kt::PositionKey{std::to_string(i), "SYM" + std::to_string(i)};
    s.positions.push_back(std::move(p));
  }
  for (int i = 0; i < 500; ++i) {
    kt::Order o;
    o.account = "DU1";
    o.orderId = std::to_string(1000 + i);
    o.orderChainId = o.orderId;
    o.instrument = "SYM" + std::to_string(i % 200);
    o.side = i % 2 ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.status = "WORKING";
    o.tif = "DAY";
    o.quantity = 100;
    o.limitPrice = 10.25 + i;
    o.filledQuantity = 0;
    o.legs = std::vector<kt::OrderLeg>{kt::OrderLeg{.positionEffect = "OPENING"}};
    orders.push_back(std::move(o));
  }
  s.orders = orders;
  return s;
}

void BM_StateUpdate(benchmark::State& st) {
  std::vector<kt::Order> orders;
  auto s = big_state(orders);
  for (auto _ : st) {
    st.PauseTiming();
    kc::broker::BrokerEvent event = kc::broker::BrokerEvent::Orders{"DU1", orders};
    st.ResumeTiming();
    const bool changed = s.apply(std::move(event));
    const std::string text = kestrova2::trading_cmds::trading_state_payload(s);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StateUpdate)->Unit(benchmark::kMicrosecond);

// The two halves of a state update, apart.
void BM_StateApplyOnly(benchmark::State& st) {
  std::vector<kt::Order> orders;
  auto s = big_state(orders);
  for (auto _ : st) {
    st.PauseTiming();
    kc::broker::BrokerEvent event = kc::broker::BrokerEvent::Orders{"DU1", orders};
    st.ResumeTiming();
    benchmark::DoNotOptimize(s.apply(std::move(event)));
  }
}
BENCHMARK(BM_StateApplyOnly)->Unit(benchmark::kMicrosecond);

void BM_StatePayloadOnly(benchmark::State& st) {
  std::vector<kt::Order> orders;
  const auto s = big_state(orders);
  for (auto _ : st) {
    const std::string text = kestrova2::trading_cmds::trading_state_payload(s);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StatePayloadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
