// The fake DXtrade server spoken to through our HTTP and WebSocket clients with the
// session's cookie jar and header sets: the browser-like login, the push channel and the
// web API, plain and over TLS.
#include "core/src/dxtrade/cookies.h"
#include "core/src/dxtrade/headers.h"
#include "platform/http/client.h"
#include "platform/http/text.h"
#include "platform/websocket/blocking_client.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace auth = kestrova_core::dxtrade::auth;
namespace http = kestrova_platform::http;
namespace ws = kestrova_platform::websocket;
using kestrova_test::FakeDxtradeServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPushQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// A browser-like session against the fake: start page, page token, login.
struct Session {
  explicit Session(const FakeDxtradeServer& fake)
      : base(fake.base_url()),
        client(http::ClientOptions{.timeout = 10s, .user_agent = std::string(auth::kBrowserUserAgent),
                                   .extra_ca_file = fake.ca_file()}) {}

  std::string page_token(const std::string& page) const {
    const auto meta = page.find("name=\"csrf\"");
    if (meta == std::string::npos) return {};
    const auto content = page.find("content=\"", meta);
    if (content == std::string::npos) return {};
    const auto start = content + 9;
    const auto end = page.find('"', start);
    return end == std::string::npos ? std::string() : page.substr(start, end - start);
  }

  testing::AssertionResult log_in(const std::string& user, const std::string& password) {
    auto page = client.get(base, auth::document_headers());
    if (!page) return testing::AssertionFailure() << "start page: " << page.error().text;
    jar.merge_from_response(*page);
    csrf = page_token(page->body);
    const Json body{{"password", password}, {"username", user}};
    auto login = client.post(base + "/api/auth/login", auth::login_headers(base, jar.to_header_string()), body.dump());
    if (!login) return testing::AssertionFailure() << "login: " << login.error().text;
    jar.merge_from_response(*login);
    const auto reply = Json::parse(login->body);
    if (reply["loginInfoTO"]["successful"] != true) return testing::AssertionFailure() << "refused: " << reply.dump();
    return testing::AssertionSuccess();
  }

  std::expected<ws::BlockingWebSocket, ws::WsError> open_push(const std::string& ca) const {
    std::string address = base;
    if (address.starts_with("https://")) address.replace(0, 8, "wss://");
    if (address.starts_with("http://")) address.replace(0, 7, "ws://");
    ws::ConnectOptions options{.url = address + kPushQuery,
                               .headers = {{"Cookie", jar.to_header_string()}, {"Origin", base}},
                               .extra_ca_file = ca};
    return ws::BlockingWebSocket::connect(std::move(options));
  }

  http::Headers api() const { return auth::api_headers(base, csrf, tracking_id, jar.to_header_string()); }

  std::string base;
  http::Client client;
  auth::CookieJar jar;
  std::string csrf;
  std::string tracking_id;
};

std::string read_text(ws::BlockingWebSocket& socket) {
  auto message = socket.read();
  if (!message) return "<" + message.error().text + ">";
  return message->data;
}

class FakeServerSession : public ::testing::TestWithParam<bool> {};

TEST_P(FakeServerSession, LogsInOpensThePushChannelAndCallsTheWebApi) {
  const bool tls = GetParam();
  FakeDxtradeServer fake({{"username", "trader"},
                          {"password", "pa55"},
                          {"tracking_id", "7b0e7c3a-1d2e-4f5a-8b9c-0d1e2f3a4b5c"},
                          {"accounts", Json::array({{{"id", "default:A1"}, {"paperMoney", true}},
                                                    {{"id", "default:A2"}, {"paperMoney", true}}})}},
                         tls);
  Session session(fake);
  ASSERT_TRUE(session.log_in("trader", "pa55"));
  EXPECT_EQ(session.csrf, "csrf-fake-token");
  EXPECT_TRUE(session.jar.value("JSESSIONID"));
  EXPECT_TRUE(session.jar.value("DXSESSION"));

  // The login carried the login headers in order, after the client's Host and User-Agent.
  const auto login = fake.requests("POST", "/api/auth/login").at(0);
  std::vector<std::string> sent;
  for (const auto& h : login["headers"]) sent.push_back(h[0]);
  std::vector<std::string> expected{"Host", "User-Agent"};
  for (const auto& h : auth::login_headers(session.base, "")) expected.push_back(h.name);
  expected.insert(expected.end(), {"Content-Length"});
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(FakeDxtradeServer::header(login, "Cookie"), session.jar.value("JSESSIONID") ? std::optional<std::string>(
                                                              "JSESSIONID=" + *session.jar.value("JSESSIONID"))
                                                                                        : std::nullopt);
  EXPECT_EQ(Json::parse(login["body"].get<std::string>()), (Json{{"password", "pa55"}, {"username", "trader"}}));

  // The push channel: the protocol frame with the tracking id, then ACCOUNTS.
  auto socket = session.open_push(fake.ca_file());
  ASSERT_TRUE(socket) << socket.error().text;
  socket->set_read_timeout(5s);
  const std::string protocol = read_text(*socket);
  EXPECT_NE(protocol.find("|7b0e7c3a-1d2e-4f5a-8b9c-0d1e2f3a4b5c|"), std::string::npos) << protocol;
  session.tracking_id = "7b0e7c3a-1d2e-4f5a-8b9c-0d1e2f3a4b5c";
  const std::string accounts = read_text(*socket);
  const auto bar = accounts.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(Json::parse(accounts.substr(bar + 1))["type"], "ACCOUNTS");
  const auto upgrade = fake.matching([](const Json& r) { return r["kind"] == "ws_open"; }).at(0);
  EXPECT_EQ(upgrade["params"]["X-Atmosphere-tracking-id"][0], "0");
  EXPECT_EQ(upgrade["params"]["Content-Type"][0], "text/x-gwt-rpc; charset=UTF-8");
  EXPECT_EQ(FakeDxtradeServer::header(upgrade, "Origin"), session.base);

  // Keep-alive text and a web API call with the API headers.
  ASSERT_TRUE(socket->send_text("X"));
  auto settings = session.client.get(session.base + "/api/users/settings", session.api());
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(fake.wait_for([](const Json& r) { return r["kind"] == "ws_recv" && r["data"] == "X"; }).size(), 1u);

  // An account switch is answered by push.
  const std::string switch_url = session.base + "/api/accounts/switch?accountId=" + http::percent_encode("default:A2");
  auto switched = session.client.post(switch_url, auth::switch_headers(session.base, session.csrf,
                                                                       session.jar.to_header_string()), "");
  ASSERT_TRUE(switched) << switched.error().text;
  session.jar.merge_from_response(*switched);
  const std::string note = read_text(*socket);
  EXPECT_NE(note.find("\"ACCOUNT_SWITCHED\""), std::string::npos) << note;
  EXPECT_NE(note.find("default:A2"), std::string::npos) << note;
  EXPECT_TRUE(socket->close());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FakeServerSession, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? std::string("Tls") : std::string("Plain"); });

TEST(FakeServer, RefusesRequestsWithoutSessionOrPageToken) {
  FakeDxtradeServer fake;
  Session session(fake);

  auto early = session.open_push("");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ws::WsErrorKind::Handshake);
  EXPECT_EQ(early.error().http_status, 401);

  ASSERT_TRUE(session.log_in("anyone", "anything"));
  auto wrong_token = session.client.get(session.base + "/api/users/settings",
                                        auth::api_headers(session.base, "not-the-token", "", session.jar.to_header_string()));
  ASSERT_FALSE(wrong_token);
  EXPECT_EQ(wrong_token.error().status(), 403);
  auto no_cookie = session.client.get(session.base + "/api/users/settings",
                                      auth::api_headers(session.base, session.csrf, "", ""));
  ASSERT_FALSE(no_cookie);
  EXPECT_EQ(no_cookie.error().status(), 401);
}

TEST(FakeServer, RefusesAWrongPasswordAsTheServerDoes) {
  FakeDxtradeServer fake({{"username", "trader"}, {"password", "right"}});
  Session session(fake);
  EXPECT_FALSE(session.log_in("trader", "wrong"));
  EXPECT_FALSE(session.jar.value("DXSESSION"));
}

TEST(FakeServer, ScriptsRepliesAndReplaysFrames) {
  const std::string frames = KESTROVA_DXTRADE_SAMPLE_FRAMES;
  FakeDxtradeServer fake(
      {{"csrf", nullptr},
       {"protocol_frame", false},
       {"push_on_open", Json::array({Json{{"file", frames}}})},
       {"routes",
        {{"POST /api/orders/single",
          Json::array({Json{{"status", 500}, {"body", "<html>down</html>"}, {"cookies", {"AWSALB=v2; Path=/"}}},
                       Json{{"status", 200}, {"body", Json{{"orderId", 1}}}, {"gzip", true}}})}}}});
  Session session(fake);
  ASSERT_TRUE(session.log_in("u", "p"));
  EXPECT_EQ(session.csrf, "");  // a page without the token

  auto failed = session.client.post(session.base + "/api/orders/single", session.api(), "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(failed.error().response->body, "<html>down</html>");
  session.jar.merge_from_response(*failed.error().response);
  EXPECT_EQ(session.jar.value("AWSALB"), "v2");
  auto placed = session.client.post(session.base + "/api/orders/single", session.api(), "{}");
  ASSERT_TRUE(placed) << placed.error().text;
  EXPECT_EQ(Json::parse(placed->body), (Json{{"orderId", 1}}));
  // The API headers went out with the empty token, and the cookie the failure set.
  const auto second = fake.requests("POST", "/api/orders/single").at(1);
  EXPECT_EQ(FakeDxtradeServer::header(second, "X-CSRF-Token"), "");
  EXPECT_NE(FakeDxtradeServer::header(second, "Cookie").value_or("").find("AWSALB=v2"), std::string::npos);

  // The frame file comes line by line; pushes and a Close follow on command.
  auto socket = session.open_push("");
  ASSERT_TRUE(socket) << socket.error().text;
  socket->set_read_timeout(5s);
  std::ifstream in(frames);
  std::string line;
  while (std::getline(in, line)) EXPECT_EQ(read_text(*socket), line);
  fake.push(Json::array({Json{{"message", {{"type", "QUOTE"}, {"body", Json::array()}}}}}));
  EXPECT_EQ(read_text(*socket), R"(26|{"body":[],"type":"QUOTE"})");
  fake.close_push(4000, "session replaced");
  EXPECT_EQ(socket->read(), (ws::Message{ws::MessageType::Close, "session replaced", 4000}));
}

}  // namespace
