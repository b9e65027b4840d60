// Cost of the reducer on the hot path (quotes) and of the state's JSON form for a busy
// account, which is what every "state-update" pays.
#include "core/src/broker/handle.h"

#include <benchmark/benchmark.h>

using namespace kestrova_core;
using broker::BrokerEvent;

namespace {

// Builds account DU1's state through apply, as live events would arrive: the account first, then
// orders, then positions. Order i trades "SYM" + (i % 50), so 500 orders give 10 working orders on
// each of 50 symbols, while each position gets its own symbol.
state::AppState busy_state(int orders, int positions) {
  state::AppState s;
  types::Account a{.id = "DU1", .paperMoney = true};
  s.apply(BrokerEvent::Accounts{{a}, a});
  std::vector<types::Order> list;
  for (int i = 0; i < orders; ++i) {
    types::Order o;
    o.account = "DU1";
    o.orderId = std::to_string(1000 + i);
    o.orderChainId = o.orderId;
    o.instrument = "SYM" + std::to_string(i % 50);
    o.status = "WORKING";
    o.side = "BUY";
    o.quantity = 100;
    // Limit prices climb by 0.01 per order (order 3 is 10.28), so no two orders carry the same
    // price.
    o.limitPrice = 10.25 + i * 0.01;
    list.push_back(std::move(o));
  }
  s.apply(BrokerEvent::Orders{"DU1", std::move(list)});
  std::vector<types::Position> plist;
  for (int i = 0; i < positions; ++i) {
    types::Position p;
    p.accountId = "DU1";
    p.symbol = "SYM" + std::to_string(i);
    p.quantity = 100;
    p.cost = 1025.5;
    plist.push_back(std::move(p));
  }
  s.apply(BrokerEvent::Positions{"DU1", std::move(plist)});
  return s;
}

// An empty account isolates the reducer's cost per quote; the bid rises 0.01 each iteration, so no
// two quotes in a row are alike.
void BM_ApplyPriceUpdate(benchmark::State& st) {
  state::AppState s = busy_state(0, 0);
  double bid = 100.0;
  for (auto _ : st) {
    bid += 0.01;
    benchmark::DoNotOptimize(
        s.apply(BrokerEvent::PriceUpdate{types::PriceQuote{.symbol = "AAPL", .bid = bid, .last = bid}}));
  }
}
BENCHMARK(BM_ApplyPriceUpdate);

// Builds the JSON tree and then serialises it; subtracting the tree-only figure below leaves the
// cost of dump alone.
void BM_StateJson_500Orders_200Positions(benchmark::State& st) {
  state::AppState s = busy_state(500, 200);
  for (auto _ : st) benchmark::DoNotOptimize(s.to_json().dump());
}
BENCHMARK(BM_StateJson_500Orders_200Positions)->Unit(benchmark::kMicrosecond);

// Produces the text directly, with no tree, for comparison with the two-step path above.
void BM_StateText_500Orders_200Positions(benchmark::State& st) {
  state::AppState s = busy_state(500, 200);
  for (auto _ : st) benchmark::DoNotOptimize(s.to_json_text());
}
BENCHMARK(BM_StateText_500Orders_200Positions)->Unit(benchmark::kMicrosecond);

void BM_StateTree_500Orders_200Positions(benchmark::State& st) {
  state::AppState s = busy_state(500, 200);
  for (auto _ : st) benchmark::DoNotOptimize(s.to_json());
}
BENCHMARK(BM_StateTree_500Orders_200Positions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
