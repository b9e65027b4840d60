// What a DXtrade session tells the trader is true, through the command harness against the
// fake DXtrade server on 127.0.0.1: a push channel that brings no account data at connect,
// the connect time against a server that sends its opening at once, an order or cancel
// whose reply cannot be read or is a proxy's 5xx, a refusal's reason (an account switch's
// too), the orders a reconnect finds or does not find, a push channel whose server stops
// answering or resets the connection, and the quantities of a closing sell.
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using Fake = kestrova_test::FakeDxtradeServer;
using FakeJson = Fake::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "trader-9";
constexpr const char* kPassword = "Pa55-truth-9";
constexpr const char* kAccount = "default:D111";

FakeJson message(const std::string& type, const FakeJson& body, const char* account = nullptr) {
  FakeJson envelope{{"type", type}, {"body", body}};
  if (account != nullptr) envelope["accountId"] = account;
  return FakeJson{{"message", envelope}};
}

FakeJson order(int id, const char* status) {
  return FakeJson{{"account", kAccount},  {"orderId", id},       {"orderCode", "01HB" + std::to_string(id)},
                  {"version", 1},         {"type", "LIMIT"},     {"status", status},
                  {"orderChainId", id},   {"limitPrice", 150.25}, {"quantity", 10},
                  {"side", "BUY"},        {"instrument", "AAPL"}, {"tif", "DAY"}};
}

FakeJson orders(const FakeJson& list) { return message("ORDERS", list, kAccount); }

// One paper account, current from the start; `extra` adds to or replaces the keys.
FakeJson scenario(const FakeJson& extra = FakeJson::object()) {
  FakeJson s{{"username", kUser},
             {"password", kPassword},
             {"accounts", {{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}}}}};
  s.update(extra);
  return s;
}

const FakeJson kLimitBuy{{"symbol", "AAPL"}, {"side", "BUY"},       {"orderType", "LIMIT"}, {"quantity", 10},
                         {"price", 150.25},  {"stopPrice", nullptr}, {"tif", "DAY"}};

class DxtradeTruthE2E : public ::testing::Test {
 protected:
  // `account`: the configured account id, none when absent; `relist`: the first pause
  // before an order list that did not come is asked for again.
  void start(const FakeJson& scenario, std::optional<std::string> account = kAccount,
             std::optional<std::chrono::milliseconds> relist = {}) {
    fake.emplace(scenario);
    ASSERT_TRUE(kestrova_core::config::save_credentials(kUser, kPassword).has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream file(dir / "config.toml");
    file << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << fake->base_url()
         << "\"\ngateway_address = \"\"\n\n[account]\n";
    if (account) file << "id = \"" << *account << "\"\n";
    file << "allow_live = false\n";
    file.close();
    if (relist) ::setenv("KESTROVA_HARNESS_RELIST_MS", std::to_string(relist->count()).c_str(), 1);
    harness.emplace(home, /*session_bus=*/true);
    ::unsetenv("KESTROVA_HARNESS_RELIST_MS");
  }
  void TearDown() override {
    harness.reset();
    fake.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void connect() {
    ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->stderr_text();
  }

  // The state of the latest "state-update" once `ready` holds for it.
  Json state_where(const std::function<bool(const Json&)>& ready) {
    auto line = harness->wait_line([&](const Json& l) {
      return l.contains("event") && l["event"] == "state-update" && ready(l["payload"]["state"]);
    });
    return line ? line->at("payload").at("state") : Json();
  }

  // The state of the first "state-update" from output line `from` on for which `ready` holds.
  Json state_after(std::size_t from, const std::function<bool(const Json&)>& ready) {
    auto line = harness->wait_line(
        [&](const Json& l) {
          return l.contains("event") && l["event"] == "state-update" && ready(l["payload"]["state"]);
        },
        10s, from);
    return line ? line->at("payload").at("state") : Json();
  }

  // The first "connection-status" that reports the connection gone.
  std::optional<Json> lost(std::chrono::milliseconds limit) {
    return harness->wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
        },
        limit);
  }

  // The statuses the order log holds for an order today, newest version first.
  std::vector<std::string> logged_statuses(const std::string& order_id) {
    std::vector<std::string> out;
    for (const auto& o : harness->call("get_session_orders").value("ok", Json::array())) {
      if (o.value("orderId", "") == order_id) out.push_back(o.value("status", ""));
    }
    return out;
  }

  std::filesystem::path home = fresh_dir("dxtrade-truth-e2e");
  std::optional<Fake> fake;
  std::optional<Harness> harness;
};

// The status of the order with this chain id in a state, or nothing.
std::optional<std::string> status_of(const Json& state, const std::string& chain_id) {
  for (const auto& o : state["orders"]) {
    if (o["orderChainId"] == chain_id) return o["status"].get<std::string>();
  }
  return std::nullopt;
}

// A channel that opens but brings nothing: the trader learns that no account data came,
// not that live trading should be allowed.
TEST_F(DxtradeTruthE2E, APushChannelWithoutAccountDataSaysSoAtConnect) {
  start(scenario({{"protocol_frame", false}, {"push_on_open", FakeJson::array()}}), std::nullopt);
  auto& h = *harness;
  const auto reply = h.call("connect_broker", Json::object(), 60s);
  EXPECT_EQ(reply["error"],
            "Connection failed: WebSocket error: no account data arrived: the server sent nothing on the push channel "
            "within 12 s")
      << reply.dump();
  EXPECT_TRUE(h.events("connection-status").empty());
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

// A server that sends its whole opening at once is not waited on for a read time-out.
TEST_F(DxtradeTruthE2E, AServerThatSendsItsOpeningAtOnceConnectsPromptly) {
  start(scenario());
  const auto started = Clock::now();
  connect();
  const auto took = Clock::now() - started;
  EXPECT_EQ(harness->events("connection-status").at(0)["payload"]["account"], kAccount);
  // The opening's short drain, the account switch's pause and drain, the route's pause:
  // about 7.5 s. A drain read held to the channel's 15 s read time-out took 19 s or more.
  EXPECT_LT(took, 15s);
  RecordProperty("connect_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// An order the server took, whose reply could not be read, is not a plain failure: the
// trader is told to look before sending again, and the order shows once the server
// reports it.
TEST_F(DxtradeTruthE2E, AnOrderOrCancelWhoseReplyCannotBeReadHasAnUnknownOutcome) {
  const FakeJson nul_header = FakeJson::array({FakeJson::array({"X-Trace", std::string("a\0b", 3)})});
  start(scenario({{"routes",
                   {{"POST /api/orders/single",
                     {{"body", {{"orderId", 700001}}},
                      {"headers", nul_header},
                      {"push", {orders(FakeJson::array({order(700001, "WORKING")}))}}}},
                    {"DELETE /api/orders/cancel",
                     {{"hang_up", true}, {"push", {orders(FakeJson::array({order(700001, "CANCELED")}))}}}}}}}));
  auto& h = *harness;
  connect();

  const auto placed = h.call("place_order", kLimitBuy);
  EXPECT_EQ(placed["error"],
            "outcome not known: the order was sent but its reply could not be read (Nul byte in header). Check your "
            "orders before sending again.")
      << placed.dump();
  EXPECT_FALSE(state_where([](const Json& s) { return status_of(s, "700001") == "WORKING"; }).is_null())
      << h.stderr_text();

  const auto cancelled = h.call("cancel_order", {{"orderChainId", "700001"}});
  EXPECT_EQ(cancelled["error"],
            "outcome not known: the cancel was sent but its reply could not be read (Empty reply from server). Check "
            "your orders before sending again.")
      << cancelled.dump();
  EXPECT_FALSE(state_where([](const Json& s) { return status_of(s, "700001") == "CANCELED"; }).is_null());

  // The order went out once: it was not sent again behind the trader's back.
  EXPECT_EQ(fake->requests("POST", "/api/orders/single").size(), 1u);
}

// A refusal carries the server's own reason, readably.
TEST_F(DxtradeTruthE2E, ARefusedCancelOrOrderGivesTheServersReason) {
  start(scenario(
      {{"routes",
        {{"DELETE /api/orders/cancel",
          FakeJson::array({FakeJson{{"status", 404},
                                    {"body", {{"error", "Not Found"}, {"message", "order chain 700009 not found"}}}},
                           FakeJson{{"status", 400},
                                    {"body", {{"error", "Bad Request"},
                                              {"message", "Order 700001 is COMPLETED and cannot be cancelled"}}}}})},
         {"POST /api/orders/single",
          {{"status", 400}, {"body", {{"error", "Bad Request"}, {"message", "Quantity exceeds the limit"}}}}}}}}));
  auto& h = *harness;
  connect();
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "700009"}})["error"],
            "HTTP error: cancel refused (HTTP 404): order chain 700009 not found");
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "700001"}})["error"],
            "HTTP error: cancel refused (HTTP 400): Order 700001 is COMPLETED and cannot be cancelled");
  EXPECT_EQ(h.call("place_order", kLimitBuy)["error"], "HTTP error: order refused (HTTP 400): Quantity exceeds the limit");
}

// After a reconnect the session's orders are the server's list: an order it lists as
// cancelled shows cancelled, and one it no longer lists is not shown working.
TEST_F(DxtradeTruthE2E, AfterAReconnectTheOrdersAreTheServersList) {
  start(scenario(
      {{"routes",
        {{"POST /api/accounts/switch",
          FakeJson::array(
              {FakeJson{{"push", {orders(FakeJson::array({order(700001, "WORKING"), order(700002, "WORKING")}))}}},
               FakeJson{{"push", {orders(FakeJson::array({order(700001, "CANCELED")}))}}}})}}}}));
  auto& h = *harness;
  connect();
  const auto first = h.call("get_trading_state")["ok"]["state"];
  ASSERT_EQ(status_of(first, "700001"), "WORKING") << first.dump();
  ASSERT_EQ(status_of(first, "700002"), "WORKING") << first.dump();

  fake->close_push(1001, "going away");
  ASSERT_TRUE(lost(30s).has_value()) << h.stderr_text();
  connect();
  const auto again = h.call("get_trading_state")["ok"]["state"];
  EXPECT_EQ(status_of(again, "700001"), "CANCELED") << again.dump();
  EXPECT_NE(status_of(again, "700002"), "WORKING") << again.dump();
}

// A server's orders may carry a `clientId` of their own (a text, for one): the message is
// read whole, and the orders are shown, and logged, without it: the member of that name is
// what the program keeps of an Interactive Brokers order, never a DXtrade server's.
TEST_F(DxtradeTruthE2E, OrdersWithAClientIdOfTheServersOwnAreShownWithoutIt) {
  FakeJson web = order(700401, "WORKING");
  web["clientId"] = "web-7";
  FakeJson numbered = order(700402, "WORKING");
  numbered["clientId"] = 7;
  start(scenario({{"routes",
                   {{"POST /api/accounts/switch",
                     {{"push", {orders(FakeJson::array({web, numbered, order(700403, "WORKING")}))}}}}}}}));
  auto& h = *harness;
  connect();
  const Json state = state_where([](const Json& s) { return s["orders"].size() == 3; });
  ASSERT_FALSE(state.is_null()) << h.stderr_text();
  for (const auto& o : state["orders"]) {
    EXPECT_EQ(o["status"], "WORKING") << o.dump();
    ASSERT_TRUE(o.contains("clientId")) << o.dump();
    EXPECT_TRUE(o["clientId"].is_null()) << o.dump();
  }
  Json logged;
  ASSERT_TRUE(eventually([&] {
    logged = h.call("get_session_orders").value("ok", Json::array());
    return logged.size() == 3;
  })) << logged.dump();
  for (const auto& o : logged) EXPECT_TRUE(o["clientId"].is_null()) << o.dump();
}

// A server that stops answering while the connection stays up is shown as not responding,
// not as a server that closed the connection.
TEST_F(DxtradeTruthE2E, APushChannelGoneSilentIsShownAsServerNotResponding) {
  start(scenario());
  auto& h = *harness;
  connect();
  const auto silent_from = Clock::now();
  fake->silence_push();
  const auto gone = lost(30s);
  ASSERT_TRUE(gone.has_value()) << h.stderr_text();
  RecordProperty("lost_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_from).count()));
  EXPECT_EQ(gone->at("payload").dump(),
            R"x({"connected":false,"account":null,"status":"Disconnected (server not responding)"})x");
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

// A connect whose push channel brings no order list ends no order: what the log knows stays
// (the working order is not marked with an end not known), the trader's cancel goes to the
// server, and the server's word is the order's last: no version with an end not known
// beside or after it. (A list that came whole and lacks an order still ends it as not
// known: the reconnect tests hold that.)
TEST_F(DxtradeTruthE2E, AConnectWithoutAnOrderListEndsNoOrderAndItsCancelGoesToTheServer) {
  FakeJson cancelled = order(700001, "CANCELED");
  cancelled["version"] = 2;
  start(scenario(
      {{"routes",
        {{"POST /api/accounts/switch",
          FakeJson::array({FakeJson{{"push", {orders(FakeJson::array({order(700001, "WORKING")}))}}},
                           // After the reconnect: the switch is answered, no order list follows.
                           FakeJson{{"status", 200}}})},
         {"DELETE /api/orders/cancel", {{"push", {orders(FakeJson::array({cancelled}))}}}}}}}));
  auto& h = *harness;
  connect();
  ASSERT_EQ(status_of(h.call("get_trading_state")["ok"]["state"], "700001"), "WORKING");
  ASSERT_TRUE(eventually([&] { return logged_statuses("700001") == std::vector<std::string>{"WORKING"}; }));

  fake->close_push(1001, "going away");
  ASSERT_TRUE(lost(30s).has_value()) << h.stderr_text();
  const std::size_t from = h.line_count();
  connect();
  EXPECT_NE(h.stderr_text().find("[connect] The order list is not whole: the server sent none at connect\n"),
            std::string::npos)
      << h.stderr_text();
  const Json reconnected = state_after(from, [](const Json&) { return true; });
  ASSERT_FALSE(reconnected.is_null());
  EXPECT_NE(status_of(reconnected, "700001"), "UNKNOWN") << reconnected.dump();
  EXPECT_NE(status_of(h.call("get_trading_state")["ok"]["state"], "700001"), "UNKNOWN");
  EXPECT_EQ(logged_statuses("700001"), std::vector<std::string>{"WORKING"});

  // The cancel reaches the server, and the server's cancelled order is the order's last word.
  const auto cancel = h.call("cancel_order", {{"orderChainId", "700001"}});
  EXPECT_FALSE(cancel.contains("error")) << cancel.dump();
  ASSERT_EQ(fake->requests("DELETE", "/api/orders/cancel").size(), 1u);
  EXPECT_EQ(fake->requests("DELETE", "/api/orders/cancel")[0]["params"]["orderChainId"], FakeJson::array({"700001"}));
  const Json after = state_after(from, [](const Json& s) { return status_of(s, "700001") == "CANCELED"; });
  ASSERT_FALSE(after.is_null()) << h.stderr_text();
  EXPECT_EQ(std::count_if(after["orders"].begin(), after["orders"].end(),
                          [](const Json& o) { return o["orderChainId"] == "700001"; }),
            1);
  std::vector<std::string> statuses;
  EXPECT_TRUE(eventually([&] {
    statuses = logged_statuses("700001");
    return std::find(statuses.begin(), statuses.end(), "CANCELED") != statuses.end();
  }));
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "UNKNOWN"), statuses.end()) << Json(statuses).dump();
}

// A connect whose push channel brings no order list (a server may push none for an account
// without orders) says that none came, not that one could not be read. The program asks for
// the day's orders again by itself until the server pushes a list; that list ends what the
// server no longer holds as at connect, and the notice goes.
TEST_F(DxtradeTruthE2E, AnOrderListThatDidNotComeIsAskedForAgainUntilOneComes) {
  FakeJson filled = order(700001, "FILLED");
  filled["version"] = 2;
  const FakeJson nothing{{"status", 200}};
  start(scenario({{"routes",
                   {{"POST /api/accounts/switch",
                     FakeJson::array({FakeJson{{"push", {orders(FakeJson::array({order(700001, "WORKING"),
                                                                                 order(700002, "WORKING")}))}}},
                                      nothing})},
                    // The two connects' refreshes and the first try bring nothing; the next try a list.
                    {"POST /api/orders/historyToOrders",
                     FakeJson::array({nothing, nothing, nothing,
                                      FakeJson{{"status", 200}, {"push", {orders(FakeJson::array({filled}))}}}})}}}}),
        kAccount, 300ms);
  auto& h = *harness;
  connect();
  ASSERT_EQ(status_of(h.call("get_trading_state")["ok"]["state"], "700002"), "WORKING");
  ASSERT_TRUE(eventually([&] { return logged_statuses("700002") == std::vector<std::string>{"WORKING"}; }));

  fake->close_push(1001, "going away");
  ASSERT_TRUE(lost(30s).has_value()) << h.stderr_text();
  const std::size_t from = h.line_count();
  connect();
  const auto said = [&] {
    std::vector<std::string> out;
    const auto lines = h.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("event", "") != "connection-status") continue;
      out.push_back(lines[i]["payload"].value("status", "") + " | " + lines[i]["payload"].value("notice", ""));
    }
    return out;
  };
  const std::string notice = "dxTrade: Connected | No order list came from the broker: the server sent none at connect";
  ASSERT_EQ(said(), std::vector<std::string>{notice}) << h.transcript();

  const Json ended = state_after(from, [](const Json& s) {
    return status_of(s, "700001") == "FILLED" && status_of(s, "700002") == "UNKNOWN";
  });
  EXPECT_FALSE(ended.is_null()) << h.transcript();
  EXPECT_TRUE(eventually([&] { return said().size() == 2; })) << h.transcript();
  EXPECT_EQ(said(), (std::vector<std::string>{notice, "dxTrade: Connected | "}));
  EXPECT_GE(fake->requests("POST", "/api/orders/historyToOrders").size(), 4u);
  EXPECT_TRUE(eventually([&] {
    const auto logged = logged_statuses("700002");
    return !logged.empty() && logged.front() == "UNKNOWN";
  }));
}

// A 5xx answer (a proxy's page, after the server took the request) says nothing of what
// became of an order, a cancel or a close: the trader is told the outcome is not known,
// never that the request was refused, and the order shows as the server reports it.
TEST_F(DxtradeTruthE2E, AnOrderCancelOrCloseAnswered5xxHasAnUnknownOutcome) {
  const auto proxy_page = [](int status, const FakeJson& push) {
    return FakeJson{{"status", status},
                    {"headers", FakeJson::array({FakeJson::array({"Content-Type", "text/html"})})},
                    {"body", "<html>\r\n<head><title>" + std::to_string(status) +
                                 " Bad Gateway</title></head>\r\n<body>nginx</body>\r\n</html>\r\n"},
                    {"push", push}};
  };
  FakeJson cancelled = order(700101, "CANCELED");
  cancelled["version"] = 2;
  start(scenario(
      {{"routes",
        {{"POST /api/orders/single",
          FakeJson::array({proxy_page(502, FakeJson::array({orders(FakeJson::array({order(700101, "WORKING")}))})),
                           proxy_page(503, FakeJson::array({orders(FakeJson::array(
                                               {order(700101, "WORKING"), order(700102, "WORKING")}))})),
                           proxy_page(504, FakeJson::array({orders(FakeJson::array(
                                               {order(700101, "WORKING"), order(700102, "WORKING"),
                                                order(700103, "WORKING")}))}))})},
         {"DELETE /api/orders/cancel", proxy_page(502, FakeJson::array({orders(FakeJson::array({cancelled}))}))},
         {"POST /api/positions/close", proxy_page(504, FakeJson::array())}}}}));
  auto& h = *harness;
  connect();

  const auto unknown = [](const Json& reply, const std::string& what, int status) {
    const std::string text = reply.value("error", "");
    EXPECT_EQ(text, "outcome not known: the " + what + " was sent but the server answered HTTP " +
                        std::to_string(status) +
                        ", which does not tell what became of it. Check your orders before sending again.")
        << reply.dump();
    EXPECT_EQ(text.find("refused"), std::string::npos);
    EXPECT_EQ(text.find("<html>"), std::string::npos);
  };
  int id = 700101;
  for (int status : {502, 503, 504}) {
    SCOPED_TRACE(status);
    unknown(h.call("place_order", kLimitBuy), "order", status);
    const std::string chain = std::to_string(id++);
    EXPECT_FALSE(state_where([&](const Json& s) { return status_of(s, chain) == "WORKING"; }).is_null());
  }
  // Each order went out once: none was sent again behind the trader's back.
  EXPECT_EQ(fake->requests("POST", "/api/orders/single").size(), 3u);

  unknown(h.call("cancel_order", {{"orderChainId", "700101"}}), "cancel", 502);
  EXPECT_FALSE(state_where([](const Json& s) { return status_of(s, "700101") == "CANCELED"; }).is_null());
  unknown(h.call("close_position", {{"positionCode", "pc-aapl"}, {"symbol", "AAPL"}}), "close order", 504);
  EXPECT_EQ(fake->requests("POST", "/api/positions/close").size(), 1u);
  EXPECT_NE(h.stderr_text().find("[order] order answered HTTP 504: <html>\n"), std::string::npos);
}

// How the push channel ended is told as it happened: a connection reset (by the server, a
// proxy or the network) is not a server that closed the channel, and a real close still is.
struct PushEnd {
  const char* name;
  std::function<void(Fake&)> end;
  const char* status;
};

void PrintTo(const PushEnd& end, std::ostream* out) { *out << end.name; }

class DxtradePushEndE2E : public DxtradeTruthE2E, public ::testing::WithParamInterface<PushEnd> {};

TEST_P(DxtradePushEndE2E, TheStatusSaysHowThePushChannelEnded) {
  start(scenario());
  auto& h = *harness;
  connect();
  GetParam().end(*fake);
  const auto gone = lost(30s);
  ASSERT_TRUE(gone.has_value()) << h.stderr_text();
  EXPECT_EQ(gone->at("payload").dump(),
            std::string(R"({"connected":false,"account":null,"status":")") + GetParam().status + "\"}");
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

INSTANTIATE_TEST_SUITE_P(
    ResetAndClose, DxtradePushEndE2E,
    ::testing::Values(PushEnd{"Reset", [](Fake& f) { f.reset_push(); }, "Disconnected (connection reset)"},
                      PushEnd{"Close", [](Fake& f) { f.close_push(1001, "going away"); },
                              "Disconnected (server closed connection)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A refused account switch says the server's reason, in the form of the other refusals; a
// live account is refused here, naming the control that allows it; a switch that got no
// answer is a switch that failed.
TEST_F(DxtradeTruthE2E, ARefusedAccountSwitchGivesTheServersReason) {
  FakeJson accounts = FakeJson::array({{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}},
                                       {{"id", "P1002"}, {"accountCode", "P1002"}, {"paperMoney", true}},
                                       {{"id", "L1"}, {"accountCode", "L1"}, {"paperMoney", false}}});
  start(scenario(
      {{"accounts", accounts},
       {"routes",
        {{"POST /api/accounts/switch",
          FakeJson::array({FakeJson{{"status", 200}},
                           FakeJson{{"status", 403},
                                    {"body",
                                     {{"error", "Forbidden"}, {"message", "Account P1002 is suspended for trading"}}}},
                           FakeJson{{"hang_up", true}}})}}}}));
  auto& h = *harness;
  connect();
  const std::size_t statuses = h.events("connection-status").size();

  EXPECT_EQ(h.call("switch_account", {{"accountId", "P1002"}})["error"],
            "Switch refused (HTTP 403): Account P1002 is suspended for trading");
  EXPECT_EQ(fake->requests("POST", "/api/accounts/switch").size(), 2u);
  EXPECT_EQ(h.call("switch_account", {{"accountId", "L1"}})["error"],
            "Blocked: L1 is a live account (turn on Allow Live in Settings \xe2\x86\x92 Broker)");
  EXPECT_EQ(fake->requests("POST", "/api/accounts/switch").size(), 2u);  // not asked
  const std::string unanswered = h.call("switch_account", {{"accountId", "P1002"}}).value("error", "");
  EXPECT_EQ(unanswered.rfind("Switch failed: HTTP error: ", 0), 0u) << unanswered;

  // The session stays on its account.
  EXPECT_EQ(h.events("connection-status").size(), statuses);
  EXPECT_EQ(h.call("get_trading_state")["ok"]["state"]["current_account"]["id"], kAccount);
}

// A closing sell shows its quantity as a size, as every order does: the side says the
// direction, and what the realised profit is computed from (filled size, price, side,
// position effect) stays as the server reported it.
TEST_F(DxtradeTruthE2E, AClosingSellShowsItsQuantityAsASize) {
  FakeJson bought = order(700301, "FILLED");
  bought.update({{"quantity", 100}, {"filledQuantity", 100}, {"averagePrice", 150.0},
                 {"legs", FakeJson::array({{{"positionEffect", "OPENING"}, {"quantity", 100}}})}});
  // The server signs a sell's quantities, and may leave its side out.
  FakeJson sold{{"account", kAccount},       {"orderId", 700302},     {"orderChainId", 700302},
                {"version", 3},              {"type", "MARKET"},      {"status", "FILLED"},
                {"instrument", "AAPL"},      {"tif", "DAY"},          {"quantity", -100},
                {"filledQuantity", -100},    {"remainingQuantity", 0}, {"averagePrice", 151.0},
                {"legs",
                 FakeJson::array({{{"positionEffect", "CLOSING"}, {"quantity", -100}, {"filledQuantity", -100}}})}};
  const FakeJson long_aapl{{"uid", "p-1"},
                           {"accountId", kAccount},
                           {"positionKey", {{"instrumentId", 3301}, {"positionCode", "pc-aapl"}}},
                           {"quantity", 100},
                           {"symbol", "AAPL"}};
  start(scenario(
      {{"routes",
        {{"POST /api/accounts/switch",
          {{"push",
            {message("POSITIONS", FakeJson::array({long_aapl}), kAccount), orders(FakeJson::array({bought}))}}}},
         {"POST /api/positions/close",
          {{"body", {{"status", "OK"}}},
           {"push",
            {orders(FakeJson::array({bought, sold})), message("POSITIONS", FakeJson::array(), kAccount)}}}}}}}));
  auto& h = *harness;
  connect();
  const auto opened = h.call("get_trading_state")["ok"]["state"];
  ASSERT_EQ(opened["positions"].size(), 1u) << opened.dump();
  EXPECT_EQ(opened["positions"][0]["quantity"], 100.0);

  ASSERT_FALSE(h.call("close_position", {{"positionCode", "pc-aapl"}, {"symbol", "AAPL"}}).contains("error"));
  const Json closed =
      state_where([](const Json& s) { return status_of(s, "700302") == "FILLED" && s["positions"].empty(); });
  ASSERT_FALSE(closed.is_null()) << h.stderr_text();
  for (const auto& o : closed["orders"]) {
    SCOPED_TRACE(o.dump());
    const bool sell = o["orderChainId"] == "700302";
    EXPECT_EQ(o["side"], sell ? "SELL" : "BUY");
    EXPECT_EQ(o["quantity"], 100.0);
    EXPECT_EQ(o["filledQuantity"], 100.0);
    EXPECT_EQ(o["averagePrice"], sell ? 151.0 : 150.0);
    EXPECT_EQ(o["legs"][0]["positionEffect"], sell ? "CLOSING" : "OPENING");
    EXPECT_EQ(o["legs"][0]["quantity"], 100.0);
  }
  // The order log keeps the size too.
  EXPECT_TRUE(eventually([&] {
    for (const auto& o : h.call("get_session_orders").value("ok", Json::array())) {
      if (o.value("orderId", "") == "700302") return o["quantity"] == 100.0 && o["side"] == "SELL";
    }
    return false;
  }));
}

}  // namespace
}  // namespace kestrova2::harness_support
