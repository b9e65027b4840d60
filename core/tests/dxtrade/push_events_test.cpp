// Decoded push messages to broker events, and the drains that apply them to a state.
#include "core/tests/dxtrade/support.h"

#include "core/src/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrova_test::dxtrade {
namespace {

using Message = dx::DxTradeMessage;

Json events_of(const std::string& envelope_text) { return json_of(decode(envelope_text).into_broker_events()); }

Json events_of(Message message) { return json_of(std::move(message).into_broker_events()); }

TEST(PushEvents, EachMessageKindGivesItsEvents) {
  struct Case {
    const char* envelope;
    const char* events;
  };
  for (const Case& c : {
           Case{R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":7}]}})",
                R"([{"Accounts":{"accounts":[{"id":"7"}],"current":null}}])"},
           Case{R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})", R"([{"AccountSwitched":{"account_id":"A"}}])"},
           Case{R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":5}}})",
                R"([{"Metrics":{"account_id":"A","metrics":{"equity":5.0}}}])"},
           Case{R"({"type":"ORDERS","accountId":"A","body":[]})", R"([{"Orders":{"account_id":"A","orders":[]}}])"},
           Case{R"({"type":"POSITIONS","body":[]})", R"([{"Positions":{"account_id":"","positions":[]}}])"},
           Case{R"({"type":"INSTRUMENTS","body":[{"symbol":"S"}]})",
                R"([{"Instruments":{"instruments":[{"symbol":"S"}]}}])"},
           Case{R"({"type":"QUOTE","body":[]})", "[]"},
           Case{R"({"type":"QUOTE","body":[{"symbol":"A","bid":1},{"symbol":"B","ask":2}]})",
                R"([{"PriceUpdate":{"quote":{"symbol":"A","bid":1.0}}},{"PriceUpdate":{"quote":{"symbol":"B","ask":2.0}}}])"},
           Case{R"({"type":"TRADE","body":[{"symbol":"A","last":1}]})",
                R"([{"PriceUpdate":{"quote":{"symbol":"A","last":1.0,"bid":null}}}])"},
           Case{R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})", "[]"},
           Case{R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})",
                R"([{"ShortLocateDestinations":{"destinations":[]}}])"},
           Case{R"({"type":"SHORT_LOCATE_REQUEST","body":{"id":"L","createdTime":1}})",
                R"([{"ShortLocateUpdate":{"request":{"id":"L"}}}])"},
           Case{R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"createdTime":1},{"orderId":2,"createdTime":1},)"
                R"({"orderId":3,"createdTime":1}]})",
                R"([{"ShortLocateUpdate":{"request":{"id":"1"}}},{"ShortLocateUpdate":{"request":{"id":"2"}}},)"
                R"({"ShortLocateUpdate":{"request":{"id":"3"}}}])"},
           Case{R"({"type":"SHORT_LOCATE_ORDER","body":[]})", "[]"},
           Case{R"({"type":"ZAVI_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"R"}}}})",
                R"([{"DefaultRoutes":{"routes":{"A":{"STOCK":"R"}}}}])"},
           Case{R"({"type":"USER_SETTINGS","body":{"settings":{"k":"v"}}})",
                R"([{"UserSettings":{"settings":{"k":"v"}}}])"},
           Case{R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
                R"("orderCode":"C","rejectReason":"R"}}]})",
                R"([{"OrderRejection":{"code":"C","symbol":"","reason":"R"}}])"},
           Case{R"({"type":"NOPE","body":{}})", "[]"},
       }) {
    CapturedLog quiet;
    EXPECT_TRUE(holds(Json::parse(c.events), events_of(c.envelope))) << c.envelope << "\n" << events_of(c.envelope);
  }
}

TEST(PushEvents, OnlyOrderBooksBecomeDepth) {
  const Json events = events_of(
      R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"},)"
      R"("bids":[{"price":9,"size":9}]},{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
      R"("bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"X","size":200},{"exchangeCode":"Y"}]},)"
      R"({"price":10.5,"size":1}],"asks":[]},{"orderBookSymbol":{"symbol":"B","modelFilter":"order"}},)"
      R"({"orderBookSymbol":{"symbol":"C","modelFilter":"ORDER"}}]})");
  EXPECT_EQ(events, Json::parse(R"([
    {"Depth":{"symbol":"A","bids":[{"price":10.5,"size":300,"venues":[["X",200],["Y",0]]},
                                   {"price":10.5,"size":1,"venues":[]}],"asks":[]}},
    {"Depth":{"symbol":"C","bids":[],"asks":[]}}])"));
}

TEST(PushEvents, EveryPrintIsAnEventOfItsSymbol) {
  const Json events = events_of(
      R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"exchangeCode":"X","price":1.5,"size":100},)"
      R"({"time":2,"price":1.25,"size":0.5,"type":"ODD"},{"time":3,"exchangeCode":"Z","price":2,"size":3}]},)"
      R"({"symbol":"B","list":[]}]})");
  EXPECT_EQ(events, Json::parse(R"([
    {"TimeAndSale":{"symbol":"A","exchange":"X","time_ms":1,"price":1.5,"size":100.0}},
    {"TimeAndSale":{"symbol":"A","exchange":"","time_ms":2,"price":1.25,"size":0.5}},
    {"TimeAndSale":{"symbol":"A","exchange":"Z","time_ms":3,"price":2.0,"size":3.0}}])"));
}

TEST(PushEvents, UnknownMessagesLogTheFirst200CharactersOfTheirBody) {
  Json body = Json::object();
  body["z"] = std::string(1000, 'x');
  body["a"] = 1;
  CapturedLog log;
  EXPECT_EQ(events_of(Message::Unknown{"SOMETHING", body}), Json::array());
  const std::string lines = log.take();
  const std::string expected =
      "[ws] Unhandled message type=SOMETHING body=" + (R"({"a":1,"z":")" + std::string(1000, 'x')).substr(0, 200) + "\n";
  EXPECT_NE(lines.find(expected), std::string::npos) << lines;
}

TEST(PushEvents, NothingIsLoggedWhileDebugLoggingIsOff) {
  ::testing::internal::CaptureStderr();
  (void)events_of(R"({"type":"ORDERS","body":[{"orderId":"x","version":"bad"}]})");
  (void)dx::parse_atmosphere_frame("12|not json at|X");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PushDrain, MessagesApplyInOrderAndUnknownChangesNothing) {
  kestrova_core::state::AppState state;
  const auto apply = [&](const std::string& text) { kestrova_core::dxtrade::ws::apply_message(state, decode(text)); };
  apply(R"({"type":"ORDERS","accountId":"A","body":[{"orderId":"1","quantity":5}]})");
  EXPECT_TRUE(state.orders.empty());  // waits for the account list
  apply(R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A"},"availableAccounts":[{"id":"A"},{"id":"B"}]}})");
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.orders[0].side, "BUY");
  EXPECT_EQ(state.orders[0].account, "A");
  const std::string before = state.to_json_text();
  {
    CapturedLog quiet;
    apply(R"({"type":"ORDERS","accountId":"A","body":{"not":"a list"}})");
    apply(R"({"type":"POSITIONS","accountId":"A","body":[{"uid":1}]})");
  }
  EXPECT_EQ(state.to_json_text(), before);
  apply(R"({"type":"QUOTE","body":[{"symbol":"S","bid":1,"ask":2}]})");
  apply(R"({"type":"TRADE","body":[{"symbol":"S","last":1.5,"volume":10}]})");
  EXPECT_EQ(state.prices.at("S"),
            (kestrova_core::types::PriceQuote{.symbol = "S", .bid = 1.0, .ask = 2.0, .last = 1.5, .volume = 10}));
  apply(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})");
  EXPECT_EQ(state.current_account_id(), "B");
  EXPECT_TRUE(state.orders.empty());
}

// The drains note whether the state's orders are a list the server sent for the account:
// only such a list may end an order the server no longer lists.
TEST(PushDrain, TheOrdersAreAWholeListOnlyWhenOneCameForTheCurrentAccount) {
  constexpr const char* kAccounts =
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A"},"availableAccounts":[{"id":"A"},{"id":"B"}]}})";
  constexpr const char* kOrdersA = R"({"type":"ORDERS","accountId":"A","body":[{"orderId":"1","quantity":5}]})";
  constexpr const char* kNoOrdersA = R"({"type":"ORDERS","accountId":"A","body":[]})";
  constexpr const char* kOrdersB = R"({"type":"ORDERS","accountId":"B","body":[{"orderId":"2"}]})";
  constexpr const char* kUnreadable = R"({"type":"ORDERS","accountId":"A","body":[{"orderId":"3","version":"x"}]})";
  constexpr const char* kToB = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})";
  constexpr const char* kToA = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})";
  constexpr const char* kNone = "the server sent none at connect";
  constexpr const char* kBad = "it held a record that could not be read";
  struct Case {
    const char* what;
    std::vector<const char*> messages;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases{
      {"no order list at all", {kAccounts}, kNone},
      {"a list for the account", {kAccounts, kOrdersA}, std::nullopt},
      {"an empty list for the account", {kAccounts, kNoOrdersA}, std::nullopt},
      {"a list held until the account list names its account", {kOrdersA, kAccounts}, std::nullopt},
      {"a held list for another account", {kOrdersB, kAccounts}, kNone},
      {"only another account's list", {kAccounts, kOrdersB}, kNone},
      {"a list that could not be read", {kAccounts, kUnreadable}, kBad},
      {"a list, then one that could not be read", {kAccounts, kOrdersA, kUnreadable}, kBad},
      {"one that could not be read, then a list", {kAccounts, kUnreadable, kOrdersA}, std::nullopt},
      {"a list, then a switch to another account", {kAccounts, kOrdersA, kToB}, kNone},
      {"a switch to another account and its list", {kAccounts, kOrdersA, kToB, kOrdersB}, std::nullopt},
      {"a switch to the same account keeps the list", {kAccounts, kOrdersA, kToA}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrova_core::state::AppState state;
    kestrova_core::dxtrade::ws::OrderListing listing;
    CapturedLog quiet;
    for (const char* text : c.messages) listing.apply(state, decode(text));
    EXPECT_EQ(listing.failure(), c.failure);
  }
}

}  // namespace
}  // namespace kestrova_test::dxtrade
