// The HTTP client against a Python standard-library server on 127.0.0.1, plain and TLS.
#include "platform/http/client.h"

#include "tests/fakes/child_process.h"
#include "tests/fakes/dxtrade/test_certs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace http = kestrova_platform::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One server process with its request log.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> tls = {}) {
    log_ = kestrova_test::unique_temp_path("http-test", ".jsonl");
    std::vector<std::string> args{KESTROVA_PYTHON, KESTROVA_HTTP_TEST_SERVER, "--log", log_.string()};
    if (!tls.empty()) {
      args.push_back("--tls");
      args.insert(args.end(), tls.begin(), tls.end());
    }
    process_ = std::make_unique<kestrova_test::ChildProcess>(std::move(args));
  }
  ~TestServer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  std::string url(const std::string& host, const std::string& path, bool tls = false) const {
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(process_->port()) + path;
  }
  std::string url(const std::string& path) const { return url("127.0.0.1", path); }
  int port() const { return process_->port(); }

  std::vector<Json> records() const { return kestrova_test::read_json_lines(log_); }

 private:
  std::filesystem::path log_;
  std::unique_ptr<kestrova_test::ChildProcess> process_;
};

// The position of every header with this name in a logged request, and its values.
std::vector<std::pair<std::size_t, std::string>> find(const Json& record, const std::string& name) {
  std::vector<std::pair<std::size_t, std::string>> out;
  const auto& headers = record.at("headers");
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (http::iequals(headers[i][0].get<std::string>(), name)) out.emplace_back(i, headers[i][1].get<std::string>());
  }
  return out;
}

// A socket that takes connections (the kernel completes them) but never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens: one a listener had until it closed.
int closed_port() { return SilentListener().port(); }

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, SendsHeadersInOrderWithEmptyValues) {
  http::Client client(http::ClientOptions{.user_agent = "TestAgent/1"});
  const http::Headers headers{{"Accept", "*/*"},          {"X-CSRF-Token", ""}, {"Sec-CH-UA-Platform", "\"Linux\""},
                              {"X-Atmosphere-tracking-id", ""}, {"Cookie", "a=1; b=2"}};
  auto reply = client.get(server_->url("/echo?marker=order"), headers);
  ASSERT_TRUE(reply) << reply.error().text;
  const auto record = Json::parse(reply->body);

  std::vector<std::size_t> positions;
  for (const auto& h : headers) {
    const auto found = find(record, h.name);
    ASSERT_EQ(found.size(), 1u) << h.name;
    EXPECT_EQ(found[0].second, h.value) << h.name;
    positions.push_back(found[0].first);
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(find(record, "User-Agent").at(0).second, "TestAgent/1");
  EXPECT_TRUE(find(record, "Expect").empty());
  EXPECT_TRUE(find(record, "Content-Type").empty());
  EXPECT_EQ(record["query"], "marker=order");
}

TEST_F(HttpClientTest, SendsEachMethodWithItsBody) {
  http::Client client;
  const http::Headers json{{"Content-Type", "application/json; charset=UTF-8"}};
  auto post = client.post(server_->url("/echo"), json, R"({"a":1})");
  auto empty = client.post(server_->url("/echo"), {}, "");
  auto put = client.put(server_->url("/echo"), json, R"({"b":2})");
  auto del = client.del(server_->url("/echo"));
  ASSERT_TRUE(post && empty && put && del);

  const auto p = Json::parse(post->body);
  EXPECT_EQ(p["method"], "POST");
  EXPECT_EQ(p["body"], R"({"a":1})");
  EXPECT_EQ(find(p, "Content-Type").at(0).second, "application/json; charset=UTF-8");

  // An empty POST carries a zero length and no content type of curl's own.
  const auto e = Json::parse(empty->body);
  EXPECT_EQ(find(e, "Content-Length").at(0).second, "0");
  EXPECT_TRUE(find(e, "Content-Type").empty());

  EXPECT_EQ(Json::parse(put->body)["method"], "PUT");
  EXPECT_EQ(Json::parse(put->body)["body"], R"({"b":2})");
  EXPECT_EQ(Json::parse(del->body)["method"], "DELETE");
}

TEST_F(HttpClientTest, ReturnsEverySetCookieHeader) {
  http::Client client;
  auto reply = client.get(server_->url("/cookies"));
  ASSERT_TRUE(reply);
  const auto cookies = reply->header_values("set-cookie");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], "first=1; Path=/; HttpOnly");
  EXPECT_EQ(cookies[1], "second=a=b; Secure");
  EXPECT_EQ(cookies[2], "third=");
}

TEST_F(HttpClientTest, FailingStatusCarriesTheReply) {
  http::Client client;
  for (const int status : {400, 404, 500}) {
    auto reply = client.get(server_->url("/status/" + std::to_string(status) + "?secret=hidden"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, http::HttpErrorKind::Status);
    EXPECT_EQ(reply.error().status(), status);
    ASSERT_TRUE(reply.error().response);
    EXPECT_EQ(reply.error().response->body, "failure " + std::to_string(status));
    EXPECT_EQ(reply.error().response->header_values("Set-Cookie").size(), 1u);
    EXPECT_NE(reply.error().text.find(std::to_string(status)), std::string::npos);
    // The client's own texts never show a query value.
    EXPECT_EQ(reply.error().text.find("hidden"), std::string::npos);
  }
}

TEST_F(HttpClientTest, TimeLimitEndsASlowRequest) {
  http::Client client(http::ClientOptions{.timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto reply = client.get(server_->url("/slow/5000"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, http::HttpErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A request's own limit replaces the client's.
  auto longer = client.send(http::Request{.url = server_->url("/slow/400"), .timeout = 10s});
  EXPECT_TRUE(longer) << longer.error().text;
}

TEST_F(HttpClientTest, DecodesCompressedRepliesAndSendsOneAcceptEncoding) {
  http::Client client;
  const http::Headers headers{{"Accept-Encoding", "gzip, deflate, br, zstd"}};
  auto reply = client.get(server_->url("/gzip"), headers);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "unpacked body");
  const auto record = server_->records().back();
  const auto sent = find(record, "Accept-Encoding");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, "gzip, deflate, br, zstd");
}

TEST_F(HttpClientTest, RedirectKeepsTheCookiesItSet) {
  http::Client client;
  auto reply = client.get(server_->url("/redirect"), {{"Cookie", "s=1"}});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Json::parse(reply->body)["path"], "/echo");
  ASSERT_EQ(reply->header_values("set-cookie").size(), 1u);
  EXPECT_EQ(reply->header_values("set-cookie")[0], "hop=1; Path=/");

  http::Client stays(http::ClientOptions{.max_redirects = 0});
  auto first = stays.get(server_->url("/redirect"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
}

std::string goto_path(int status, const std::string& target) {
  return "/goto/" + std::to_string(status) + "?to=" + http::percent_encode(target);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWithinTheOrigin) {
  http::Client client;
  const http::Headers secret{{"Cookie", "session=s3cr3t"}, {"Content-Type", "application/json"}};
  // Within the origin, a 307 repeats the request with its headers and body ...
  auto same = client.post(server_->url(goto_path(307, "/echo")), secret, R"({"password":"p"})");
  ASSERT_TRUE(same) << same.error().text;
  const auto repeated = Json::parse(same->body);
  EXPECT_EQ(repeated["method"], "POST");
  EXPECT_EQ(repeated["body"], R"({"password":"p"})");
  EXPECT_EQ(find(repeated, "Cookie").at(0).second, "session=s3cr3t");
  EXPECT_EQ(same->header_values("set-cookie").at(0), "hop=307; Path=/");
  // ... and a 303 (as a 302 after a POST) turns it into a GET without body.
  for (const int status : {303, 302}) {
    auto converted = client.post(server_->url(goto_path(status, server_->url("/echo"))), secret, "{}");
    ASSERT_TRUE(converted) << converted.error().text;
    const auto got = Json::parse(converted->body);
    EXPECT_EQ(got["method"], "GET") << status;
    EXPECT_EQ(got["body"], "") << status;
    EXPECT_TRUE(find(got, "Content-Type").empty()) << status;
  }

  // Another origin is never contacted: another port, another host name, http from https.
  TestServer elsewhere;
  const auto& tls_certs = kestrova_test::test_certs();
  TestServer tls({tls_certs.server_cert(), tls_certs.server_key()});
  struct Case {
    std::string from;
    std::string to;
    std::string origin;
  };
  const std::string port = std::to_string(tls.port());
  const std::vector<Case> cases{
      {server_->url(goto_path(307, elsewhere.url("/echo?k=v"))), elsewhere.url("/echo"),
       "http://127.0.0.1:" + std::to_string(elsewhere.port())},
      {server_->url(goto_path(308, server_->url("localhost", "/echo"))), "", "http://localhost:" + std::to_string(server_->port())},
      {tls.url("localhost", goto_path(307, "http://localhost:" + port + "/echo"), true), "", "http://localhost:" + port},
  };
  http::Client trusting(http::ClientOptions{.extra_ca_file = tls_certs.ca()});
  for (const auto& c : cases) {
    const auto before = server_->records().size();
    auto refused = trusting.post(c.from, secret, R"({"password":"p"})");
    ASSERT_FALSE(refused) << c.from;
    EXPECT_EQ(refused.error().kind, http::HttpErrorKind::Redirect);
    EXPECT_NE(refused.error().text.find("HTTP 30"), std::string::npos) << refused.error().text;
    EXPECT_NE(refused.error().text.find(c.origin), std::string::npos) << refused.error().text;
    EXPECT_EQ(refused.error().text.find("k=v"), std::string::npos) << refused.error().text;
    EXPECT_LE(server_->records().size(), before + 1) << c.from;  // only the redirecting request itself
  }
  EXPECT_TRUE(elsewhere.records().empty());

  auto looping = client.get(server_->url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().kind, http::HttpErrorKind::Redirect);
  EXPECT_EQ(looping.error().text, "redirect refused: more than 5 redirects");
}

TEST_F(HttpClientTest, RefusesRequestsItCannotSendAsGiven) {
  http::Client client;
  const auto before = server_->records().size();
  auto injected = client.get(server_->url("/echo"), {{"X-Token", "a\r\nX-Injected: 1"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind, http::HttpErrorKind::InvalidRequest);
  auto scheme = client.get("ftp://127.0.0.1/file");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, http::HttpErrorKind::InvalidRequest);
  EXPECT_EQ(server_->records().size(), before);
}

TEST_F(HttpClientTest, ReportsConnectionFailuresAndOversizedReplies) {
  http::Client client;
  auto refused = client.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().text.empty());

  http::Client small(http::ClientOptions{.max_body_bytes = 1000});
  auto large = small.get(server_->url("/large/5000"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, http::HttpErrorKind::Transport);
  EXPECT_TRUE(small.get(server_->url("/large/1000")));
}

// An order whose reply is missing may stand at the server: the caller must be able to tell
// a request that provably never left from one that may have arrived.
TEST_F(HttpClientTest, TellsWhetherAFailedRequestMayHaveReachedTheServer) {
  const auto& certs = kestrova_test::test_certs();
  TestServer tls({certs.server_cert(), certs.server_key()});
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silent_at = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string url;
    http::HttpErrorKind kind;
    bool sent;
    const char* text = "";  // a part of the failure's text
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", http::HttpErrorKind::Connect, false},
      {tls.url("127.0.0.1", "/echo", true), http::HttpErrorKind::Tls, false},  // a CA this client does not trust
      {"https://" + silent_at + "/", http::HttpErrorKind::Timeout, false},     // TLS never set up
      {"http://" + silent_at + "/", http::HttpErrorKind::Timeout, true},       // written, never read
      {server_->url("/slow/5000"), http::HttpErrorKind::Timeout, true},
      {server_->url("/hangup"), http::HttpErrorKind::Transport, true, "Empty reply from server"},
      {server_->url("/nul-header"), http::HttpErrorKind::Transport, true, "Nul byte in header"},
      {server_->url("/status/404"), http::HttpErrorKind::Status, true},
  };
  // The cases that wait out the limit get a short one; the others a long one, so that a
  // TLS refusal on a busy machine is not cut short and read as a time-out.
  http::Client quick(http::ClientOptions{.timeout = 400ms});
  http::Client patient(http::ClientOptions{.timeout = 20s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto& client = c.kind == http::HttpErrorKind::Timeout ? quick : patient;
    auto reply = client.post(c.url, {}, R"({"order":1})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().text;
    EXPECT_EQ(reply.error().request_sent, c.sent) << reply.error().text;
    EXPECT_NE(reply.error().text.find(c.text), std::string::npos) << reply.error().text;
  }
  auto unsendable = quick.post(server_->url("/echo"), {{"X-Token", "a\nb"}}, "{}");
  ASSERT_FALSE(unsendable);
  EXPECT_FALSE(unsendable.error().request_sent);
}

// curl sends a request again when a kept connection broke before any reply came; the server
// may have acted on the first one. A request sent once fails instead, its body intact
// otherwise.
TEST_F(HttpClientTest, ARequestSentOnceIsNeverSentAgain) {
  http::Client client;
  for (const auto method : {http::Method::Post, http::Method::Put}) {
    auto echoed = client.send(
        http::Request{.method = method, .url = server_->url("/echo"), .body = R"({"q":1})", .send_once = true});
    ASSERT_TRUE(echoed) << echoed.error().text;
    const auto record = Json::parse(echoed->body);
    EXPECT_EQ(record["method"], http::method_name(method));
    EXPECT_EQ(record["body"], R"({"q":1})");
    EXPECT_EQ(find(record, "Content-Length").at(0).second, "7");
    EXPECT_TRUE(find(record, "Transfer-Encoding").empty());
  }
  const auto hangups = [] {
    std::size_t n = 0;
    for (const auto& r : server_->records()) n += r["path"] == "/hangup" ? 1 : 0;
    return n;
  };
  const auto before = hangups();
  // The connection the echo left open is the one the order goes out on.
  auto once = client.send(
      http::Request{.method = http::Method::Post, .url = server_->url("/hangup"), .body = "{}", .send_once = true});
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().request_sent) << once.error().text;
  EXPECT_EQ(once.error().text, "Empty reply from server");
  EXPECT_EQ(hangups(), before + 1);
}

// close() ends a request under way at once, however long its server would take, and sends
// nothing afterwards; another client is untouched.
TEST_F(HttpClientTest, CloseEndsTheRequestsUnderWayAndSendsNoMore) {
  http::Client client(http::ClientOptions{.timeout = 60s});  // only the close may end the wait
  http::Client other;
  ASSERT_TRUE(client.get(server_->url("/echo")));  // a kept connection, shut down by the close too
  const auto count = [](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server_->records()) n += r["path"] == path ? 1 : 0;
    return n;
  };
  const auto slow_before = count("/slow/50000");
  auto late = std::async(std::launch::async, [&] { return client.post(server_->url("/slow/50000"), {}, "{}"); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count("/slow/50000") == slow_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(count("/slow/50000"), slow_before) << "the slow request never reached the server";

  const auto closed_at = std::chrono::steady_clock::now();
  client.close();
  const auto reply = late.get();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 30s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, http::HttpErrorKind::Transport) << reply.error().text;
  EXPECT_EQ(reply.error().text, "the connection was closed by this program");
  EXPECT_TRUE(reply.error().request_sent) << "it went out: its outcome is not known";

  const auto echoes = count("/echo");
  const auto after = client.get(server_->url("/echo"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, http::HttpErrorKind::Transport) << after.error().text;
  EXPECT_FALSE(after.error().request_sent);
  EXPECT_EQ(count("/echo"), echoes) << "a request went out after the close";
  EXPECT_TRUE(other.get(server_->url("/echo"))) << "another client was closed too";
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  http::Client client;
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string marker = std::to_string(t) + "-" + std::to_string(i);
        auto reply = client.get(server_->url("/echo"), {{"X-Marker", marker}});
        if (reply && find(Json::parse(reply->body), "X-Marker").at(0).second == marker) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST(HttpClientTls, TrustsTheTestCaAndChecksTheHostName) {
  const auto& certs = kestrova_test::test_certs();
  TestServer server({certs.server_cert(), certs.server_key()});
  http::Client client(http::ClientOptions{.extra_ca_file = certs.ca()});

  auto by_ip = client.get(server.url("127.0.0.1", "/echo", true));
  ASSERT_TRUE(by_ip) << by_ip.error().text;
  auto by_name = client.get(server.url("localhost", "/echo", true));
  ASSERT_TRUE(by_name) << by_name.error().text;
  EXPECT_EQ(Json::parse(by_name->body)["sni"], "localhost");

  // Without the test CA the same server is not trusted.
  http::Client system_roots;
  auto untrusted = system_roots.get(server.url("127.0.0.1", "/echo", true));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, http::HttpErrorKind::Tls);
}

TEST(HttpClientTls, RefusesAWrongHostNameAndAnUnknownCa) {
  const auto& certs = kestrova_test::test_certs();
  http::Client client(http::ClientOptions{.extra_ca_file = certs.ca()});
  {
    TestServer server({certs.wrong_name_cert(), certs.wrong_name_key()});
    auto reply = client.get(server.url("localhost", "/echo", true));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, http::HttpErrorKind::Tls) << reply.error().text;
    EXPECT_TRUE(server.records().empty());
  }
  {
    TestServer server({certs.unknown_ca_cert(), certs.unknown_ca_key()});
    auto reply = client.get(server.url("127.0.0.1", "/echo", true));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, http::HttpErrorKind::Tls) << reply.error().text;
    EXPECT_TRUE(server.records().empty());
  }
}

}  // namespace
