// The trading commands and the broker event stream over the real Interactive Brokers
// adapter and the fake TWS gateway: what the trader sees of an order the gateway rejects
// and of a gateway that hangs up right after a fill.
#include "app/src/trading/order_log.h"
#include "app/tests/trading_fakes.h"
#include "core/src/ibkr/mod.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <algorithm>

namespace kestrova2::trading_test {
namespace {

class IbkrSessionTest : public TradingFixture {
 protected:
  // A session against a fake gateway that answers every order with `place_script`.
  void connect_gateway(const Json& place_script) {
    gw = std::make_unique<kestrova_test::FakeTwsGateway>(
        176, Json{{"accounts", {"DU111"}}, {"next_valid_id", 100}, {"place_script", place_script}});
    config::Kestrova2Config settings;
    settings.broker.gateway_address = gw->address();
    make_state(std::move(settings));
    auto a = adapters();
    a.ibkr = [](const kc::config::Config& c) {
      kc::ibkr::Timings t;
      t.position_poll_step = 10ms;
      t.position_poll_steps = 3;
      t.order_idle = 5ms;
      return kc::ibkr::connect(c, t);
    };
    trading_cmds::Timings t;
    t.stream_wait = 200ms;
    t.link_check = 20ms;
    trading_cmds::configure(state, a, t);
    auto r = run("connect_broker");
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  Json order_args(std::string type, Json price) {
    return {{"symbol", "AAPL"}, {"side", "BUY"},         {"orderType", type}, {"quantity", 10},
            {"price", price},   {"stopPrice", nullptr}, {"tif", "DAY"}};
  }

  // Order 100 as the trading state holds it now.
  std::optional<kt::Order> state_order() {
    auto trading = state->trading_state.blocking_lock();
    if (!*trading) return std::nullopt;
    for (const auto& o : (*trading)->orders) {
      if (o.orderId == "100") return o;
    }
    return std::nullopt;
  }

  // Order 100 as the order log stored it last, once it has the status wanted.
  std::optional<kt::Order> logged_order(std::string_view status) {
    std::optional<kt::Order> found;
    eventually([&] {
      const auto day = order_logger::query_session_orders_at(dir / "orders.db");
      if (!day) return false;
      for (const auto& o : *day) {
        if (o.orderId == "100" && o.status == status) {
          found = o;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Index of the first event satisfying `match`, or the number of events.
  std::size_t first_event(const std::function<bool(const RecordedEvent&)>& match) {
    const auto all = sink->events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (match(all[i])) return i;
    }
    return all.size();
  }

  // Whether an event satisfying `match` has been sent, judged on one look at the events
  // (comparing an index from one look with the count of a later one would take an event
  // that arrived in between for the one looked for).
  bool has_event(const std::function<bool(const RecordedEvent&)>& match) {
    const auto all = sink->events();
    return std::any_of(all.begin(), all.end(), match);
  }

  std::unique_ptr<kestrova_test::FakeTwsGateway> gw;
};

TEST_F(IbkrSessionTest, AnOrderTheGatewayRejectsReachesTheStateAndTheOrderLogAsRejected) {
  StderrCapture err;
  const std::string reason = "Order rejected - reason:Price is too far from the market";
  connect_gateway(Json::array({{{"type", "error"}, {"code", 201}, {"text", reason}}}));
  ASSERT_EQ(run("place_order", order_args("LIMIT", 10.5)).value(), Json("Order 100 submitted"));

  // Shown as it was sent first, then as the gateway ended it.
  ASSERT_TRUE(eventually([&] { return state_order().has_value() && state_order()->status == "REJECTED"; }))
      << err.text();
  const auto held = *state_order();
  EXPECT_EQ(held.status, "REJECTED");
  EXPECT_EQ(held.rejectReason, reason);
  EXPECT_EQ(held.instrument, "AAPL");
  EXPECT_EQ(held.limitPrice, 10.5);
  const auto logged = logged_order("REJECTED");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->rejectReason, reason);
  // The page hears of it through the state it is sent.
  EXPECT_TRUE(has_event([&](const RecordedEvent& e) {
    return e.event == "state-update" && e.payload.dump().find(reason) != std::string::npos;
  }));
}

TEST_F(IbkrSessionTest, AFillJustBeforeTheGatewayHangsUpIsHandedOverBeforeTheLoss) {
  StderrCapture err;
  connect_gateway(Json::array({
      {{"type", "open_order"}, {"status", "PreSubmitted"}},
      {{"type", "order_status"}, {"status", "Filled"}, {"filled", "10"}, {"remaining", "0"}, {"avg_fill_price", 10.25}},
      {{"type", "hang_up"}},
  }));
  ASSERT_EQ(run("place_order", order_args("MARKET", nullptr)).value(), Json("Order 100 submitted"));

  const auto lost = [](const RecordedEvent& e) {
    return e.event == "connection-status" && e.payload.value("status", "") == "Disconnected (server closed connection)";
  };
  ASSERT_TRUE(eventually([&] { return has_event(lost); }, 10s)) << err.text();
  EXPECT_FALSE(read(state->broker_connected));
  const auto held = state_order();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, "FILLED");
  EXPECT_EQ(held->averagePrice, 10.25);
  ASSERT_TRUE(logged_order("FILLED").has_value());
  // The fill reached the page before the loss did.
  const auto filled_at = first_event([](const RecordedEvent& e) {
    return e.event == "state-update" && e.payload.dump().find("\"FILLED\"") != std::string::npos;
  });
  EXPECT_LT(filled_at, first_event(lost));
  EXPECT_NE(err.text().find("[stream] Unexpected broker disconnect"), std::string::npos);
}

}  // namespace
}  // namespace kestrova2::trading_test
