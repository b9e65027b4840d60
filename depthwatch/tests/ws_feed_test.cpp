// The relay WebSocket depth feed against a python3-websockets relay on loopback: the key in
// the address, requests, every envelope kind, keep-alives, reconnects and what the session
// hears of them, refusals, shutdown.
#include "depthwatch/src/relay/ws_feed.h"

#include "depthwatch/tests/feed_test_support.h"
#include "platform/runtime/runtime.h"
#include "tests/fakes/dxtrade/test_certs.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace depthwatch::ws_client {
namespace {

using namespace feed_test;
using kestrova_test::FakeRelayWs;
using Row = BookReader::Row;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Every character that must be encoded in a query value, and a recognisable core.
constexpr const char* kKey = "K3Y+s/e=c&r et";
constexpr const char* kEncodedKey = "K3Y%2Bs%2Fe%3Dc%26r%20et";

Json binary(Json envelope) { return {{"cmd", "binary"}, {"envelope", std::move(envelope)}}; }

bool is_open(const Json& e) { return e["event"] == "open"; }

TEST(WsConnectionAddress, KeyIsAddedPercentEncoded) {
  EXPECT_EQ(connection_address("wss://relay.test/api/ws/l2", std::nullopt), "wss://relay.test/api/ws/l2");
  EXPECT_EQ(connection_address("wss://relay.test/api/ws/l2", kKey),
            std::string("wss://relay.test/api/ws/l2?api_key=") + kEncodedKey);
  EXPECT_EQ(connection_address("wss://relay.test/l2?v=2", "a~b-c_d.e"), "wss://relay.test/l2?v=2&api_key=a~b-c_d.e");
  EXPECT_EQ(connection_address("ws://127.0.0.1:1/l2", ""), "ws://127.0.0.1:1/l2?api_key=");
}

class WsFeedTest : public ::testing::Test {
 protected:
  static const kestrova_test::TestCerts& certs() { return kestrova_test::test_certs(); }

  FeedOptions options() const {
    FeedOptions o;
    o.extra_ca_file = certs().ca();
    o.timings.reconnect_delay = 150ms;
    return o;
  }

  SubscriptionChannels subscribe_to(const std::string& url, const std::string& symbol,
                                    std::optional<std::string> key, bool with_luld, bool l1_only,
                                    rt::ShutdownReceiver shutdown, FeedOptions feed_options) {
    auto made = runtime.block_on([&]() -> rt::Task<SubscriptionChannels> {
      co_return subscribe(url, symbol, key, with_luld, l1_only, std::nullopt, shutdown, feed_options);
    });
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  static bool connected(const SubscriptionChannels& ch) { return ch.feed_connected->load(); }

  // A feed on the relay with these liveness limits, once the session has heard it is up.
  SubscriptionChannels live_feed(const FakeRelayWs& relay, const std::string& symbol, rt::ShutdownReceiver shutdown,
                                 kestrova_platform::websocket::Liveness liveness) {
    auto feed_options = options();
    feed_options.timings.liveness = liveness;
    auto ch = subscribe_to(relay.url(), symbol, std::nullopt, false, false, std::move(shutdown), feed_options);
    EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
    return ch;
  }

  rt::Runtime runtime;
};

TEST_F(WsFeedTest, KeyInTheAddressRequestsAndEveryKindOverVerifiedTls) {
  FakeRelayWs relay({certs().server_cert(), certs().server_key()});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url("/api/ws/l2", "localhost"), "AAPL", kKey, true, false, std::move(shutdown),
                         options());
  EXPECT_FALSE(connected(ch));
  auto open = relay.wait_for(is_open);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["path"], std::string("/api/ws/l2?api_key=") + kEncodedKey);
  EXPECT_EQ((*open)["sni"], "localhost");
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(relay.wait_for_text(2), R"({"action":"subscribe_luld","symbol":"AAPL"})");
  EXPECT_EQ(relay.texts().at(0), R"({"action":"subscribe","symbol":"AAPL"})");
  EXPECT_TRUE(logged("L2 WS connected, subscribed to AAPL (with LULD)"));

  relay.run(binary(depth_envelope(1, 3, 7, "Bid", 190.25, 300, "NSDQ")));
  auto row = next_item(ch.depth_rx);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->exchange, "NSDQ");
  EXPECT_EQ(row->position, 3);
  EXPECT_EQ(row->side, 1);       // only exactly "bid" is the bid side
  EXPECT_EQ(row->operation, 1);  // anything but 0 and 2 is an update

  relay.run(binary(trade_envelope(2, 190.5)));
  EXPECT_EQ(next_item(ch.trade_rx), (l2_types::TradeUpdate{"09:30:01.123", 190.5, 100, ""}));
  relay.run(binary({{"seq", 3}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 2e6}, {"vwap", 0}}));
  EXPECT_EQ(next_item(ch.volume_rx), (l2_types::RtVolumeUpdate{2e6, 0.0}));
  relay.run(binary({{"seq", 4}, {"type", "contract_info"}, {"symbol", "AAPL"}, {"long_name", "Apple Inc"},
                    {"industry", "Technology"}, {"category", "Computers"}}));
  auto info = next_item(ch.info_rx);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->long_name, "Apple Inc");
  relay.run(binary({{"seq", 5}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", "live"}}));
  EXPECT_EQ(next_item(ch.status_rx), std::optional<std::string>("live"));
  relay.run(binary({{"seq", 6}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 201}, {"limit_down", 181.5},
                    {"indicator", nullptr}}));
  EXPECT_EQ(next_item(ch.luld_rx), (luld::LuldUpdate{201.0, 181.5}));

  // An entry's own side decides, not the list that holds it.
  relay.run(binary(snapshot_envelope(7, {entry(0, "bid", 190.0, 100, "A")},
                                     {entry(0, "ask", 190.1, 50, "C"), entry(1, "bid", 189.9, 20, "B")})));
  // The book hears the numbers of the envelopes without rows, in order, before the next rows.
  std::vector<std::uint64_t> numbers;
  std::optional<book::DepthUpdate> item;
  while ((item = next_item(ch.depth_rx)) && item->kind == book::DepthUpdate::Kind::Numbers) {
    for (std::uint64_t n = 0; n < item->count(); ++n) numbers.push_back(item->seq + n);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->kind, book::DepthUpdate::Kind::SnapshotBegin);
  BookReader reader;
  reader.book.apply(*item);
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 190.0, 100, "A"}, {1, 189.9, 20, "B"}}));
  EXPECT_EQ(BookReader::rows(reader.book.asks), (std::vector<Row>{{0, 190.1, 50, "C"}}));

  relay.run({{"cmd", "binary_hex"}, {"hex", "c1"}});
  relay.run(binary(trade_envelope(10, 191.0)));
  ASSERT_TRUE(next_item(ch.trade_rx));
  EXPECT_TRUE(logged("Failed to decode msgpack L2 message: "));
  EXPECT_TRUE(logged("L2 seq gap: 2 messages missed (last=7, got=10)"));

  // Keep-alives: the relay's Ping text is answered; a protocol ping gets its pong.
  relay.run({{"cmd", "text"}, {"data", R"({"type":"Ping"})"}});
  EXPECT_EQ(relay.wait_for_text(3), R"({"action":"pong"})");
  relay.run({{"cmd", "ping"}, {"data", "are-you-there"}});
  EXPECT_TRUE(relay.wait_for([](const Json& e) { return e["event"] == "pong" && e["data"] == "are-you-there"; }));
  relay.run({{"cmd", "text"}, {"data", R"({"type":"Status","message":"feed delayed"})"}});
  relay.run({{"cmd", "text"}, {"data", "[1,2]"}});
  relay.run({{"cmd", "text"}, {"data", "not json at all"}});
  relay.run({{"cmd", "text"}, {"data", R"({"type":7})"}});
  EXPECT_TRUE(eventually_logged(R"(L2 WS unknown text message: {"type":7})"));
  EXPECT_TRUE(logged(R"(L2 WS status message: {"type":"Status","message":"feed delayed"})"));
  EXPECT_TRUE(logged("L2 WS unknown text message: [1,2]"));
  EXPECT_FALSE(logged("not json at all"));

  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{20}}));
  EXPECT_EQ(relay.wait_for_text(4), R"({"action":"set_depth","depth":20,"symbol":"AAPL"})");
  EXPECT_TRUE(eventually_logged("L2 WS: sent set_depth 20 for AAPL"));

  EXPECT_EQ(relay.count(is_open), 1u);
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx));
  EXPECT_TRUE(logged("L2 WS task: shutdown signal for AAPL, closing"));
  // The relay hears a Close message (without a code), not a dropped connection.
  auto closed = relay.wait_for([](const Json& e) { return e["event"] == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1005) << closed->dump();
  EXPECT_FALSE(connected(ch));
  expect_never_logged("K3Y");
}

TEST_F(WsFeedTest, QuoteFeedWithoutKeyOrControlStaysUpWhenQuiet) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.read_wait = 50ms;
  // Pings after 100 ms of quiet mark the time that went by on the feed's own thread; a
  // relay slow to answer them on a busy machine is not given up.
  feed_options.timings.liveness = {.ping_after = 100ms, .give_up_after = 30s};
  auto ch = subscribe_to(relay.url(), "MSFT", std::nullopt, true, true, std::move(shutdown), feed_options);
  ch.control_tx = {};  // a quote session keeps no control sender
  auto open = relay.wait_for(is_open);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["path"], "/api/ws/l2");
  EXPECT_EQ(relay.wait_for_text(2), R"({"action":"subscribe_luld","symbol":"MSFT"})");
  EXPECT_EQ(relay.texts().at(0), R"({"action":"subscribe_l1","symbol":"MSFT"})");
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  // The flag goes up just before the line is written.
  EXPECT_TRUE(eventually_logged("L1 WS connected, subscribed to MSFT (with LULD)"));
  EXPECT_TRUE(eventually_logged("L2 WS: command channel closed for MSFT"));

  // Several quiet read waits: the connection stays, nothing is logged or sent. Four pings
  // answered, each after 100 ms of quiet, are at least eight read waits gone by.
  const auto lines_before = log_lines();
  const auto is_ping = [](const Json& e) { return e["event"] == "client_ping"; };
  const auto pings_before = relay.count(is_ping);
  ASSERT_TRUE(eventually([&] { return relay.count(is_ping) >= pings_before + 4; })) << "no quiet time went by";
  EXPECT_EQ(log_lines(), lines_before);
  EXPECT_EQ(relay.texts().size(), 2u);
  relay.run(binary(trade_envelope(1, 420.0)));
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->price, 420.0);
  EXPECT_TRUE(connected(ch));
  EXPECT_EQ(count_logged("L2 WS: command channel closed for MSFT"), 1u);
  EXPECT_FALSE(logged("travels in the clear to 127.0.0.1"));  // loopback: no risk worth a warning
  stop.send(true);
}

TEST_F(WsFeedTest, AKeyForPlainWsElsewhereIsWarnedAboutWithoutNamingIt) {
  auto [stop, shutdown] = rt::make_shutdown_signal();
  stop.send(true);  // never connects: no traffic leaves this machine
  auto ch = subscribe_to("ws://relay.example.test/api/ws/l2", "PLAIN", kKey, false, false, std::move(shutdown),
                         options());
  EXPECT_TRUE(closes_within(ch.trade_rx));
  EXPECT_TRUE(logged("L2 WS: the relay address ws://relay.example.test/api/ws/l2?api_key= is not encrypted (ws://): "
                     "the API key travels in the clear to relay.example.test"));
  EXPECT_TRUE(logged("L2 WS task: shutdown before connect for PLAIN"));
  expect_never_logged("K3Y");
}

TEST_F(WsFeedTest, ReconnectsAfterTheDelayAndAFreshSnapshotReplacesTheBook) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.reconnect_delay = 300ms;
  auto ch = subscribe_to(relay.url(), "RC", kKey, false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  BookReader reader;
  relay.run(binary(snapshot_envelope(1, {entry(0, "bid", 10.0, 100, "A"), entry(1, "bid", 9.9, 200, "B")},
                                     {entry(0, "ask", 10.1, 50, "C")})));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));

  // A Close from the relay: the connection is lost, the feed waits and comes back.
  auto closed_at = std::chrono::steady_clock::now();
  relay.run({{"cmd", "close"}, {"code", 1001}, {"reason", "restarting"}});
  // Told at once; the book of the lost connection goes.
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{false, "L2 WS: the relay closed the connection"}));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_TRUE(reader.book.bids.empty() && reader.book.asks.empty());
  ASSERT_TRUE(relay.wait_for([](const Json& e) { return e["event"] == "open" && e["conn"] == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 300ms);
  EXPECT_TRUE(logged("L2 WS disconnected for RC, reconnecting in 300ms..."));
  ASSERT_TRUE(eventually([&] { return connected(ch) && relay.texts().size() == 2; }));
  EXPECT_EQ(relay.texts().at(1), R"({"action":"subscribe","symbol":"RC"})");
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  relay.run(binary(snapshot_envelope(1, {entry(0, "bid", 20.0, 1, "X")}, Json::array())));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 20.0, 1, "X"}}));
  EXPECT_TRUE(reader.book.asks.empty());

  // A dropped TCP connection is an error, then the same wait.
  relay.run({{"cmd", "drop"}});
  EXPECT_TRUE(eventually_logged("L2 WS error: "));
  auto dropped = next_item(ch.link_rx);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->reason.rfind("L2 WS error: ", 0), 0u) << dropped->reason;
  ASSERT_TRUE(eventually([&] { return connected(ch) && relay.texts().size() == 3; }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));

  // Refused upgrades are named with the key left out, and retried; a depth change asked for
  // meanwhile goes out once the next connection is subscribed.
  relay.run({{"cmd", "refuse"}, {"status", 403}});
  relay.run({{"cmd", "drop"}});
  EXPECT_TRUE(eventually([&] { return relay.count([](const Json& e) { return e["event"] == "refused"; }) >= 2; }));
  EXPECT_TRUE(logged("L2 WS connect failed (" + relay.url() + "?api_key=): "));
  EXPECT_FALSE(connected(ch));
  // Once for the loss, none for the refusals that follow while the link is down.
  auto refused = next_item(ch.link_rx);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->up);
  EXPECT_FALSE(ch.link_rx.try_recv());
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{15}}));
  relay.run({{"cmd", "refuse"}, {"status", nullptr}});
  ASSERT_TRUE(eventually([&] { return relay.texts().size() >= 5; }));
  EXPECT_EQ(relay.texts().at(3), R"({"action":"subscribe","symbol":"RC"})");
  EXPECT_EQ(relay.texts().at(4), R"({"action":"set_depth","depth":15,"symbol":"RC"})");
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx));
  expect_never_logged("K3Y");
  expect_never_logged(kEncodedKey);
}

// The session asks for the relay's book again: the connection ends with a Close and a new one
// is made at once (no reconnect delay: the session paces these itself), the session's link
// stays up, the book of the old connection goes with the empty snapshot, and the new one is
// told the session's rows. What the old connection still had on its way is left behind.
TEST_F(WsFeedTest, AResyncEndsTheConnectionAndConnectsAgainAtOnce) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.reconnect_delay = std::chrono::hours(1);  // none is waited for
  auto ch = subscribe_to(relay.url(), "RS", kKey, false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  BookReader reader;
  relay.run(binary(snapshot_envelope(7, {entry(0, "bid", 10.0, 100, "A")}, Json::array())));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{12}}));
  EXPECT_EQ(relay.wait_for_text(2), R"({"action":"set_depth","depth":12,"symbol":"RS"})");

  relay.run({{"cmd", "greet"}, {"envelope", snapshot_envelope(1, {entry(0, "bid", 20.0, 5, "N")}, Json::array())}});
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::Resync{"800 updates lost"}}));
  auto closed = relay.wait_for([](const Json& e) { return e["event"] == "closed" && e["conn"] == 1; });
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["close_frame"].get<bool>()) << closed->dump();
  EXPECT_TRUE(eventually_logged("L2 WS: connecting again for RS to resynchronise (800 updates lost)"));
  // The old book goes, then the new connection's comes.
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_TRUE(reader.book.bids.empty() && reader.book.asks.empty());
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 20.0, 5, "N"}}));
  ASSERT_TRUE(eventually([&] { return relay.texts().size() == 4; }));
  EXPECT_EQ(relay.texts().at(2), R"({"action":"subscribe","symbol":"RS"})");
  EXPECT_EQ(relay.texts().at(3), R"({"action":"set_depth","depth":12,"symbol":"RS"})");
  EXPECT_FALSE(ch.link_rx.try_recv()) << "the session was told of a link that never went down";
  EXPECT_FALSE(logged("reconnecting in"));
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx));
  expect_never_logged("K3Y");
}

// A relay that hangs with its connection up (it reads and sends nothing more) is lost once
// nothing has come for the liveness limit: the session hears why, the book of that
// connection goes, and the feed connects again.
TEST_F(WsFeedTest, ARelayThatStopsAnsweringIsLostAndConnectedAgain) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = live_feed(relay, "HUNG", std::move(shutdown), {.ping_after = 100ms, .give_up_after = 2s});
  ASSERT_TRUE(connected(ch));
  BookReader reader;
  relay.run(binary(snapshot_envelope(1, {entry(0, "bid", 10.0, 100, "A")}, {entry(0, "ask", 10.1, 50, "C")})));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  ASSERT_FALSE(reader.book.bids.empty());

  relay.run({{"cmd", "hang"}});
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{false, "L2 WS: no answer from the relay for 2 s"}));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_TRUE(reader.book.bids.empty() && reader.book.asks.empty());
  EXPECT_TRUE(logged("L2 WS: no answer from the relay for 2 s"));
  // The relay serves new connections as usual: the feed is back on one.
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  EXPECT_TRUE(eventually([&] { return relay.count(is_open) == 2; }));
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx));
}

// A quiet relay that answers the pings stays live however long its symbol says nothing.
TEST_F(WsFeedTest, AQuietRelayThatAnswersPingsStaysLive) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = live_feed(relay, "QUIET", std::move(shutdown), {.ping_after = 100ms, .give_up_after = 2s});
  ASSERT_TRUE(connected(ch));
  // 41 pings answered, one after each quiet spell of at least 100 ms: at least twice the
  // time a silent relay gets.
  ASSERT_TRUE(eventually([&] { return relay.count([](const Json& e) { return e["event"] == "client_ping"; }) >= 41; }));
  EXPECT_FALSE(ch.link_rx.try_recv()) << "the link never went down";
  EXPECT_TRUE(connected(ch));
  EXPECT_EQ(relay.count(is_open), 1u);
  relay.run(binary(trade_envelope(1, 50.0)));
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->price, 50.0);
  stop.send(true);
}

TEST_F(WsFeedTest, WrongHostNameOrUnknownCaIsRefused) {
  FakeRelayWs misnamed({certs().wrong_name_cert(), certs().wrong_name_key()});
  FakeRelayWs untrusted({certs().unknown_ca_cert(), certs().unknown_ca_key()});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto name_ch = subscribe_to(misnamed.url("/api/ws/l2", "localhost"), "NAME", kKey, false, false, shutdown, options());
  auto ca_ch = subscribe_to(untrusted.url("/api/ws/l2", "localhost"), "CA", kKey, false, false, shutdown, options());
  const std::string name_line = "L2 WS connect failed (" + misnamed.url("/api/ws/l2", "localhost") + "?api_key=): ";
  const std::string ca_line = "L2 WS connect failed (" + untrusted.url("/api/ws/l2", "localhost") + "?api_key=): ";
  EXPECT_TRUE(eventually([&] { return count_logged(name_line) >= 2; }));
  EXPECT_TRUE(eventually([&] { return count_logged(ca_line) >= 2; }));
  EXPECT_FALSE(connected(name_ch));
  EXPECT_FALSE(connected(ca_ch));
  EXPECT_EQ(misnamed.count(is_open), 0u);
  EXPECT_EQ(untrusted.count(is_open), 0u);
  stop.send(true);
  expect_never_logged("K3Y");
}

TEST_F(WsFeedTest, ShutdownBeforeAndDuringAConnectThatHangs) {
  auto [stopped, already] = rt::make_shutdown_signal();
  stopped.send(true);
  auto early = subscribe_to("ws://127.0.0.1:9/l2", "EARLY", std::nullopt, false, false, std::move(already), options());
  EXPECT_TRUE(closes_within(early.trade_rx));
  EXPECT_TRUE(logged("L2 WS task: shutdown before connect for EARLY"));

  // A listener that never accepts: TCP completes, the TLS handshake never does.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const std::string url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/l2";
  auto ch = subscribe_to(url, "HANG", kKey, false, false, std::move(shutdown), options());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logged("L2 WS connect failed (" + url));
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx, 10s));
  EXPECT_TRUE(logged("L2 WS task: shutdown during connect for HANG"));

  // A handshake that never ends fails at the connect time-out, and the session hears why.
  auto [stop_limited, limited_shutdown] = rt::make_shutdown_signal();
  auto limited = options();
  limited.timings.connect_timeout = 200ms;
  auto timed = subscribe_to(url, "LIMIT", kKey, false, false, std::move(limited_shutdown), limited);
  auto failed = next_item(timed.link_rx);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->up);
  EXPECT_EQ(failed->reason.rfind("L2 WS connect failed (" + url + "?api_key=): ", 0), 0u) << failed->reason;
  stop_limited.send(true);
  ::close(listener);
}

// The program's end stops every task: the relay still hears a Close message, not a dropped
// connection, with the rows it was sending at that moment still coming.
TEST_F(WsFeedTest, TheProgramsEndSendsAClose) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "END", std::nullopt, false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  relay.command(binary(depth_envelope(1, 0, 0, "bid", 1.0, 1, "A")));
  relay.run(binary(trade_envelope(2, 190.5)));
  runtime.shutdown();
  auto closed = relay.wait_for([](const Json& e) { return e["event"] == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1005) << closed->dump();
}

// A burst larger than the depth queue arrives whole and in order while the consumer lags.
TEST_F(WsFeedTest, ABurstComesThroughInOrderUnderBackPressure) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "BURST", std::nullopt, false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  const std::size_t gaps_before = count_logged("L2 seq gap");
  constexpr int kCount = 5000;
  relay.command({{"cmd", "binary"}, {"envelope", depth_envelope(1, 0, 1, "bid", 1.0, 1, "A")}, {"count", kCount},
                 {"seq_from", 1}});
  relay.command({{"cmd", "text"}, {"data", R"({"type":"Status","message":"after the burst"})"}});
  relay.command(binary(trade_envelope(kCount + 1, 2.0)));
  int rows = 0;
  while (rows < kCount) {
    auto row = next_item(ch.depth_rx);
    ASSERT_TRUE(row) << "after " << rows << " rows";
    ++rows;
  }
  EXPECT_EQ(next_item(ch.trade_rx), (l2_types::TradeUpdate{"09:30:01.123", 2.0, 100, ""}));
  EXPECT_TRUE(eventually_logged("after the burst"));
  EXPECT_EQ(count_logged("L2 seq gap"), gaps_before);  // none skipped, none out of order
  // After the rows the book hears only the trade's number.
  auto numbers = next_item(ch.depth_rx);
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->kind, book::DepthUpdate::Kind::Numbers);
  EXPECT_EQ(numbers->seq, kCount + 1u);
  EXPECT_EQ(numbers->count(), 1u);
  EXPECT_FALSE(ch.depth_rx.try_recv());
  stop.send(true);
}

TEST_F(WsFeedTest, AGoneConsumerClosesTheConnectionAndEndsTheFeed) {
  FakeRelayWs relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "GONE", std::nullopt, false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  ch.depth_rx = {};
  relay.run(binary(depth_envelope(1, 0, 0, "bid", 1.0, 1, "A")));
  EXPECT_TRUE(relay.wait_for([](const Json& e) { return e["event"] == "closed"; }));
  EXPECT_TRUE(closes_within(ch.trade_rx));
  EXPECT_TRUE(logged("Receiver dropped, closing WS"));
  EXPECT_FALSE(connected(ch));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay.count(is_open), 1u);
}

}  // namespace
}  // namespace depthwatch::ws_client
