// A whole DXtrade session through the command harness against the fake DXtrade server on
// 127.0.0.1: login with the credentials of a real Secret Service, the push channel feeding
// the page's events, orders, cancels, search, short locates, account switch and refresh
// through the web API, and the server ending the push channel.
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrova2::harness_support {
namespace {

using Fake = kestrova_test::FakeDxtradeServer;
using FakeJson = Fake::Json;

constexpr const char* kUser = "trader-7";
constexpr const char* kPassword = "S3cr3t-Pa55word";
constexpr const char* kCsrf = "csrf-7f3a9e21c4";
constexpr const char* kTracking = "5f2b8c1e-3d4a-4b6c-9e7f-0a1b2c3d4e5f";
constexpr const char* kAccount = "default:D111";

FakeJson message(const std::string& type, const FakeJson& body, const char* account = nullptr) {
  FakeJson envelope{{"type", type}, {"body", body}};
  if (account != nullptr) envelope["accountId"] = account;
  return FakeJson{{"message", envelope}};
}

FakeJson order(int id, const char* status, double filled) {
  return FakeJson{{"account", kAccount},  {"orderId", id},         {"orderCode", "01HB" + std::to_string(id)},
                  {"version", 2},         {"type", "LIMIT"},       {"status", status},
                  {"orderChainId", id},   {"limitPrice", 150.25},  {"filledQuantity", filled},
                  {"remainingQuantity", 100 - filled}, {"side", "BUY"}, {"instrument", "AAPL"},
                  {"quantity", 100},      {"tif", "DAY"}};
}

FakeJson position(double quantity) {
  return FakeJson{{"uid", "p-1"},
                  {"accountId", kAccount},
                  {"positionKey", {{"instrumentId", 3301}, {"positionCode", "pc-aapl"}}},
                  {"quantity", quantity},
                  {"cost", 150.0 * quantity}};
}

FakeJson account(const char* id, const char* code) {
  return FakeJson{{"id", id}, {"accountCode", code}, {"paperMoney", true}, {"currency", "USD"}};
}

// The server's report of an account switch, as the channel brings it.
FakeJson switched_to(const FakeJson& current) {
  return FakeJson::array(
      {message("ACCOUNT_SWITCHED", {{"accountId", current["id"]}}),
       message("ACCOUNTS", {{"currentAccount", current},
                            {"availableAccounts", {account(kAccount, "D111"), account("default:D222", "D222")}}})});
}

// What a channel opens with: the given message, the accounts, then the server's heartbeat
// text every second (a quiet channel would hold connect's drains to their read time-outs).
FakeJson opening(const FakeJson& first) {
  FakeJson items = FakeJson::array({first, FakeJson{{"accounts", true}}});
  for (int i = 0; i < 15; ++i) {
    items.push_back(FakeJson{{"sleep_ms", 1000}});
    items.push_back("X");
  }
  return items;
}

// Two paper accounts. The channel opens with the instruments and the accounts; connect's
// switch to the first brings its metrics, positions, orders and short locates.
FakeJson scenario() {
  FakeJson first = switched_to(account(kAccount, "D111"));
  for (const auto& item :
       {message("ACCOUNT_METRICS", {{"allMetrics", {{"availableFunds", 98500.25}, {"equity", 100250}}}}, kAccount),
        message("POSITIONS", FakeJson::array({position(100)}), kAccount),
        message("ORDERS", FakeJson::array({order(700001, "WORKING", 0)}), kAccount),
        message("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"LOCA", "LOCB"}}}),
        message("SHORT_LOCATE_ORDER", {{{"orderId", 501},
                                        {"accountId", kAccount},
                                        {"createdTime", 1700000000000},
                                        {"state", "PRICE_INQUIRED"},
                                        {"symbol", "GME"},
                                        {"requestedQuantity", 1000},
                                        {"provider", "LOCA"}}})}) {
    first.push_back(item);
  }
  return FakeJson{
      {"username", kUser},
      {"password", kPassword},
      {"csrf", kCsrf},
      {"tracking_id", kTracking},
      {"accounts", {account(kAccount, "D111"), account("default:D222", "D222")}},
      {"push_on_open", opening(message("INSTRUMENTS", {{{"id", 3301}, {"symbol", "AAPL"}, {"type", "STOCK"}}}))},
      {"suggests",
       {{{"id", 3302}, {"name", "MSFT"}, {"description", "Microsoft Corp."}, {"type", "STOCK"}, {"exchange", "NASDAQ"}}}},
      {"routes",
       {{"POST /api/accounts/switch",
         {{{"status", 200}, {"push", first}}, {{"status", 200}, {"push", switched_to(account("default:D222", "D222"))}}}},
        {"DELETE /api/orders/cancel",
         {{{"status", 200}, {"body", {{"status", "OK"}}}},
          {{"status", 409}, {"body", {{"error", "Conflict"}, {"message", "order already filled"}}}}}},
        {"POST /api/shortlocate/issue", {{"status", 200}, {"body", {{"status", "FAILED"}, {"message", "No shares"}}}}}}},
  };
}

class DxtradeE2E : public ::testing::Test {
 protected:
  void start(const FakeJson& scenario, const std::string& stored_password = kPassword) {
    fake.emplace(scenario);
    ASSERT_TRUE(kestrova_core::config::save_credentials(kUser, stored_password).has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << fake->base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kAccount
                                       << "\"\nallow_live = false\n";
    harness.emplace(home, /*session_bus=*/true);
    // Debug lines too go to standard error, where the secrets test looks for them.
    ASSERT_EQ(harness->call("toggle_debug")["ok"]["enabled"], true);
  }
  void TearDown() override {
    harness.reset();
    fake.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // The state of the latest "state-update" once `ready` holds for it.
  Json state_where(const std::function<bool(const Json&)>& ready) {
    auto line = harness->wait_line([&](const Json& l) {
      return l.contains("event") && l["event"] == "state-update" && ready(l["payload"]["state"]);
    });
    return line ? line->at("payload").at("state") : Json();
  }

  std::filesystem::path home = fresh_dir("dxtrade-e2e");
  std::optional<Fake> fake;
  std::optional<Harness> harness;
};

// The order requests the server received, with the random part of each request id
// replaced by N once it has been checked.
std::vector<std::string> order_bodies(const Fake& fake) {
  const std::regex id(std::string("\"requestId\":\"gwt-uid-[1-9][0-9]{3}-") + kTracking + "\"");
  std::vector<std::string> out;
  for (const auto& r : fake.requests("POST", "/api/orders/single")) {
    const std::string body = r["body"];
    out.push_back(std::regex_replace(body, id, "\"requestId\":\"N\""));
  }
  return out;
}

struct PlaceCase {
  Json args;
  const char* body;
};

TEST_F(DxtradeE2E, AWholeSessionThroughTheWebApiAndThePushChannel) {
  start(scenario());
  auto& h = *harness;

  // Connect: the session's own state, then the refresh's, then the short locates.
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << h.stderr_text();
  EXPECT_EQ(h.events("connection-status").at(0)["payload"].dump(),
            R"({"connected":true,"account":"default:D111","status":"dxTrade: Connected"})");
  const auto updates = h.events("state-update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& update : updates) {  // the refresh keeps what the push channel delivered
    const auto& s = update["payload"]["state"];
    EXPECT_EQ(s["current_account"]["id"], kAccount);
    EXPECT_EQ(s["accounts"].size(), 2u);
    EXPECT_EQ(s["metrics"]["availableFunds"], 98500.25);
    ASSERT_EQ(s["positions"].size(), 1u) << s.dump();
    EXPECT_EQ(s["positions"][0]["symbol"], "AAPL");
    EXPECT_EQ(s["positions"][0]["quantity"], 100.0);
    ASSERT_EQ(s["orders"].size(), 1u) << s.dump();
    EXPECT_EQ(s["orders"][0]["orderChainId"], "700001");
  }
  EXPECT_EQ(h.events("short-locate-destinations").at(0)["payload"].dump(), R"(["LOCA","LOCB"])");
  const auto locate = h.events("short-locate-update").at(0)["payload"];
  EXPECT_EQ(locate["id"], "501");
  EXPECT_EQ(locate["symbol"], "GME");
  EXPECT_EQ(locate["status"], "PENDING");
  // The refresh asked for the day's orders.
  EXPECT_EQ(fake->requests("POST", "/api/orders/historyToOrders").size(), 1u);

  // Pushed while the session runs: a fill, the grown position, new metrics.
  fake->push({message("ORDERS", FakeJson::array({order(700001, "COMPLETED", 100)}), kAccount),
              message("POSITIONS", FakeJson::array({position(200)}), kAccount),
              message("ACCOUNT_METRICS", {{"allMetrics", {{"availableFunds", 83500.0}}}}, kAccount)});
  const auto pushed = state_where([](const Json& s) {
    return !s["positions"].empty() && s["positions"][0]["quantity"] == 200.0 && !s["orders"].empty() &&
           s["orders"][0]["status"] == "COMPLETED" && s["metrics"]["availableFunds"] == 83500.0;
  });
  EXPECT_FALSE(pushed.is_null()) << h.stderr_text();

  // Orders: the exact bodies the server receives; the reply body is the result.
  const std::vector<PlaceCase> cases{
      {{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10}, {"price", 150.25},
        {"stopPrice", nullptr}, {"tif", "DAY"}},
       R"({"accountId":"default:D111","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
       R"("legs":[{"instrumentId":3301,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("limitPrice":150.25,"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"N","timeInForce":"DAY"})"},
      // Selling out of the long position closes it; a market order carries no price.
      {{{"symbol", "aapl"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 200}, {"price", 151},
        {"stopPrice", nullptr}, {"tif", "DAY"}},
       R"({"accountId":"default:D111","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
       R"("legs":[{"instrumentId":3301,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"aapl"}],)"
       R"("orderSide":"SELL","orderType":"MARKET","quantity":-200,"requestId":"N","timeInForce":"DAY"})"},
      {{{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "STOP_LIMIT"}, {"quantity", 5}, {"price", 410.5},
        {"stopPrice", 410}, {"tif", "GTC"}},
       R"({"accountId":"default:D111","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
       R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"MSFT"}],"limitPrice":410.5,)"
       R"("orderSide":"BUY","orderType":"STOP_LIMIT","quantity":5,"requestId":"N","stopPrice":410.0,"timeInForce":"GTC"})"},
      {{{"symbol", "XYZ"}, {"side", "SELL"}, {"orderType", "STOP_MARKET"}, {"quantity", 2.5}, {"price", nullptr},
        {"stopPrice", 99}, {"tif", "GTX"}},
       R"({"accountId":"default:D111","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
       R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"XYZ"}],)"
       R"("orderSide":"SELL","orderType":"STOP_MARKET","quantity":-2.5,"requestId":"N","stopPrice":99.0,"timeInForce":"GTX"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    const auto placed = h.call("place_order", cases[i].args);
    ASSERT_TRUE(placed.contains("ok")) << placed.dump();
    EXPECT_EQ(placed["ok"].get<std::string>().rfind("{\"orderId\":" + std::to_string(900001 + i) + ",", 0), 0u)
        << placed.dump();
    const auto bodies = order_bodies(*fake);
    ASSERT_EQ(bodies.size(), i + 1);
    EXPECT_EQ(bodies[i], cases[i].body);
  }
  EXPECT_EQ(fake->requests("POST", "/api/prospectiveMetrics/orders/single").size(), cases.size());

  // Cancel: the reply body; then the server's refusal, with its text.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "700001"}})["ok"], R"({"status":"OK"})");
  const auto cancel = fake->requests("DELETE", "/api/orders/cancel").at(0);
  EXPECT_EQ(cancel["query"], "accountId=default%3AD111&orderChainId=700001");
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "700001"}})["error"],
            "HTTP error: cancel refused (HTTP 409): order already filled");
  EXPECT_EQ(h.call("request_short_locate", {{"symbol", "GME"}, {"quantity", 100}, {"destination", "LOCA"}})["error"],
            "HTTP error: Short locate issue rejected: No shares");

  // Search: a symbol the state does not know goes to the server.
  EXPECT_EQ(h.call("search_symbol", {{"query", "msf"}})["ok"].dump(),
            R"({"borrow_status":null,"description":"Microsoft Corp.","symbol":"MSFT"})");
  EXPECT_EQ(fake->requests("GET", "/api/suggest/multiasset").at(0)["params"]["text"], FakeJson::array({"MSF"}));

  // Refresh: the lists the channel delivered stay.
  EXPECT_EQ(h.call("refresh")["ok"], nullptr);
  const auto refreshed = h.call("get_trading_state")["ok"]["state"];
  EXPECT_EQ(refreshed["positions"].size(), 1u) << refreshed.dump();
  EXPECT_EQ(refreshed["orders"].size(), 1u) << refreshed.dump();

  // Account switch: the request, then the server's report through the channel.
  EXPECT_EQ(h.call("switch_account", {{"accountId", "default:D222"}})["ok"], nullptr);
  EXPECT_EQ(fake->requests("POST", "/api/accounts/switch").back()["query"], "accountId=default%3AD222");
  EXPECT_EQ(h.events("connection-status").back()["payload"]["account"], "default:D222");
  EXPECT_FALSE(state_where([](const Json& s) { return s["current_account"]["id"] == "default:D222"; }).is_null());

  // The server ends the push channel: a lost connection.
  fake->close_push(1000);
  const auto lost = h.wait_line([](const Json& l) {
    return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
  });
  ASSERT_TRUE(lost.has_value()) << h.stderr_text();
  EXPECT_EQ(lost->at("payload").dump(),
            R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x");
  EXPECT_NE(h.stderr_text().find("[ws] Server sent Close frame \xe2\x80\x94 stream ending\n"), std::string::npos);
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);

  // No secret anywhere: not in the replies and events, the console and debug lines, the
  // settings file or the order database.
  std::vector<std::string> secrets{kPassword, kCsrf};
  const auto with_cookies = fake->requests("GET", "/api/users/settings");
  for (const auto& r : fake->requests("POST", "/api/orders/single")) {
    const auto cookie = Fake::header(r, "Cookie");
    ASSERT_TRUE(cookie.has_value());
    for (std::size_t at = 0; at < cookie->size();) {  // every cookie's value
      const auto eq = cookie->find('=', at);
      const auto end = std::min(cookie->find("; ", at), cookie->size());
      if (eq != std::string::npos && eq < end && end - eq > 4) secrets.push_back(cookie->substr(eq + 1, end - eq - 1));
      at = end + 2;
    }
  }
  ASSERT_GE(secrets.size(), 4u);  // the session and the start page's cookie
  h.close_input();
  std::vector<std::pair<std::string, std::string>> places{{"stdout", ""}};
  for (const auto& l : h.lines()) places[0].second += l.dump() + "\n";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), read_file(entry.path()));
  }
  ASSERT_TRUE(std::filesystem::exists(home / "config" / "kestrova2" / "orders.db"));
  for (const auto& secret : secrets) {
    for (const auto& [where, text] : places) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }
}

// A push message over the client's size limit ends the channel on this side: the page is
// not told that the server closed it.
TEST_F(DxtradeE2E, APushMessageOverTheSizeLimitIsShownAsClosedHere) {
  start(scenario());
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << h.stderr_text();
  fake->push(FakeJson::array({FakeJson{{"big_text", 16 * 1024 * 1024 + 1}}}));
  const auto lost = h.wait_line([](const Json& l) {
    return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
  });
  ASSERT_TRUE(lost.has_value()) << h.stderr_text();
  EXPECT_EQ(lost->at("payload").dump(),
            R"x({"connected":false,"account":null,"status":"Disconnected (push channel closed by this program: a message was larger than 16777216 bytes)"})x");
  EXPECT_NE(h.stderr_text().find("[stream] Broker streaming channel disconnected (push channel closed by this program: "
                                 "a message was larger than 16777216 bytes)\n"),
            std::string::npos);
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
}

// A Disconnect ends the push channel at once with a Close message, also while the server
// keeps the channel busy with its heartbeat (nothing else would end it then: the channel's
// thread learns of a gone session only when it hands over an event).
TEST_F(DxtradeE2E, ADisconnectClosesThePushChannelWithACloseMessage) {
  auto busy = scenario();
  for (int i = 0; i < 60; ++i) {
    busy["push_on_open"].push_back(FakeJson{{"sleep_ms", 1000}});
    busy["push_on_open"].push_back("X");
  }
  start(busy);
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << h.stderr_text();
  ASSERT_TRUE(fake->matching([](const FakeJson& r) { return r["kind"] == "ws_close"; }).empty());
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  const auto closes = fake->wait_for([](const FakeJson& r) { return r["kind"] == "ws_close"; }, 1, 10s);
  EXPECT_EQ(closes.size(), 1u) << "the push channel was not closed with a Close message\n" << h.stderr_text();
  ASSERT_TRUE(eventually([&] {
    return h.stderr_text().find("[stream] Broker streaming channel disconnected (closed by this program: the trader "
                                "asked to disconnect)\n") != std::string::npos;
  })) << h.stderr_text();
  EXPECT_NE(h.stderr_text().find("[ws] Push channel closed by this program\n"), std::string::npos) << h.stderr_text();
  EXPECT_EQ(h.events("connection-status").back()["payload"]["status"], "Disconnected");
}

TEST_F(DxtradeE2E, ARefusedLoginFailsTheConnectWithTheServersReply) {
  start(scenario(), "wrong-password");
  auto& h = *harness;
  const auto reply = h.call("connect_broker", Json::object(), 60s);
  EXPECT_EQ(reply["error"],
            "Connection failed: login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"message\": \"Invalid "
            "credentials\",\n    \"successful\": false\n  }\n}")
      << reply.dump();
  EXPECT_TRUE(h.events("connection-status").empty());
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
  EXPECT_TRUE(fake->matching([](const FakeJson& r) { return r["kind"] == "ws_open"; }).empty());
}

}  // namespace
}  // namespace kestrova2::harness_support
