// IbkrStreamer: the three threads over a live session with the fake gateway, what they
// send, and how each of them ends.
#include "core/src/ibkr/mod.h"
#include "core/tests/ibkr/harness.h"

#include <gtest/gtest.h>

namespace kestrova_core::ibkr {
namespace {

using namespace testing;
using broker::BrokerEvent;

struct Streaming {
  std::unique_ptr<FakeGateway> gw;
  std::shared_ptr<broker::BrokerHandle> handle;
  broker::EventReceiver events;
  std::thread worker;

  bool receiver_dropped = false;

  IbkrHandle& ibkr() const { return static_cast<IbkrHandle&>(*handle); }
  ~Streaming() {
    handle->disconnect();
    if (worker.joinable()) worker.join();
    // The channel ends once every thread has ended: none outlives the test.
    while (!receiver_dropped && events.recv_for(5s).has_value()) {
    }
  }
};

std::unique_ptr<Streaming> start_streaming(int version, const Json& scenario, Timings timings = quick_timings()) {
  auto gw = std::make_unique<FakeGateway>(version, scenario);
  auto session = connect(config_for(*gw), timings);
  if (!session) throw std::runtime_error(session.error().to_string());
  auto started = std::move(*session->streamer).start();
  if (!started) throw std::runtime_error(started.error().to_string());
  return std::unique_ptr<Streaming>(
      new Streaming{std::move(gw), session->handle, std::move(started->events), std::move(started->worker)});
}

// Every Orders event until one for `last_id`, as (account, order id, status) triples.
std::vector<std::tuple<std::string, std::string, std::string>> orders_until(broker::EventReceiver& events,
                                                                            const std::string& last_id) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  while (true) {
    auto e = next_event<BrokerEvent::Orders>(events);
    if (!e) break;
    EXPECT_EQ(e->orders.size(), 1u);
    if (e->orders.empty()) continue;
    const auto& o = e->orders.front();
    out.emplace_back(e->account_id, o.orderId.value_or(""), o.status.value_or(""));
    if (o.orderId == last_id) break;
  }
  return out;
}

class IbkrStreamAtVersion : public ::testing::TestWithParam<int> {};

TEST_P(IbkrStreamAtVersion, OrderUpdatesCarryOneChangedOrderEach) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["place_script"] = Json::array({
      {{"type", "order_status"}, {"status", "PreSubmitted"}, {"remaining", "10"}},  // before its open order
      {{"type", "open_order"}, {"status", "PendingSubmit"}},
      {{"type", "execution"}},
      {{"type", "commission"}},
      {{"type", "error"}, {"code", 399}, {"text", "Order message: warning"}},
      {{"type", "order_status"}, {"status", "Submitted"}, {"remaining", "10"}},
      {{"type", "order_status"}, {"status", "Filled"}, {"filled", "10"}, {"avg_fill_price", 10.25}},
      {{"type", "order_status"}, {"order_id", 555}, {"status", "Submitted"}},  // an order never seen
      {{"type", "open_order"}, {"order_id", 999}, {"symbol", "END"}},         // marks the end of the script
  });
  auto s = start_streaming(GetParam(), scenario);
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .type = broker::OrderType::Limit, .quantity = 10, .limit_price = 10.5}));
  using T = std::tuple<std::string, std::string, std::string>;
  // A status of an order placed here that comes before the order's record is reported with
  // that record (which names the id the order goes by), and one of an order never
  // described reports what the status says.
  EXPECT_EQ(orders_until(s->events, "999"),
            (std::vector<T>{{"DU111", "100", "PENDING"}, {"DU111", "100", "WORKING"}, {"DU111", "100", "FILLED"},
                            {"DU111", "555", "WORKING"}, {"DU111", "999", "PENDING"}}));

  // After a switch the orders carry the new account, and the state hears of the switch.
  ASSERT_TRUE(s->ibkr().switch_account("DU222").has_value());
  const auto switched = next_event<BrokerEvent::AccountSwitched>(s->events);
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->account_id, "DU222");
  // Its id is above every order id the gateway has shown this connection (999 last): the
  // gateway refuses a lower one as a duplicate.
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .side = broker::Side::Sell, .quantity = 10}));
  const auto after = orders_until(s->events, "999");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), (T{"DU222", "1000", "PENDING"}));
}

TEST_P(IbkrStreamAtVersion, ARejectedOrderComesBackRejectedWithTheGatewaysText) {
  StderrCapture err;
  const std::string reason = "Order rejected - reason:The price is too far from the market";
  auto scenario = base_scenario();
  scenario["place_script"] = Json::array({
      {{"type", "error"}, {"code", 399}, {"text", "Order message: a warning only"}},
      {{"type", "error"}, {"code", 201}, {"text", reason}},  // the placed order: no open order, no status
      {{"type", "open_order"}, {"order_id", 500}, {"symbol", "MSFT"}, {"action", "SELL"}, {"status", "PreSubmitted"}},
      {{"type", "error"}, {"order_id", 500}, {"code", 201}, {"text", "Order rejected - reason:exchange closed"}},
      {{"type", "order_status"}, {"order_id", 500}, {"status", "Inactive"}},
      {{"type", "error"}, {"order_id", 777}, {"code", 201}, {"text", "an order this session never saw"}},
      {{"type", "open_order"}, {"order_id", 999}, {"symbol", "END"}},
  });
  auto s = start_streaming(GetParam(), scenario);
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .type = broker::OrderType::Limit, .quantity = 10, .limit_price = 10.5, .time_in_force = broker::TimeInForce::Gtc}));

  std::vector<kestrova_core::types::Order> seen;
  while (seen.empty() || seen.back().orderId != "999") {
    auto e = next_event<BrokerEvent::Orders>(s->events);
    ASSERT_TRUE(e.has_value()) << "no order event after " << seen.size();
    ASSERT_EQ(e->orders.size(), 1u);
    EXPECT_EQ(e->account_id, "DU111");
    seen.push_back(e->orders.front());
  }
  ASSERT_EQ(seen.size(), 5u);
  // The placed order as it was sent, rejected with the gateway's words.
  const auto& placed = seen[0];
  EXPECT_EQ(placed.orderId, "100");
  EXPECT_EQ(placed.orderChainId, "100");
  EXPECT_EQ(placed.status, "REJECTED");
  EXPECT_EQ(placed.rejectReason, reason);
  EXPECT_EQ(placed.instrument, "AAPL");
  EXPECT_EQ(placed.side, "BUY");
  EXPECT_EQ(placed.type, "LIMIT");
  EXPECT_EQ(placed.quantity, 10.0);
  EXPECT_EQ(placed.limitPrice, 10.5);
  EXPECT_EQ(placed.tif, "GTC");
  EXPECT_EQ(placed.account, "DU111");
  // A known order keeps its record; the final status that follows keeps the reason.
  EXPECT_EQ(seen[1].status, "PENDING");
  EXPECT_FALSE(seen[1].rejectReason.has_value());
  for (const auto& later : {seen[2], seen[3]}) {
    EXPECT_EQ(later.orderId, "500");
    EXPECT_EQ(later.instrument, "MSFT");
    EXPECT_EQ(later.side, "SELL");
    EXPECT_EQ(later.status, "REJECTED");
    EXPECT_EQ(later.rejectReason, "Order rejected - reason:exchange closed");
  }
  EXPECT_EQ(seen[4].status, "PENDING");
}

TEST_P(IbkrStreamAtVersion, PositionsArePolledForTheCurrentAccount) {
  StderrCapture err;
  auto s = start_streaming(GetParam(), base_scenario());
  const auto first = next_event<BrokerEvent::Positions>(s->events);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->account_id, "DU111");
  ASSERT_EQ(first->positions.size(), 1u);
  EXPECT_EQ(first->positions[0].uid, "DU111-42");

  ASSERT_TRUE(s->ibkr().switch_account("DU222").has_value());
  const auto switched = next_event<BrokerEvent::AccountSwitched>(s->events);
  ASSERT_TRUE(switched.has_value());
  const auto next = next_event<BrokerEvent::Positions>(
      s->events, [](const BrokerEvent::Positions& p) { return p.account_id == "DU222"; });
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->positions.size(), 1u);
  EXPECT_EQ(next->positions[0].symbol, "ABC");

  // An account without positions still gets its (empty) list.
  ASSERT_TRUE(s->ibkr().switch_account("DU333").has_value());
  const auto empty = next_event<BrokerEvent::Positions>(
      s->events, [](const BrokerEvent::Positions& p) { return p.account_id == "DU333"; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->positions.empty());
}

TEST_P(IbkrStreamAtVersion, DisconnectEndsEveryThreadAndTheChannel) {
  StderrCapture err;
  auto s = start_streaming(GetParam(), base_scenario());
  ASSERT_TRUE(next_event<BrokerEvent::Positions>(s->events).has_value());
  const auto started = std::chrono::steady_clock::now();
  s->handle->disconnect();
  EXPECT_TRUE(err.wait_for_line("[ibkr] position polling thread exited"));
  EXPECT_TRUE(err.wait_for_line("[ibkr] order stream thread exited"));
  EXPECT_TRUE(err.wait_for_line("[ibkr] P&L stream thread exited"));
  // The receiver sees the end once every thread is gone.
  while (true) {
    auto e = s->events.recv_for(5s);
    if (!e) {
      EXPECT_EQ(e.error(), kestrova_platform::runtime::RecvError::Closed);
      break;
    }
  }
  EXPECT_TRUE(eventually([&] { return s->gw->all_closed(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  s->worker.join();
  // Nothing goes to the ended stream: the switch still succeeds.
  EXPECT_TRUE(s->ibkr().switch_account("DU222").has_value());
}

INSTANTIATE_TEST_SUITE_P(Versions, IbkrStreamAtVersion, ::testing::Values(150, 163, 176),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });

// Every order event until one whose order id is `last_id`.
std::vector<kestrova_core::types::Order> order_events_until(broker::EventReceiver& events, const std::string& last_id) {
  std::vector<kestrova_core::types::Order> out;
  while (out.empty() || out.back().orderId != last_id) {
    auto e = next_event<BrokerEvent::Orders>(events);
    if (!e) {
      ADD_FAILURE() << "no order event after " << out.size();
      break;
    }
    EXPECT_EQ(e->orders.size(), 1u);
    out.insert(out.end(), e->orders.begin(), e->orders.end());
  }
  return out;
}

Json order_item(const char* type, int order_id, std::int64_t perm_id, int client_id, const char* status) {
  return Json{{"type", type},           {"order_id", order_id}, {"perm_id", perm_id}, {"client_id", client_id},
              {"status", status},       {"symbol", "AAPL"},     {"account", "DU111"}, {"action", "BUY"},
              {"total_quantity", "10"}, {"remaining", "10"}};
}

TEST_P(IbkrStreamAtVersion, StatusesUpdateTheOrdersTheConnectListedAndUnknownOnesAreKept) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["open_orders"] = {order_item("open_order", 11, 9011, kDefaultClientId, "Submitted")};  // this client's
  scenario["completed_orders"] = {{{"symbol", "MSFT"}, {"perm_id", 8000}, {"status", "Filled"}}};
  scenario["place_script"] = Json::array({
      {{"type", "order_status"}, {"status", "Submitted"}, {"perm_id", 9100}},
      // An order placed by an earlier connection, cancelled meanwhile: only its status.
      {{"type", "order_status"}, {"order_id", 77}, {"perm_id", 9077}, {"status", "Cancelled"}, {"filled", "2"},
       {"remaining", "3"}, {"avg_fill_price", 10.5}},
      // A status of the order the connect listed as completed, whose record names no client.
      {{"type", "order_status"}, {"order_id", 55}, {"perm_id", 8000}, {"status", "Filled"}, {"filled", "4"},
       {"remaining", "0"}, {"avg_fill_price", 410.5}},
      {{"type", "open_order"}, {"order_id", 999}, {"symbol", "END"}},
  });
  auto s = start_streaming(GetParam(), scenario);
  // The cancel's answer names order 11 alone, without its permanent id or its record.
  EXPECT_EQ(*s->ibkr().cancel_order("", "9011"), "Order 9011 cancelled");
  const auto cancelled = order_events_until(s->events, "9011");
  for (const auto& o : cancelled) {
    EXPECT_EQ(o.instrument, "AAPL");  // the record the connect listed
    EXPECT_EQ(o.clientOrderId, "11");
  }
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back().status, "PENDINGCANCEL");
  const auto after = order_events_until(s->events, "9011");
  EXPECT_EQ(after.back().status, "CANCELLED");
  EXPECT_EQ(after.back().quantity, 10.0);
  // Once cancelled the order is no longer open: a second cancel is refused here.
  EXPECT_EQ(s->ibkr().cancel_order("", "9011").error().to_string(), "Order AAPL BUY LIMIT 10 is not open at the broker");

  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .quantity = 1}));
  const auto rest = order_events_until(s->events, "999");
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].orderId, "9100");  // the placed order, as it was sent
  EXPECT_EQ(rest[0].clientOrderId, "100");
  EXPECT_EQ(rest[0].instrument, "AAPL");
  kestrova_core::types::Order status_only;
  status_only.orderId = "9077";
  status_only.orderChainId = "9077";
  status_only.clientOrderId = "77";
  status_only.clientId = kDefaultClientId;  // placed by this client id on an earlier connection
  status_only.status = "CANCELLED";
  status_only.filledQuantity = 2.0;
  status_only.remainingQuantity = 3.0;
  status_only.averagePrice = 10.5;
  ASSERT_TRUE(rest[1].issueTime.has_value());  // when this program first saw it
  status_only.issueTime = rest[1].issueTime;
  EXPECT_EQ(rest[1], status_only);
  // The completed order's own record, with the client id its status names: not 0, which
  // would make it TWS's own order.
  EXPECT_EQ(rest[2].orderId, "8000");
  EXPECT_EQ(rest[2].instrument, "MSFT");
  EXPECT_EQ(rest[2].clientOrderId, "55");
  EXPECT_EQ(rest[2].clientId, kDefaultClientId);
  EXPECT_EQ(rest[2].averagePrice, 410.5);
  EXPECT_EQ(s->gw->received(4).size(), 1u);  // the refused cancel never went out
}

TEST(IbkrStreamOrders, OrdersOfOtherClientsOfTwsAndOfReusedIdsStayApart) {
  StderrCapture err;
  auto scenario = base_scenario();
  // The gateway tells this client of every client's orders, TWS's own included.
  scenario["master_client_id"] = kDefaultClientId;
  // Before a restart of the gateway, order 100 was another order, now completed.
  scenario["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 7001}, {"status", "Cancelled"}, {"lmt_price", "190.1"}}};
  constexpr int ours = kDefaultClientId;
  scenario["place_script"] = Json::array({
      order_item("open_order", 100, 7002, ours, "Submitted"),
      order_item("order_status", 100, 7002, ours, "Submitted"),
      order_item("open_order", 0, 5001, 0, "Submitted"),      // placed in TWS itself
      order_item("open_order", 11, 5002, 7, "Submitted"),     // another API client's order 11
      order_item("open_order", 11, 5003, ours, "Submitted"),  // an order 11 of ours
      order_item("order_status", 11, 5002, 7, "Filled"),
      order_item("order_status", 11, 0, ours, "Cancelled"),   // no permanent id: ours by client and order id
      order_item("order_status", 0, 5001, 0, "Filled"),
      {{"type", "open_order"}, {"order_id", 999}, {"symbol", "END"}},
  });
  auto s = start_streaming(176, scenario);
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .quantity = 10}));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& o : order_events_until(s->events, "999")) seen.emplace_back(*o.orderId, *o.status);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<P>{{"7002", "WORKING"}, {"7002", "WORKING"}, {"5001", "WORKING"}, {"5002", "WORKING"},
                                  {"5003", "WORKING"}, {"5002", "FILLED"}, {"5003", "CANCELLED"}, {"5001", "FILLED"},
                                  {"999", "PENDING"}}));
  // The completed order 7001 is no order 100 of today: nothing reported it again.
  EXPECT_EQ(s->ibkr().cancel_order("", "7001").error().to_string(),
            "Order AAPL BUY LIMIT 0 @ 190.10 is not open at the broker");
}

// An order placed here whose first status carries no permanent id goes by that id once its
// record names it: one order under one id, never a second one under the order id, and a
// cancel by either id reaches it by the order id the gateway knows. A status whose record
// never comes is not dropped: it is reported under the order id after the wait.
TEST(IbkrStreamOrders, AStatusWithoutThePermanentIdWaitsForTheOrdersRecord) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["next_valid_id"] = 1000;
  scenario["place_script_by_symbol"] = {
      {"AAPL",
       {{{"type", "order_status"}, {"status", "Submitted"}, {"remaining", "10"}},
        {{"type", "open_order"}, {"perm_id", 777001}, {"status", "Submitted"}},
        {{"type", "order_status"}, {"perm_id", 777001}, {"status", "Submitted"}, {"remaining", "10"}}}},
      {"MSFT", {{{"type", "order_status"}, {"status", "Submitted"}, {"remaining", "5"}}}},  // its record never comes
  };
  scenario["cancel_replies"] = {{"1000", "pending"}, {"1001", "pending"}};
  auto timings = quick_timings();
  timings.record_wait = 300ms;
  auto s = start_streaming(176, scenario, timings);

  ASSERT_EQ(*s->ibkr().place_order({.symbol = "AAPL", .quantity = 10}), "Order 1000 submitted");
  auto first = next_event<BrokerEvent::Orders>(s->events);
  auto second = next_event<BrokerEvent::Orders>(s->events);
  ASSERT_TRUE(first && second);
  for (const auto* e : {&*first, &*second}) {
    ASSERT_EQ(e->orders.size(), 1u);
    const auto& o = e->orders.front();
    EXPECT_EQ(o.orderId, "777001");
    EXPECT_EQ(o.status, "WORKING");
    EXPECT_EQ(o.clientOrderId, "1000");
    EXPECT_EQ(o.issueTime, first->orders.front().issueTime);  // kept across its updates
  }
  EXPECT_TRUE(first->orders.front().issueTime.has_value());
  EXPECT_EQ(*s->ibkr().cancel_order("", "777001"), "Order 777001 cancelled");
  EXPECT_EQ(s->gw->wait_for(4).at(0)["parsed"]["orderId"], "1000");

  ASSERT_EQ(*s->ibkr().place_order({.symbol = "MSFT", .quantity = 5}), "Order 1001 submitted");
  const auto late = next_event<BrokerEvent::Orders>(
      s->events, [](const BrokerEvent::Orders& e) { return e.orders.front().clientOrderId == "1001"; });
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->orders.front().orderId, "1001");
  EXPECT_EQ(late->orders.front().status, "WORKING");
  EXPECT_EQ(late->orders.front().instrument, "MSFT");  // as it was sent
  EXPECT_EQ(*s->ibkr().cancel_order("", "1001"), "Order 1001 cancelled");
  EXPECT_EQ(s->gw->wait_for(4, 2).at(1)["parsed"]["orderId"], "1001");
}

// A gateway that resets the connection is named as the channel's end; one that closes it
// in order leaves the channel to end without a word.
TEST(IbkrStreamLifecycle, AResetConnectionEndsTheChannelNamingTheReset) {
  StderrCapture err;
  for (const bool reset : {true, false}) {
    auto s = start_streaming(176, base_scenario());
    ASSERT_TRUE(next_event<BrokerEvent::Positions>(s->events).has_value());
    if (reset) {
      s->gw->reset_connections();
    } else {
      s->gw->hang_up();
    }
    std::optional<std::string> cause;
    while (auto e = s->events.recv_for(10s)) {
      if (auto* end = std::get_if<BrokerEvent::Ended>(&e->value)) cause = end->cause;
    }
    EXPECT_EQ(cause, reset ? std::optional<std::string>("connection reset") : std::nullopt) << reset;
    s->worker.join();
    s->receiver_dropped = true;
  }
}

TEST(IbkrStreamLifecycle, AHungGatewayEndsTheChannelWithItsCauseAndKeepsThePositions) {
  StderrCapture err;
  auto timings = quick_timings();
  timings.position_poll_step = 50ms;
  timings.client.liveness_idle = 300ms;
  timings.client.liveness_answer = 1s;
  auto s = start_streaming(176, base_scenario(), timings);
  const auto first = next_event<BrokerEvent::Positions>(s->events);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->positions.size(), 1u);
  s->gw->freeze();
  const auto hung = std::chrono::steady_clock::now();
  std::vector<std::size_t> kinds;
  std::size_t empty_polls = 0;
  while (true) {
    auto e = s->events.recv_for(5s);
    if (!e) {
      EXPECT_EQ(e.error(), kestrova_platform::runtime::RecvError::Closed);
      break;
    }
    kinds.push_back(e->value.index());
    if (auto* p = std::get_if<BrokerEvent::Positions>(&e->value); p && p->positions.empty()) ++empty_polls;
    if (auto* end = std::get_if<BrokerEvent::Ended>(&e->value)) {
      EXPECT_EQ(end->cause, "gateway not responding");
    }
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), BrokerEvent(BrokerEvent::Ended{}).value.index());  // the channel's last word
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kinds.back()), 1);
  EXPECT_EQ(empty_polls, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - hung, 5s);
  EXPECT_EQ(s->ibkr().place_order({.symbol = "AAPL", .quantity = 1}).error().to_string(), "config error: Not connected");
  s->gw->thaw();
  s->worker.join();
  s->receiver_dropped = true;
}

TEST(IbkrStreamLifecycle, AFailedPollKeepsWhatThePageShows) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["answer_first"] = {{"61", 1}, {"62", 1}};  // the connect's positions and figures, then nothing
  auto timings = quick_timings();
  timings.client.request = 1s;
  auto s = start_streaming(176, scenario, timings);
  // Several polls failed (their failures are on standard error) ...
  ASSERT_TRUE(eventually([&] { return err.count("[ibkr] failed to fetch positions: TWS/Gateway did not finish the "
                                                "answer within 1000 ms") >= 3; }, 20s));
  // ... and a profit-and-loss record came with a summary that failed too.
  const auto m = next_event<BrokerEvent::Metrics>(s->events);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->metrics.netLiquidation, 90000.0);  // as the connect fetched it
  EXPECT_EQ(m->metrics.stockBuyingPower, 400000.0);
  EXPECT_EQ(m->metrics.dayNetPl, 12.5);  // the record's own
  EXPECT_GT(err.count("[ibkr] failed to fetch the account summary: TWS/Gateway did not finish the answer within 1000 ms"),
            0u);
  // None of the failed polls passed for "no positions".
  while (auto e = s->events.recv_for(10ms)) {
    EXPECT_FALSE(std::holds_alternative<BrokerEvent::Positions>(e->value));
  }
}

TEST(IbkrStreamPnl, MetricsFollowTheNegotiatedVersionAndTheConnectAccount) {
  struct Case {
    int version;
    std::optional<double> open_pl;
    double day_closed;
  };
  for (const auto& c : {Case{128, std::nullopt, 0.0}, Case{130, -3.25, 0.0}, Case{176, -3.25, 7.0}}) {
    StderrCapture err;
    auto scenario = base_scenario();
    scenario["pnl"] = {{{"daily", 12.5}, {"unrealized", -3.25}, {"realized", 7.0}},
                       {{"daily", 13.5}, {"unrealized", -2.25}, {"realized", 8.0}}};
    auto s = start_streaming(c.version, scenario);
    ASSERT_TRUE(s->ibkr().switch_account("DU222").has_value());  // P&L stays with the connect's account
    const auto m = next_event<BrokerEvent::Metrics>(s->events);
    ASSERT_TRUE(m.has_value()) << c.version;
    EXPECT_EQ(m->account_id, "DU111");
    EXPECT_EQ(m->metrics.dayNetPl, 12.5);
    EXPECT_EQ(m->metrics.openPl, c.open_pl) << c.version;
    EXPECT_EQ(m->metrics.dayClosedPl, c.day_closed) << c.version;
    EXPECT_EQ(m->metrics.netLiquidation, 90000.0);  // fresh summary: the last row wins
    EXPECT_EQ(m->metrics.stockBuyingPower, 400000.0);
    EXPECT_FALSE(m->metrics.availableFunds.has_value());  // that row is another account's
    const auto second = next_event<BrokerEvent::Metrics>(s->events);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->metrics.dayNetPl, 13.5);
    EXPECT_EQ(second->account_id, "DU111");
    // One summary request at connect, then one per record.
    EXPECT_EQ(s->gw->wait_for(62, 3).size(), 3u);
  }
}

TEST(IbkrStreamPnl, AFailedSummaryLeavesOnlyTheRecordsFigures) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["silent"] = Json::array({62});
  auto timings = quick_timings();
  timings.client.request = 200ms;
  auto s = start_streaming(176, scenario, timings);
  const auto m = next_event<BrokerEvent::Metrics>(s->events);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->metrics, (kestrova_core::types::AccountMetrics{.openPl = -3.25, .dayClosedPl = 7.0, .dayNetPl = 12.5}));
}

TEST(IbkrStreamLifecycle, ALostGatewayHandsOverWhatArrivedThenEndsTheChannel) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["place_script"] = Json::array({
      {{"type", "open_order"}, {"status", "PreSubmitted"}},
      {{"type", "order_status"}, {"status", "Filled"}, {"filled", "10"}, {"remaining", "0"}, {"avg_fill_price", 10.25}},
      {{"type", "hang_up"}},  // the fill is the gateway's last word
  });
  auto s = start_streaming(176, scenario);
  ASSERT_TRUE(next_event<BrokerEvent::Positions>(s->events).has_value());
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .quantity = 10}));
  std::vector<std::string> statuses;
  std::size_t empty_polls = 0;
  const auto hung_up = std::chrono::steady_clock::now();
  while (true) {
    auto e = s->events.recv_for(1s);
    if (!e || std::chrono::steady_clock::now() - hung_up > 8s) {
      // The channel ends on its own once every thread has handed over what it had.
      ASSERT_FALSE(e.has_value()) << "the channel is still open";
      EXPECT_EQ(e.error(), kestrova_platform::runtime::RecvError::Closed);
      break;
    }
    if (auto* orders = std::get_if<BrokerEvent::Orders>(&e->value)) statuses.push_back(*orders->orders.at(0).status);
    if (auto* p = std::get_if<BrokerEvent::Positions>(&e->value); p && p->positions.empty()) ++empty_polls;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 4s);
  EXPECT_EQ(statuses, (std::vector<std::string>{"PENDING", "FILLED"}));
  EXPECT_EQ(empty_polls, 0u);  // a fetch the hang-up cut short never wipes the positions
  EXPECT_EQ(err.count("[ibkr] position polling thread exited"), 1u) << err.text();
  EXPECT_EQ(err.count("[ibkr] order stream thread exited"), 1u);
  EXPECT_EQ(err.count("[ibkr] P&L stream thread exited"), 1u);
  s->worker.join();
  s->receiver_dropped = true;
}

// A disconnect here ends the threads, but what the gateway said before it still comes: a
// fill read just before (here the order's first word, still waiting for its record) is
// handed over, then the channel ends.
TEST(IbkrStreamLifecycle, ADisconnectHandsOverWhatTheGatewaySaidBeforeThenEndsTheChannel) {
  auto scenario = base_scenario();
  scenario["place_script"] = Json::array({
      {{"type", "order_status"}, {"status", "Filled"}, {"filled", "10"}, {"remaining", "0"}, {"avg_fill_price", 10.25}},
  });
  auto s = start_streaming(176, scenario);
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .quantity = 10}));
  s->handle->disconnect();
  std::vector<std::string> statuses;
  while (true) {
    auto e = s->events.recv_for(10s);
    if (!e) {
      EXPECT_EQ(e.error(), kestrova_platform::runtime::RecvError::Closed) << "the channel is still open";
      break;
    }
    if (auto* orders = std::get_if<BrokerEvent::Orders>(&e->value)) statuses.push_back(*orders->orders.at(0).status);
  }
  EXPECT_EQ(statuses, std::vector<std::string>{"FILLED"});
  s->worker.join();
  s->receiver_dropped = true;
}

TEST(IbkrStreamLifecycle, ADroppedReceiverEndsTheSendingThreads) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["place_replies"] = true;
  auto s = start_streaming(176, scenario);
  ASSERT_TRUE(next_event<BrokerEvent::Positions>(s->events).has_value());
  {
    auto dropped = std::move(s->events);
    s->receiver_dropped = true;
  }
  EXPECT_TRUE(err.wait_for_line("[ibkr] position polling thread exited"));
  s->worker.join();
  // The order thread ends at its next send, which only an order update brings.
  EXPECT_EQ(err.count("[ibkr] order stream thread exited"), 0u);
  ASSERT_TRUE(s->ibkr().place_order({.symbol = "AAPL", .quantity = 1}));
  EXPECT_TRUE(err.wait_for_line("[ibkr] order stream thread exited"));
  s->handle->disconnect();
  EXPECT_TRUE(err.wait_for_line("[ibkr] P&L stream thread exited"));
}

TEST(IbkrStreamLifecycle, ThePollingPaceFollowsTheTimings) {
  StderrCapture err;
  auto timings = quick_timings();
  timings.position_poll_step = 100ms;
  timings.position_poll_steps = 10;  // a poll every second
  auto s = start_streaming(176, base_scenario(), timings);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(next_event<BrokerEvent::Positions>(s->events).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // A stop request is honoured within a step or so, although the next poll is ten away.
  s->handle->disconnect();
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(err.wait_for_line("[ibkr] position polling thread exited"));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 700ms);
}

}  // namespace
}  // namespace kestrova_core::ibkr
