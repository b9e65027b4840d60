// The relay tunnel against the quinn relay: local TCP clients, one shared authenticated QUIC
// connection, the relay's echo and forwarding services.
#include "depthwatch/src/relay/tunnel.h"

#include "platform/runtime/runtime.h"
#include "platform/tws/client.h"
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>
#include <thread>

namespace depthwatch::tunnel_client {
namespace {

using namespace std::chrono_literals;
using kestrova_test::FakeRelay;
using kestrova_test::TestPki;
namespace rt = kestrova_platform::runtime;

// The quote and backslash force the auth line to be JSON-escaped, which the two-client test checks
// byte for byte, and "with-quotes" is the fragment searched for in every log line to show the key
// itself is never logged.
constexpr const char* kKey = R"(k"ey\with-quotes)";  // must stay a JSON value

// Every log line of the tunnel, kept for assertions (the logger is made from the default one
// on first use, so this goes in before any test runs).
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> g_log;
// A gtest environment: its SetUp runs once, before the first test, so the tunnel's logger, copied
// from the default one on first use, writes into the ring sink.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    // The ring keeps only the last 4096 formatted lines; older lines are dropped, so a search only
    // sees recent output.
    g_log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    auto logger = std::make_shared<spdlog::logger>("test", g_log);
    // Debug level, so debug-level tunnel messages are kept in the ring as well.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
};
// Registered during static initialization, so the environment is already in place when the tests
// start.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

std::vector<std::string> log_lines() { return g_log->last_formatted(); }
// A substring match on any kept line, not a whole-line match.
bool logged(const std::string& text) {
  for (const auto& line : log_lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}
// Polls every 5 ms because the tunnel logs from its own tasks; returns false once the limit (10 s
// by default) has passed without a match.
bool eventually_logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!logged(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- plain blocking TCP for the local clients ------------------------------------------

int tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused or failed connect returns -1 after closing the socket; tests read that as "nothing
  // listens on the port".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends in chunks of at most 16384 bytes; MSG_NOSIGNAL turns a write to a closed peer into an
// error return instead of SIGPIPE. On an error or zero it stops quietly, so callers find a
// shortfall only by comparing what came back.
void send_all(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const auto n = ::send(fd, data.data() + at, std::min<std::size_t>(16384, data.size() - at), MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Returns only at end of stream (0) or on an error (below 0, including a receive timeout). An
// empty result therefore means the peer closed without sending a byte.
std::vector<std::uint8_t> read_to_end(int fd) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// Seeded mt19937, so a seed gives the same bytes on every run; each byte is the low 8 bits of one
// output. Distinct seeds give the two clients distinct payloads, so crossed streams fail the
// comparison.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Each test gets its own runtime; every async call in a test is driven through block_on on it.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelOptions options() const {
    TunnelOptions o;
    // Every tunnel in these tests also uses the test PKI's CA file.
    o.extra_ca_file = TestPki::get().ca;
    return o;
  }

  LocalEndpoint start(const FakeRelay& relay, const std::string& service, rt::ShutdownReceiver shutdown,
                      const std::string& key = kKey) {
    // The outer result is the runtime's, the inner one the tunnel start's; both must succeed
    // before the endpoint is taken.
    auto started = runtime.block_on(start_tunnel(relay.url(), key, service, std::move(shutdown), options()));
    EXPECT_TRUE(started && *started);
    return **started;
  }

  rt::Runtime runtime;
};

TEST_F(TunnelTest, TwoClientsShareOneConnectionAndCarryAMebibyteEachWay) {
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "echo", std::move(shutdown));
  // The local listener is on loopback IPv4, the address the clients connect to.
  EXPECT_EQ(local.address, "127.0.0.1");

  // Both clients arrive before any connection exists.
  std::vector<std::vector<std::uint8_t>> sent{random_bytes(1 << 20, 1), random_bytes(1 << 20, 2)};
  std::vector<std::vector<std::uint8_t>> back(2);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      const int fd = tcp_connect(local.port);
      ASSERT_GE(fd, 0);
      // Writing on its own thread while this one reads keeps both directions moving: one thread
      // sending the whole mebibyte first could stall once the echoed bytes filled the buffers on
      // the way back.
      std::thread writer([&] {
        send_all(fd, sent[i]);
        ::shutdown(fd, SHUT_WR);  // half-close: the echo still answers everything
      });
      back[i] = read_to_end(fd);  // ends when the relay finished its side
      writer.join();
      ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print a mebibyte of contents.
  EXPECT_TRUE(back[0] == sent[0]);
  EXPECT_TRUE(back[1] == sent[1]);

  // One connection, one authentication (the key written as a JSON value), two services.
  const auto lines = relay.lines("brisklane-tunnel");
  // One auth line, then one service line per client, both on the same connection: three in all.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]), (nlohmann::json{{"action", "auth"}, {"api_key", kKey}}));
  EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"k\"ey\\with-quotes"})");
  EXPECT_EQ(lines[1], R"({"service":"echo"})");
  EXPECT_EQ(lines[2], R"({"service":"echo"})");
  int connections = 0;
  // Counts the relay's "connected" records; a second connection for the second client would make
  // this 2.
  for (const auto& r : relay.records()) connections += r.value("event", "") == "connected" ? 1 : 0;
  EXPECT_EQ(connections, 1);
  // Polled, because the tunnel may log after the clients have already finished.
  EXPECT_TRUE(eventually_logged("Tunnel authenticated with " + relay.url()));
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("with-quotes"), std::string::npos) << line;
}

// The relay's side ends first: what the client still sends keeps flowing to the service.
TEST_F(TunnelTest, HalfClosedByTheServiceSideStillCarriesTheClientsData) {
  // A one-shot TCP service: greets, ends its sending side, then reads until the client ends.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // The port was left 0 so the kernel picks one; getsockname below reads it back for the relay's
  // service spec.
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<std::uint8_t> received_by_service;
  // A single accept: this service serves exactly one client.
  std::thread service([&] {
    const int fd = ::accept(server, nullptr, nullptr);
    const std::string hello = "hello";
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    received_by_service = read_to_end(fd);
    ::close(fd);
  });

  // The relay forwards the "svc" service to the port the kernel chose above.
  FakeRelay relay({.api_key = kKey, .services = {"svc=tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "svc", std::move(shutdown));
  const int fd = tcp_connect(local.port);
  ASSERT_GE(fd, 0);
  // The read only ends if the tunnel carried the service's SHUT_WR through as an end of stream
  // while keeping the other direction open.
  const auto greeting = read_to_end(fd);  // ends: the service finished its side
  EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "hello");
  // 300,000 bytes sent after that end of stream show that data toward the service still flows.
  const auto payload = random_bytes(300'000, 3);
  send_all(fd, payload);
  ::shutdown(fd, SHUT_WR);
  // Joined before the comparison, because received_by_service is written on the service thread.
  service.join();
  ::close(fd);
  ::close(server);
  EXPECT_TRUE(received_by_service == payload);
}

TEST_F(TunnelTest, RefusedAuthClosesTheClientAndNamesTheReply) {
  FakeRelay relay({.api_key = "the-right-key", .services = {"echo=echo"}});
  // The outer value is the runtime's; the inner one holds the refusal, whose text quotes the
  // relay's reply.
  auto refused = runtime.block_on(connect_and_auth(relay.url(), "wrong-key", options()));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text, R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})");

  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "echo", std::move(shutdown), "wrong-key");
  // No failure is recorded yet after a start with the wrong key, so the refusal is only seen once
  // a client arrives or reach is called.
  EXPECT_EQ(local.last_failure(), std::nullopt);
  const int fd = tcp_connect(local.port);
  ASSERT_GE(fd, 0);
  // The refused client gets an end of stream without data, not a reset.
  EXPECT_TRUE(read_to_end(fd).empty());  // closed without a byte
  ::close(fd);
  // The owner can tell why, as soon as its client saw the connection close.
  EXPECT_EQ(local.last_failure(), std::optional<std::string>(R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"));
  EXPECT_TRUE(eventually_logged(R"(ended: Tunnel auth failed: {"status":"error","message":"invalid api key"})"));

  // Reaching the relay before any client: the same refusal, at once.
  auto reached = runtime.block_on(local.reach());
  ASSERT_TRUE(reached);
  ASSERT_FALSE(*reached);
  EXPECT_EQ(reached->error().text, R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})");
  // The wrong key must not appear in any log line either.
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("wrong-key"), std::string::npos) << line;
}

TEST_F(TunnelTest, RepliesAndAddressesThatFailASession) {
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}});
  struct Case {
    std::string url;
    std::string auth_reply;  // empty: the relay's own
    std::string error;
  };
  const std::string url = relay.url();
  // 70000 is above 65535, the largest 16-bit port, so the parse fails with an overflow message.
  const std::vector<Case> cases{
      {"wss://127.0.0.1:4433", "", "QUIC URL must start with quic://"},
      {"quic://localhost", "", "QUIC URL must include port: localhost"},
      {"quic://localhost:", "", "Invalid port '': cannot parse integer from empty string"},
      {"quic://localhost:70000", "", "Invalid port '70000': number too large to fit in target type"},
      {url, "{\"status\":\"okay\"}\n", "Tunnel auth failed: {\"status\":\"okay\"}"},
      {url, "{\"status\":ok}\n", "Tunnel auth failed: {\"status\":ok}"},
      {url, std::string(4097, 'x'), "Response too large"},
      {url, "\"ok\" but no line feed", "read_line failed: stream finished before a line feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.auth_reply);
    // An empty reply in the table is sent as JSON null, which puts the relay back on its own reply
    // for that case.
    relay.command({{"cmd", "set"}, {"auth_reply", c.auth_reply.empty() ? nlohmann::json() : nlohmann::json(c.auth_reply)}});
    auto result = runtime.block_on(connect_and_auth(c.url, kKey, options()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text, c.error);
  }
  // Not UTF-8 (0xff inside the string).
  relay.command({{"cmd", "set"}, {"auth_reply_hex", "7b22737461747573223a22ff227d0a"}});
  // The error locates the bad byte by its index in the reply.
  auto not_utf8 = runtime.block_on(connect_and_auth(url, kKey, options()));
  ASSERT_TRUE(not_utf8);
  ASSERT_FALSE(*not_utf8);
  EXPECT_EQ(not_utf8->error().text, "invalid utf-8 sequence from index 11");

  // A reply of exactly 4096 bytes is still a line; "ok" quoted anywhere in it passes.
  relay.command({{"cmd", "set"}, {"auth_reply", "{\"x\":\"ok\"," + std::string(4085, ' ') + "}\n"}});
  auto accepted = runtime.block_on(connect_and_auth(url, kKey, options()));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << accepted->error().text;
}

TEST_F(TunnelTest, UnknownServiceAndIpv6Relay) {
  // The relay listens on IPv6 loopback, so the URL and the log show a bracketed address.
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}, .listen = "::1"});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "nope", std::move(shutdown));
  // Auth succeeds because the key is right; only the per-client service request fails.
  auto reached = runtime.block_on(local.reach());
  ASSERT_TRUE(reached && *reached) << "the relay itself is reached";
  const int fd = tcp_connect(local.port);
  ASSERT_GE(fd, 0);
  // The unknown service ends this client with no bytes, and the handshake reply becomes the last
  // failure.
  EXPECT_TRUE(read_to_end(fd).empty());
  ::close(fd);
  EXPECT_EQ(local.last_failure(),
            std::optional<std::string>(R"(Tunnel handshake failed: {"status":"error","message":"unknown service"})"));
  EXPECT_TRUE(eventually_logged(R"(Tunnel handshake failed: {"status":"error","message":"unknown service"})"));
  EXPECT_TRUE(logged("Tunnel QUIC connected to [::1]:" + std::to_string(relay.port())));
}

TEST_F(TunnelTest, ReconnectsAfterTheConnectionWasLostAndShutsDownWithCodeZero) {
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "echo", std::move(shutdown));
  auto echo_once = [&](const std::string& text) {
    const int fd = tcp_connect(local.port);
    if (fd < 0) return std::string("<refused>");
    send_all(fd, std::vector<std::uint8_t>(text.begin(), text.end()));
    ::shutdown(fd, SHUT_WR);
    auto got = read_to_end(fd);
    ::close(fd);
    return std::string(got.begin(), got.end());
  };
  EXPECT_EQ(echo_once("first"), "first");
  // The relay closes the shared connection with code 1; the tunnel must notice and open a new one
  // for later clients.
  relay.command({{"cmd", "close"}, {"code", 1}, {"reason", "maintenance"}});
  ASSERT_TRUE(relay.wait_closed());
  // The relay's close may still be on its way: the next client either reuses nothing or
  // finds the connection closed; it must get through on a fresh one either way.
  std::string second;
  // Up to 20 tries, stopping at the first successful echo; a client that meets the closing
  // connection gets a wrong or empty answer and is retried.
  for (int i = 0; i < 20 && second != "second"; ++i) second = echo_once("second");
  EXPECT_EQ(second, "second");
  EXPECT_TRUE(eventually_logged("Tunnel QUIC connection lost, reconnecting..."));

  // False keeps it running.
  stop.send(false);
  // The echo still works after the false signal.
  EXPECT_EQ(echo_once("third"), "third");

  stop.send(true);
  EXPECT_TRUE(eventually_logged("Tunnel accept loop shutting down"));
  auto closed = relay.wait_for([](const nlohmann::json& r) {
    return r.value("event", "") == "closed" && r.value("reason", "") == "shutdown";
  });
  ASSERT_TRUE(closed);
  // Shutdown closes the QUIC connection with code 0, unlike the relay's own close with code 1
  // above.
  EXPECT_EQ((*closed)["code"], 0);
  // The listener is gone.
  for (int i = 0; i < 200 && tcp_connect(local.port) >= 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_LT(tcp_connect(local.port), 0);
}

// A relay that hangs with its connection up (its process stopped) is a lost relay: with the
// transport's own timings, the local client sees its connection end within 10 seconds.
TEST_F(TunnelTest, AHungRelayEndsItsSessionsWithinTenSeconds) {
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "echo", std::move(shutdown));
  const int fd = tcp_connect(local.port);
  ASSERT_GE(fd, 0);
  send_all(fd, {'p', 'i', 'n', 'g'});
  std::array<char, 4> echoed{};
  // MSG_WAITALL waits until all 4 echoed bytes have arrived.
  ASSERT_EQ(::recv(fd, echoed.data(), echoed.size(), MSG_WAITALL), 4) << "the session is up";

  relay.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  // With SO_RCVTIMEO set, a recv that times out returns -1, so the expected 0 can only come from
  // the tunnel ending the stream.
  timeval limit{20, 0};  // a bound for a broken build, far above the one checked
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  // Blocks until the tunnel gives up on the frozen relay or the 20 s bound passes.
  const auto got = ::recv(fd, &byte, 1, 0);
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  ::close(fd);
  EXPECT_EQ(got, 0) << "the session ended with the end of stream";
  // The elapsed time is measured from the freeze, not from the session's start.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(eventually_logged("Tunnel closed: "));
  stop.send(true);
}

TEST_F(TunnelTest, DroppingTheSignalShutsDownLikeRaisingIt) {
  FakeRelay relay({.api_key = kKey, .services = {"echo=echo"}});
  std::optional<rt::ShutdownSender> stop;
  LocalEndpoint local;
  {
    // The receiver goes into the tunnel and the sender into the optional, so the scope's end drops
    // neither side.
    auto [sender, receiver] = rt::make_shutdown_signal();
    stop.emplace(std::move(sender));
    local = start(relay, "echo", std::move(receiver));
  }
  const int fd = tcp_connect(local.port);
  ASSERT_GE(fd, 0);
  send_all(fd, {'x'});
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd).size(), 1u);
  ::close(fd);
  // Dropping the sender without sending anything must close the relay connection with reason
  // "shutdown".
  stop.reset();
  auto closed = relay.wait_for([](const nlohmann::json& r) { return r.value("reason", "") == "shutdown"; });
  EXPECT_TRUE(closed);
}

// IB trading through the tunnel: the fake TWS gateway behind the relay's forwarding service.
TEST_F(TunnelTest, ReachesTheTwsGatewayBehindTheRelay) {
  // The gateway announces server version 176 and one managed account; both are checked through the
  // tunnel.
  kestrova_test::FakeTwsGateway gateway(176, {{"accounts", {"DU111"}}, {"next_valid_id", 100}});
  FakeRelay relay({.api_key = kKey, .services = {"ibkr=tcp:" + gateway.address()}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto local = start(relay, "ibkr", std::move(shutdown));

  kestrova_platform::tws::ConnectOptions options;
  // The TWS client connects to the tunnel's local endpoint, never to the gateway's own address.
  options.address = local.to_string();
  options.client_id = 2001;
  options.timings.connect = 10s;
  options.timings.handshake = 10s;
  auto client = kestrova_platform::tws::TwsClient::connect(options);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->server_version(), 176);
  auto accounts = (*client)->managed_accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, std::vector<std::string>{"DU111"});
  // The last service request on the shared connection names the forwarding service.
  EXPECT_EQ(relay.lines("brisklane-tunnel").back(), R"({"service":"ibkr"})");
}

}  // namespace
}  // namespace depthwatch::tunnel_client
