// The blocking face against python3-websockets on 127.0.0.1, plain and TLS.
#include "platform/websocket/blocking_client.h"

#include "platform/websocket/tests/ws_test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace ws = kestrova_platform::websocket;
using kestrova_test::WsTestServer;
using namespace std::chrono_literals;

// One server is shared by every test in this suite, so its event log holds the connections of all
// of them; a test tells its own connection apart by a path no other test uses.
class BlockingWebSocketTest : public ::testing::Test {
 protected:
  // The server is created before the first test and deleted after the last, so its child process
  // and port serve the whole suite.
  static void SetUpTestSuite() { server_ = new WsTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static WsTestServer* server_;
};
WsTestServer* BlockingWebSocketTest::server_ = nullptr;

// Turns a read's result into one string, putting the error text in angle brackets when the read
// failed, so a failing EXPECT_EQ shows why.
std::string data_of(const std::expected<ws::Message, ws::WsError>& m) {
  return m ? m->data : "<" + m.error().text + ">";
}

TEST_F(BlockingWebSocketTest, RoundTripsAndTimesOutReadsWithoutLosingTheConnection) {
  auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/echo")});
  ASSERT_TRUE(socket) << socket.error().text;
  // Nothing arrives on "/echo" until something is sent, so this read must end with Timeout, and no
  // sooner than 50 ms.
  socket->set_read_timeout(50ms);
  const auto start = std::chrono::steady_clock::now();
  auto nothing = socket->read();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ws::WsErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The same socket still sends and receives after the time-out, so a time-out leaves the
  // connection open.
  socket->set_read_timeout(5s);
  ASSERT_TRUE(socket->send_text("X"));
  EXPECT_EQ(socket->read(), (ws::Message{ws::MessageType::Text, "X", 0}));
  // The payload holds a NUL byte, so its length of 2 is given explicitly; the literal alone would
  // stop at the NUL.
  ASSERT_TRUE(socket->send_binary(std::string("\x00\x7F", 2)));
  EXPECT_EQ(socket->read(), (ws::Message{ws::MessageType::Binary, std::string("\x00\x7F", 2), 0}));
}

TEST_F(BlockingWebSocketTest, AnswersPingsWhileItsOwnerIsBusy) {
  auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/ping")});
  ASSERT_TRUE(socket) << socket.error().text;
  // The owner does not read for a while; the pong still goes out.
  std::this_thread::sleep_for(200ms);
  socket->set_read_timeout(5s);
  // The reply is read only after the 200 ms sleep, with no read call during it.
  EXPECT_EQ(data_of(socket->read()), "pong seen");
}

TEST_F(BlockingWebSocketTest, SeesThePeersCloseThenReportsClosed) {
  auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/close/1001")});
  ASSERT_TRUE(socket) << socket.error().text;
  socket->set_read_timeout(5s);
  // The text message sent before the Close is read first; then the Close itself comes back as a
  // Message with its code and reason.
  EXPECT_EQ(data_of(socket->read()), "bye");
  EXPECT_EQ(socket->read(), (ws::Message{ws::MessageType::Close, "going away now", 1001}));
  // Every read after the Close fails with Closed, and close() then reports failure.
  auto after = socket->read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ws::WsErrorKind::Closed);
  EXPECT_FALSE(socket->close());
}

TEST_F(BlockingWebSocketTest, ClosesWithoutCodeAndEndsPromptly) {
  auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/silent")});
  ASSERT_TRUE(socket) << socket.error().text;
  const auto start = std::chrono::steady_clock::now();
  // close() takes no code; it must return true within 3 s, and sends fail after it.
  EXPECT_TRUE(socket->close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(socket->send_text("late"));
}

// Another thread ends the connection while the owner waits in read(): the peer gets a Close,
// and the owner's read ends at once with the connection's end, not at its time-out. A
// closer of a connection that is gone does nothing.
TEST_F(BlockingWebSocketTest, ACloserEndsTheConnectionUnderAWaitingRead) {
  // The "?closer" query gives this connection a path of its own, so its "closed" event can be
  // found in the shared log.
  auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/silent?closer")});
  ASSERT_TRUE(socket) << socket.error().text;
  const auto closer = socket->closer();
  EXPECT_FALSE(socket->closed_by_closer());
  // A 30 s time-out means a read ending under 5 s can only have been ended by the closer.
  socket->set_read_timeout(30s);
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    closer.close();
    closer.close();  // once is enough
  });
  auto end = socket->read();
  // Joined before any ASSERT, because an ASSERT returning with the thread still joinable would end
  // the process.
  other.join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ws::WsErrorKind::Closed) << end.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(socket->closed_by_closer());
  EXPECT_FALSE(socket->send_text("late"));
  // Scans the whole log for this connection's "closed" event and returns a null Json while it is
  // not there yet.
  const auto seen = [&] {
    for (const auto& e : server_->events()) {
      if (e["event"] == "closed" && e["path"] == "/silent?closer") return e;
    }
    return kestrova_test::WsTestServer::Json();
  };
  // The server writes its log on its own schedule, so the check waits for the event for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen().is_null() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // 1005 is the code recorded for a Close with no status code, so the peer got a Close with an
  // empty payload.
  EXPECT_EQ(seen()["code"], 1005) << "the peer saw no Close message: " << seen().dump();

  // A closer that outlives its socket, and a default-constructed one, must each do nothing when
  // closed.
  ws::BlockingWebSocket::Closer stale;
  {
    auto gone = ws::BlockingWebSocket::connect({.url = server_->url("/silent")});
    ASSERT_TRUE(gone) << gone.error().text;
    stale = gone->closer();
  }
  stale.close();
  ws::BlockingWebSocket::Closer{}.close();
}

TEST_F(BlockingWebSocketTest, DroppingAnOpenSocketDoesNotHang) {
  // Each of the five sockets is dropped while open at the end of its iteration; the loop finishes
  // only if each destructor returns.
  for (int i = 0; i < 5; ++i) {
    auto socket = ws::BlockingWebSocket::connect({.url = server_->url("/silent")});
    ASSERT_TRUE(socket) << socket.error().text;
  }
  // The handshake's HTTP status comes back in the error.
  auto refused = ws::BlockingWebSocket::connect({.url = server_->url("/refuse")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403);
}

// The push channel's face watches its peer too: one that stops answering ends the
// connection, whatever the owner's read time-out.
TEST_F(BlockingWebSocketTest, GivesUpOnAPeerThatStopsAnswering) {
  // The expected error names the 400 ms give-up time and must arrive long before the 10 s read
  // time-out.
  auto socket = ws::BlockingWebSocket::connect(
      {.url = server_->url("/hang/0?blocking"), .liveness = ws::Liveness{.ping_after = 100ms, .give_up_after = 400ms}});
  ASSERT_TRUE(socket) << socket.error().text;
  socket->set_read_timeout(10s);
  auto end = socket->read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ws::WsError::make(ws::WsErrorKind::Unanswered, "no answer from the peer for 400 ms"));
  EXPECT_FALSE(socket->send_text("late"));
}

// The push channel gives its liveness as two durations of its own; the rule for a message
// under way comes with them: one that keeps coming on a slow link arrives whole, one that
// comes a byte at a time ends the connection.
TEST_F(BlockingWebSocketTest, KeepsASlowMessageAndEndsATrickledOneWithThePushChannelsLiveness) {
  // Given positionally, so the order is ping_after, then give_up_after.
  const ws::Liveness push_channel{1s, 2s};  // as the push channel fills it: ping, give-up
  auto slow = ws::BlockingWebSocket::connect(
      {.url = server_->url("/slow/fragments/60000/2000/100?blocking"), .liveness = push_channel});
  auto trickled = ws::BlockingWebSocket::connect(
      {.url = server_->url("/slow/frame/100000/1/100?blocking"), .liveness = push_channel});
  ASSERT_TRUE(slow) << slow.error().text;
  ASSERT_TRUE(trickled) << trickled.error().text;
  slow->set_read_timeout(30s);
  auto message = slow->read();
  ASSERT_TRUE(message) << message.error().text;
  // The slow message must come whole, as one 60000-byte message.
  EXPECT_EQ(message->data.size(), 60000u);
  trickled->set_read_timeout(30s);
  auto end = trickled->read();
  ASSERT_FALSE(end);
  // The trickled message ends with a Protocol error that names a floor of 1024 bytes a second.
  EXPECT_EQ(end.error(), ws::WsError::make(ws::WsErrorKind::Protocol,
                                           "WebSocket protocol error: a message arriving at under 1024 bytes a second"));
}

// This test runs its own two TLS servers: one certificate for the right name and one for a wrong
// name.
TEST(BlockingWebSocketTls, VerifiesTheChainAndTheHostName) {
  const auto& certs = kestrova_test::test_certs();
  WsTestServer good({certs.server_cert(), certs.server_key()});
  WsTestServer wrong_name({certs.wrong_name_cert(), certs.wrong_name_key()});

  // The host "localhost" is checked against the certificate's name; extra_ca_file supplies the
  // test CA.
  auto socket = ws::BlockingWebSocket::connect({.url = good.url("/echo", "localhost"), .extra_ca_file = certs.ca()});
  ASSERT_TRUE(socket) << socket.error().text;
  socket->set_read_timeout(5s);
  ASSERT_TRUE(socket->send_text("secure"));
  EXPECT_EQ(data_of(socket->read()), "secure");

  // With the same CA but the wrong name, connect fails with Tls.
  auto refused = ws::BlockingWebSocket::connect({.url = wrong_name.url("/echo", "localhost"), .extra_ca_file = certs.ca()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ws::WsErrorKind::Tls);
  // Without the extra CA file, connect fails with Tls as well.
  auto unknown = ws::BlockingWebSocket::connect({.url = good.url("/echo"), .extra_ca_file = ""});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ws::WsErrorKind::Tls);
}

}  // namespace
