// The DXtrade connect against the fake server: start page and login, the push channel's
// first messages, the account switch with its second channel, the live-account guard, the
// default stock route, and the failures that end a connect.
#include "core/tests/dxtrade/session_support.h"
#include "platform/net/tests/keepalive_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace kestrova_test::dxtrade_session;
using kestrova_core::error::ErrorKind;
using kestrova_test::FakeDxtradeServer;
using testing::HasSubstr;

constexpr const char* kTracking = "7b0e7c3a-1d2e-4f5a-8b9c-0d1e2f3a4b5c";

Json two_accounts_scenario() {
  return Json{{"username", kUser},
              {"password", kPassword},
              {"tracking_id", kTracking},
              {"accounts", Json::array({paper("A1"), paper("A2")})},
              {"current_account", "A1"},
              {"push_on_open",
               Json::array({Json{{"accounts", true}},
                            message("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"LOCA", "LOCB"}}}),
                            message("ZAVI_DEFAULT_BROKERAGE_ROUTING",
                                    {{"defaultRoutes", {{"A1", {{"STOCK", "ZAVI-1"}}}, {"A2", {{"STOCK", "ZAVI-2"}}}}}})})},
              {"push_on_reopen", Json::array({Json{{"accounts", true}},
                                              message("ZAVI_DEFAULT_BROKERAGE_ROUTING",
                                                      {{"defaultRoutes", {{"A2", {{"STOCK", "ZAVI-2"}}}}}})})}};
}

class ConnectSession : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectSession, LogsInSwitchesToTheConfiguredAccountOnASecondChannel) {
  FakeDxtradeServer fake(two_accounts_scenario(), GetParam());
  testing::internal::CaptureStderr();
  auto session = dx::connect(config_for(fake, "A2", false, "//"), fast_timings(), options_for(fake));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error().to_string() << err;

  // Browser-like login: start page, then the JSON login with the start page's cookie.
  const auto records = fake.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/");
  EXPECT_FALSE(FakeDxtradeServer::header(records[0], "Cookie"));
  const auto login = fake.requests("POST", "/api/auth/login").at(0);
  EXPECT_EQ(login["body"], std::string(R"({"password":")") + kPassword + R"(","username":")" + kUser + R"("})");
  EXPECT_THAT(FakeDxtradeServer::header(login, "Cookie").value_or(""), HasSubstr("JSESSIONID="));
  EXPECT_EQ(FakeDxtradeServer::header(login, "Origin"), fake.base_url());  // trailing "/" removed
  EXPECT_EQ(FakeDxtradeServer::header(login, "Referer"), fake.base_url() + "/");

  // The push channel: upgrade headers in order, the tracking id always "0".
  const auto opens = fake.matching([](const Json& r) { return r["kind"] == "ws_open"; });
  ASSERT_EQ(opens.size(), 2u);  // the account changed: a second channel
  EXPECT_EQ(header_names(opens[0]), (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                                              "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(FakeDxtradeServer::header(opens[0], "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_THAT(FakeDxtradeServer::header(opens[0], "Cookie").value_or(""), HasSubstr("DXSESSION="));
  EXPECT_EQ(opens[1]["params"]["X-Atmosphere-tracking-id"][0], "0");

  // The switch: page token, no tracking id, the account as a query value.
  const auto switched = fake.requests("POST", "/api/accounts/switch");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["params"]["accountId"][0], "A2");
  EXPECT_EQ(FakeDxtradeServer::header(switched[0], "X-CSRF-Token"), "csrf-fake-token");
  EXPECT_FALSE(FakeDxtradeServer::header(switched[0], "X-Atmosphere-tracking-id"));
  EXPECT_EQ(switched[0]["headers"].size(), 18u);  // the 15 switch headers with Host, User-Agent, Content-Length

  // The state: the new channel's account, the old channel's short-locate destinations.
  const auto& state = session->state;
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.status, "Connected");
  EXPECT_EQ(state.current_account_id(), "A2");
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOCB"}));
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session->handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->current_account_id(), "A2");
  EXPECT_EQ(handle->default_route(), "ZAVI-2");
  EXPECT_EQ(handle->base_url(), fake.base_url());

  // The stock route went out over the (second) push channel.
  const auto written = fake.wait_for([](const Json& r) {
    return r["kind"] == "ws_recv" && r["conn"] == 2 && r["data"].get<std::string>().find("SAVE_USER_SETTINGS") != std::string::npos;
  });
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["data"],
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A2 STOCK":"ZAVI-2"}},"type":"SAVE_USER_SETTINGS"})");

  EXPECT_THAT(err, HasSubstr("[connect] Account switch: target=A2, current=Some(\"A1\"), needs_new_ws=true\n"));
  EXPECT_THAT(err, HasSubstr("[connect] Saved 2 destinations and 0 locates before new WS\n"));
  EXPECT_THAT(err, HasSubstr("[connect] New WS handshake: 0 destinations, 0 requests\n"));
  EXPECT_THAT(err, HasSubstr("[connect] Final short locate: 2 destinations, 0 requests\n"));
  EXPECT_THAT(err, HasSubstr("[connect] Final cookie keys: ["));

  // The web API calls of the handle carry the channel's tracking id.
  ASSERT_TRUE(session->handle->request_order_history(1, 2));
  const auto history = fake.requests("POST", "/api/orders/historyToOrders").at(0);
  EXPECT_EQ(FakeDxtradeServer::header(history, "X-Atmosphere-tracking-id"), kTracking);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectSession, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? std::string("Tls") : std::string("Plain"); });

// A push channel whose peer goes silent without closing is found by TCP keep-alive; the
// web API's short requests need none.
TEST(DxtradeConnect, ThePushChannelHasTcpKeepAlive) {
  FakeDxtradeServer fake;
  auto session = connect_to(fake);
  ASSERT_TRUE(session) << session.error().to_string();
  auto sockets = kestrova_test::keepalive_of_sockets_to(fake.port());
  std::erase_if(sockets, [](const kestrova_test::KeepAliveSettings& s) { return !s.on; });
  EXPECT_EQ(sockets, std::vector<kestrova_test::KeepAliveSettings>{kestrova_test::kProgramKeepAlive});
}

TEST(DxtradeConnect, CurrentAccountIsSwitchedToOnTheSameChannel) {
  Json scenario = two_accounts_scenario();
  scenario["settings"] = {{"DEFAULT_ORDER_ROUTE_A1 STOCK", "MINE"}};
  scenario["push_on_open"].push_back(message("USER_SETTINGS", {{"settings", scenario["settings"]}}));
  FakeDxtradeServer fake(scenario);
  testing::internal::CaptureStderr();
  auto session = connect_to(fake);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(fake.requests("POST", "/api/accounts/switch").size(), 1u);
  EXPECT_EQ(fake.matching([](const Json& r) { return r["kind"] == "ws_open"; }).size(), 1u);
  EXPECT_THAT(err, HasSubstr("needs_new_ws=false"));
  EXPECT_EQ(session->state.current_account_id(), "A1");
  // The user already has a stock route: nothing is written.
  EXPECT_TRUE(fake.matching([](const Json& r) { return r["kind"] == "ws_recv"; }).empty());
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session->handle.get());
  EXPECT_EQ(handle->default_route(), "ZAVI-1");
}

TEST(DxtradeConnect, LiveAccountGuard) {
  const Json live = Json::array({Json{{"id", "L1"}, {"paperMoney", false}}});
  {
    FakeDxtradeServer fake(Json{{"accounts", live}});
    auto refused = connect_to(fake);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
              "to trade on live accounts.");
  }
  {
    FakeDxtradeServer fake(Json{{"accounts", live}});
    EXPECT_TRUE(connect_to(fake, std::nullopt, true));
  }
  {
    // No current account: no switch, and the guard, which speaks only of an account it
    // knows, is not the one to refuse.
    FakeDxtradeServer fake(Json{{"accounts", Json::array({Json{{"id", "X"}}})}, {"current_account", nullptr}});
    testing::internal::CaptureStderr();
    auto refused = connect_to(fake);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "WebSocket error: the server named no current account among the 1 it listed, so none can be checked "
              "to be a paper account");
    EXPECT_TRUE(fake.requests("POST", "/api/accounts/switch").empty());
    EXPECT_THAT(err, testing::Not(HasSubstr("[connect]")));
  }
  {
    FakeDxtradeServer fake(Json{{"accounts", Json::array({Json{{"id", "X"}}})}, {"current_account", nullptr}});
    auto session = connect_to(fake, std::nullopt, true);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_FALSE(session->state.current_account);
    EXPECT_EQ(session->state.accounts.size(), 1u);
  }
}

TEST(DxtradeConnect, LoginFailures) {
  struct Case {
    Json scenario;
    ErrorKind kind;
    std::string text;  // a part of the error's text
  };
  const std::vector<Case> cases{
      {{{"password", "other"}}, ErrorKind::LoginError,
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"message\": \"Invalid credentials\",\n    "
       "\"successful\": false\n  }\n}"},
      {{{"login_reply", {{"loginInfoTO", {{"successful", "true"}}}}}}, ErrorKind::LoginError, R"("successful": "true")"},
      {{{"login_reply", {{"ok", true}}}}, ErrorKind::LoginError, "Login failed: {\n  \"ok\": true\n}"},
      {{{"routes", {{"POST /api/auth/login", {{"body", "<html>"}}}}}}, ErrorKind::IoError,
       "IO error: Failed to read JSON: "},
      {{{"routes", {{"GET /", {{"status", 503}, {"body", "maintenance"}}}}}}, ErrorKind::HttpError, "HTTP 503 from "},
  };
  for (const auto& c : cases) {
    FakeDxtradeServer fake(c.scenario);
    auto failed = connect_to(fake);
    ASSERT_FALSE(failed) << c.scenario.dump();
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().to_string();
    EXPECT_THAT(failed.error().to_string(), HasSubstr(c.text));
    EXPECT_THAT(failed.error().to_string(), testing::Not(HasSubstr(kPassword)));
  }
  // An unreachable server: the client's own text.
  dx::ConnectOptions options;
  options.credentials = [] {
    return broker::Result<std::pair<std::string, std::string>>(std::pair<std::string, std::string>("u", "p"));
  };
  kestrova_core::config::Config config;
  config.broker.base_url = "http://127.0.0.1:1";
  auto unreachable = dx::connect(config, fast_timings(), options);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::HttpError);
  // The certificate is checked: a server whose CA the client does not trust is refused.
  {
    FakeDxtradeServer tls(Json::object(), true);
    dx::ConnectOptions untrusting = options_for(tls);
    untrusting.extra_ca_file.clear();
    auto refused = dx::connect(config_for(tls), fast_timings(), untrusting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    EXPECT_TRUE(tls.records().empty());
  }
  // Credentials that cannot be read end the connect before any request.
  options.credentials = [] {
    return broker::Result<std::pair<std::string, std::string>>(
        std::unexpected(kestrova_core::error::Error::ConfigError("no keyring")));
  };
  auto no_credentials = dx::connect(config, fast_timings(), options);
  ASSERT_FALSE(no_credentials);
  EXPECT_EQ(no_credentials.error().to_string(), "config error: no keyring");
}

TEST(DxtradeConnect, ACookieWithALineBreakIsDroppedAndTheSessionGoesOn) {
  FakeDxtradeServer fake(Json{{"login_cookies", {"BROKEN=line\rbreak; Path=/", "AWSALB=kept-1; Path=/"}}});
  auto session = connect_to(fake);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(session->handle->request_order_history(0, 1));
  const auto cookie = FakeDxtradeServer::header(fake.requests("POST", "/api/orders/historyToOrders").at(0), "Cookie");
  EXPECT_THAT(cookie.value_or(""), HasSubstr("AWSALB=kept-1"));
  EXPECT_THAT(cookie.value_or(""), testing::Not(HasSubstr("BROKEN")));
}

// A redirect never takes the password, the cookies or the page token to another server.
TEST(DxtradeConnect, RedirectsToAnotherOriginAreRefused) {
  FakeDxtradeServer elsewhere;
  const auto redirect_to = [](const std::string& location) {
    return Json{{"status", 307}, {"body", ""}, {"headers", Json::array({Json::array({"Location", location})})}};
  };
  {
    FakeDxtradeServer fake(Json{{"routes", {{"POST /api/auth/login", redirect_to(elsewhere.base_url() + "/api/auth/login")}}}});
    auto failed = connect_to(fake);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::HttpError);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("HTTP 307 to another origin (" + elsewhere.base_url() + ")"));
    EXPECT_THAT(failed.error().to_string(), testing::Not(HasSubstr(kPassword)));
  }
  {
    // From https to http on the same host and port.
    FakeDxtradeServer tls(Json{{"routes", {{"GET /", redirect_to("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/")}}}},
                          true);
    auto failed = connect_to(tls);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("HTTP 307 to another origin (http://127.0.0.1:"));
  }
  {
    // The push channel's upgrade is never redirected either.
    FakeDxtradeServer fake(Json{{"upgrade_reply", redirect_to("wss://elsewhere.example:8443/client/connector?token=t0k")}});
    auto failed = connect_to(fake);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::WebSocketError);
    EXPECT_THAT(failed.error().to_string(),
                HasSubstr("HTTP 307 Temporary Redirect (a redirect to wss://elsewhere.example:8443, not followed)"));
    EXPECT_THAT(failed.error().to_string(), testing::Not(HasSubstr("t0k")));
  }
  EXPECT_TRUE(elsewhere.records().empty());
}

TEST(DxtradeConnect, PageWithoutTokenSendsAnEmptyToken) {
  FakeDxtradeServer fake(Json{{"csrf", nullptr}});
  auto session = connect_to(fake);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(session->handle->request_order_history(0, 1));
  const auto history = fake.requests("POST", "/api/orders/historyToOrders").at(0);
  EXPECT_EQ(FakeDxtradeServer::header(history, "X-CSRF-Token"), "");
}

TEST(DxtradeConnect, RefusedSwitchEndsTheConnect) {
  FakeDxtradeServer fake(Json{{"accounts", Json::array({paper("A1"), paper("A2")})},
                          {"routes", {{"POST /api/accounts/switch",
                                       {{"status", 403}, {"body", {{"message", "not yours"}}},
                                        {"cookies", {"AWSALB=after-refusal; Path=/"}}}}}}});
  testing::internal::CaptureStderr();
  auto failed = connect_to(fake, "A2");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(failed.error().to_string(), "Switch refused (HTTP 403): not yours");
  EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account A2: {\"message\":\"not yours\"}\n"));
}

// Only an order list the server sent for the account can show that an order it no longer
// lists has ended: the session says when none came whole.
TEST(DxtradeConnect, SaysWhenTheOrderListIsNotWhole) {
  const std::string account = "default:FAKE0001";
  const Json listed = message("ORDERS", Json::array({Json{{"orderId", 7}, {"quantity", 5}, {"status", "WORKING"}}}),
                              account);
  const Json unreadable = message("ORDERS", Json::array({Json{{"orderId", 7}, {"version", "x"}}}), account);
  struct Case {
    const char* what;
    Json scenario;
    std::optional<std::string> failure;
    std::size_t orders = 0;  // in the session's state
  };
  const std::vector<Case> cases{
      {"none at all", Json::object(), "the server sent none at connect"},
      {"a list in the first burst", {{"push_on_open", Json::array({Json{{"accounts", true}}, listed})}}, std::nullopt,
       1},
      {"an empty list",
       {{"push_on_open", Json::array({Json{{"accounts", true}}, message("ORDERS", Json::array(), account)})}},
       std::nullopt},
      {"a list after the switch", {{"routes", {{"POST /api/accounts/switch", {{"push", Json::array({listed})}}}}}},
       std::nullopt, 1},
      {"a list that could not be read",
       {{"push_on_open", Json::array({Json{{"accounts", true}}, unreadable})}},
       "it held a record that could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDxtradeServer fake(c.scenario);
    testing::internal::CaptureStderr();
    auto session = connect_to(fake);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session) << session.error().to_string() << err;
    EXPECT_EQ(session->order_listing_failure, c.failure);
    // Only when no list came at all does the trader learn that none came.
    EXPECT_EQ(session->order_list_absent, c.failure == "the server sent none at connect");
    EXPECT_EQ(session->state.orders.size(), c.orders);
    if (c.failure) {
      EXPECT_THAT(err, HasSubstr("[connect] The order list is not whole: " + *c.failure + "\n"));
    }
  }
}

TEST(DxtradeConnect, RouteSettingFallsBackToThePutWhenTheChannelIsGone) {
  // The server closes the channel right after ACCOUNTS: the drains end, the send fails.
  FakeDxtradeServer fake(Json{{"push_on_open", Json::array({Json{{"accounts", true}}, Json{{"close", 1000}}})}});
  auto session = connect_to(fake);
  ASSERT_TRUE(session) << session.error().to_string();
  const auto put = fake.requests("PUT", "/api/users/settings");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["body"], R"({"settings":{"DEFAULT_ORDER_ROUTE_default:FAKE0001 STOCK":"SMART"}})");
  const std::vector<std::string> settings_write{"Content-Type", "X-CSRF-Token", "Cookie"};
  EXPECT_EQ(sent_set(put[0], settings_write), settings_write);
  auto* handle = dynamic_cast<dx::DxTradeHandle*>(session->handle.get());
  EXPECT_EQ(handle->default_route(), "SMART");
}

TEST(DxtradeConnect, PushAddressThatCannotBeBuilt) {
  auto failed = dx::ws::handshake("ftp://127.0.0.1:1", "a=b", fast_timings());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), testing::StartsWith("WebSocket error: Failed to build WS request: "));
}

// A connect without any account data says what the server did instead; it never tells the
// trader to allow live trading, and never reports a session that has no account.
TEST(DxtradeConnect, WithoutAccountDataTheConnectSaysWhatTheServerDid) {
  dx::Timings timings = fast_timings();
  timings.accounts_drain = 300ms;
  // A hung server is ended by the liveness check, well before a drain that long.
  dx::Timings hung = timings;
  hung.accounts_drain = 10s;
  hung.liveness_ping_after = 200ms;
  hung.liveness_give_up = 1500ms;
  struct Case {
    Json scenario;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"protocol_frame", false}, {"push_on_open", Json::array()}},
       "no account data arrived: the server sent nothing on the push channel within 0.3 s"},
      {{{"push_on_open", Json::array({"X"})}}, "no account data arrived: the push channel brought none within 0.3 s"},
      {{{"push_on_open", Json::array({Json{{"close", 1000}}})}},
       "no account data arrived: the server closed the push channel"},
      {{{"accounts", Json::array({paper("A1")})}, {"push_on_open", Json::array({message("ACCOUNTS", Json::object())})}},
       "the server listed no accounts"},
      // Nothing at all, not even the answers to pings: a hung server.
      {{{"silent", true}}, "no account data arrived: the server stopped answering on the push channel"},
  };
  for (const auto& c : cases) {
    for (const bool allow_live : {false, true}) {
      SCOPED_TRACE(c.scenario.dump() + (allow_live ? " allow_live" : ""));
      FakeDxtradeServer fake(c.scenario);
      auto failed = connect_to(fake, std::nullopt, allow_live, c.scenario.contains("silent") ? hung : timings);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), ErrorKind::WebSocketError);
      EXPECT_EQ(failed.error().to_string(), "WebSocket error: " + c.text);
    }
  }
}

// The channel's opening itself does not fail for a silent server: what it got is a
// connected state, and the caller decides what a state without accounts is worth.
TEST(DxtradeConnect, ASilentServersHandshakeStillGivesAConnectedState) {
  dx::Timings timings = fast_timings();
  timings.accounts_drain = 300ms;
  FakeDxtradeServer fake(Json{{"require_session", false}, {"protocol_frame", false}, {"push_on_open", Json::array()}});
  const auto started = std::chrono::steady_clock::now();
  auto handshake = dx::ws::handshake(fake.base_url(), "", timings);
  ASSERT_TRUE(handshake) << handshake.error().to_string();
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.accounts_drain);
  EXPECT_TRUE(handshake->state.connected);
  EXPECT_EQ(handshake->state.status, "Connected");
  EXPECT_FALSE(handshake->state.current_account);
  EXPECT_EQ(handshake->without_accounts, "the server sent nothing on the push channel within 0.3 s");
}

// No read of the opening drains waits past its drain's end: a server that sends its first
// messages at once is done with at once, whatever the channel's read time-out.
TEST(DxtradeConnect, APromptServerIsDoneWithAtOnce) {
  dx::Timings timings = fast_timings();
  timings.handshake_read_timeout = 20s;
  timings.accounts_drain = 20s;
  timings.after_accounts_drain = 300ms;
  {
    FakeDxtradeServer fake;  // the protocol frame and ACCOUNTS at once, then nothing
    const auto started = std::chrono::steady_clock::now();
    auto session = connect_to(fake, std::nullopt, false, timings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->state.current_account_id(), "default:FAKE0001");
    EXPECT_LT(took, 8s);  // a read held to its time-out would take 20 s
  }
  {
    // A silent server: the first drain ends at its deadline, not at a read's time-out.
    timings.accounts_drain = 500ms;
    FakeDxtradeServer fake(
        Json{{"require_session", false}, {"protocol_frame", false}, {"push_on_open", Json::array()}});
    const auto started = std::chrono::steady_clock::now();
    auto handshake = dx::ws::handshake(fake.base_url(), "", timings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(handshake) << handshake.error().to_string();
    EXPECT_GE(took, timings.accounts_drain);
    EXPECT_LT(took, 8s);
    // The channel keeps its read time-out for the reads that follow.
    EXPECT_EQ(handshake->channel.socket.read_timeout(), timings.handshake_read_timeout);
  }
}

Json order(int id, const char* status) {
  return Json{{"account", "A1"},  {"orderId", id},     {"orderCode", "C" + std::to_string(id)}, {"version", 1},
              {"type", "LIMIT"},  {"status", status},  {"orderChainId", id},                   {"limitPrice", 10.5},
              {"quantity", 100},  {"side", "BUY"},     {"instrument", "AAPL"},                 {"tif", "DAY"}};
}

// What the app compares with its own order log at every connect: the initial state holds
// the order list the server gave, as it gave it (ended orders included), and nothing else.
TEST(DxtradeConnect, TheInitialStateHoldsTheServersOrderListAsGiven) {
  const Json listed =
      message("ORDERS", Json::array({order(1, "WORKING"), order(2, "CANCELED"), order(3, "COMPLETED")}), "A1");
  const Json earlier = message("ORDERS", Json::array({order(1, "WORKING"), order(4, "WORKING")}), "A1");
  const Json accounts{{"accounts", true}};
  struct Case {
    const char* what;
    Json push_on_open;
  };
  const std::vector<Case> cases{
      {"after the accounts", Json::array({accounts, listed})},
      {"before the accounts", Json::array({listed, accounts})},
      {"a later list replaces an earlier one", Json::array({accounts, earlier, listed})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDxtradeServer fake(Json{{"accounts", Json::array({paper("A1")})}, {"push_on_open", c.push_on_open}});
    auto session = connect_to(fake);
    ASSERT_TRUE(session) << session.error().to_string();
    std::vector<std::pair<std::string, std::string>> orders;
    for (const auto& o : session->state.orders) orders.emplace_back(o.orderId.value_or(""), o.status.value_or(""));
    EXPECT_EQ(orders, (std::vector<std::pair<std::string, std::string>>{
                          {"1", "WORKING"}, {"2", "CANCELED"}, {"3", "COMPLETED"}}));
  }
}

}  // namespace
