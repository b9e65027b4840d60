// The DXtrade handle's web API operations against the fake server: the exact requests
// (address, query, headers, body), what each answers, and the failure texts.
#include "core/src/debug.h"
#include "core/tests/dxtrade/session_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {
namespace broker = kestrova_core::broker;

using namespace kestrova_test::dxtrade_session;
using kestrova_core::error::ErrorKind;
using kestrova_test::FakeDxtradeServer;
using testing::HasSubstr;

constexpr const char* kHandleTracking = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

Json scenario(Json extra = Json::object()) {
  Json s{{"tracking_id", kHandleTracking}, {"accounts", Json::array({paper("A1"), paper("A2")})}};
  s.update(extra);
  return s;
}

struct Connected {
  broker::BrokerSession session;
  broker::BrokerHandle& handle() const { return *session.handle; }
};

Connected connected(const FakeDxtradeServer& fake, std::optional<std::string> account = {}) {
  auto session = connect_to(fake, std::move(account));
  if (!session) throw std::runtime_error(session.error().to_string());
  return Connected{std::move(*session)};
}

const std::vector<std::string> kApiHeaders{
    "Content-Type",     "Accept",         "Accept-Language",    "Accept-Encoding", "X-Requested-With", "X-CSRF-Token",
    "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
    "Sec-Fetch-Site",   "Origin",         "Referer",            "Cookie"};

std::vector<std::string> with_transport(std::vector<std::string> names, bool body) {
  names.insert(names.begin(), {"Host", "User-Agent"});
  if (body) names.push_back("Content-Length");
  return names;
}

std::string text_of(const broker::Result<std::string>& result) {
  return result ? *result : "error: " + result.error().to_string();
}

// A handle whose server cannot be reached.
dx::DxTradeHandle offline_handle() {
  return dx::DxTradeHandle(dx::DxTradeHandle::Session{.base_url = "http://127.0.0.1:1",
                                                      .agent = dx::rest::make_agent(2s, ""),
                                                      .cookies = std::make_shared<dx::auth::SharedCookieJar>()},
                           fast_timings());
}

TEST(DxtradeOrders, PlaceOrderPrechecksThenSendsTheSameBody) {
  FakeDxtradeServer fake(scenario());
  Connected c = connected(fake);
  testing::internal::CaptureStderr();
  const auto placed = c.handle().place_order({.symbol = "AAPL", .side = broker::Side::Sell, .type = broker::OrderType::Limit, .quantity = 100, .limit_price = 150.25, .stop_price = 149.0, .instrument_id = "265598"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(placed) << placed.error().to_string();

  const auto precheck = fake.requests("POST", "/api/prospectiveMetrics/orders/single");
  const auto order = fake.requests("POST", "/api/orders/single");
  ASSERT_EQ(precheck.size(), 1u);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_LT(precheck[0]["seq"], order[0]["seq"]);
  const std::string body = order[0]["body"];
  EXPECT_EQ(precheck[0]["body"], body);
  const std::regex expected(
      R"(\{"accountId":"A1","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},)"
      R"("legs":\[\{"instrumentId":265598,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],)"
      R"("limitPrice":150.25,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,)"
      R"("requestId":"gwt-uid-[1-9][0-9]{3}-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","timeInForce":"DAY"\})");
  EXPECT_TRUE(std::regex_match(body, expected)) << body;
  const std::string request_id = Json::parse(body)["requestId"];
  EXPECT_EQ(*placed, R"({"orderId":900001,"requestId":")" + request_id + R"("})");

  // The API headers, in order, after the client's Host and User-Agent.
  EXPECT_EQ(header_names(order[0]), with_transport(kApiHeaders, true));
  EXPECT_EQ(FakeDxtradeServer::header(order[0], "X-CSRF-Token"), "csrf-fake-token");
  EXPECT_EQ(FakeDxtradeServer::header(order[0], "X-Atmosphere-tracking-id"), kHandleTracking);
  EXPECT_EQ(FakeDxtradeServer::header(order[0], "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(FakeDxtradeServer::header(order[0], "Referer"), fake.base_url() + "/");
  EXPECT_EQ(FakeDxtradeServer::header(order[0], "User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36");

  EXPECT_THAT(err, HasSubstr("[order] payload: " + body + "\n"));
  EXPECT_THAT(err, HasSubstr("[order] POST " + fake.base_url() + "/api/prospectiveMetrics/orders/single (pre-check)\n"));
  EXPECT_THAT(err, HasSubstr("[order] pre-check: resultingBP=98500.00, estimatedBPEffect=-1502.5000, PDT=false\n"));
  EXPECT_THAT(err, HasSubstr("[order] POST " + fake.base_url() + "/api/orders/single (order)\n"));

  // Two orders draw their ids afresh and share the tracking id.
  ASSERT_TRUE(c.handle().place_order({.symbol = "AAPL", .quantity = 1, .position_effect = broker::PositionEffect::Closing}));
  const Json second = Json::parse(fake.requests("POST", "/api/orders/single").at(1)["body"].get<std::string>());
  EXPECT_THAT(second["requestId"].get<std::string>(), testing::EndsWith(kHandleTracking));
  EXPECT_EQ(second["legs"][0], (Json{{"positionEffect", "CLOSING"}, {"ratioQuantity", 1}, {"symbol", "AAPL"}}));
}

TEST(DxtradeOrders, PrecheckOutcomesNeverHoldTheOrderBack) {
  FakeDxtradeServer fake(scenario({{"routes", {{"POST /api/prospectiveMetrics/orders/single",
                                                Json::array({Json{{"status", 500}, {"body", "down"}},
                                                             Json{{"body", std::string(600, 'x')}},
                                                             Json{{"body", {{"resultingBP", "n/a"}}}},
                                                             Json{{"delay_ms", 4000}, {"body", "{}"}}})}}}}));
  Connected c = connected(fake);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(c.handle().place_order({.symbol = "AAPL", .quantity = 1}));
  }
  // A pre-check that gets no answer waits its own short limit, not the request time-out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.handle().place_order({.symbol = "AAPL", .quantity = 1}));
  const auto waited = std::chrono::steady_clock::now() - before;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.requests("POST", "/api/orders/single").size(), 4u);
  EXPECT_GE(waited, fast_timings().precheck_timeout);
  EXPECT_LT(waited, 3500ms);
  EXPECT_THAT(err, HasSubstr("[order] pre-check failed (continuing): " + fake.base_url() +
                             "/api/prospectiveMetrics/orders/single: status code 500\n"));
  EXPECT_THAT(err, HasSubstr("[order] pre-check response: " + std::string(500, 'x') + "\n"));
  EXPECT_THAT(err, HasSubstr(R"([order] pre-check response: {"resultingBP":"n/a"})"));
}

TEST(DxtradeOrders, FailuresAndRefusalBodies) {
  FakeDxtradeServer fake(scenario({{"routes", {{"POST /api/orders/single",
                                                Json::array({Json{{"status", 400}, {"body", {{"message", "bad qty"}}}},
                                                             Json{{"body", {{"error", "insufficient funds"}}}}})}}}}));
  Connected c = connected(fake);
  const auto place = [&] {
    return c.handle().place_order({.symbol = "AAPL", .quantity = 1});
  };
  EXPECT_EQ(text_of(place()), "error: HTTP error: order refused (HTTP 400): bad qty");
  EXPECT_EQ(text_of(place()), R"({"error":"insufficient funds"})");  // a 200 answer is the result, unread

  auto offline = offline_handle();
  const auto unreachable = offline.place_order({.symbol = "AAPL", .quantity = 1});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::HttpError);
  EXPECT_THAT(unreachable.error().to_string(), HasSubstr("127.0.0.1"));
}

// A refusal says the server's own reason, whatever form its error body takes.
TEST(DxtradeOrders, ARefusalGivesTheServersReason) {
  const Json refusals = Json::array(
      {Json{{"status", 404}, {"body", {{"error", "Not Found"}, {"message", "order chain 77 not found"}}}},
       Json{{"status", 400}, {"body", {{"errorCode", "7"}, {"description", "Order 77 cannot be cancelled"}}}},
       Json{{"status", 409}, {"body", {{"error", "already filled"}}}},
       Json{{"status", 400}, {"body", "  Order rejected\r\nby the risk check"}},
       Json{{"status", 499}, {"body", ""}}});
  FakeDxtradeServer fake(scenario({{"routes", {{"DELETE /api/orders/cancel", refusals}}}}));
  Connected c = connected(fake);
  for (const char* expected :
       {"HTTP error: cancel refused (HTTP 404): order chain 77 not found",
        "HTTP error: cancel refused (HTTP 400): Order 77 cannot be cancelled",
        "HTTP error: cancel refused (HTTP 409): already filled",
        "HTTP error: cancel refused (HTTP 400): Order rejected",
        "HTTP error: cancel refused (HTTP 499): no reason given"}) {
    const auto refused = c.handle().cancel_order("A1", "77");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(refused.error().to_string(), expected);
  }
}

// Once a request may have reached the server, a missing or unreadable reply, or a 5xx
// (often a proxy's page, after the server took the order), leaves its outcome unknown: the
// order may stand, and the trader must look before sending it again.
TEST(DxtradeOrders, AnOrderWhoseReplyIsMissingHasAnUnknownOutcome) {
  struct Reply {
    const char* what;
    Json reply;
    const char* why;  // what the outcome's description says after "was sent but "
  };
  const auto proxy_page = [](int status) {
    return Json{{"status", status},
                {"headers", Json::array({Json::array({"Content-Type", "text/html"})})},
                {"body", "<html>\r\n<head><title>" + std::to_string(status) + "</title></head>\r\n</html>\r\n"}};
  };
  const std::vector<Reply> replies{
      {"a NUL byte in a header",
       {{"body", {{"orderId", 1}}}, {"headers", Json::array({Json::array({"X-Trace", std::string("a\0b", 3)})})}},
       "its reply could not be read (Nul byte in header)"},
      {"the connection closed unanswered", {{"hang_up", true}},
       "its reply could not be read (Empty reply from server)"},
      {"no reply in time", {{"delay_ms", 2500}, {"body", {{"orderId", 1}}}},
       "its reply could not be read (Operation timed out after "},
      {"a body that is not UTF-8", {{"body_hex", "7b22ff227d"}}, "its reply could not be read (not UTF-8)"},
      {"a proxy's 502", proxy_page(502), "the server answered HTTP 502, which does not tell what became of it"},
      {"a proxy's 503", proxy_page(503), "the server answered HTTP 503, which does not tell what became of it"},
      {"a proxy's 504", proxy_page(504), "the server answered HTTP 504, which does not tell what became of it"},
      {"a server's 500", {{"status", 500}, {"body", {{"message", "Internal error"}}}},
       "the server answered HTTP 500, which does not tell what became of it"},
  };
  struct Operation {
    const char* route;
    const char* noun;
    std::function<broker::Result<std::string>(const broker::BrokerHandle&)> call;
  };
  const std::vector<Operation> operations{
      {"POST /api/orders/single", "order",
       [](const broker::BrokerHandle& h) { return h.place_order({.symbol = "AAPL", .quantity = 1}); }},
      {"DELETE /api/orders/cancel", "cancel", [](const broker::BrokerHandle& h) { return h.cancel_order("A1", "77"); }},
      {"POST /api/positions/close", "close order",
       [](const broker::BrokerHandle& h) { return h.close_position("P-1", "AAPL"); }},
  };
  dx::Timings timings = fast_timings();
  timings.request_timeout = 1500ms;
  for (const auto& op : operations) {
    Json routes{{op.route, Json::array()}};
    for (const auto& r : replies) routes[op.route].push_back(r.reply);
    FakeDxtradeServer fake(scenario({{"routes", routes}}));
    auto session = connect_to(fake, std::nullopt, false, timings);
    ASSERT_TRUE(session) << session.error().to_string();
    const std::string method = std::string(op.route).substr(0, std::string(op.route).find(' '));
    const std::string path = std::string(op.route).substr(method.size() + 1);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(std::string(op.noun) + ": " + replies[i].what);
      const auto outcome = op.call(*session->handle);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), ErrorKind::OutcomeUnknown);
      EXPECT_THAT(outcome.error().to_string(),
                  testing::StartsWith(std::string("outcome not known: the ") + op.noun + " was sent but " +
                                      replies[i].why));
      EXPECT_THAT(outcome.error().to_string(), testing::Not(HasSubstr("<html>")));
      EXPECT_THAT(outcome.error().to_string(), testing::EndsWith(". Check your orders before sending again."));
      EXPECT_EQ(fake.requests(method, path).size(), i + 1);  // it did reach the server
    }
  }
  // A request that never left is a plain failure.
  auto offline = offline_handle();
  const auto never_sent = offline.cancel_order("A1", "77");
  ASSERT_FALSE(never_sent);
  EXPECT_EQ(never_sent.error().kind(), ErrorKind::HttpError);
}

TEST(DxtradeOrders, CancelAndClose) {
  FakeDxtradeServer fake(scenario());
  Connected c = connected(fake);
  EXPECT_EQ(text_of(c.handle().cancel_order("A1", "77&orderChainId=1")), R"({"status":"OK","orderChainId":"77&orderChainId=1"})");
  const auto cancel = fake.requests("DELETE", "/api/orders/cancel").at(0);
  EXPECT_EQ(cancel["params"]["accountId"], Json::array({"A1"}));
  EXPECT_EQ(cancel["params"]["orderChainId"], Json::array({"77&orderChainId=1"}));
  EXPECT_EQ(header_names(cancel), with_transport(kApiHeaders, false));

  EXPECT_EQ(text_of(c.handle().close_position("P-1", "AAPL")), R"({"status":"OK"})");
  const std::string body = fake.requests("POST", "/api/positions/close").at(0)["body"];
  const std::regex expected(
      R"(\{"positionKey":\{"accountId":"A1","positionCode":"P-1","symbol":"AAPL"\},)"
      R"("requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  EXPECT_TRUE(std::regex_match(body, expected)) << body;
}

TEST(DxtradeLookups, SearchAndInstrumentInformation) {
  FakeDxtradeServer fake(scenario(
      {{"suggests", Json::array({Json{{"id", 12345}, {"name", "A B&C=D"}, {"type", "STOCK"}, {"tickSize", 0.01}}})},
       {"routes", {{"GET /api/instruments/info",
                    Json::array({Json{{"body", {{"id", 7}, {"symbol", "BRK.B"}, {"lotSize", 1}}}},
                                 Json{{"status", 404}, {"body", "no such symbol"}}})}}}}));
  Connected c = connected(fake);
  const auto found = c.handle().search_symbol("A B&C=D");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (kestrova_core::types::SymbolSuggest{0.01, "12345", "A B&C=D", std::nullopt, "STOCK", std::nullopt}));
  const auto search = fake.requests("GET", "/api/suggest/multiasset").at(0);
  EXPECT_EQ(search["params"]["text"], Json::array({"A B&C=D"}));  // one value, whatever it holds
  EXPECT_EQ(search["params"]["instrumentTypes"], Json::array({"STOCK", "ETF"}));
  EXPECT_EQ(search["params"]["groupBy"], Json::array({"NONE"}));
  EXPECT_EQ(header_names(search), with_transport(kApiHeaders, false));

  const auto info = c.handle().get_instrument_info("BRK.B");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->id, "7");
  const auto request = fake.requests("GET", "/api/instruments/info").at(0);
  EXPECT_EQ(request["query"], "symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
  const auto missing = c.handle().get_instrument_info("ZZZZ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "HTTP error: HTTP 404 from " + fake.base_url() +
                "/api/instruments/info?symbol=ZZZZ&timezoneOffset=-300&withExDividends=true: no such symbol");
}

TEST(DxtradeLookups, ARedirectWithinTheServerIsFollowedWithTheSessionsHeaders) {
  FakeDxtradeServer fake(scenario(
      {{"routes",
        {{"GET /api/suggest/multiasset", {{"status", 307}, {"body", ""}, {"headers", Json::array({Json::array({"Location", "/api/suggest/v2"})})}}},
         {"GET /api/suggest/v2", {{"body", {{"root", {{"suggests", {{{"name", "AAPL"}}}}}}}}}}}}}));
  Connected c = connected(fake);
  const auto found = c.handle().search_symbol("A");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].symbol, "AAPL");
  // The fake answers /api/* only to a request with the session cookie and the page token.
  EXPECT_EQ(header_names(fake.requests("GET", "/api/suggest/v2").at(0)), with_transport(kApiHeaders, false));
}

TEST(DxtradeLookups, UnreadableSearchReplyIsAnIoError) {
  FakeDxtradeServer fake(scenario(
      {{"routes", {{"GET /api/suggest/multiasset", {{"body", {{"root", {{"suggests", {{{"tickSize", "0.01"}}}}}}}}}}}}}));
  Connected c = connected(fake);
  const auto failed = c.handle().search_symbol("A");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
  EXPECT_THAT(failed.error().to_string(), testing::StartsWith("IO error: Failed to read JSON: "));
}

TEST(DxtradeSubscriptions, BodiesAndSwallowedFailures) {
  FakeDxtradeServer fake(scenario({{"routes", {{"PUT /api/instruments/subscribeInstrumentSymbols",
                                                {{"status", 404}, {"body", "gone"}}}}}}));
  Connected c = connected(fake);
  const std::vector<std::string> aapl{"AAPL"};
  const std::vector<std::string> none;

  kestrova_core::debug::DEBUG_ENABLED = false;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.handle().subscribe_quotes(aapl));
  EXPECT_TRUE(c.handle().subscribe_depth(aapl, none));
  EXPECT_TRUE(c.handle().subscribe_timeandsale(none, aapl));
  EXPECT_TRUE(c.handle().request_order_history(1700000000000, 1700000360000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing without the debug switch

  EXPECT_EQ(fake.requests("PUT", "/api/instruments/subscribeInstrumentSymbols").at(0)["body"],
            R"({"instruments":["AAPL"]})");
  EXPECT_EQ(fake.requests("PUT", "/api/marketdata").at(0)["body"], R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
  EXPECT_EQ(fake.requests("PUT", "/api/marketdepth").at(0)["body"],
            R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  EXPECT_EQ(fake.requests("PUT", "/api/timeandsale").at(0)["body"], R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL"]})");
  const auto history = fake.requests("POST", "/api/orders/historyToOrders").at(0);
  EXPECT_EQ(history["query"], "from=1700000000000&to=1700000360000");
  EXPECT_EQ(history["body"], "");

  kestrova_core::debug::DEBUG_ENABLED = true;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.handle().subscribe_quotes(aapl));
  const std::string err = testing::internal::GetCapturedStderr();
  kestrova_core::debug::DEBUG_ENABLED = false;
  EXPECT_THAT(err, HasSubstr("[instruments] PUT " + fake.base_url() +
                             R"(/api/instruments/subscribeInstrumentSymbols body={"instruments":["AAPL"]})"));
  EXPECT_THAT(err, HasSubstr("[instruments] subscribe failed: " + fake.base_url() +
                             "/api/instruments/subscribeInstrumentSymbols: status code 404\n"));
  EXPECT_THAT(err, HasSubstr(R"([quotes] marketdata subscribe response: {"status":"OK"})"));

  auto offline = offline_handle();
  EXPECT_TRUE(offline.request_order_history(0, 1));
  EXPECT_TRUE(offline.subscribe_quotes(aapl));
}

TEST(DxtradeAccounts, SwitchChangesTheAccountOfLaterCallsOnlyWhenTheServerSwitched) {
  FakeDxtradeServer fake(scenario());
  Connected c = connected(fake);
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(&c.handle());
  ASSERT_TRUE(c.handle().switch_account("A2"));
  EXPECT_EQ(handle->current_account_id(), "A2");

  testing::internal::CaptureStderr();
  const auto refused = c.handle().switch_account("ZZ");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(refused.error().to_string(), "Switch refused (HTTP 404): unknown account ZZ");
  EXPECT_THAT(err, HasSubstr("[auth] switch_account got 404 for account ZZ: "));
  EXPECT_EQ(handle->current_account_id(), "A2");

  ASSERT_TRUE(c.handle().place_order({.symbol = "AAPL", .quantity = 1}));
  EXPECT_EQ(Json::parse(fake.requests("POST", "/api/orders/single").at(0)["body"].get<std::string>())["accountId"], "A2");
  ASSERT_TRUE(c.handle().request_short_locate("GME", 100, "LOCA"));
  EXPECT_EQ(fake.requests("POST", "/api/shortlocate/issue").at(0)["query"], "accountId=A2&symbol=GME&quantity=100");
  EXPECT_EQ(c.handle().broker_name(), "dxtrade");
}

TEST(DxtradeHandle, ListsNothingItsLinkNeedsNoProbeAndItGivesDepth) {
  FakeDxtradeServer fake(scenario());
  auto c = connected(fake);
  auto offline = offline_handle();
  const std::pair<const char*, const broker::BrokerHandle*> handles[] = {{"connected", &c.handle()},
                                                                          {"server unreachable", &offline}};
  for (const auto& [what, h] : handles) {
    EXPECT_EQ(h->capabilities(), (broker::Capabilities{.lists_positions_and_orders = false,
                                                       .needs_link_probe = false,
                                                       .gives_market_depth = true}))
        << what;
    EXPECT_EQ(h->link_alive(), std::nullopt) << what;
  }
}

TEST(DxtradeShortLocates, ServerAnswersBecomeResults) {
  const Json failed{{"status", "FAILED"}, {"message", "No shares available"}};
  FakeDxtradeServer fake(scenario(
      {{"routes",
        {{"POST /api/shortlocate/issue",
          Json::array({Json{{"body", {{"status", "PENDING"}}}, {"cookies", {"AWSALB=issue-1; Path=/"}}},
                       Json{{"body", failed}}, Json{{"body", "not json"}}, Json{{"body", ""}},
                       Json{{"status", 400},
                            {"body", {{"message", "Locate expired"}, {"error", "Bad Request"}}},
                            {"cookies", {"AWSALB=after-400; Path=/"}}},
                       Json{{"status", 400}, {"body", {{"message", ""}, {"error", "Bad Request"}}}}})},
         {"POST /api/shortlocate/accept",
          Json::array({Json{{"body", failed}}, Json{{"status", 500}, {"body", "<html>oops</html>"}}})},
         {"POST /api/shortlocate/decline",
          Json::array({Json{{"body", {{"status", "ERROR"}}}}, Json{{"body", {{"status", "failed"}}}}})}}}}));
  Connected c = connected(fake);
  const auto result = [](const broker::Result<void>& r) { return r ? std::string("ok") : r.error().to_string(); };
  auto& h = c.handle();

  testing::internal::CaptureStderr();
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "ok");
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "HTTP error: Short locate issue rejected: No shares available");
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "ok");
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "ok");
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "HTTP error: REJECTED: Locate expired");
  EXPECT_EQ(result(h.request_short_locate("GME", 100, "LOCA")), "HTTP error: REJECTED: Bad Request");
  EXPECT_EQ(result(h.accept_short_locate("L-1")), "HTTP error: Short locate accept rejected: No shares available");
  EXPECT_EQ(result(h.accept_short_locate("L-1")), "HTTP error: Short locate accept failed: " + fake.base_url() +
                                                      "/api/shortlocate/accept: status code 500");
  EXPECT_EQ(result(h.decline_short_locate("L-1")), "HTTP error: Short locate decline rejected: unknown error");
  EXPECT_EQ(result(h.decline_short_locate("L&1")), "ok");
  const std::string err = testing::internal::GetCapturedStderr();

  const auto issues = fake.requests("POST", "/api/shortlocate/issue");
  EXPECT_EQ(issues.at(0)["query"], "accountId=A1&symbol=GME&quantity=100");
  EXPECT_EQ(issues.at(0)["body"], "");
  EXPECT_EQ(header_names(issues.at(0)), with_transport(kApiHeaders, true));
  // Cookies of every reply, error replies too, go out with the next request.
  EXPECT_THAT(FakeDxtradeServer::header(issues.at(1), "Cookie").value_or(""), HasSubstr("AWSALB=issue-1"));
  EXPECT_THAT(FakeDxtradeServer::header(issues.at(5), "Cookie").value_or(""), HasSubstr("AWSALB=after-400"));
  EXPECT_EQ(fake.requests("POST", "/api/shortlocate/accept").at(0)["query"], "accountId=A1&shortLocateOrderId=L-1");
  EXPECT_EQ(fake.requests("POST", "/api/shortlocate/decline").at(1)["params"]["locateId"], Json::array({"L&1"}));

  EXPECT_THAT(err, HasSubstr("[sls] POST " + fake.base_url() + "/api/shortlocate/issue?accountId=A1&symbol=GME&quantity=100 (issue)\n"));
  EXPECT_THAT(err, HasSubstr("[sls] Cookie keys: ["));
  EXPECT_THAT(err, HasSubstr("[sls] issue Set-Cookie received: 1 cookies updated\n"));
  EXPECT_THAT(err, HasSubstr(R"([sls] issue response (200): {"status":"PENDING"})"));
  EXPECT_THAT(err, HasSubstr("[sls] issue REJECTED by server: No shares available\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("[sls] accept REJECTED")));
  EXPECT_THAT(err, HasSubstr(R"([sls] HTTP 400 response body: {"error":"Bad Request","message":"Locate expired"})"));
  EXPECT_THAT(err, HasSubstr("[sls] accept FAILED: " + fake.base_url() +
                             "/api/shortlocate/accept: status code 500 body=<html>oops</html>\n"));

  auto offline = offline_handle();
  testing::internal::CaptureStderr();
  const auto unreachable = offline.request_short_locate("GME", 1, "LOCA");
  const std::string offline_err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().to_string(), testing::StartsWith("HTTP error: Short locate issue failed: "));
  EXPECT_THAT(offline_err, HasSubstr("[sls] POST http://127.0.0.1:1/api/shortlocate/issue?accountId=&symbol=GME&quantity=1 (issue)"));
  EXPECT_THAT(offline_err, HasSubstr("[sls] Non-HTTP error (connection/timeout): "));
  EXPECT_THAT(offline_err, HasSubstr("[sls] issue FAILED: "));
  EXPECT_THAT(offline_err, HasSubstr(" body=\n"));
}

// Everything the adapter writes while it logs in, trades and refreshes, with debug
// logging on: neither the password nor any cookie value may show.
TEST(DxtradeSecrets, NoPasswordOrCookieValueInAnyOutput) {
  const std::string log_path = (std::filesystem::temp_directory_path() /
                                ("dxtrade-secrets-" + std::to_string(::getpid()) + ".log")).string();
  kestrova_core::debug::LOG_PATH.set(log_path);
  const std::string debug_file = *kestrova_core::debug::LOG_PATH.get();
  kestrova_core::debug::DEBUG_ENABLED = true;

  FakeDxtradeServer fake(scenario({{"username", kUser},
                                   {"password", kPassword},
                                   {"start_cookies", {"JSESSIONID=jsess-SECRET-4711; Path=/"}},
                                   {"login_cookies", {"AUTHTOKEN=tok-SECRET-0815; Path=/"}},
                                   {"refresh_cookies", {"AWSALB=alb-SECRET-42; Path=/"}},
                                   {"routes", {{"POST /api/shortlocate/accept",
                                                {{"status", 400}, {"body", "refused"},
                                                 {"cookies", {"AWSALB=alb-SECRET-43; Path=/"}}}}}}}));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::string> texts;
  {
    auto session = connect_to(fake, "A2");
    ASSERT_TRUE(session) << session.error().to_string();
    auto& h = *session->handle;
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream);
    texts.push_back(text_of(h.place_order({.symbol = "AAPL", .type = broker::OrderType::Limit, .quantity = 1, .limit_price = 1.0, .instrument_id = "1"})));
    texts.push_back(text_of(h.cancel_order("A2", "1")));
    for (const auto& r : {h.request_short_locate("GME", 1, "LOCA"), h.accept_short_locate("L-1"), h.switch_account("ZZ")}) {
      texts.push_back(r ? "ok" : r.error().to_string());
    }
    EXPECT_TRUE(h.subscribe_quotes(std::vector<std::string>{"AAPL"}));
    fake.wait_for([](const Json& r) { return r["kind"] == "http" && r["path"] == "/api/users/settings"; }, 1, 10s);
    { broker::EventReceiver gone(std::move(stream->events)); }
    stream->worker.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  kestrova_core::debug::DEBUG_ENABLED = false;
  std::stringstream file;
  {
    std::ifstream in(debug_file);
    file << in.rdbuf();
  }
  std::error_code ignored;
  std::filesystem::remove(debug_file, ignored);

  // The session cookie the server made up, as the adapter sent it back.
  const std::string cookie = FakeDxtradeServer::header(fake.requests("POST", "/api/orders/single").at(0), "Cookie").value();
  const auto at = cookie.find("DXSESSION=");
  ASSERT_NE(at, std::string::npos);
  const std::string session_id = cookie.substr(at + 10, cookie.find(';', at) - at - 10);
  ASSERT_GT(session_id.size(), 8u);

  EXPECT_THAT(err, HasSubstr("[sls] Cookie keys: ["));  // the lines that name cookies were written
  for (const std::string& secret : {std::string(kPassword), std::string("jsess-SECRET-4711"), std::string("tok-SECRET-0815"),
                                    std::string("alb-SECRET-42"), std::string("alb-SECRET-43"), session_id}) {
    EXPECT_THAT(out, testing::Not(HasSubstr(secret)));
    EXPECT_THAT(err, testing::Not(HasSubstr(secret)));
    EXPECT_THAT(file.str(), testing::Not(HasSubstr(secret)));
    for (const auto& t : texts) EXPECT_THAT(t, testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
