// IbkrHandle over a real TCP session with the fake gateway, at several negotiated
// versions: what goes out on the wire for orders and cancels, and the exact texts.
#include "core/src/ibkr/mod.h"
#include "core/tests/ibkr/harness.h"

#include <gtest/gtest.h>

#include <future>

namespace kestrova_core::ibkr {
namespace {

using namespace testing;
namespace kt = ::kestrova_core::types;

struct Connected {
  std::unique_ptr<FakeGateway> gw;
  broker::BrokerSession session;
  IbkrHandle& handle() const { return static_cast<IbkrHandle&>(*session.handle); }
};

Connected open_session(int version, const Json& scenario, Timings timings = quick_timings()) {
  auto gw = std::make_unique<FakeGateway>(version, scenario);
  auto session = connect(config_for(*gw), timings);
  if (!session) throw std::runtime_error(session.error().to_string());
  return Connected{std::move(gw), std::move(*session)};
}

// A market order to buy one AAPL for the day.
const broker::OrderRequest kBuyOne{.symbol = "AAPL", .quantity = 1};

std::string error_text(const broker::Result<std::string>& r) {
  return r ? std::string("no error: ") + *r : r.error().to_string();
}

class IbkrHandleAtVersion : public ::testing::TestWithParam<int> {};

TEST_P(IbkrHandleAtVersion, PlacesOrdersInTheRightDirectionWithTheExactFields) {
  StderrCapture err;  // keeps the connect lines out of the test log
  auto c = open_session(GetParam(), base_scenario());
  const auto& h = c.handle();
  struct Case {
    broker::Side side;
    broker::OrderType type;
    std::optional<double> price;
    broker::TimeInForce tif;
    std::string action, order_type, lmt_price, wire_tif;
  };
  using S = broker::Side;
  using T = broker::OrderType;
  using F = broker::TimeInForce;
  const std::vector<Case> cases{
      {S::Buy, T::Market, std::nullopt, F::Day, "BUY", "MKT", "", "DAY"},
      {S::Buy, T::Limit, 10.5, F::Gtc, "BUY", "LMT", "10.5", "GTC"},
      {S::Sell, T::Market, 99.0, F::Ioc, "SELL", "MKT", "", "IOC"},  // a market order carries no price
      {S::Sell, T::Limit, 0.05, F::Gtx, "SELL", "LMT", "0.05", "DAY"},
      {S::Sell, T::Limit, 1.0, F::Day, "SELL", "LMT", "1", "DAY"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const auto placed = h.place_order({"AAPL", k.side, k.type, 100, k.price, 1.0, k.tif,
                                       broker::PositionEffect::Closing, "265598"});
    ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
    EXPECT_EQ(*placed, fmt::format("Order {} submitted", 100 + i));  // consecutive ids
  }
  const auto sent = c.gw->wait_for(3, cases.size());
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    ASSERT_FALSE(sent[i].contains("parse_error")) << sent[i].dump();
    EXPECT_EQ(sent[i]["unread"], 0);
    const auto& f = sent[i]["parsed"];
    EXPECT_EQ(f["orderId"], std::to_string(100 + i));
    EXPECT_EQ(f["action"], k.action) << i;
    EXPECT_EQ(f["orderType"], k.order_type);
    EXPECT_EQ(f["lmtPrice"], k.lmt_price);
    EXPECT_EQ(f["auxPrice"], "");  // the stop price is not sent
    EXPECT_EQ(f["tif"], k.wire_tif);
    EXPECT_EQ(f["totalQuantity"], "100");
    EXPECT_EQ(f["account"], "DU111");
    EXPECT_EQ(f["symbol"], "AAPL");
    EXPECT_EQ(f["secType"], "STK");
    EXPECT_EQ(f["exchange"], "SMART");
    EXPECT_EQ(f["currency"], "USD");
    EXPECT_EQ(f["openClose"], "");
  }
  h.disconnect();
}

TEST_P(IbkrHandleAtVersion, RefusedOrdersSendNothing) {
  StderrCapture err;
  auto c = open_session(GetParam(), base_scenario());
  const auto& h = c.handle();
  struct Case {
    broker::OrderType type;
    std::optional<double> price;
    std::string text;
  };
  // Sides and order types the order entry cannot read never get this far.
  const std::vector<Case> cases{
      {broker::OrderType::Limit, std::nullopt, "config error: Limit price required for LIMIT orders"},
      {broker::OrderType::StopMarket, 1.0, "config error: Unsupported order type: STOP_MARKET"},
      {broker::OrderType::StopLimit, 1.0, "config error: Unsupported order type: STOP_LIMIT"},
  };
  for (const auto& k : cases) {
    const auto r = h.place_order({.symbol = "AAPL", .type = k.type, .quantity = 1, .limit_price = k.price});
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_EQ(r.error().kind(), error::ErrorKind::ConfigError);
    EXPECT_EQ(r.error().to_string(), k.text);
  }
  // The next good order still gets the first id, and is the only order the gateway saw.
  EXPECT_EQ(*h.place_order(kBuyOne),
            "Order 100 submitted");
  ASSERT_EQ(c.gw->wait_for(3).size(), 1u);
  EXPECT_EQ(c.gw->received(3).front()["parsed"]["orderId"], "100");
  h.disconnect();
}

// An open order as the gateway lists it: order id, permanent id, client id (by default the
// id every connect here asks for), status.
Json listed(int order_id, std::int64_t perm_id, int client_id = kDefaultClientId, const char* status = "Submitted") {
  return Json{{"type", "open_order"}, {"order_id", order_id}, {"perm_id", perm_id}, {"client_id", client_id},
              {"symbol", "AAPL"},     {"status", status},     {"account", "DU111"}};
}

TEST_P(IbkrHandleAtVersion, CancelsGoByTheOrderIdTheGatewayKnowsAndAnswerOnlyWhenItConfirms) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["open_orders"] = {listed(12, 9012),    listed(7, 0),        listed(-5, 0),     listed(13, 9013),
                             listed(14, 9014),    listed(15, 9015),    listed(0, 5001, 0), listed(16, 9016, 2001, "Filled"),
                             listed(20, 9020, 5), listed(20, 9021, 0), listed(20, 9022)};
  scenario["completed_orders"] = {{{"symbol", "MSFT"}, {"perm_id", 8000}, {"status", "Cancelled"}}};
  scenario["cancel_replies"] = {{"12", "ApiCancelled"}, {"13", "error"}, {"14", "pending"}, {"15", "none"}};
  auto timings = quick_timings();
  timings.cancel_confirm = 1s;
  auto c = open_session(GetParam(), scenario, timings);
  const auto& h = c.handle();
  struct Case {
    std::string chain_id;
    std::string result;  // the answer, or the failure text
    std::optional<std::string> sent_id;
  };
  const std::vector<Case> cases{
      {"9012", "Order 9012 cancelled", "12"},  // the page's id is the permanent one
      {"+7", "Order 7 cancelled", "7"},        // Cancelled after the gateway's 202 acknowledgement
      {"007", "Order 7 cancelled", "7"},
      {"-5", "Order -5 cancelled", "-5"},
      {"9013",
       "config error: Failed to cancel order: TWS error 10147: OrderId 13 that needs to be cancelled is not found.",
       "13"},
      {"9014", "Order 9014 cancelled", "14"},  // the gateway's 202 "Order Canceled" alone confirms it
      {"9015",
       "outcome not known: the cancel of order 9015 was sent, but TWS/Gateway did not answer within 1000 ms. Check your "
       "orders before sending again.",
       "15"},
      // Refused without a word to the gateway, each order named as the orders panel shows it
      // when it is known.
      {"12", "Order 12 is not open at the broker", std::nullopt},                      // goes by 9012
      {"8000", "Order MSFT BUY LIMIT 0 is not open at the broker", std::nullopt},      // completed
      {"9016", "Order AAPL BUY LIMIT 0 is not open at the broker", std::nullopt},      // filled
      {"404", "Order 404 is not open at the broker", std::nullopt},
      {"5001", "Order AAPL BUY LIMIT 0 was placed in TWS and can only be cancelled there", std::nullopt},
      // Another client's orders, whose number this client's own order 20 also has: the
      // gateway would refuse their cancel from this client id, or end order 20 instead.
      {"9020",
       "Order AAPL BUY LIMIT 0 was placed as client 5; this connection is client 2001. Cancel it in TWS, or "
       "reconnect as client 5.",
       std::nullopt},
      {"9021",
       "Order AAPL BUY LIMIT 0 was placed as client 0; this connection is client 2001. Cancel it in TWS, or "
       "reconnect as client 0.",
       std::nullopt},
      {"9022", "Order 9022 cancelled", "20"},  // this client's own order 20
      {"abc", "config error: Invalid order ID: abc", std::nullopt},
      {"", "config error: Invalid order ID: ", std::nullopt},
      {" 12", "config error: Invalid order ID:  12", std::nullopt},
  };
  std::vector<std::string> expected_ids;
  for (const auto& k : cases) {
    const auto r = h.cancel_order("ignored", k.chain_id);
    EXPECT_EQ(r ? *r : r.error().to_string(), k.result) << k.chain_id;
    // What is refused here is the order's own matter, never the settings'.
    if (!r && k.result.starts_with("Order ")) {
      EXPECT_EQ(r.error().kind(), error::ErrorKind::Refused) << k.chain_id;
    }
    if (k.sent_id) expected_ids.push_back(*k.sent_id);
  }
  const auto unknown = h.cancel_order("", "9015");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), error::ErrorKind::OutcomeUnknown);
  expected_ids.push_back("15");
  const auto sent = c.gw->wait_for(4, expected_ids.size());
  std::vector<std::string> ids;
  for (const auto& s : sent) {
    EXPECT_EQ(s["unread"], 0);
    ids.push_back(s["parsed"]["orderId"]);
    EXPECT_EQ(s["parsed"].contains("manualOrderCancelTime"), GetParam() >= 169);
  }
  EXPECT_EQ(ids, expected_ids);
  h.disconnect();
}

TEST_P(IbkrHandleAtVersion, SearchAndInstrumentDetails) {
  StderrCapture err;
  auto c = open_session(GetParam(), base_scenario());
  const auto& h = c.handle();

  const auto found = h.search_symbol("AAP");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  const bool descriptions = GetParam() >= 176;  // the gateway sends them from that version on
  EXPECT_EQ((*found)[0], (kt::SymbolSuggest{std::nullopt, "265598", "AAPL",
                                            descriptions ? std::optional<std::string>("APPLE INC") : std::nullopt,
                                            "Stock", "SMART"}));
  EXPECT_EQ((*found)[1], (kt::SymbolSuggest{std::nullopt, "9999", "AAP", std::nullopt, "Warrant", "SMART"}));
  const auto none = h.search_symbol("QQQQQ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h.search_symbol("ERROR").error().to_string(),
            "config error: Symbol search failed: TWS error 162: Historical Market Data Service error message");
  // Text beyond ASCII is the gateway's to match, not ours to refuse.
  const std::string accented = "SOCI\xC3\x89T\xC3\x89";
  const auto unicode = h.search_symbol(accented);
  ASSERT_TRUE(unicode.has_value()) << unicode.error().to_string();
  EXPECT_EQ(c.gw->wait_for(81, 4).back()["fields"][2], accented);
  EXPECT_EQ(h.search_symbol("AB\nC").error().to_string(),
            "config error: Symbol search failed: text holds the control character U+000A at byte 2");

  const auto aapl = h.get_instrument_info("AAPL");
  ASSERT_TRUE(aapl.has_value()) << aapl.error().to_string();
  EXPECT_EQ(aapl->id, "265598");
  EXPECT_EQ(aapl->description, "APPLE INC");
  EXPECT_EQ(aapl->type, "Stock");
  EXPECT_EQ(aapl->currency, "USD");
  EXPECT_EQ(aapl->priceIncrement, 0.01);
  EXPECT_FALSE(aapl->multiplier.has_value());
  EXPECT_EQ(aapl->tradingHours, "20240102:0930-20240102:1600; 20240103:CLOSED");
  const auto es = h.get_instrument_info("ES");
  ASSERT_TRUE(es.has_value());
  EXPECT_EQ(es->multiplier, 50.0);
  EXPECT_FALSE(es->priceIncrement.has_value());
  EXPECT_EQ(es->description, "");
  EXPECT_EQ(h.get_instrument_info("NOPE").error().to_string(), "config error: No contract found for NOPE");
  EXPECT_EQ(h.get_instrument_info("EMPTY").error().to_string(), "config error: No contract found for EMPTY");
  // The symbol goes out exactly as given.
  (void)h.get_instrument_info(" aapl");
  EXPECT_EQ(c.gw->wait_for(9, 5).back()["fields"][4], " aapl");
  h.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Versions, IbkrHandleAtVersion, ::testing::Values(150, 163, 176),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });

TEST(IbkrHandle, FetchesFollowTheCurrentAccount) {
  StderrCapture err;
  auto c = open_session(176, base_scenario());
  const auto& h = c.handle();
  const auto positions = h.get_positions();
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].uid, "DU111-42");
  const auto orders = h.get_orders();
  ASSERT_TRUE(orders.has_value());
  ASSERT_EQ(orders->size(), 2u);  // every account's open orders
  EXPECT_EQ((*orders)[1].account, "DU222");

  ASSERT_TRUE(h.switch_account("DU222").has_value());
  EXPECT_EQ(h.account(), "DU222");
  ASSERT_EQ(h.get_positions()->size(), 1u);
  EXPECT_EQ(h.get_positions()->front().symbol, "ABC");
  ASSERT_TRUE(h.place_order(kBuyOne));
  EXPECT_EQ(c.gw->wait_for(3).front()["parsed"]["account"], "DU222");

  ASSERT_TRUE(h.switch_account("NOT-MINE").has_value());  // stored unchecked
  EXPECT_TRUE(h.get_positions()->empty());
  h.disconnect();
}

TEST(IbkrHandle, OrderIdsOnlyRiseAlsoWhenASubmissionFails) {
  StderrCapture err;
  auto c = open_session(176, base_scenario());
  const auto& h = c.handle();
  const std::string bad_symbol("A\0B", 3);  // the wire cannot carry it
  const auto refused = h.place_order({.symbol = bad_symbol, .quantity = 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("config error: Failed to place order: ")) << error_text(refused);
  EXPECT_EQ(*h.place_order({.symbol = "AAPL", .side = broker::Side::Sell, .quantity = 1}),
            "Order 101 submitted");
  h.disconnect();
}

TEST(IbkrHandle, DisconnectEndsEveryClientOperationButNotTheChecks) {
  StderrCapture err;
  auto c = open_session(176, base_scenario());
  const auto& h = c.handle();
  h.disconnect();
  EXPECT_TRUE(eventually([&] { return c.gw->all_closed(); }));  // the socket is closed
  const std::string gone = "config error: IBKR client disconnected";
  EXPECT_EQ(error_text(h.place_order(kBuyOne)),
            gone);
  EXPECT_EQ(error_text(h.place_order({.symbol = "AAPL", .type = broker::OrderType::StopMarket, .quantity = 1,
                                      .limit_price = 1.0})),
            "config error: Unsupported order type: STOP_MARKET");
  EXPECT_EQ(error_text(h.cancel_order("", "11")), gone);
  EXPECT_EQ(error_text(h.cancel_order("", "x")), "config error: Invalid order ID: x");
  EXPECT_EQ(h.search_symbol("AAP").error().to_string(), gone);
  EXPECT_EQ(h.get_instrument_info("AAPL").error().to_string(), gone);
  EXPECT_EQ(h.get_positions().error().to_string(), gone);
  EXPECT_EQ(h.get_orders().error().to_string(), gone);
  EXPECT_EQ(h.client().error().to_string(), gone);
  EXPECT_TRUE(h.switch_account("DU222").has_value());
  EXPECT_EQ(h.broker_name(), "ibkr");
  EXPECT_EQ(error_text(h.close_position("P1", "XYZ")), "config error: Use close_symbol_position for XYZ instead");
  EXPECT_EQ(h.request_short_locate("XYZ", 100, "LOC").error(), error::Error::HttpError("Short locate not supported"));
  EXPECT_TRUE(h.subscribe_quotes({}).has_value());
  h.disconnect();
  EXPECT_EQ(err.count("[ibkr] disconnect: setting shutdown flag"), 2u);
  EXPECT_EQ(err.count("[ibkr] disconnect: client dropped, subscriptions will unblock"), 1u);
  EXPECT_EQ(err.count("[ibkr] disconnect: client already gone"), 1u);
  const auto lines = err.lines();
  const auto first = std::find(lines.begin(), lines.end(), "[ibkr] disconnect: setting shutdown flag");
  ASSERT_NE(first, lines.end());
  ASSERT_NE(first + 1, lines.end());
  EXPECT_EQ(*(first + 1), "[ibkr] disconnect: client dropped, subscriptions will unblock");
}

TEST(IbkrHandle, ListsWhatTheGatewayHoldsAndItsLinkFollowsTheSocket) {
  StderrCapture err;
  struct Case {
    const char* what;
    void (*end)(const Connected&);
    bool alive;
  };
  const Case cases[] = {
      {"open", [](const Connected&) {}, true},
      {"gateway hung up", [](const Connected& c) { c.gw->hang_up(); }, false},
      {"disconnected", [](const Connected& c) { c.handle().disconnect(); }, false},
  };
  for (const auto& k : cases) {
    auto c = open_session(176, base_scenario());
    const broker::BrokerHandle& h = c.handle();  // through the seam, as the app sees it
    k.end(c);
    EXPECT_TRUE(eventually([&] { return h.link_alive() == std::optional<bool>(k.alive); })) << k.what;
    EXPECT_EQ(h.capabilities(), (broker::Capabilities{.lists_positions_and_orders = true,
                                                      .needs_link_probe = true,
                                                      .gives_market_depth = false}))
        << k.what;
  }
}

TEST(IbkrHandle, ACancelWaitEndsWhenTheConnectionGoesWithAnUnknownOutcome) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["open_orders"] = {listed(20, 0), listed(21, 0)};
  scenario["cancel_replies"] = {{"20", "none"}};  // never answered
  scenario["close_on"] = Json::array({4});
  auto timings = quick_timings();
  timings.cancel_confirm = 30s;  // far beyond the test: only the dropped connection may end it
  const std::string ended =
      "outcome not known: the cancel of order {} was sent, but the connection to TWS/Gateway ended before it "
      "answered. Check your orders before sending again.";
  {
    auto c = open_session(176, scenario, timings);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(c.handle().cancel_order("", "21")), fmt::format(fmt::runtime(ended), 21));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    c.handle().disconnect();
  }
  {
    scenario.erase("close_on");
    auto c = open_session(176, scenario, timings);
    auto pending = std::async(std::launch::async, [&] { return c.handle().cancel_order("", "20"); });
    c.gw->wait_for(4);
    c.handle().disconnect();  // the wait holds no client, so this closes the connection
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error_text(pending.get()), fmt::format(fmt::runtime(ended), 20));
  }
}

TEST(IbkrHandle, AnOrderWhoseAnswerIsMissingHasAnUnknownOutcome) {
  StderrCapture err;
  struct Case {
    const char* what;
    Json change;  // to the scenario
    std::chrono::milliseconds confirm;
    std::chrono::milliseconds probe;  // the quiet time before the gateway is asked for its time
    std::string why;
  };
  const std::vector<Case> cases{
      {"connection lost after sending", {{"close_on", {3}}}, 5s, 60s,
       "the connection to TWS/Gateway ended before it answered"},
      {"no answer", {{"silent", {3}}}, 300ms, 60s, "TWS/Gateway did not answer within 300 ms"},
      {"unreadable answer",
       {{"place_script", {{{"type", "raw"}, {"fields", {3, "not-an-order-id", "Submitted"}}}}}},
       1s, 60s, "TWS/Gateway's answer could not be read"},
      {"gateway hung", {{"hang_on", {3}}}, 10s, 300ms, "TWS/Gateway stopped responding before it answered"},
  };
  for (const auto& k : cases) {
    auto scenario = base_scenario();
    scenario.update(k.change);
    auto timings = quick_timings();
    timings.place_confirm = k.confirm;
    timings.client.liveness_idle = k.probe;
    timings.client.liveness_answer = 1s;
    auto c = open_session(176, scenario, timings);
    const auto placed = c.handle().place_order({.symbol = "AAPL", .quantity = 10});
    ASSERT_FALSE(placed.has_value()) << k.what;
    EXPECT_EQ(placed.error().kind(), error::ErrorKind::OutcomeUnknown) << k.what;
    EXPECT_EQ(placed.error().to_string(),
              fmt::format("outcome not known: order 100 (BUY 10 AAPL) was sent, but {}. Check your orders before "
                          "sending again.",
                          k.why))
        << k.what;
    EXPECT_EQ(c.gw->wait_for(3).size(), 1u) << k.what;  // it did go out
    c.handle().disconnect();
  }
}

TEST(IbkrHandle, ALostConnectionAnswersNotConnected) {
  StderrCapture err;
  auto c = open_session(176, base_scenario());
  const broker::BrokerHandle& h = c.handle();
  c.gw->hang_up();
  ASSERT_TRUE(eventually([&] { return h.link_alive() == std::optional<bool>(false); }));
  const std::string lost = "config error: Not connected";
  EXPECT_EQ(error_text(h.place_order(kBuyOne)), lost);
  EXPECT_EQ(error_text(h.cancel_order("", "11")), lost);
  EXPECT_EQ(h.search_symbol("AAP").error().to_string(), lost);
  EXPECT_EQ(h.get_instrument_info("AAPL").error().to_string(), lost);
  EXPECT_EQ(h.get_positions().error().to_string(), lost);
  EXPECT_EQ(h.get_orders().error().to_string(), lost);
  EXPECT_EQ(c.gw->received(3).size(), 0u);
  c.handle().disconnect();
}

// Orders the app hands over as last known, while the gateway's list could not be read, are
// cancelled by their TWS order id when they were placed under this connection's client id;
// one of another client id, or of a client id not known, is refused without a word to the
// gateway (its order id is another order's for this client id). An order the gateway
// described keeps what it said, and one without an order id cannot be cancelled from here.
TEST(IbkrHandle, RecalledOrdersAreCancelledByTheirOrderIdUnderTheirOwnClientIdOnly) {
  StderrCapture err;
  auto scenario = base_scenario();
  const Json described_here{{"type", "open_order"}, {"order_id", 11}, {"perm_id", 9011}, {"symbol", "AAPL"},
                            {"status", "Submitted"}, {"account", "DU111"}, {"client_id", kDefaultClientId}};
  // The gateway holds order 501 of this client too, but its listing at connect leaves it out.
  scenario["open_orders"] = {described_here, listed(501, 900501)};
  scenario["connections"] = {{"1", {{"open_orders", {described_here}}}}};
  auto c = open_session(176, scenario);
  const auto& h = c.handle();
  const auto order = [](const char* chain, std::optional<const char*> order_id, std::optional<std::int64_t> client) {
    kt::Order o;
    o.orderChainId = chain;
    if (order_id) o.clientOrderId = *order_id;
    o.clientId = client;
    return o;
  };
  h.recall_orders(std::vector<kt::Order>{
      order("900501", "501", kDefaultClientId), order("9011", "77", 7),  // the gateway says 11, client 2001
      order("900502", std::nullopt, kDefaultClientId), order("900503", "501", 7),
      order("900504", "501", std::nullopt)});

  EXPECT_EQ(error_text(h.cancel_order("", "900501")), "no error: Order 900501 cancelled");
  EXPECT_EQ(error_text(h.cancel_order("", "9011")), "no error: Order 9011 cancelled");
  EXPECT_EQ(error_text(h.cancel_order("", "900502")), "Order 900502 is not open at the broker");
  EXPECT_EQ(error_text(h.cancel_order("", "900503")),
            "Order 900503 was placed as client 7; this connection is client 2001. Cancel it in TWS, or reconnect as "
            "client 7.");
  EXPECT_EQ(error_text(h.cancel_order("", "900504")),
            "Order 900504 cannot be cancelled from here: the client id it was placed under is not known. Cancel it "
            "in TWS.");
  // The gateway reads one connection in order: once it answered a search sent after them,
  // every cancel that went out is in its log.
  ASSERT_TRUE(h.search_symbol("AAP").has_value());
  const auto sent = c.gw->received(4);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["parsed"]["orderId"], "501");
  EXPECT_EQ(sent[1]["parsed"]["orderId"], "11");
  h.disconnect();
}

TEST(IbkrHandle, AFailedListingIsAnErrorNeverAnEmptyList) {
  StderrCapture err;
  struct Case {
    int silent;
    std::string positions;  // texts of get_positions and get_orders, empty when they succeed
    std::string orders;
  };
  const std::string late = "TWS/Gateway did not finish the answer within 1000 ms";
  const std::vector<Case> cases{
      {61, "config error: Failed to fetch positions: " + late, ""},
      {16, "", "config error: Failed to fetch orders: " + late},
      {99, "", "config error: Failed to fetch completed orders: " + late},
  };
  for (const auto& k : cases) {
    auto timings = quick_timings();
    timings.client.request = 1s;
    auto scenario = base_scenario();
    scenario["answer_first"] = {{std::to_string(k.silent), 1}};  // the connect's own listing goes through
    auto s = open_session(176, scenario, timings);
    const auto& h = s.handle();
    const auto positions = h.get_positions();
    EXPECT_EQ(positions ? std::string() : positions.error().to_string(), k.positions) << k.silent;
    const auto orders = h.get_orders();
    EXPECT_EQ(orders ? std::string() : orders.error().to_string(), k.orders) << k.silent;
    if (!k.positions.empty()) {
      EXPECT_GT(err.count("[ibkr] failed to fetch positions: " + late), 0u);
    }
    h.disconnect();
  }
}

}  // namespace
}  // namespace kestrova_core::ibkr
