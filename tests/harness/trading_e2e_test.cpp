// A whole trading session through the command harness against the fake TWS gateway over
// real TCP on 127.0.0.1.
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

namespace kestrova2::harness_support {
namespace {

constexpr int kVersion = 176;

// Each test gets its own gateway and harness. Both start as empty optionals, so start must run
// before the test touches either of them.
class TradingE2E : public ::testing::Test {
 protected:
  // The order of steps matters. The gateway comes first, so its address exists when the settings
  // are written under home/config with account DU111. The harness comes last, so it starts with
  // those settings in place.
  void start(Json scenario) {
    gateway.emplace(kVersion, scenario);
    write_ibkr_settings(home / "config", gateway->address(), "DU111");
    harness.emplace(home);
  }
  // The harness is reset before the gateway, so the program under test stops while its peer is
  // still listening. The directory is removed with an error_code, so a failed delete does not
  // throw during teardown.
  void TearDown() override {
    harness.reset();
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // Gathers the "event" field of every line the harness has emitted so far, in order. Replies and
  // any other lines without that key are skipped, which lets tests check the order of
  // announcements.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& l : harness->lines()) {
      if (l.contains("event")) out.push_back(l["event"]);
    }
    return out;
  }

  // fresh_dir runs once per test object, so each test works in its own home directory.
  std::filesystem::path home = fresh_dir("trading-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<Harness> harness;
};

TEST_F(TradingE2E, AWholeSessionAgainstTheGateway) {
  start(gateway_scenario());
  auto& h = *harness;

  // Connect: announced, refreshed, then streaming.
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr);
  // After connect, the events must be one connection-status and then two state-updates. ASSERT_GE
  // stops the test before indexing if fewer than three arrived.
  const auto names = event_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "connection-status");
  EXPECT_EQ(names[1], "state-update");
  EXPECT_EQ(names[2], "state-update");
  const auto status = h.events("connection-status").at(0);
  // The payload is compared as dumped text, so both the key order and every value must match
  // exactly.
  EXPECT_EQ(status["payload"].dump(), R"({"connected":true,"account":"DU111","status":"IBKR: Connected"})");
  EXPECT_EQ(h.events("state-update").at(0)["target"], "main");

  // An order: the adapter's confirmation, the bytes at the gateway, the order's updates
  // through the stream, and its row in the order database.
  auto placed = h.call("place_order", {{"symbol", "msft"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 5},
                                       {"price", 410.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_TRUE(placed.contains("ok")) << placed.dump();
  EXPECT_EQ(placed["ok"], "Order 100 submitted");
  // The gateway receives the order on its own schedule. The test polls until exactly one such
  // message is there before reading it.
  ASSERT_TRUE(eventually([&] { return gateway->received(3).size() == 1; }));
  const auto sent = gateway->received(3);
  EXPECT_EQ(sent[0]["parsed"]["symbol"], "msft");
  EXPECT_EQ(sent[0]["parsed"]["action"], "BUY");
  // The gateway's parsed fields are strings, so the quantity 5 and the price 410.5 are checked as
  // "5" and "410.5".
  EXPECT_EQ(sent[0]["parsed"]["totalQuantity"], "5");
  EXPECT_EQ(sent[0]["parsed"]["lmtPrice"], "410.5");
  EXPECT_EQ(sent[0]["unread"], 0);
  // Waits until some state-update lists order 100 among its orders, which shows the order reached
  // the stream. The orderId is compared as the string "100".
  ASSERT_TRUE(h.wait_line([](const Json& l) {
    if (!l.contains("event") || l["event"] != "state-update") return false;
    for (const auto& o : l["payload"]["state"]["orders"]) {
      if (o["orderId"] == "100") return true;
    }
    return false;
  }));
  Json day;
  // The order database may lag behind the stream, so get_session_orders is polled. day keeps the
  // last reply, so a failure prints it. value("ok", array) turns an error reply into an empty
  // list, so the loop just retries.
  ASSERT_TRUE(eventually([&] {
    day = h.call("get_session_orders");
    for (const auto& o : day.value("ok", Json::array())) {
      if (o["orderId"] == "100") return true;
    }
    return false;
  })) << day.dump();

  // Half of the short XYZ position is bought back at market.
  auto closed = h.call("close_symbol_position", {{"symbol", "xyz"}, {"fraction", 0.5}, {"price", nullptr}});
  // The gateway's record shows the lowercase "xyz" sent upper-cased as XYZ. Buying back a short
  // goes out as BUY, and a null price gives a MKT order.
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  // Index 1 is the close order only because the order placed above is the first message the
  // gateway received.
  ASSERT_TRUE(eventually([&] { return gateway->received(3).size() == 2; }));
  const auto close_order = gateway->received(3)[1]["parsed"];
  EXPECT_EQ(close_order["symbol"], "XYZ");
  EXPECT_EQ(close_order["action"], "BUY");
  EXPECT_EQ(close_order["totalQuantity"], "50");
  EXPECT_EQ(close_order["orderType"], "MKT");

  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "100"}})["ok"], "Order 100 cancelled");
  // A partial query "aap" resolves to AAP, and borrow_status comes back null.
  EXPECT_EQ(h.call("search_symbol", {{"query", "aap"}})["ok"].dump(),
            R"({"borrow_status":null,"description":"ADVANCE AUTO PARTS","symbol":"AAP"})");
  EXPECT_EQ(h.call("subscribe_quotes", {{"symbols", {"AAPL"}}})["ok"], nullptr);
  // Short locate answers with an error reply, not with ok.
  EXPECT_EQ(h.call("request_short_locate", {{"symbol", "a"}, {"quantity", 1}, {"destination", "d"}})["error"],
            "HTTP error: Short locate not supported");

  // Account switch: announced with the new account, the state follows it.
  EXPECT_EQ(h.call("switch_account", {{"accountId", "DU222"}})["ok"], nullptr);
  // The newest connection-status carries DU222. The trading state then reports that account with
  // its single ABC position.
  EXPECT_EQ(h.events("connection-status").back()["payload"]["account"], "DU222");
  auto snapshot = h.call("get_trading_state")["ok"];
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_EQ(snapshot["account"], "DU222");
  ASSERT_EQ(snapshot["state"]["positions"].size(), 1u);
  EXPECT_EQ(snapshot["state"]["positions"][0]["symbol"], "ABC");
  EXPECT_EQ(h.call("refresh")["ok"], nullptr);

  // With the settings written by start, get_hotkeys returns six bindings.
  EXPECT_EQ(h.call("get_hotkeys")["ok"].size(), 6u);
  EXPECT_EQ(h.call("diag_log", {{"msg", "fetchShortLocateState() called"}})["ok"], nullptr);
  // diag_log writes the message to stderr behind a "[JS] " prefix and ends it with a newline.
  EXPECT_NE(h.stderr_text().find("[JS] fetchShortLocateState() called\n"), std::string::npos);

  // Disconnect: announced, the connection closes, and the stream ends without a report of
  // a lost connection; its last line says this program ended it.
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  EXPECT_EQ(h.events("connection-status").back()["payload"]["status"], "Disconnected");
  // The sockets close asynchronously, so all_closed is polled for up to 5 seconds.
  EXPECT_TRUE(eventually([&] { return gateway->all_closed(); }, 5s));
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
  // Closing the harness input lets the program finish, and the stream's closing line then appears
  // on stderr.
  h.close_input();
  const std::string ended =
      "[stream] Broker streaming channel disconnected (closed by this program: the trader asked to disconnect)\n";
  EXPECT_TRUE(eventually([&] { return h.stderr_text().find(ended) != std::string::npos; })) << h.stderr_text();
  const auto err = h.stderr_text();
  // The first "[stream]" text must be the closing line, and nothing with that prefix may follow
  // it. So the stream printed exactly one line and never reported a lost connection.
  EXPECT_EQ(err.find("[stream]"), err.find(ended)) << err;  // the stream's one line
  EXPECT_EQ(err.find("[stream]", err.find(ended) + 1), std::string::npos) << err;
}

TEST_F(TradingE2E, TheGatewayHangingUpIsALostConnection) {
  auto scenario = gateway_scenario();
  scenario["close_on"] = Json::array({81});  // a symbol search makes the gateway hang up
  start(scenario);
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr);
  (void)h.call("search_symbol", {{"query", "zzz"}});
  auto lost = h.wait_line(
      [](const Json& l) {
        return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
      },
      5s);
  ASSERT_TRUE(lost.has_value());
  // After the loss, the connection-status payload reports the account as null.
  EXPECT_EQ(lost->at("payload").dump(),
            R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x");
  const auto err = h.stderr_text();
  const auto first = err.find("[stream] Broker streaming channel disconnected (server closed connection)\n");
  const auto second = err.find("[stream] Unexpected broker disconnect \xe2\x80\x94 notifying frontend\n");
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(second, std::string::npos) << err;
  // The stream logs the disconnect before it logs that the frontend is being notified.
  EXPECT_LT(first, second);
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);
  // Disconnecting after the connection was lost still replies ok with null.
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(TradingE2E, ABadLineAndAnUnknownCommandAreAnswered) {
  start(gateway_scenario());
  auto& h = *harness;
  // A bare JSON string is not a command object. It is answered with a bad_input line, so the wait
  // matches on that key and not on a reply.
  h.send(Json("not a command"));
  EXPECT_TRUE(h.wait_line([](const Json& l) { return l.contains("bad_input"); }).has_value());
  // Command names are matched exactly, so the mixed-case Get_Version is not found.
  EXPECT_EQ(h.call("Get_Version")["error"], "Command Get_Version not found");
  // When required keys are missing, the error names side and the command it belongs to.
  EXPECT_EQ(h.call("place_order", {{"symbol", "A"}})["error"],
            "invalid args `side` for command `place_order`: command place_order missing required key side");
}

TEST_F(TradingE2E, DeeplyNestedArgumentsAreAnsweredLikeAnyOther) {
  start(gateway_scenario());
  auto& h = *harness;
  constexpr int kDepth = 50'000;
  const auto nested = [](const std::string& open, const std::string& close, const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += open;
    text += inner;
    for (int i = 0; i < kDepth; ++i) text += close;
    return text;
  };
  // Read on the harness's thread and in a command task; the readers refuse the value.
  h.send_text(R"({"cmd":"save_hotkeys","id":1,"args":{"hotkeys":)" + nested("[", "]") + "}}");
  h.send_text(R"({"cmd":"get_version","id":2,"args":)" + nested("[", "]") + "}");
  h.send_text(R"({"cmd":"get_hotkeys","id":3,"args":{"unused":)" + nested(R"({"a":)", "}", "1") + "}}");
  // Replies are matched by id, so the three may arrive in any order. A missing reply becomes the
  // text "no reply", so the comparison fails with a message instead of dereferencing an empty
  // optional.
  const auto reply = [&](int id) {
    auto line = h.wait_line([id](const Json& l) { return l.contains("reply") && l["id"] == id; });
    return line ? line->dump() : std::string("no reply");
  };
  // The error reports only the outermost mismatch: an array where a HotkeyBinding object was
  // expected.
  EXPECT_EQ(reply(1), R"({"reply":"save_hotkeys","id":1,"error":"invalid args `hotkeys` for command `save_hotkeys`: )"
                      R"(invalid type: array, expected an object for HotkeyBinding"})");
  // get_version still answers normally even though its whole args value is the deep array.
  EXPECT_EQ(reply(2), R"x({"reply":"get_version","id":2,"ok":"0.1.1374 (0636e354)"})x");
  // rfind from position 0 checks only that the reply starts with this prefix. The deeply nested
  // unused key does not stop get_hotkeys from listing its bindings.
  EXPECT_EQ(reply(3).rfind(R"({"reply":"get_hotkeys","id":3,"ok":[{"key":)", 0), 0u) << reply(3);
}

}  // namespace
}  // namespace kestrova2::harness_support
