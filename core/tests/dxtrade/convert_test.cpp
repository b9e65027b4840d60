// What the DXtrade session writes to the server and reads from its web API, without a
// server: request bodies, request ids, the page token and the lookup replies.
#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/push_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

namespace {

namespace dx = kestrova_core::dxtrade;
namespace convert = kestrova_core::dxtrade::convert;
using kestrova_core::error::ErrorKind;

dx::OrderTicket ticket(std::string_view side, double quantity, std::string_view type, std::optional<double> price,
                       std::optional<double> stop) {
  return dx::OrderTicket{"AAPL", side, quantity, type, price, stop, "DAY", std::nullopt, std::nullopt};
}

TEST(DxtradeOrderBody, PricesFollowTheOrderTypeAndQuantitiesTheSide) {
  struct Case {
    dx::OrderTicket order;
    const char* expected;
  };
  const auto body = [](const char* rest) {
    return std::string(R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)") +
           rest;
  };
  const Case cases[] = {
      {ticket("BUY", 100, "MARKET", 10.5, std::nullopt),
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
      {ticket("SELL", 100, "LIMIT", 10, std::nullopt),
       R"("limitPrice":10.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"R","timeInForce":"DAY"})"},
      {ticket("BUY", 2.5, "LIMIT", std::nullopt, 9.0),
       R"("orderSide":"BUY","orderType":"LIMIT","quantity":2.5,"requestId":"R","timeInForce":"DAY"})"},
      {ticket("SELL", 0.5, "STOP_LIMIT", 10.25, 10.3),
       R"("limitPrice":10.25,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-0.5,"requestId":"R","stopPrice":10.3,"timeInForce":"DAY"})"},
      {ticket("SELL", -7, "STOP_MARKET", 1.0, 2.0),
       R"("orderSide":"SELL","orderType":"STOP_MARKET","quantity":-7,"requestId":"R","stopPrice":2.0,"timeInForce":"DAY"})"},
      {ticket("BUY", 0, "limit", 1.0, 2.0),
       R"("orderSide":"BUY","orderType":"limit","quantity":0.0,"requestId":"R","timeInForce":"DAY"})"},
      {ticket("SELL", 0, "LIMIT", std::numeric_limits<double>::quiet_NaN(), std::nullopt),
       R"("limitPrice":null,"orderSide":"SELL","orderType":"LIMIT","quantity":-0.0,"requestId":"R","timeInForce":"DAY"})"},
      {ticket("sell", 3, "MARKET", std::nullopt, std::nullopt),
       R"("orderSide":"sell","orderType":"MARKET","quantity":3,"requestId":"R","timeInForce":"DAY"})"},
      // Never an exponent form, however small or large the number.
      {ticket("BUY", 0.0000001, "STOP_LIMIT", 0.00005, 1e16),
       R"("limitPrice":0.00005,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":0.0000001,"requestId":"R",)"
       R"("stopPrice":10000000000000000.0,"timeInForce":"DAY"})"},
      {ticket("SELL", 12, "LIMIT", 1.5e-10, std::nullopt),
       R"("limitPrice":0.00000000015,"orderSide":"SELL","orderType":"LIMIT","quantity":-12,"requestId":"R",)"
       R"("timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::order_body(c.order, "A1", std::nullopt, "R"), body(c.expected)) << c.order.order_type;
  }
}

TEST(DxtradeOrderBody, LegRouteAndAccount) {
  dx::OrderTicket order = ticket("BUY", 1, "MARKET", std::nullopt, std::nullopt);
  order.position_effect = "CLOSING";
  order.instrument_id = "+7";
  EXPECT_EQ(convert::order_body(order, "", std::string("ZAVI"), "gwt-uid-1234-t"),
            R"({"accountId":"","additionalParameters":{"DXBRO_ROUTING":"ZAVI"},)"
            R"("legs":[{"instrumentId":7,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
            R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})");

  // Text typed into the symbol stays a JSON string.
  order.symbol = R"(A"B\)";
  order.instrument_id = "12a";
  EXPECT_NE(convert::order_body(order, "x", std::nullopt, "r").find(R"("symbol":"A\"B\\")"), std::string::npos);
}

TEST(DxtradeOrderBody, InstrumentIdsReadAsSigned64BitIntegers) {
  EXPECT_EQ(convert::parse_instrument_id("12345"), 12345);
  EXPECT_EQ(convert::parse_instrument_id("+7"), 7);
  EXPECT_EQ(convert::parse_instrument_id("-3"), -3);
  EXPECT_EQ(convert::parse_instrument_id("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  for (const char* bad : {"", "+", "-", "12a", "+-5", " 5", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(convert::parse_instrument_id(bad)) << bad;
  }
}

TEST(DxtradeRequestIds, FourDigitNumberThenTrackingIdOrUuid) {
  convert::Uuid max{};
  max.fill(0xFF);
  // 2^128 - 1 = 340282366920938463463374607431768211455, modulo 9000 = 7455.
  EXPECT_EQ(convert::request_number(max), 1000 + 7455);
  EXPECT_EQ(convert::request_number(convert::Uuid{}), 1000);

  const std::regex order_id(R"(gwt-uid-[1-9][0-9]{3}-trk)");
  const std::regex close_id(R"(gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = convert::order_request_id("trk");
    EXPECT_TRUE(std::regex_match(id, order_id)) << id;
    seen.insert(id);
    const auto close = convert::close_request_id();
    EXPECT_TRUE(std::regex_match(close, close_id)) << close;
  }
  EXPECT_GT(seen.size(), 1u);  // drawn afresh each time
}

TEST(DxtradeBodies, CloseAndSubscriptions) {
  EXPECT_EQ(convert::close_body(std::string("A1"), "P-9", "AAPL", "R"),
            R"({"positionKey":{"accountId":"A1","positionCode":"P-9","symbol":"AAPL"},"requestId":"R"})");
  EXPECT_EQ(convert::close_body(std::nullopt, "P-9", "AAPL", "R"),
            R"({"positionKey":{"positionCode":"P-9","symbol":"AAPL"},"requestId":"R"})");

  const std::vector<std::string> aapl{"AAPL"};
  const std::vector<std::string> none;
  const std::vector<std::string> two{"AAPL", "MSFT"};
  EXPECT_EQ(convert::instruments_body(two), R"({"instruments":["AAPL","MSFT"]})");
  EXPECT_EQ(convert::quotes_body(two), R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})");
  EXPECT_EQ(convert::depth_body(aapl, none),
            R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  EXPECT_EQ(convert::depth_body(none, aapl),
            R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}]})");
  EXPECT_EQ(convert::timeandsale_body(none, aapl), R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL"]})");
  EXPECT_EQ(convert::route_setting_message("DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART"),
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  EXPECT_EQ(convert::route_setting_body("K", "V"), R"({"settings":{"K":"V"}})");
  EXPECT_EQ(convert::login_body("u\"1", "p"), R"({"password":"p","username":"u\"1"})");
}

TEST(DxtradeSuggestions, ReadEveryEntryInOrder) {
  auto read = convert::read_suggestions(
      R"({"root":{"suggests":[{"id":12345,"name":"AAPL","description":"Apple","type":"STOCK","exchange":"NASDAQ","tickSize":0.01,"market":"US"},
                               {"id":"ABC","name":"ABC"},{"id":null}]},"other":1} )");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], (kestrova_core::types::SymbolSuggest{0.01, "12345", "AAPL", "Apple", "STOCK", "NASDAQ"}));
  EXPECT_EQ((*read)[1].id, "ABC");
  EXPECT_EQ((*read)[2], kestrova_core::types::SymbolSuggest{});

  for (const char* empty : {R"({"root":{"suggests":[]}})", R"({"root":{}})", "{}", R"({"root":null})"}) {
    auto none = convert::read_suggestions(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  for (const char* bad : {R"({"root":{"suggests":[{"tickSize":"0.01"}]}})", R"({"root":{"suggests":null}})",
                          R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", R"({"root":{}} x)", "", "[]"}) {
    auto failed = convert::read_suggestions(bad);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
    EXPECT_TRUE(failed.error().to_string().starts_with("IO error: Failed to read JSON: ")) << failed.error().to_string();
  }
}

TEST(DxtradeInstrumentReply, ReadWithTheInstrumentReader) {
  auto read = convert::read_instrument(R"({"id":1234,"symbol":"AAPL","precision":2,"lotSize":100,"open":true})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->id, "1234");
  EXPECT_EQ(read->lotSize, 100.0);
  auto bad = convert::read_instrument(R"({"symbol":"AAPL","precision":2.5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::IoError);
}

TEST(DxtradeReplyLines, PrecheckAndShortLocateReplies) {
  EXPECT_EQ(convert::precheck_line(R"({"resultingBP":98500,"estimatedBPEffect":-1502.5,"metrics":{"potentialDayTrader":true}})"),
            "[order] pre-check: resultingBP=98500.00, estimatedBPEffect=-1502.5000, PDT=true");
  EXPECT_EQ(convert::precheck_line(R"({"resultingBP":1.005,"metrics":{"potentialDayTrader":"yes"}})"),
            "[order] pre-check: resultingBP=1.00, estimatedBPEffect=0.0000, PDT=false");
  EXPECT_EQ(convert::precheck_line(R"({"resultingBP":"1"})"), R"([order] pre-check response: {"resultingBP":"1"})");
  EXPECT_EQ(convert::precheck_line(std::string(501, 'y')), "[order] pre-check response: " + std::string(500, 'y'));

  EXPECT_EQ(convert::parse_sls_error(R"({"message":"Locate expired","error":"Bad Request"})"), "REJECTED: Locate expired");
  EXPECT_EQ(convert::parse_sls_error(R"({"message":"","error":"Bad Request"})"), "REJECTED: Bad Request");
  EXPECT_EQ(convert::parse_sls_error(R"({"message":7,"error":""})"), std::nullopt);
  EXPECT_EQ(convert::parse_sls_error("<html>"), std::nullopt);

  const auto reply = convert::read_locate_reply(R"({"status":"FAILED","message":5})");
  EXPECT_EQ(reply.status, "FAILED");
  EXPECT_EQ(reply.message, std::nullopt);
  EXPECT_EQ(convert::read_locate_reply("").status, std::nullopt);
}

TEST(DxtradeRefusals, TheServersOwnReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases{
      {R"({"timestamp":1,"status":404,"error":"Not Found","message":"order chain 700001 not found","path":"/x"})",
       "order chain 700001 not found"},
      {R"({"errorCode":"7","description":"Order 9 cannot be cancelled"})", "Order 9 cannot be cancelled"},
      {R"({"errorMessage":"market closed","error":"Bad Request"})", "market closed"},
      {R"({"message":" ","error":"Conflict"})", "Conflict"},  // a blank message says nothing
      {R"({"message":7,"status":"REJECTED"})", R"({"message":7,"status":"REJECTED"})"},
      {"\n  <html><body>Bad Gateway</body></html>\r\n<p>more</p>", "<html><body>Bad Gateway</body></html>"},
      {" \t\r\n", "no reason given"},
      {"", "no reason given"},
      {std::string(400, 'x'), std::string(300, 'x')},
      {R"({"message":")" + std::string(400, 'y') + R"("})", std::string(300, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(convert::refusal_reason(c.body), c.reason) << c.body;
}

TEST(DxtradePageToken, FoundAfterTheCsrfName) {
  EXPECT_EQ(convert::page_token(R"(<meta name="csrf" content="tok-1">)"), "tok-1");
  EXPECT_EQ(convert::page_token(R"(<meta content="x" name="csrf"><p content="later">)"), "later");
  EXPECT_EQ(convert::page_token(R"(<meta name="other" content="x">)"), "");
  EXPECT_EQ(convert::page_token(R"(<meta name="csrf">)"), "");
  EXPECT_EQ(convert::page_token(R"(<meta name="csrf" content="open)"), "");
}

TEST(DxtradePushAddress, WebSocketSchemeHostAndTrackingIdZero) {
  EXPECT_EQ(dx::ws::push_address("https://trade.example.com"),
            "wss://trade.example.com/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
            "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
            "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
  EXPECT_TRUE(dx::ws::push_address("http://127.0.0.1:8080/web").starts_with("ws://127.0.0.1:8080/web/client/connector?"));
  EXPECT_EQ(dx::ws::host_part("https://trade.example.com:8443/web/x"), "trade.example.com:8443");
  EXPECT_EQ(dx::ws::host_part("localhost:80"), "localhost:80");
}

}  // namespace
