// What the trader sees of an Interactive Brokers session when the gateway hangs, when
// orders end while the session is away, when statuses come without their orders' records,
// when several orders share an order id, and when an order's answer is lost: through the
// command harness against the fake TWS gateway over real TCP on 127.0.0.1.
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

namespace kestrova2::harness_support {
namespace {

class IbkrTruthE2E : public ::testing::Test {
 protected:
  void start(Json scenario, int version = 176) {
    gateway.emplace(version, scenario);
    write_ibkr_settings(home / "config", gateway->address(), "DU111");
    harness.emplace(home);
  }
  void TearDown() override {
    harness.reset();
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void connect() {
    const auto reply = harness->call("connect_broker", Json::object(), 60s);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << harness->stderr_text();
  }

  // Connects with order 9011 working, loses the gateway and connects again; `marker` is
  // the first output line of the second session.
  void reconnect_after_losing_a_working_order(std::size_t& marker) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(page_shows("9011", "WORKING"));
    ASSERT_TRUE(logged("9011", "WORKING").has_value());
    gateway->hang_up();
    ASSERT_TRUE(lost(10s).has_value());
    marker = harness->lines().size();
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // The first "connection-status" that reports the session gone, within `limit`.
  std::optional<Json> lost(std::chrono::milliseconds limit) {
    auto line = harness->wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
        },
        limit);
    if (!line) return std::nullopt;
    return line->at("payload");
  }

  // Whether a "state-update" from the `from`-th output line on shows the order with this
  // status (waiting for one a while).
  bool page_shows(const std::string& order_id, const std::string& status, std::size_t from = 0) const {
    return eventually([&] {
      const auto lines = harness->lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        const auto& l = lines[i];
        if (!l.contains("event") || l["event"] != "state-update") continue;
        for (const auto& o : l["payload"]["state"]["orders"]) {
          if (o.value("orderId", "") == order_id && o.value("status", "") == status) return true;
        }
      }
      return false;
    });
  }

  // The newest row the order log keeps for the order, once it has the status asked for.
  std::optional<Json> logged(const std::string& order_id, const std::string& status) {
    std::optional<Json> found;
    eventually([&] {
      for (const auto& o : harness->call("get_session_orders").value("ok", Json::array())) {
        if (o.value("orderId", "") != order_id) continue;
        if (o.value("status", "") == status) found = o;
        return found.has_value();  // rows come newest first
      }
      return false;
    });
    return found;
  }

  std::filesystem::path home = fresh_dir("ibkr-truth-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<Harness> harness;
};

Json order_item(const char* type, int order_id, std::int64_t perm_id, int client_id, const char* status,
                const char* symbol = "AAPL") {
  return Json{{"type", type},           {"order_id", order_id}, {"perm_id", perm_id},  {"client_id", client_id},
              {"status", status},       {"symbol", symbol},     {"account", "DU111"},  {"action", "BUY"},
              {"total_quantity", "10"}, {"remaining", "10"},    {"order_type", "LMT"}, {"lmt_price", "190.1"}};
}

const Json kPlaceArgs{{"symbol", "MSFT"}, {"side", "BUY"},      {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 410.5},   {"stopPrice", nullptr}, {"tif", "DAY"}};

TEST_F(IbkrTruthE2E, AHungGatewayIsNoticedWithinFifteenSecondsAndThePositionsStay) {
  auto scenario = gateway_scenario();
  scenario["accounts"] = {"DU111"};
  scenario["positions"] = {
      {{"account", "DU111"}, {"con_id", 265598}, {"symbol", "AAPL"}, {"position", "100"}, {"avg_cost", 150.0}},
      {{"account", "DU111"}, {"con_id", 272093}, {"symbol", "MSFT"}, {"position", "-50"}, {"avg_cost", 400.0}}};
  start(scenario);
  auto& h = *harness;
  connect();
  ASSERT_EQ(h.call("get_trading_state")["ok"]["state"]["positions"].size(), 2u);

  gateway->freeze();  // the process stops; its socket stays open and the kernel still acks
  const auto hung = std::chrono::steady_clock::now();
  const auto marker = h.lines().size();
  // An order sent during the hang: its outcome cannot be known, and the command says so.
  const auto during = h.call("place_order", kPlaceArgs, 40s);
  const auto text = during.value("error", std::string());
  EXPECT_TRUE(text.starts_with("outcome not known: order 100 (BUY 5 MSFT) was sent, but")) << during.dump();
  EXPECT_TRUE(text.ends_with(". Check your orders before sending again.")) << during.dump();

  const auto status = lost(40s);
  ASSERT_TRUE(status.has_value()) << h.stderr_text();
  EXPECT_EQ(status->dump(), R"x({"connected":false,"account":null,"status":"Disconnected (gateway not responding)"})x");
  EXPECT_LE(std::chrono::steady_clock::now() - hung, 15s);  // the one real-time check

  // The positions stay as the gateway last listed them: no update emptied them.
  const auto lines = h.lines();
  for (std::size_t i = marker; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.contains("event") && l["event"] == "state-update") {
      EXPECT_EQ(l["payload"]["state"]["positions"].size(), 2u) << l.dump();
    }
  }
  EXPECT_EQ(h.call("get_trading_state")["ok"]["state"]["positions"].size(), 2u);
  // After the loss, nothing more goes out.
  const auto after = h.call("place_order", kPlaceArgs);
  ASSERT_TRUE(after.contains("error")) << after.dump();
  EXPECT_NE(after["error"].get<std::string>().find("Not connected"), std::string::npos) << after.dump();
  gateway->thaw();
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// conn 1 lists order 11 (permanent id 9011) as working; by the reconnect it has filled.
Json filled_while_away(bool completed_orders) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 11, 9011, 0, "Submitted"),
                             order_item("order_status", 11, 9011, 0, "Submitted")};
  Json later{{"open_orders", Json::array()}};
  if (completed_orders) {
    later["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 9011}, {"status", "Filled"},
                                  {"filled_quantity", "10"}, {"total_quantity", "10"}, {"account", "DU111"}}};
  }
  scenario["connections"] = {{"2", later}};
  return scenario;
}

TEST_F(IbkrTruthE2E, AnOrderFilledWhileAwayShowsItsEndAfterTheReconnect) {
  start(filled_while_away(true));
  auto& h = *harness;
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker));
  EXPECT_TRUE(page_shows("9011", "FILLED", marker));
  const auto row = logged("9011", "FILLED");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value("instrument", ""), "AAPL");
  EXPECT_EQ(row->value("filledQuantity", 0.0), 10.0);
  // No cancel for an order that has ended.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "9011"}})["error"],
            "config error: Order 9011 is not open at the broker");
  EXPECT_TRUE(gateway->received(4).empty());
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// Passes once the trading layer marks, at each connect, the orders it last saw working that
// the broker lists neither as open nor as completed (here: a gateway before completed
// orders existed).
TEST_F(IbkrTruthE2E, AnOrderGoneWhileAwayWithoutCompletedOrdersEndsUnknown) {
  start(filled_while_away(false), 149);
  auto& h = *harness;
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker));
  EXPECT_TRUE(page_shows("9011", "UNKNOWN", marker));
  EXPECT_TRUE(h.call("cancel_order", {{"orderChainId", "9011"}}).contains("error"));
  EXPECT_TRUE(gateway->received(4).empty());
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, StatusesWithoutTheirOrdersRecordsUpdateTheOrders) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 11, 9011, 0, "Submitted")};
  // The placed order's answer, then the status of an order an earlier connection placed.
  scenario["place_script"] = {{{"type", "order_status"}, {"status", "Submitted"}, {"perm_id", 9100}},
                              {{"type", "order_status"}, {"order_id", 77}, {"perm_id", 9077}, {"status", "Cancelled"},
                               {"filled", "0"}, {"remaining", "5"}}};
  start(scenario);
  auto& h = *harness;
  connect();
  ASSERT_TRUE(page_shows("9011", "WORKING"));

  // The gateway answers the cancel with statuses of order 11 alone.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "9011"}})["ok"], "Order 9011 cancelled");
  EXPECT_EQ(gateway->received(4).at(0)["parsed"]["orderId"], "11");  // the order id the gateway knows
  EXPECT_TRUE(page_shows("9011", "CANCELLED"));
  const auto row = logged("9011", "CANCELLED");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value("instrument", ""), "AAPL");  // completed from the record the connect listed

  ASSERT_TRUE(h.call("place_order", kPlaceArgs).contains("ok"));
  EXPECT_TRUE(page_shows("9077", "CANCELLED"));
  const auto earlier = logged("9077", "CANCELLED");
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->value("clientOrderId", ""), "77");
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, OrdersThatShareAnOrderIdNeverShareARow) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 0, 5001, 0, "Submitted", "TSLA"),   // placed in TWS
                             order_item("open_order", 11, 5002, 7, "Submitted", "NVDA"),  // another client's 11
                             order_item("open_order", 11, 5003, 0, "Submitted", "AMD")};  // this client's 11
  // Before the gateway restarted, an order 100 was cancelled at 190.10.
  scenario["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 7001}, {"status", "Cancelled"},
                                   {"lmt_price", "190.1"}, {"account", "DU111"}}};
  // The restarted gateway hands out order id 100 again.
  scenario["place_script"] = {order_item("open_order", 100, 7002, 0, "Submitted"),
                              order_item("order_status", 100, 7002, 0, "Submitted")};
  start(scenario);
  auto& h = *harness;
  connect();
  for (const auto* id : {"5001", "5002", "5003"}) EXPECT_TRUE(page_shows(id, "WORKING")) << id;
  EXPECT_TRUE(page_shows("7001", "CANCELLED"));

  EXPECT_EQ(h.call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                   {"price", 190.1}, {"stopPrice", nullptr}, {"tif", "DAY"}})["ok"],
            "Order 100 submitted");
  EXPECT_TRUE(page_shows("7002", "WORKING"));
  ASSERT_TRUE(logged("7002", "WORKING").has_value());
  // The cancelled order keeps its row and its end.
  const auto old = logged("7001", "CANCELLED");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->value("limitPrice", 0.0), 190.1);
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, APlaceWhoseAnswerIsLostAfterSendingSaysItsOutcomeIsUnknown) {
  auto scenario = gateway_scenario();
  scenario["close_on"] = Json::array({3});  // the gateway takes the order in and hangs up
  start(scenario);
  auto& h = *harness;
  connect();
  const auto placed = h.call("place_order", kPlaceArgs);
  EXPECT_EQ(placed.value("error", placed.dump()),
            "outcome not known: order 100 (BUY 5 MSFT) was sent, but the connection to TWS/Gateway ended before it "
            "answered. Check your orders before sending again.");
  EXPECT_EQ(gateway->received(3).size(), 1u);
  const auto status = lost(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value("status", ""), "Disconnected (server closed connection)");
}

}  // namespace
}  // namespace kestrova2::harness_support
