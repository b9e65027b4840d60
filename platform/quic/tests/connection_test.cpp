// Our ngtcp2 client against the quinn relay (a QUIC stack we did not write).
#include "platform/quic/connection.h"

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/fakes/relay_quic/fake_relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace kestrova_platform::quic {
namespace {

using namespace std::chrono_literals;
using kestrova_test::FakeRelay;
using kestrova_test::TestPki;
using Task = runtime::Task<void>;

ConnectOptions options_for(const std::string& url, const std::string& alpn, const std::string& ca = TestPki::get().ca) {
  ConnectOptions options;
  auto parsed = parse_quic_url(url);
  EXPECT_TRUE(parsed) << url;
  options.target = QuicTarget{*parsed->literal, parsed->port, parsed->host};
  options.alpn = {alpn};
  options.extra_ca_file = ca;
  return options;
}

// One reply line (the relay's lines are short).
boost::asio::awaitable<std::string> read_line(Stream& stream) {
  std::string line;
  std::uint8_t byte = 0;
  for (;;) {
    auto got = co_await stream.read_some(std::span(&byte, 1));
    if (!got || *got == 0) co_return line + "<end>";
    if (byte == '\n') co_return line;
    line.push_back(static_cast<char>(byte));
  }
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  runtime::Runtime rt;
};

TEST_F(QuicConnectionTest, HandshakesWithAlpnAndSpeaksTheAuthLine) {
  FakeRelay relay;
  auto result = rt.block_on([&]() -> runtime::Task<std::string> {
    auto conn = co_await Connection::connect(options_for(relay.url(), "brisklane-l2"));
    if (!conn) co_return "connect: " + conn.error().text;
    EXPECT_EQ(conn->alpn(), "brisklane-l2");
    EXPECT_EQ(conn->remote_text(), "127.0.0.1:" + std::to_string(relay.port()));
    auto stream = co_await conn->open_bidi_stream();
    if (!stream) co_return "open: " + stream.error().text;
    auto wrote = co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    if (!wrote) co_return "write: " + wrote.error().text;
    co_return co_await read_line(*stream);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "{\"status\":\"ok\"}");
  EXPECT_EQ(relay.lines(), std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"test-key\"}"});
}

TEST_F(QuicConnectionTest, ConnectsByHostNameAndOverIpv6) {
  FakeRelay v6({.listen = "::1"});
  auto by_v6 = rt.block_on(Connection::connect(options_for(v6.url(), "brisklane-l2")));
  ASSERT_TRUE(by_v6);
  ASSERT_TRUE(*by_v6) << by_v6->error().text;
  EXPECT_EQ((*by_v6)->remote_text(), "[::1]:" + std::to_string(v6.port()));

  // The certificate names "localhost": the name goes out as SNI and is what gets checked.
  FakeRelay v4;
  auto options = options_for(v4.url(), "brisklane-l2");
  options.target.server_name = "localhost";
  auto by_name = rt.block_on(Connection::connect(options));
  ASSERT_TRUE(by_name);
  EXPECT_TRUE(*by_name) << by_name->error().text;
}

TEST_F(QuicConnectionTest, RefusesWrongNameWrongCaAndWrongProtocol) {
  const auto& pki = TestPki::get();
  FakeRelay good;
  FakeRelay wrong_name({.cert = pki.wrong_cert, .key = pki.wrong_key});
  struct Case {
    std::string name;
    ConnectOptions options;
  };
  auto named = options_for(good.url(), "brisklane-l2");
  named.target.server_name = "relay.example.com";
  auto no_extra_ca = options_for(good.url(), "brisklane-l2", "");
  std::vector<Case> cases{
      {"address not in the certificate", options_for(wrong_name.url(), "brisklane-l2")},
      {"host name not in the certificate", named},
      {"chain from an unknown CA", options_for(good.url(), "brisklane-l2", pki.other_ca)},
      {"system roots only", no_extra_ca},
      {"protocol the relay does not speak", options_for(good.url(), "brisklane-other")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = rt.block_on(Connection::connect(c.options));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, QuicErrorKind::Handshake) << result->error().text;
    EXPECT_TRUE(result->error().text.starts_with("QUIC handshake failed")) << result->error().text;
  }
  // The certificate checks name what failed.
  auto untrusted = rt.block_on(Connection::connect(options_for(good.url(), "brisklane-l2", pki.other_ca)));
  EXPECT_NE(untrusted->error().text.find("NOT trusted"), std::string::npos) << untrusted->error().text;
  auto mismatch = rt.block_on(Connection::connect(options_for(wrong_name.url(), "brisklane-l2")));
  EXPECT_NE(mismatch->error().text.find("does not match"), std::string::npos) << mismatch->error().text;
}

// 4 MB each way through the relay's echo, byte-exact, with windows far smaller than the
// data so flow control and the send buffer's back-pressure both take part.
// With the kernel's batching (GSO out, GRO in) and without it (one datagram per message,
// as on kernels that lack them): the same bytes either way.
class QuicUdpPathTest : public QuicConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuicUdpPathTest, EchoesFourMegabytesByteExactUnderFlowControl) {
  FakeRelay relay({.services = {"echo=echo"}});
  std::vector<std::uint8_t> data(4'000'000);
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());

  auto result = rt.block_on([&]() -> runtime::Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto options = options_for(relay.url(), "brisklane-tunnel");
    options.stream_window = 64 * 1024;
    options.connection_window = 256 * 1024;
    options.send_buffer = 128 * 1024;
    options.udp_offload = GetParam();
    auto conn = co_await Connection::connect(options);
    if (!conn) co_return conn.error().text;
    auto auth = co_await conn->open_bidi_stream();
    (void)co_await auth->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    if (auto reply = co_await read_line(*auth); reply != "{\"status\":\"ok\"}") co_return "auth: " + reply;
    auto stream = co_await conn->open_bidi_stream();
    (void)co_await stream->write_all(std::string_view("{\"service\":\"echo\"}\n"));
    if (auto reply = co_await read_line(*stream); reply != "{\"status\":\"connected\"}") co_return "svc: " + reply;

    std::vector<std::uint8_t> back;
    auto writer = [&]() -> runtime::Task<std::string> {
      for (std::size_t at = 0; at < data.size(); at += 100'000) {
        auto wrote = co_await stream->write_all(std::span(data).subspan(at, std::min<std::size_t>(100'000, data.size() - at)));
        if (!wrote) co_return "write: " + wrote.error().text;
      }
      auto fin = stream->finish();
      co_return fin ? std::string() : "finish: " + fin.error().text;
    };
    auto reader = [&]() -> runtime::Task<std::string> {
      std::vector<std::uint8_t> buf(8192);
      for (;;) {
        auto got = co_await stream->read_some(buf);
        if (!got) co_return "read: " + got.error().text;
        if (*got == 0) co_return std::string();  // the echo finished after our finish
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
    };
    auto [w, r] = co_await (writer() && reader());
    co_return w + r;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

// A burst the relay sends back to back arrives coalesced where the kernel coalesces: each
// datagram must come out whole.
TEST_P(QuicUdpPathTest, TakesABurstOfDatagramsWhole) {
  FakeRelay relay;
  constexpr int kCount = 60;
  const std::string payload_hex(2000, 'a');  // 1,000 bytes of 0xaa: what fits one packet
  auto received = rt.block_on([&]() -> runtime::Task<std::vector<std::vector<std::uint8_t>>> {
    auto options = options_for(relay.url(), "brisklane-l2");
    options.udp_offload = GetParam();
    std::vector<std::vector<std::uint8_t>> out;
    auto conn = co_await Connection::connect(options);
    if (!conn) co_return out;
    auto stream = co_await conn->open_bidi_stream();
    (void)co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    (void)co_await read_line(*stream);
    FakeRelay::Json answer;
    std::thread command([&] { answer = relay.command({{"cmd", "datagram"}, {"raw_hex", payload_hex}, {"count", kCount}}); });
    for (int i = 0; i < kCount; ++i) {
      // Bounded, so that a datagram lost to a wrong split fails the test instead of hanging it.
      auto next = co_await runtime::with_timeout(conn->read_datagram(), 10s);
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    command.join();
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    co_return out;
  });
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), static_cast<std::size_t>(kCount));
  for (const auto& datagram : *received) EXPECT_EQ(datagram, std::vector<std::uint8_t>(1000, 0xaa));
}

INSTANTIATE_TEST_SUITE_P(Udp, QuicUdpPathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Batched" : "OneDatagramPerMessage";
                         });

TEST_F(QuicConnectionTest, ReceivesServerUniStreamsAndDatagrams) {
  FakeRelay relay;
  auto conn_result = rt.block_on([&]() -> runtime::Task<std::expected<Connection, QuicError>> {
    auto conn = co_await Connection::connect(options_for(relay.url(), "brisklane-l2"));
    if (conn) {
      auto stream = co_await conn->open_bidi_stream();
      (void)co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
      (void)co_await read_line(*stream);
    }
    co_return conn;
  });
  ASSERT_TRUE(conn_result && *conn_result);
  Connection conn = **conn_result;
  ASSERT_TRUE(relay.wait_for_line("{\"action\":\"auth\",\"api_key\":\"test-key\"}"));

  // More streams than the initial credit (100): the credit must be renewed as they end,
  // also for streams dropped right after their payload (as the depth feed reads them).
  constexpr int kStreams = 250;
  auto uni = relay.command({{"cmd", "uni"}, {"raw_hex", "a1b2c3"}, {"count", kStreams}});
  ASSERT_TRUE(uni["ok"].get<bool>()) << uni.dump();
  auto payloads = rt.block_on([&]() -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < kStreams; ++i) {
      // Bounded, so that a lost credit fails the test instead of hanging it.
      auto next = co_await runtime::with_timeout(conn.accept_uni_stream(), 10s);
      if (!next || !*next) break;
      auto stream = std::move(*next);
      std::array<std::uint8_t, 4> length{};
      std::array<std::uint8_t, 3> payload{};
      std::array<std::uint8_t, 1> rest{};
      auto a = co_await stream->read_exact(length);
      auto b = co_await stream->read_exact(payload);
      if (!a || !b || length != std::array<std::uint8_t, 4>{0, 0, 0, 3}) break;
      if (i % 2 == 0) {
        auto end = co_await stream->read_some(rest);
        if (!end || *end != 0) break;
      }
      out.emplace_back(payload.begin(), payload.end());
    }
    co_return out;
  });
  ASSERT_TRUE(payloads);
  EXPECT_EQ(payloads->size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(payloads->front(), "\xa1\xb2\xc3");

  auto dgram = relay.command({{"cmd", "datagram"},
                              {"envelope", {{"seq", 7}, {"type", "trade"}, {"price", 190.25}}},
                              {"count", 3}});
  ASSERT_TRUE(dgram["ok"].get<bool>()) << dgram.dump();
  auto datagrams = rt.block_on([&]() -> runtime::Task<std::vector<std::vector<std::uint8_t>>> {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 3; ++i) {
      auto d = co_await conn.read_datagram();
      if (!d) break;
      out.push_back(std::move(*d));
    }
    co_return out;
  });
  ASSERT_TRUE(datagrams);
  ASSERT_EQ(datagrams->size(), 3u);
  // {"price":190.25,"seq":7,"type":"trade"} as MessagePack (keys in the order serde keeps).
  const std::vector<std::uint8_t> expected{0x83, 0xa5, 'p',  'r',  'i', 'c', 'e', 0xcb, 0x40, 0x67, 0xc8, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0xa3, 's', 'e', 'q',  0x07, 0xa4, 't',  'y',
                                           'p',  'e',  0xa5, 't',  'r',  'a', 'd', 'e'};
  EXPECT_EQ(datagrams->front(), expected);
}

// A stream the peer resets before any of its bytes is still one it opened: it is accepted,
// and its reads fail with the reset. A stream that was told of before and is reset later
// (the peer's answer to our stop) is not told of again.
TEST_F(QuicConnectionTest, AStreamResetBeforeItsFirstByteIsAcceptedOnce) {
  FakeRelay relay;
  // (Made outside the coroutine: g++ 12 cannot keep a braced list of literals in its frame.)
  const nlohmann::json reset_first{{"cmd", "uni_reset"}, {"raw_hex", "a1b2c3"}, {"code", 6}};
  const nlohmann::json held_second{{"cmd", "uni"}, {"raw_hex", "a1b2c3"}, {"hold", true}};
  const nlohmann::json third{{"cmd", "uni"}, {"raw_hex", "d4"}};
  const auto stopped_seen = [&relay] {
    return relay.wait_for([](const nlohmann::json& r) { return r.value("event", "") == "uni_stopped"; });
  };
  std::map<std::int64_t, std::string> expected;  // stream id: what its first read gave
  expected[3] = "reset 6";
  expected[7] = "read 4";
  auto result = rt.block_on([&]() -> runtime::Task<std::string> {
    auto conn = co_await Connection::connect(options_for(relay.url(), "brisklane-l2"));
    if (!conn) co_return "connect: " + conn.error().text;
    auto requests = co_await conn->open_bidi_stream();
    if (!requests) co_return "open: " + requests.error().text;
    (void)co_await requests->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    if (auto reply = co_await read_line(*requests); reply != "{\"status\":\"ok\"}") co_return "auth: " + reply;
    const auto command = [&relay](const nlohmann::json& cmd) {
      return runtime::run_blocking([&relay, &cmd] { return relay.command(cmd); });
    };
    (void)co_await command(reset_first);
    (void)co_await command(held_second);

    std::map<std::int64_t, std::string> seen;
    std::optional<Stream> whole;
    for (int i = 0; i < 2; ++i) {
      auto next = co_await runtime::with_timeout(conn->accept_uni_stream(), 10s);
      if (!next) co_return "stream " + std::to_string(i) + " not accepted";
      if (!*next) co_return "accept: " + next->error().text;
      std::array<std::uint8_t, 4> length{};
      auto got = co_await (*next)->read_some(length);
      const std::int64_t id = (*next)->id();
      if (got) {
        seen[id] = "read " + std::to_string(*got);
        whole = std::move(**next);
      } else {
        seen[id] = got.error().kind == QuicErrorKind::StreamReset ? "reset " + std::to_string(got.error().code)
                                                                   : "failed: " + got.error().text;
      }
    }
    if (seen != expected) {
      std::string text = "seen:";
      for (const auto& [id, what] : seen) text += " " + std::to_string(id) + " " + what + ";";
      co_return text;
    }
    // Dropped before its end: stopped, and the relay answers with a reset of its own.
    whole.reset();
    auto stopped = co_await runtime::run_blocking(stopped_seen);
    if (!stopped || !*stopped) co_return "the relay never saw its stream stopped";
    (void)co_await command(third);
    auto next = co_await runtime::with_timeout(conn->accept_uni_stream(), 10s);
    if (!next || !*next) co_return "the last stream was not accepted";
    if ((*next)->id() != 11) co_return "accepted again: stream " + std::to_string((*next)->id());
    co_return std::string();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

TEST_F(QuicConnectionTest, IdleTimeoutNoticesASilentRelayAndWakesEveryWaiter) {
  FakeRelay relay;
  auto options = options_for(relay.url(), "brisklane-l2");
  options.timings.idle_timeout = 2000ms;
  options.timings.keep_alive = 400ms;
  auto conn = rt.block_on(Connection::connect(options));
  ASSERT_TRUE(conn && *conn);
  Connection connection = **conn;

  // Quiet but alive: the keep-alive holds the connection past the idle time (the relay
  // has seen pings for longer than that).
  ASSERT_TRUE(eventually([&] { return relay.pings() >= 7; })) << relay.command({{"cmd", "stats"}}).dump();
  ASSERT_FALSE(connection.is_closed()) << connection.close_error()->text;

  // The waiter is parked before the relay goes silent; it must come back with the error.
  auto waiting = rt.spawn([connection]() -> runtime::Task<std::expected<std::vector<std::uint8_t>, QuicError>> {
    co_return co_await connection.read_datagram();
  });
  const auto frozen_at = std::chrono::steady_clock::now();
  relay.freeze();
  auto result = waiting.blocking_join();
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, QuicErrorKind::TimedOut) << result->error().text;
  EXPECT_LT(took, 10s);  // bounded by the idle time (plus a keep-alive period), never a hang
  EXPECT_TRUE(connection.is_closed());
}

// A peer whose own idle time-out is shorter than our keep-alive period would close a
// quiet connection: the pings follow the shorter of the two.
TEST_F(QuicConnectionTest, KeepsAQuietPeerWithAShortIdleTimeOutAlive) {
  FakeRelay relay({.idle_ms = 1000});
  auto options = options_for(relay.url(), "brisklane-l2");
  ASSERT_GT(options.timings.keep_alive, 1000ms) << "the case needs a keep-alive longer than the peer's idle time";
  auto conn = rt.block_on(Connection::connect(options));
  ASSERT_TRUE(conn && *conn);
  Connection connection = **conn;
  // Pings over more than twice the relay's idle time, and the connection still up.
  EXPECT_TRUE(eventually([&] { return relay.pings() >= 8; })) << relay.command({{"cmd", "stats"}}).dump();
  EXPECT_FALSE(connection.is_closed()) << connection.close_error()->text;
  EXPECT_EQ(relay.connection_count(), 1u);
}

// A stream the peer stopped reading tells whoever watches it; one that can still send
// keeps them waiting.
TEST_F(QuicConnectionTest, AStreamThePeerStoppedSaysSo) {
  FakeRelay relay;
  auto result = rt.block_on([&]() -> runtime::Task<std::string> {
    auto conn = co_await Connection::connect(options_for(relay.url(), "brisklane-l2"));
    if (!conn) co_return "connect: " + conn.error().text;
    auto stream = co_await conn->open_bidi_stream();
    if (!stream) co_return "open: " + stream.error().text;
    (void)co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    if (auto reply = co_await read_line(*stream); reply != "{\"status\":\"ok\"}") co_return "auth: " + reply;
    auto early = co_await runtime::with_timeout(stream->send_stopped(), 300ms);
    if (early) co_return "stopped while it could send: " + early->text;

    auto stopping = co_await runtime::run_blocking([&] { return relay.command({{"cmd", "stop_requests"}, {"code", 9}}); });
    if (!stopping || stopping->value("connections", 0) != 1) co_return "the relay did not stop the stream";
    auto why = co_await runtime::with_timeout(stream->send_stopped(), 10s);
    if (!why) co_return "not told";
    if (why->kind != QuicErrorKind::StreamReset) co_return "told: " + why->text;
    auto wrote = co_await stream->write_all(std::string_view("{\"action\":\"set_depth\"}\n"));
    if (wrote) co_return "a write went through";
    if (conn->is_closed()) co_return "the connection closed";
    co_return std::string();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

TEST_F(QuicConnectionTest, AKilledRelayEndsTheConnection) {
  FakeRelay relay;
  auto options = options_for(relay.url(), "brisklane-l2");
  options.timings.idle_timeout = 1500ms;
  options.timings.keep_alive = 300ms;
  auto conn = rt.block_on(Connection::connect(options));
  ASSERT_TRUE(conn && *conn);
  relay.kill();
  auto closed = rt.block_on((*conn)->closed());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->kind == QuicErrorKind::TimedOut || closed->kind == QuicErrorKind::Socket) << closed->text;
}

// The connection's state waiters also hear of other news: the handshake's completion (a
// round trip before the server confirms it) and new stream credit as streams end. connect
// returns only once the handshake is confirmed, and closed() only once the connection ended.
TEST_F(QuicConnectionTest, ConnectAndClosedWaitForWhatTheyPromise) {
  FakeRelay relay({.services = {"echo=echo"}});
  auto result = rt.block_on([&]() -> runtime::Task<std::string> {
    auto conn = co_await Connection::connect(options_for(relay.url(), "brisklane-tunnel"));
    if (!conn) co_return "connect: " + conn.error().text;
    // Nothing has run on this executor since connect returned: a datagram is refused
    // until the handshake is confirmed.
    const std::uint8_t byte = 1;
    if (auto sent = conn->send_datagram(std::span(&byte, 1)); !sent) co_return "datagram: " + sent.error().text;

    // Spawned from here, the waiter shares this executor and is woken within its steps.
    auto waiter = runtime::spawn([conn = *conn]() -> runtime::Task<QuicError> { co_return co_await conn.closed(); });
    auto auth = co_await conn->open_bidi_stream();
    if (!auth) co_return "open: " + auth.error().text;
    (void)co_await auth->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    if (auto reply = co_await read_line(*auth); reply != "{\"status\":\"ok\"}") co_return "auth: " + reply;
    // Streams that end both ways: the relay renews its stream credit as each goes.
    for (int i = 0; i < 4; ++i) {
      auto stream = co_await conn->open_bidi_stream();
      if (!stream) co_return "open: " + stream.error().text;
      (void)co_await stream->write_all(std::string_view("{\"service\":\"echo\"}\n"));
      if (auto reply = co_await read_line(*stream); reply != "{\"status\":\"connected\"}") co_return "svc: " + reply;
      (void)stream->finish();
      if (auto rest = co_await read_line(*stream); rest != "<end>") co_return "echo: " + rest;
    }
    if (waiter.is_finished()) co_return "closed() returned while the connection was open";
    conn->close(7, "done");
    auto ended = co_await waiter.join();
    if (!ended) co_return "waiter: " + ended.error().message;
    if (ended->kind != QuicErrorKind::ClosedLocally || ended->code != 7) co_return "closed(): " + ended->text;
    co_return std::string();
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "");
}

// A connection in use (one request answered), as the relay clients close it.
std::expected<Connection, QuicError> connect_in_use(runtime::Runtime& rt, const FakeRelay& relay) {
  auto result = rt.block_on([url = relay.url()]() -> runtime::Task<std::expected<Connection, QuicError>> {
    auto conn = co_await Connection::connect(options_for(url, "brisklane-l2"));
    if (!conn) co_return conn;
    auto stream = co_await conn->open_bidi_stream();
    if (!stream) co_return std::unexpected(stream.error());
    (void)co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
    (void)co_await read_line(*stream);
    co_return conn;
  });
  if (!result) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, result.error().message));
  return *result;
}

TEST_F(QuicConnectionTest, ClosesWithCodeAndReasonBothWays) {
  {
    FakeRelay relay;
    auto conn = connect_in_use(rt, relay);
    ASSERT_TRUE(conn) << conn.error().text;
    conn->close(0, "shutdown");
    EXPECT_TRUE(conn->is_closed());
    EXPECT_EQ(conn->close_error()->kind, QuicErrorKind::ClosedLocally);
    auto record = relay.wait_closed();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["kind"], "application") << record->dump();
    EXPECT_EQ((*record)["code"], 0);
    EXPECT_EQ((*record)["reason"], "shutdown");
  }
  {
    FakeRelay relay;
    auto conn = connect_in_use(rt, relay);
    ASSERT_TRUE(conn) << conn.error().text;
    relay.command({{"cmd", "close"}, {"code", 7}, {"reason", "going away"}});
    auto closed = rt.block_on(conn->closed());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, QuicErrorKind::ClosedByPeer);
    EXPECT_EQ(closed->code, 7u);
    EXPECT_EQ(closed->text, "connection closed by peer (code 7): going away");
  }
  {
    // The last handle going closes the connection (code 0).
    FakeRelay relay;
    ASSERT_TRUE(connect_in_use(rt, relay));
    auto record = relay.wait_closed();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["kind"], "application") << record->dump();
    EXPECT_EQ((*record)["code"], 0);
  }
}

}  // namespace
}  // namespace kestrova_platform::quic
