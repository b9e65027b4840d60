// The asynchronous face against python3-websockets on 127.0.0.1, plain and TLS.
#include "platform/websocket/async_client.h"

#include "platform/net/tests/keepalive_probe.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"
#include "platform/websocket/tests/ws_test_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace {

namespace ws = kestrova_platform::websocket;
namespace rt = kestrova_platform::runtime;
using kestrova_test::WsTestServer;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

rt::RuntimeOptions runtime_options() {
  rt::RuntimeOptions options;
  options.worker_threads = 2;
  options.max_blocking_threads = 4;
  options.thread_name = "ws-test";
  return options;
}

class AsyncWebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new WsTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs a test body as a task.
  template <class F>
  void run(F body) {
    auto result = runtime_.block_on(std::move(body));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
  }

  static WsTestServer* server_;
  rt::Runtime runtime_{runtime_options()};
};
WsTestServer* AsyncWebSocketTest::server_ = nullptr;

// ASSERT for a connection in a test body run as a task (a coroutine cannot use gtest's
// ASSERT, which returns): a connection that failed fails the test with its reason.
#define CO_ASSERT_OPEN(socket)                                                \
  if (!(socket)) {                                                            \
    ADD_FAILURE() << "the connection failed: " << (socket).error().text;      \
    co_return;                                                                \
  }

rt::Task<std::expected<ws::AsyncWebSocket, ws::WsError>> open(std::string url) {
  ws::ConnectOptions options;
  options.url = std::move(url);
  auto connecting = ws::AsyncWebSocket::connect(std::move(options));
  co_return co_await std::move(connecting);
}

// Liveness limits short enough for a test: quick for a peer that never answers, patient
// for one that must answer in time on a busy machine. Pings come at least ping_after
// apart, so a count of answered pings is a count of time gone by.
constexpr ws::Liveness kQuickLiveness{.ping_after = 100ms, .give_up_after = 400ms};
constexpr ws::Liveness kPatientLiveness{.ping_after = 100ms, .give_up_after = 2s};
// For a message that keeps coming in pieces a tenth of a second apart: no ping between
// two pieces (it would wait behind a frame written piece by piece).
constexpr ws::Liveness kSlowLinkLiveness{.ping_after = 1s, .give_up_after = 2s};
// What a message that stops coming ends with, at the default slowest rate.
constexpr const char* kTooSlow = "a message arriving at under 1024 bytes a second";

// The server's events that match, once there are at least `count` of them (10 s at most).
rt::Task<std::vector<Json>> server_events(const WsTestServer& server, std::function<bool(const Json&)> match,
                                          std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<Json> found;
    for (auto& e : server.events()) {
      if (match(e)) found.push_back(std::move(e));
    }
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) co_return found;
    co_await rt::sleep_for(10ms);
  }
}

// Once the server has written the burst of `path` into the client's socket, the client's
// event loop turns twice (two round trips on another connection of this task): a reader
// that would take the burst has then had every chance to.
rt::Task<void> burst_has_landed(const WsTestServer& server, const std::string& path) {
  auto sent = co_await server_events(server, [&](const Json& e) { return e["event"] == "sent" && e["path"] == path; });
  EXPECT_EQ(sent.size(), 1u) << "the server did not send " << path;
  auto echo = co_await open(server.url("/echo?turns"));
  CO_ASSERT_OPEN(echo);
  for (const char* text : {"one", "two"}) {
    co_await echo->send_text(text);
    auto back = co_await echo->receive(5s);
    EXPECT_EQ(back.value_or(ws::Message{}).data, text);
  }
}

// How the server saw a connection end (its "closed" event), or null.
Json closed_event(const WsTestServer& server, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : server.events()) {
      if (e["event"] == "closed" && e["path"] == path) return e;
    }
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST_F(AsyncWebSocketTest, RoundTripsTextAndBinary) {
  run([]() -> rt::Task<void> {
    auto socket = co_await open(server_->url("/echo"));
    CO_ASSERT_OPEN(socket);
    const std::string binary("\x00\x01\xFF payload", 11);
    auto sent_text = co_await socket->send_text("hello");
    auto echoed_text = co_await socket->receive(5s);
    auto sent_binary = co_await socket->send_binary(binary);
    auto echoed_binary = co_await socket->receive(5s);
    EXPECT_TRUE(sent_text && sent_binary);
    EXPECT_EQ(echoed_text, (ws::Message{ws::MessageType::Text, "hello", 0}));
    EXPECT_EQ(echoed_binary, (ws::Message{ws::MessageType::Binary, binary, 0}));
  });
}

// A peer that goes silent without closing must end the connection: keep-alive probes find it.
TEST_F(AsyncWebSocketTest, TurnsOnTcpKeepAlive) {
  WsTestServer own;
  run([&own]() -> rt::Task<void> {
    auto socket = co_await open(own.url("/silent"));
    CO_ASSERT_OPEN(socket);
    EXPECT_EQ(kestrova_test::keepalive_of_sockets_to(own.port()),
              std::vector<kestrova_test::KeepAliveSettings>{kestrova_test::kProgramKeepAlive});
  });
}

TEST_F(AsyncWebSocketTest, AnswersThePeersPing) {
  run([]() -> rt::Task<void> {
    auto socket = co_await open(server_->url("/ping"));
    CO_ASSERT_OPEN(socket);
    // The server sends this only after our pong arrived.
    auto reply = co_await socket->receive(5s);
    EXPECT_EQ(reply, (ws::Message{ws::MessageType::Text, "pong seen", 0}));
  });
}

TEST_F(AsyncWebSocketTest, ReadTimeLimitLeavesTheConnectionUsable) {
  run([]() -> rt::Task<void> {
    auto socket = co_await open(server_->url("/echo"));
    CO_ASSERT_OPEN(socket);
    auto nothing = co_await socket->receive(50ms);
    EXPECT_FALSE(nothing);
    if (nothing) co_return;
    EXPECT_EQ(nothing.error().kind, ws::WsErrorKind::Timeout);
    co_await socket->send_text("still here");
    auto reply = co_await socket->receive(5s);
    EXPECT_EQ(reply.value_or(ws::Message{}).data, "still here");
  });
}

// A private code, and 1014 (bad gateway), which a proxy in front of the peer may send.
TEST_F(AsyncWebSocketTest, SeesThePeersCloseWithItsCode) {
  for (const std::uint16_t code : {std::uint16_t{4001}, std::uint16_t{1014}}) {
    SCOPED_TRACE(code);
    run([code]() -> rt::Task<void> {
      auto socket = co_await open(server_->url("/close/" + std::to_string(code)));
      CO_ASSERT_OPEN(socket);
      auto bye = co_await socket->receive(5s);
      auto close = co_await socket->receive(5s);
      auto after = co_await socket->receive(5s);
      auto send = co_await socket->send_text("late");
      EXPECT_EQ(bye.value_or(ws::Message{}).data, "bye");
      EXPECT_EQ(close, (ws::Message{ws::MessageType::Close, "going away now", code}))
          << (close ? "" : close.error().text);
      EXPECT_FALSE(after);
      if (after) co_return;
      EXPECT_EQ(after.error().kind, ws::WsErrorKind::Closed);
      EXPECT_FALSE(send);
      if (send) co_return;
      EXPECT_EQ(send.error().kind, ws::WsErrorKind::Closed);
    });
  }
}

TEST_F(AsyncWebSocketTest, ReportsAConnectionDroppedWithoutClose) {
  run([]() -> rt::Task<void> {
    auto socket = co_await open(server_->url("/drop"));
    CO_ASSERT_OPEN(socket);
    auto bye = co_await socket->receive(5s);
    auto lost = co_await socket->receive(5s);
    EXPECT_EQ(bye.value_or(ws::Message{}).data, "bye");
    EXPECT_FALSE(lost);
    if (lost) co_return;
    EXPECT_EQ(lost.error().kind, ws::WsErrorKind::Disconnected) << lost.error().text;
  });
}

// What the peer receives of our Close: the code and reason, a reason cut to fit between two
// characters, and no code at all for those a Close may not carry.
TEST_F(AsyncWebSocketTest, ClosesWithCodeAndReason) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    int seen_code;  // 1005: a Close without a code
    std::string seen_reason;
  };
  const std::string a122(122, 'a');
  const std::vector<Case> cases{
      {1000, "done", 1000, "done"},
      {1000, a122 + "\xC3\xA9", 1000, a122},  // "é" would end at byte 124
      {4001, a122 + "b", 4001, a122 + "b"},     // 123 bytes fit
      {1005, "", 1005, ""},
      {1006, "gone", 1005, ""},
      {1015, "", 1005, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    const std::string path = "/echo?close=" + std::to_string(i);
    run([&c, &path]() -> rt::Task<void> {
      auto socket = co_await open(server_->url(path));
      CO_ASSERT_OPEN(socket);
      auto closed = co_await socket->close(c.code, c.reason);
      EXPECT_TRUE(closed) << (closed ? "" : closed.error().text);
      auto after = co_await socket->receive(1s);
      EXPECT_FALSE(after);
      if (after) co_return;
      EXPECT_EQ(after.error().kind, ws::WsErrorKind::Closed);
    });
    const Json seen = closed_event(*server_, path);
    ASSERT_FALSE(seen.is_null()) << "the server saw no end";
    EXPECT_EQ(seen["code"], c.seen_code) << seen.dump();
    EXPECT_EQ(seen["reason"], c.seen_reason) << seen.dump();
  }
}

TEST_F(AsyncWebSocketTest, ShutdownSignalEndsAPendingReadAndTakesNothing) {
  auto [stop, shutdown] = rt::make_shutdown_signal();
  std::thread signaller([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.send(true);
  });
  run([shutdown = std::move(shutdown)]() mutable -> rt::Task<void> {
    auto socket = co_await open(server_->url("/echo"));
    CO_ASSERT_OPEN(socket);
    const auto start = std::chrono::steady_clock::now();
    auto raced = co_await (rt::wait_shutdown(shutdown) || socket->receive());
    EXPECT_EQ(raced.index(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The cancelled read took nothing: the next message still arrives whole.
    co_await socket->send_text("after shutdown");
    auto reply = co_await socket->receive(5s);
    EXPECT_EQ(reply.value_or(ws::Message{}).data, "after shutdown");
  });
  signaller.join();
}

TEST_F(AsyncWebSocketTest, WaitReadyThenTryReceiveLosesNothingInARace) {
  run([]() -> rt::Task<void> {
    auto socket = co_await open(server_->url("/burst/300"));
    CO_ASSERT_OPEN(socket);
    auto executor = co_await boost::asio::this_coro::executor;
    rt::Interval tick(executor, 1ms);
    int expected = 0;
    while (expected < 300) {
      if (auto next = socket->try_receive()) {
        EXPECT_TRUE(next->has_value());
        if (!next->has_value()) break;
        EXPECT_EQ((*next).value_or(ws::Message{}).data, std::to_string(expected));
        ++expected;
        continue;
      }
      // A racing timer that often wins must never cost a message.
      co_await (socket->wait_ready() || tick.tick());
    }
    EXPECT_EQ(expected, 300);
  });
}

// A burst is read ahead while the waiting messages hold less than the limit, no further,
// and taken in a few steps, in order, with the connection's end after the last message.
TEST_F(AsyncWebSocketTest, ReadsAheadWithinItsLimitAndHandsOutBursts) {
  run([]() -> rt::Task<void> {
    ws::ConnectOptions options;
    options.url = server_->url("/burst/300?ahead");
    options.read_ahead_bytes = 10;  // the messages are "0" to "299"
    auto socket = co_await ws::AsyncWebSocket::connect(std::move(options));
    CO_ASSERT_OPEN(socket);
    co_await socket->wait_ready();
    // Room to overrun the limit, were it not kept.
    co_await burst_has_landed(*server_, "/burst/300?ahead");
    std::vector<ws::Message> got;
    EXPECT_FALSE(socket->try_receive_all(got));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 11u);  // under 10 bytes, then one more message
    while (got.size() < 300) {
      co_await socket->wait_ready();
      const std::size_t before = got.size();
      EXPECT_FALSE(socket->try_receive_all(got));
      EXPECT_GT(got.size(), before);
    }
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, std::to_string(i));
    co_await socket->close();
    std::vector<ws::Message> none;
    EXPECT_EQ(socket->try_receive_all(none).value_or(ws::WsError{}).kind, ws::WsErrorKind::Closed);
    EXPECT_TRUE(none.empty());
  });
}

// Empty messages count against the read-ahead too: a flood of them is not read ahead
// without bound, and all of it still arrives.
TEST_F(AsyncWebSocketTest, HoldsAFloodOfEmptyMessagesWithinTheReadAhead) {
  std::string frames;
  for (int i = 0; i < 500; ++i) frames += "8200";  // empty binary messages
  run([frames]() -> rt::Task<void> {
    ws::ConnectOptions options{.url = server_->url("/raw/" + frames), .read_ahead_bytes = 400};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    co_await socket->wait_ready();
    co_await burst_has_landed(*server_, "/raw/" + frames);  // room to read all 500 ahead, were the limit not kept
    std::vector<ws::Message> got;
    EXPECT_FALSE(socket->try_receive_all(got));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 20u);
    while (got.size() < 500) {
      co_await socket->wait_ready();
      const auto end = socket->try_receive_all(got);
      EXPECT_FALSE(end);
      if (end) break;
    }
    EXPECT_EQ(got.size(), 500u);
  });
}

// Reading that waits for room still takes the peer's answer to a Close of ours (the
// messages before it are no longer wanted); otherwise the close would run out of time.
TEST_F(AsyncWebSocketTest, ClosesWhileReadingWaitsForRoom) {
  run([]() -> rt::Task<void> {
    ws::ConnectOptions options{.url = server_->url("/burst/300?close"), .read_ahead_bytes = 10};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    co_await socket->wait_ready();
    co_await burst_has_landed(*server_, "/burst/300?close");  // reading waits for room
    auto closed = co_await socket->close(1000, "done");
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().text);
  });
}

// A peer that stops answering with its connection up (it reads nothing more, so pings go
// unanswered) is given up once nothing at all has arrived for the limit.
TEST_F(AsyncWebSocketTest, GivesUpOnAPeerThatStopsAnswering) {
  run([]() -> rt::Task<void> {
    const ws::ConnectOptions options{.url = server_->url("/hang/1?given-up"), .liveness = kQuickLiveness};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    auto first = co_await socket->receive(5s);
    EXPECT_EQ(first.value_or(ws::Message{}).data, "0");
    auto end = co_await socket->receive(10s);
    EXPECT_FALSE(end);
    if (end) co_return;
    EXPECT_EQ(end.error(), ws::WsError::make(ws::WsErrorKind::Unanswered, "no answer from the peer for 400 ms"));
    auto send = co_await socket->send_text("late");
    EXPECT_FALSE(send);
  });
}

// A quiet peer that answers the pings is no lost peer, however long it says nothing.
TEST_F(AsyncWebSocketTest, KeepsAQuietPeerThatAnswersItsPings) {
  run([]() -> rt::Task<void> {
    const std::string path = "/echo?quiet";
    const ws::ConnectOptions options{.url = server_->url(path), .liveness = kPatientLiveness};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    // 41 pings answered, one after each quiet spell: at least twice the time a silent peer gets.
    auto pings = co_await server_events(
        *server_, [&](const Json& e) { return e["event"] == "ping" && e["path"] == path; }, 41);
    EXPECT_GE(pings.size(), 41u);
    EXPECT_FALSE(socket->try_receive()) << "nothing came, and the connection did not end";
    co_await socket->send_text("still here");
    auto reply = co_await socket->receive(5s);
    EXPECT_EQ(reply.value_or(ws::Message{}).data, "still here");
  });
}

// Time with reading paused for a slow consumer is not the peer's silence: a burst held
// unread while two silent peers are given up is still there, whole, and only once it is
// taken does the peer's own silence count.
TEST_F(AsyncWebSocketTest, ReadingPausedForTheConsumerIsNotThePeersSilence) {
  run([]() -> rt::Task<void> {
    const std::string path = "/hang/300?held";
    const ws::ConnectOptions held_options{.url = server_->url(path), .read_ahead_bytes = 10, .liveness = kQuickLiveness};
    auto held_connecting = ws::AsyncWebSocket::connect(held_options);
    auto held = co_await std::move(held_connecting);
    CO_ASSERT_OPEN(held);
    co_await held->wait_ready();
    co_await burst_has_landed(*server_, path);
    for (const char* silent_path : {"/hang/0?first", "/hang/0?second"}) {
      const ws::ConnectOptions silent_options{.url = server_->url(silent_path), .liveness = kQuickLiveness};
      auto silent_connecting = ws::AsyncWebSocket::connect(silent_options);
      auto silent = co_await std::move(silent_connecting);
      CO_ASSERT_OPEN(silent);
      auto end = co_await silent->receive(10s);
      EXPECT_EQ(end ? ws::WsErrorKind::Closed : end.error().kind, ws::WsErrorKind::Unanswered);
    }
    std::vector<ws::Message> got;
    const auto held_end = held->try_receive_all(got);
    EXPECT_FALSE(held_end) << held_end.value_or(ws::WsError{}).text;
    EXPECT_LE(got.size(), 11u);
    std::optional<ws::WsError> end;
    while (!end) {
      const bool ready = co_await rt::with_timeout(held->wait_ready(), 10s);
      if (!ready) {
        ADD_FAILURE() << "the held connection never ended, " << got.size() << " messages taken";
        co_return;
      }
      end = held->try_receive_all(got);
    }
    EXPECT_EQ(got.size(), 300u);
    EXPECT_EQ(end->kind, ws::WsErrorKind::Unanswered) << end->text;
  });
}

// A message on a slow link takes as long as it needs: 80 kB in fragments or as one frame
// written piece by piece at 20 kB/s, and 12 kB at 3 kB/s, each under way for twice the
// liveness limit, arrive whole.
TEST_F(AsyncWebSocketTest, KeepsAMessageThatArrivesSlowlyButSteadily) {
  struct Case {
    std::string path;
    std::size_t size;
  };
  const std::vector<Case> cases{
      {"/slow/fragments/80000/2000/100", 80000},
      {"/slow/frame/80000/2000/100", 80000},
      {"/slow/frame/12000/300/100", 12000},
  };
  run([&cases]() -> rt::Task<void> {
    // Side by side: the server sends on every connection at once.
    std::vector<ws::AsyncWebSocket> sockets;
    for (const auto& c : cases) {
      const ws::ConnectOptions options{.url = server_->url(c.path), .liveness = kSlowLinkLiveness};
      auto connecting = ws::AsyncWebSocket::connect(options);
      auto socket = co_await std::move(connecting);
      CO_ASSERT_OPEN(socket);
      sockets.push_back(std::move(*socket));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path);
      auto message = co_await sockets[i].receive(30s);
      EXPECT_TRUE(message) << message.error().text;
      if (!message) continue;
      std::string expected(cases[i].size, '\0');
      for (std::size_t b = 0; b < expected.size(); ++b) expected[b] = static_cast<char>(b % 251);
      EXPECT_EQ(message->type, ws::MessageType::Binary);
      EXPECT_TRUE(message->data == expected) << message->data.size() << " bytes";
    }
  });
}

// A steady stream whose every read ends inside a message, each finished a tenth of a
// second later, has no message under way for long, however long the stream goes on.
TEST_F(AsyncWebSocketTest, KeepsAStreamWhoseReadsAllEndInsideAMessage) {
  run([]() -> rt::Task<void> {
    const ws::ConnectOptions options{.url = server_->url("/straddle/40/1000/100"), .liveness = kSlowLinkLiveness};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    for (int i = 0; i < 40; ++i) {
      auto message = co_await socket->receive(30s);
      EXPECT_TRUE(message) << "message " << i << ": " << message.error().text;
      if (!message) co_return;
      EXPECT_TRUE(message->data == std::string(1000, static_cast<char>(i))) << "message " << i;
    }
  });
}

// A message that never ends does not hold the connection: one cut into absurdly many
// frames, or one kept open by a peer that answers every ping but brings less than the
// slowest rate of it (a fragment and nothing more, an empty continuation now and then, a
// byte now and then) ends it as a protocol error, and the peer hears so (1002).
TEST_F(AsyncWebSocketTest, EndsAMessageThatNeverEnds) {
  struct Case {
    std::string path;
    std::optional<ws::Liveness> liveness;
    std::string error;
  };
  const std::vector<Case> cases{
      {"/flood/1048576", std::nullopt, "a message in more than 1048576 frames"},
      {"/raw/010161?open", kPatientLiveness, kTooSlow},
      {"/dribble", kPatientLiveness, kTooSlow},
      {"/slow/frame/100000/1/100?trickle", kSlowLinkLiveness, kTooSlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    run([&c]() -> rt::Task<void> {
      const ws::ConnectOptions options{.url = server_->url(c.path), .liveness = c.liveness};
      auto connecting = ws::AsyncWebSocket::connect(options);
      auto socket = co_await std::move(connecting);
      CO_ASSERT_OPEN(socket);
      auto end = co_await socket->receive(10s);
      EXPECT_FALSE(end);
      if (end) co_return;
      EXPECT_EQ(end.error(), ws::WsError::make(ws::WsErrorKind::Protocol, "WebSocket protocol error: " + c.error));
    });
    const Json seen = closed_event(*server_, c.path);
    ASSERT_FALSE(seen.is_null()) << "the server saw no end";
    EXPECT_EQ(seen["code"], 1002) << seen.dump();
    EXPECT_EQ(seen["reason"], c.error) << seen.dump();
  }
}

TEST_F(AsyncWebSocketTest, CancellingAConnectStopsIt) {
  // A listener that never accepts: the TCP handshake completes, the upgrade never does.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  run([url]() -> rt::Task<void> {
    ws::ConnectOptions options{.url = url, .connect_timeout = std::nullopt};
    auto connecting = ws::AsyncWebSocket::connect(options);
    const auto start = std::chrono::steady_clock::now();
    auto raced = co_await (rt::sleep_for(100ms) || std::move(connecting));
    EXPECT_EQ(raced.index(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    options.connect_timeout = 100ms;
    auto limited = ws::AsyncWebSocket::connect(options);
    auto timed_out = co_await std::move(limited);
    EXPECT_FALSE(timed_out);
    if (timed_out) co_return;
    EXPECT_EQ(timed_out.error().kind, ws::WsErrorKind::Timeout);
  });
  ::close(fd);
}

TEST_F(AsyncWebSocketTest, SendsHeadersInOrderAfterHost) {
  run([]() -> rt::Task<void> {
    ws::ConnectOptions options;
    options.url = server_->url("/headers?X-Atmosphere-tracking-id=0&api_key=a%2Bb");
    options.headers = {{"Cookie", "JSESSIONID=abc; other=1"}, {"Origin", "https://trade.example"}, {"X-Empty", ""}};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    auto report = co_await socket->receive(5s);
    const auto seen = Json::parse(report.value_or(ws::Message{}).data);
    EXPECT_EQ(seen["path"], "/headers?X-Atmosphere-tracking-id=0&api_key=a%2Bb");
    std::vector<std::string> names;
    for (const auto& h : seen["headers"]) names.push_back(h[0]);
    const std::vector<std::string> expected{"Host",       "Cookie",  "Origin",
                                            "X-Empty",    "Connection", "Upgrade",
                                            "Sec-WebSocket-Version", "Sec-WebSocket-Key"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(seen["headers"][0][1], "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(seen["headers"][3][1], "");
  });
}

TEST_F(AsyncWebSocketTest, RefusalsAndBadRequestsAreReported) {
  run([]() -> rt::Task<void> {
    auto refused = co_await open(server_->url("/refuse"));
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().kind, ws::WsErrorKind::Handshake);
    EXPECT_EQ(refused.error().http_status, 403);

    ws::ConnectOptions injected{.url = server_->url("/echo"), .headers = {{"Cookie", "a=1\r\nX-Evil: 1"}}};
    auto connecting = ws::AsyncWebSocket::connect(injected);
    auto bad = co_await std::move(connecting);
    EXPECT_FALSE(bad);
    if (bad) co_return;
    EXPECT_EQ(bad.error().kind, ws::WsErrorKind::InvalidRequest);

    auto scheme = co_await open("http://127.0.0.1/echo");
    EXPECT_FALSE(scheme);
    if (scheme) co_return;
    EXPECT_EQ(scheme.error().kind, ws::WsErrorKind::InvalidRequest);
  });
}

// The peer hears why with the Close code 1009 before the stream ends.
TEST_F(AsyncWebSocketTest, RefusesAMessageLargerThanAllowed) {
  run([]() -> rt::Task<void> {
    ws::ConnectOptions options{.url = server_->url("/big/5000?limit"), .max_message_bytes = 1000};
    auto connecting = ws::AsyncWebSocket::connect(options);
    auto socket = co_await std::move(connecting);
    CO_ASSERT_OPEN(socket);
    auto big = co_await socket->receive(5s);
    EXPECT_FALSE(big);
    if (big) co_return;
    EXPECT_EQ(big.error(), ws::WsError::make(ws::WsErrorKind::Protocol, "a message was larger than 1000 bytes"));
  });
  const Json seen = closed_event(*server_, "/big/5000?limit");
  ASSERT_FALSE(seen.is_null()) << "the server saw no end";
  EXPECT_EQ(seen["code"], 1009) << seen.dump();
  EXPECT_EQ(seen["reason"], "a message was larger than 1000 bytes") << seen.dump();
}

// Frames as a server may cut a message, and frames a server may not send: those end the
// connection with what was wrong, and what came before them still arrives. The peer gets
// a Close with the code that says why before the stream ends.
TEST_F(AsyncWebSocketTest, JoinsFragmentsAndEndsAtABrokenFrame) {
  run([]() -> rt::Task<void> {
    auto fragments = co_await open(server_->url("/fragments"));
    CO_ASSERT_OPEN(fragments);
    auto joined = co_await fragments->receive(5s);
    EXPECT_EQ(joined, (ws::Message{ws::MessageType::Text, "fragmented", 0}));
  });

  struct Case {
    const char* hex;  // "ok" as a text frame, then the broken frame
    const char* error;
    int close_code;  // the Close the server receives
  };
  const Case cases[] = {
      {"81026f6b" "818101020304" "79", "a masked frame from the server", 1002},
      {"81026f6b" "c10178", "a frame with a reserved bit set", 1002},
      {"81026f6b" "880103", "a Close frame with a one-byte payload", 1002},
      {"81026f6b" "8802" "03ed", "a Close frame with the code 1005", 1002},
      {"81026f6b" "8102c328", "a text message that is not UTF-8", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string path = std::string("/raw/") + c.hex;
    run([&c, &path]() -> rt::Task<void> {
      auto socket = co_await open(server_->url(path));
      CO_ASSERT_OPEN(socket);
      auto ok = co_await socket->receive(5s);
      auto broken = co_await socket->receive(5s);
      auto after = co_await socket->receive(5s);
      EXPECT_EQ(ok.value_or(ws::Message{}).data, "ok");
      EXPECT_FALSE(broken);
      EXPECT_FALSE(after);
      if (broken || after) co_return;
      EXPECT_EQ(broken.error(),
                ws::WsError::make(ws::WsErrorKind::Protocol, std::string("WebSocket protocol error: ") + c.error));
      EXPECT_EQ(after.error(), broken.error());
    });
    const Json seen = closed_event(*server_, path);
    ASSERT_FALSE(seen.is_null()) << "the server saw no end";
    EXPECT_EQ(seen["code"], c.close_code) << seen.dump();
    EXPECT_EQ(seen["reason"], c.error) << seen.dump();
  }
}

class AsyncWebSocketTlsTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    auto result = runtime_.block_on(std::move(body));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
  }
  rt::Runtime runtime_{runtime_options()};
};

rt::Task<std::expected<ws::AsyncWebSocket, ws::WsError>> open_tls(std::string url, std::string ca) {
  ws::ConnectOptions options{.url = std::move(url), .extra_ca_file = std::move(ca)};
  auto connecting = ws::AsyncWebSocket::connect(std::move(options));
  co_return co_await std::move(connecting);
}

TEST_F(AsyncWebSocketTlsTest, TrustsTheTestCaAndSendsTheServerName) {
  const auto& certs = kestrova_test::test_certs();
  WsTestServer server({certs.server_cert(), certs.server_key()});
  run([&]() -> rt::Task<void> {
    auto by_name = co_await open_tls(server.url("/echo", "localhost"), certs.ca());
    EXPECT_TRUE(by_name) << by_name.error().text;
    if (!by_name) co_return;
    co_await by_name->send_text("over tls");
    auto reply = co_await by_name->receive(5s);
    EXPECT_EQ(reply.value_or(ws::Message{}).data, "over tls");
    auto by_ip = co_await open_tls(server.url("/echo"), certs.ca());
    EXPECT_TRUE(by_ip) << by_ip.error().text;
    auto untrusted = co_await open_tls(server.url("/echo"), "");
    EXPECT_FALSE(untrusted);
    if (untrusted) co_return;
    EXPECT_EQ(untrusted.error().kind, ws::WsErrorKind::Tls);
  });
  EXPECT_EQ(server.events().at(0)["sni"], "localhost");
}

TEST_F(AsyncWebSocketTlsTest, RefusesAWrongHostNameAndAnUnknownCa) {
  const auto& certs = kestrova_test::test_certs();
  WsTestServer wrong_name({certs.wrong_name_cert(), certs.wrong_name_key()});
  WsTestServer unknown_ca({certs.unknown_ca_cert(), certs.unknown_ca_key()});
  run([&]() -> rt::Task<void> {
    auto name = co_await open_tls(wrong_name.url("/echo", "localhost"), certs.ca());
    EXPECT_FALSE(name);
    if (name) co_return;
    EXPECT_EQ(name.error().kind, ws::WsErrorKind::Tls);
    EXPECT_NE(name.error().text.find("mismatch"), std::string::npos) << name.error().text;
    auto ca = co_await open_tls(unknown_ca.url("/echo"), certs.ca());
    EXPECT_FALSE(ca);
    if (ca) co_return;
    EXPECT_EQ(ca.error().kind, ws::WsErrorKind::Tls) << ca.error().text;
  });
  EXPECT_TRUE(wrong_name.events().empty());
  EXPECT_TRUE(unknown_ca.events().empty());
}

}  // namespace
