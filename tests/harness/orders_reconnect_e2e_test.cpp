// Orders across a lost connection, through the command harness against the fake peers on
// 127.0.0.1 (the fake TWS gateway; the fake DXtrade server with its credentials in a real
// Secret Service): after the loss nothing more reaches the broker, and the reconnect shows,
// and logs, an order the broker no longer lists as ended with its end not known.
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrova2::harness_support {
namespace {

constexpr const char* kUnknownEnd = "No longer listed by the broker: its end is not known. Check it with the broker.";

// A harness in a home of its own; the peer is the test's.
class ReconnectE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Connects; returns the orders of the connect's own "state-update", by the member `by`.
  std::map<std::string, Json> connect(const char* by) {
    const std::size_t before = harness->lines().size();
    const auto reply = harness->call("connect_broker", Json::object(), 60s);
    EXPECT_EQ(reply.value("ok", Json("failed")), nullptr) << reply.dump() << harness->stderr_text();
    std::map<std::string, Json> out;
    const auto lines = harness->lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].value("event", "") != "state-update") continue;
      for (const auto& o : lines[i]["payload"]["state"]["orders"]) out[o.value(by, "")] = o;
      break;
    }
    return out;
  }

  void await_loss() {
    auto lost = harness->wait_line([](const Json& l) {
      return l.value("event", "") == "connection-status" && l["payload"]["connected"] == false;
    });
    ASSERT_TRUE(lost.has_value()) << harness->stderr_text();
  }

  // The order log's day, once `ready` holds for it.
  Json logged(const std::function<bool(const Json&)>& ready) {
    Json day;
    eventually([&] {
      day = harness->call("get_session_orders").value("ok", Json::array());
      return ready(day);
    });
    return day;
  }

  std::filesystem::path home = fresh_dir("orders-reconnect-e2e");
  std::optional<Harness> harness;
};

// ---- Interactive Brokers ----

constexpr int kVersion = 176;

class IbkrReconnectE2E : public ReconnectE2E {
 protected:
  void SetUp() override {
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    // An order the trader places is accepted and works; the gateway never lists it again
    // (the scenario's open orders are its whole list at every connect).
    scenario["place_script"] = Json::array({{{"type", "open_order"}, {"status", "PreSubmitted"}},
                                            {{"type", "order_status"}, {"status", "Submitted"}, {"remaining", "5"}}});
    gateway.emplace(kVersion, scenario);
    write_ibkr_settings(home / "config", gateway->address(), "DU111");
    harness.emplace(home);
  }
  void TearDown() override {
    ReconnectE2E::TearDown();
    gateway.reset();
  }

  // The day's logged orders for one instrument.
  static std::vector<Json> of(const Json& day, const std::string& instrument) {
    std::vector<Json> out;
    for (const auto& o : day) {
      if (o.value("instrument", "") == instrument) out.push_back(o);
    }
    return out;
  }

  // The gateway hangs up, and has let the connection's client id go before the test goes on.
  void lose_gateway() {
    gateway->hang_up();
    await_loss();
    ASSERT_TRUE(eventually([&] { return gateway->all_closed(); }));
  }

  std::optional<FakeGateway> gateway;
};

TEST_F(IbkrReconnectE2E, AnOrderTheGatewayNoLongerListsEndsNotKnownInThePageAndTheLog) {
  auto& h = *harness;
  ASSERT_EQ(connect("instrument").at("AAPL")["status"], "WORKING");
  const Json order = {{"symbol", "TSLA"}, {"side", "BUY"},         {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 200.5},   {"stopPrice", nullptr}, {"tif", "DAY"}};
  ASSERT_TRUE(h.call("place_order", order).contains("ok"));
  const auto working = of(logged([](const Json& d) {
                            const auto o = of(d, "TSLA");
                            return o.size() == 1 && o[0]["status"] == "WORKING";
                          }),
                          "TSLA");
  ASSERT_EQ(working.size(), 1u);
  const Json key = working[0]["orderChainId"];

  // The gateway goes away: from then on nothing more is sent to it.
  ASSERT_NO_FATAL_FAILURE(lose_gateway());
  const auto sent_before = gateway->received(3).size();
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, Json>>{{"place_order", order}, {"cancel_order", {{"orderChainId", key}}}}) {
    EXPECT_EQ(h.call(command, args).value("error", ""), "Not connected") << command;
  }
  EXPECT_EQ(gateway->received(3).size(), sent_before);
  EXPECT_TRUE(gateway->received(4).empty());

  // The reconnect: the gateway lists the AAPL order and not the TSLA one, which meanwhile
  // may have filled or been cancelled.
  auto shown = connect("instrument");
  ASSERT_TRUE(shown.contains("TSLA")) << Json(shown).dump();
  EXPECT_EQ(shown["TSLA"]["orderChainId"], key);
  EXPECT_EQ(shown["TSLA"]["status"], "UNKNOWN");
  EXPECT_EQ(shown["TSLA"]["finalStatus"], true);
  EXPECT_EQ(shown["TSLA"]["rejectReason"], kUnknownEnd);
  EXPECT_EQ(shown["TSLA"]["limitPrice"], 200.5);
  // It keeps the time it was shown with while it worked (the time it was first seen).
  ASSERT_TRUE(working[0]["issueTime"].is_string()) << working[0].dump();
  EXPECT_EQ(shown["TSLA"]["issueTime"], working[0]["issueTime"]);
  EXPECT_EQ(shown["TSLA"]["transactionTime"], working[0]["transactionTime"]);
  EXPECT_EQ(shown["AAPL"]["status"], "WORKING");
  // The log keeps it as ended too: one row, its working one replaced.
  const auto ended = of(logged([](const Json& d) {
                          const auto o = of(d, "TSLA");
                          return !o.empty() && o[0]["status"] == "UNKNOWN";
                        }),
                        "TSLA");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["rejectReason"], kUnknownEnd);
  EXPECT_EQ(ended[0]["issueTime"], working[0]["issueTime"]);
  EXPECT_EQ(ended[0]["transactionTime"], working[0]["transactionTime"]);

  // Another loss and reconnect: nothing new is marked.
  ASSERT_NO_FATAL_FAILURE(lose_gateway());
  shown = connect("instrument");
  EXPECT_FALSE(shown.contains("TSLA")) << Json(shown).dump();
  EXPECT_EQ(of(logged([](const Json&) { return true; }), "TSLA").size(), 1u);
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// ---- DXtrade ----

using Fake = kestrova_test::FakeDxtradeServer;
using FakeJson = Fake::Json;

constexpr const char* kUser = "trader-9";
constexpr const char* kPassword = "An0ther-Pa55word";
constexpr const char* kAccount = "default:D333";
FakeJson pushed(const std::string& type, const FakeJson& body) {
  return FakeJson{{"message", {{"type", type}, {"accountId", kAccount}, {"body", body}}}};
}

FakeJson dx_order(int id, const char* symbol, const char* status, int version) {
  return FakeJson{{"account", kAccount}, {"orderId", id},      {"orderChainId", id},     {"version", version},
                  {"type", "LIMIT"},     {"status", status},   {"instrument", symbol},   {"side", "BUY"},
                  {"quantity", 100},     {"limitPrice", 12.5}, {"filledQuantity", 0},    {"tif", "DAY"},
                  {"finalStatus", std::string(status) != "WORKING"},
                  // The server's time of the order's last change.
                  {"modifiedTime", 1700000000000 + 60000 * version}};
}

// What the server pushes after connect's account switch: the account, then its orders.
FakeJson switch_reply(const FakeJson& orders) {
  const FakeJson current{{"id", kAccount}, {"accountCode", "D333"}, {"paperMoney", true}, {"currency", "USD"}};
  return FakeJson{{"status", 200},
                  {"push",
                   {pushed("ACCOUNT_SWITCHED", {{"accountId", kAccount}}),
                    pushed("ACCOUNTS", {{"currentAccount", current}, {"availableAccounts", {current}}}),
                    pushed("ORDERS", orders)}}};
}

FakeJson scenario() {
  // The channel opens with the accounts and then a heartbeat text every second, so that
  // connect's drains end on time.
  FakeJson opening = FakeJson::array({FakeJson{{"accounts", true}}});
  for (int i = 0; i < 20; ++i) {
    opening.push_back(FakeJson{{"sleep_ms", 1000}});
    opening.push_back("X");
  }
  return FakeJson{
      {"username", kUser},
      {"password", kPassword},
      {"accounts", {{{"id", kAccount}, {"accountCode", "D333"}, {"paperMoney", true}, {"currency", "USD"}}}},
      {"push_on_open", opening},
      {"routes",
       {{"POST /api/accounts/switch",
         {switch_reply(FakeJson::array({dx_order(700001, "AAPL", "WORKING", 2), dx_order(700002, "MSFT", "WORKING", 2)})),
          // After the loss: order 700001 ended and is no longer listed; 700002 was cancelled.
          switch_reply(FakeJson::array({dx_order(700002, "MSFT", "CANCELED", 3)}))}}}},
  };
}

class DxtradeReconnectE2E : public ReconnectE2E {
 protected:
  void SetUp() override {
    fake.emplace(scenario());
    ASSERT_TRUE(kestrova_core::config::save_credentials(kUser, kPassword).has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << fake->base_url()
                                       << "\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kAccount
                                       << "\"\nallow_live = false\n";
    harness.emplace(home, /*session_bus=*/true);
  }
  void TearDown() override {
    ReconnectE2E::TearDown();
    fake.reset();
  }

  std::optional<Fake> fake;
};

TEST_F(DxtradeReconnectE2E, AnOrderNoLongerListedEndsNotKnownAndOneListedCancelledShowsCancelled) {
  auto& h = *harness;
  auto shown = connect("orderId");
  ASSERT_EQ(shown.size(), 2u) << Json(shown).dump();
  EXPECT_EQ(shown["700001"]["status"], "WORKING");
  const Json working_time = shown["700001"]["transactionTime"];
  ASSERT_TRUE(working_time.is_string()) << shown["700001"].dump();
  // The connect's orders go to the log.
  ASSERT_EQ(logged([](const Json& d) { return d.size() == 2; }).size(), 2u);

  fake->drop_push();
  await_loss();
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "700001"}}).value("error", ""), "Not connected");

  shown = connect("orderId");
  ASSERT_EQ(shown.size(), 2u) << Json(shown).dump();
  EXPECT_EQ(shown["700001"]["status"], "UNKNOWN");
  EXPECT_EQ(shown["700001"]["version"], 2);
  EXPECT_EQ(shown["700001"]["rejectReason"], kUnknownEnd);
  EXPECT_EQ(shown["700001"]["transactionTime"], working_time);  // the server's time, as it worked
  EXPECT_EQ(shown["700002"]["status"], "CANCELED");
  // The log: order 700001's version 2 now says its end is not known; 700002 has its
  // cancelled version besides the working one.
  const auto statuses_of = [](const Json& day) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& o : day) out[o["orderId"].get<std::string>()].push_back(o["status"]);
    return out;
  };
  const Json day = logged([&](const Json& d) { return statuses_of(d)["700001"] == std::vector<std::string>{"UNKNOWN"}; });
  auto statuses = statuses_of(day);
  EXPECT_EQ(statuses["700001"], std::vector<std::string>{"UNKNOWN"}) << day.dump();
  EXPECT_EQ(statuses["700002"], (std::vector<std::string>{"CANCELED", "WORKING"})) << day.dump();
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

}  // namespace
}  // namespace kestrova2::harness_support
