// The relay QUIC depth feed against the quinn relay on loopback: requests, every envelope
// kind by datagram and by stream, refusals, reconnects, shutdown, a frozen relay, pausing.
#include "depthwatch/src/relay/quic_feed.h"

#include "depthwatch/tests/feed_test_support.h"
#include "depthwatch/tests/msgpack_builder.h"
#include "platform/runtime/runtime.h"
#include "tests/fakes/relay_quic/fake_relay.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace depthwatch::quic_client {
namespace {

using namespace feed_test;
using kestrova_test::FakeRelay;
using kestrova_test::TestPki;
using Row = BookReader::Row;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

constexpr const char* kKey = R"(s3cr3t"K\ey-Q)";  // must stay a JSON value, and out of every log line


std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

class QuicFeedTest : public ::testing::Test {
 protected:
  FeedOptions options() const {
    FeedOptions o;
    o.extra_ca_file = TestPki::get().ca;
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

  // A feed of `symbol` whose streams stall after `stall`, once it is connected (its link
  // report taken).
  SubscriptionChannels stalling_feed(const FakeRelay& relay, const std::string& symbol, rt::ShutdownReceiver shutdown,
                                     std::chrono::milliseconds stall) {
    auto feed_options = options();
    feed_options.timings.stream_stall = stall;
    auto ch = subscribe_to(relay.url(), symbol, "test-key", false, false, std::move(shutdown), feed_options);
    EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
    return ch;
  }

  static bool connected(const SubscriptionChannels& ch) { return ch.feed_connected->load(); }
  // Streams the feed has taken whole or stopped (once read, or given up).
  static std::size_t settled(FakeRelay& relay) { return events(relay, "uni_done") + events(relay, "uni_stopped"); }
  static std::size_t connections(FakeRelay& relay) { return events(relay, "connected"); }
  static std::size_t events(FakeRelay& relay, const std::string& event) {
    std::size_t n = 0;
    for (auto& r : relay.records()) n += r.value("event", "") == event ? 1 : 0;
    return n;
  }

  rt::Runtime runtime;
};

TEST_F(QuicFeedTest, RequestsAndEveryKindByDatagramAndStreamReachTheirQueues) {
  FakeRelay relay({.api_key = kKey});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "AAPL", kKey, true, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"subscribe_luld","symbol":"AAPL"})"));
  const std::string auth = nlohmann::json{{"action", "auth"}, {"api_key", kKey}}.dump();
  EXPECT_EQ(relay.lines(), (std::vector<std::string>{auth, R"({"action":"subscribe","symbol":"AAPL"})",
                                                      R"({"action":"subscribe_luld","symbol":"AAPL"})"}));
  EXPECT_TRUE(logged("L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
  EXPECT_TRUE(logged("L2 QUIC: authenticated and subscribed to AAPL (with LULD)"));

  relay.command({{"cmd", "datagram"}, {"envelope", depth_envelope(1, 3, 0, "bid", 190.25, 300, "NSDQ")}});
  auto row = next_item(ch.depth_rx);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->exchange, "NSDQ");
  EXPECT_EQ(row->price, 190.25);
  EXPECT_EQ(row->size, 300);
  EXPECT_EQ(row->position, 3);
  EXPECT_EQ(row->side, 0);
  EXPECT_EQ(row->operation, 0);

  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(2, 190.5)}});
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(*print, (l2_types::TradeUpdate{"09:30:01.123", 190.5, 100, ""}));

  relay.command({{"cmd", "datagram"},
                 {"envelope", {{"seq", 3}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 1e6}, {"vwap", 190}}}});
  EXPECT_EQ(next_item(ch.volume_rx), (l2_types::RtVolumeUpdate{1e6, 190.0}));

  relay.command({{"cmd", "uni"},
                 {"envelope",
                  {{"seq", 4}, {"type", "contract_info"}, {"symbol", "AAPL"}, {"long_name", "Apple Inc"},
                   {"industry", "Technology"}, {"category", "Computers"}}}});
  auto info = next_item(ch.info_rx);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, (l2_types::CompanyInfo{"Apple Inc", "Technology", "Computers"}));

  relay.command({{"cmd", "datagram"}, {"envelope", {{"seq", 5}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", "delayed"}}}});
  EXPECT_EQ(next_item(ch.status_rx), std::optional<std::string>("delayed"));

  relay.command({{"cmd", "uni"},
                 {"envelope",
                  {{"seq", 6}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 200.5}, {"limit_down", 180.25},
                   {"indicator", "C"}}}});
  EXPECT_EQ(next_item(ch.luld_rx), (luld::LuldUpdate{200.5, 180.25}));

  // A snapshot arrives whole, between its markers.
  relay.command({{"cmd", "datagram"},
                 {"envelope", snapshot_envelope(7, {entry(0, "bid", 190.0, 100, "A"), entry(1, "bid", 189.9, 200, "B")},
                                                {entry(0, "ask", 190.1, 50, "C")})}});
  BookReader reader;
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 190.0, 100, "A"}, {1, 189.9, 200, "B"}}));
  EXPECT_EQ(BookReader::rows(reader.book.asks), (std::vector<Row>{{0, 190.1, 50, "C"}}));

  // Undecodable bytes cost only themselves; a jump in the numbers is a warning.
  relay.command({{"cmd", "datagram"}, {"raw_hex", "c1c1"}});
  EXPECT_TRUE(eventually_logged("Failed to decode QUIC datagram: "));
  relay.command({{"cmd", "datagram"}, {"envelope", trade_envelope(10, 191.0)}});
  ASSERT_TRUE(next_item(ch.trade_rx));
  EXPECT_TRUE(logged("L2 QUIC seq gap: 2 messages missed (last=7, got=10)"));

  // A stream may hold 1000000 bytes, not one more.
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(11, 1.0)}, {"length", 1'000'001}});
  EXPECT_TRUE(eventually_logged("QUIC reliable stream payload too large: 1000001 bytes"));
  test::Pack big;
  big.map(4).str("seq").uint(12).kv("type", "depth_status").kv("symbol", "AAPL").str("message");
  const std::size_t text_size = 1'000'000 - big.bytes().size() - 5;  // str32 header: 5 bytes
  big.str(std::string(text_size, 'x'));
  ASSERT_EQ(big.bytes().size(), 1'000'000u);
  relay.command({{"cmd", "uni"}, {"raw_hex", hex(big.bytes())}});
  auto status = next_item(ch.status_rx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), text_size);

  // A depth change from the session reaches the relay on the request stream.
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{25}}));
  EXPECT_TRUE(relay.wait_for_line(R"({"action":"set_depth","symbol":"AAPL","depth":25})"));
  EXPECT_TRUE(eventually_logged("L2 QUIC: sent set_depth 25 for AAPL"));

  EXPECT_EQ(connections(relay), 1u);
  EXPECT_TRUE(connected(ch));
  stop.send(true);
  expect_never_logged(kKey);
}

TEST_F(QuicFeedTest, QuoteFeedWithoutKeyOrControlOverIpv6) {
  FakeRelay relay({.api_key = "", .listen = "::1"});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "MSFT", std::nullopt, false, true, std::move(shutdown), options());
  ch.control_tx = {};  // a quote session keeps no control sender
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"subscribe_l1","symbol":"MSFT"})"));
  EXPECT_EQ(relay.lines(), (std::vector<std::string>{R"({"action":"auth","api_key":""})",
                                                      R"({"action":"subscribe_l1","symbol":"MSFT"})"}));
  EXPECT_TRUE(eventually_logged("L2 QUIC: command channel closed for MSFT"));
  EXPECT_TRUE(logged("L1 QUIC: authenticated and subscribed to MSFT"));
  EXPECT_FALSE(logged("subscribed to MSFT (with LULD)"));
  EXPECT_TRUE(logged("L2 QUIC: connected to [::1]:"));

  relay.command({{"cmd", "datagram"}, {"envelope", trade_envelope(1, 420.0)}});
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->price, 420.0);
  EXPECT_EQ(count_logged("L2 QUIC: command channel closed for MSFT"), 1u);
  stop.send(true);
}

TEST_F(QuicFeedTest, RefusalsAndBadAddressesAreRetriedAndNamed) {
  struct Case {
    std::string symbol;
    std::optional<std::string> auth_reply;  // the relay's scripted reply
    std::string client_key;
    std::string url;  // empty: the relay's
    std::string expected;
  };
  FakeRelay relay({.api_key = "right-K3Y-value"});
  const std::string wrong = "wrong-K3Y-value";
  const std::vector<Case> cases{
      {"WRONG", std::nullopt, wrong, "",
       R"(QUIC auth failed: {"status":"error","message":"invalid api key"})"},
      {"UNQUOTED", R"({"status":"okay","note":ok})"
                   "\n",
       "right-K3Y-value", "", R"(QUIC auth failed: {"status":"okay","note":ok})"},
      {"LONG", std::string(4097, 'x'), "right-K3Y-value", "", "Response too large"},
      // A relay that echoes the key back does not get it shown.
      {"ECHO", R"({"status":"error","message":"bad key wrong-K3Y-value"})"
               "\n",
       wrong, "", R"(QUIC auth failed: {"status":"error","message":"bad key ***"})"},
      {"NOPORT", std::nullopt, wrong, "quic://localhost", "QUIC URL must include port: localhost"},
      {"SCHEME", std::nullopt, wrong, "wss://127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"PORT", std::nullopt, wrong, "quic://localhost:http", "Invalid port 'http': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    relay.command({{"cmd", "set"}, {"auth_reply", c.auth_reply ? Json(*c.auth_reply) : Json(nullptr)}});
    auto [stop, shutdown] = rt::make_shutdown_signal();
    auto ch = subscribe_to(c.url.empty() ? relay.url() : c.url, c.symbol, c.client_key, false, false,
                           std::move(shutdown), options());
    // Named, then tried again after the delay.
    const std::string line = "L2 QUIC connection error for " + c.symbol + ": " + c.expected;
    EXPECT_TRUE(eventually([&] { return count_logged(line) >= 2; })) << line;
    EXPECT_TRUE(logged("L2 QUIC disconnected for " + c.symbol + ", reconnecting in 150ms..."));
    EXPECT_FALSE(connected(ch));
    // The session hears of it once, with the reason.
    EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{false, line}));
    EXPECT_FALSE(ch.link_rx.try_recv());
    stop.send(true);
    EXPECT_TRUE(closes_within(ch.depth_rx));
  }
  // A reply holding the quoted ok anywhere is an acceptance.
  relay.command({{"cmd", "set"}, {"auth_reply", R"({"results":[1,"ok"]})"
                                                "\n"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "QUOTED", "right-K3Y-value", false, false, std::move(shutdown), options());
  EXPECT_TRUE(eventually([&] { return connected(ch); }));
  stop.send(true);
  expect_never_logged("K3Y");
}

TEST_F(QuicFeedTest, UntrustedOrMisnamedRelayIsRefused) {
  const auto& pki = TestPki::get();
  FakeRelay misnamed({.cert = pki.wrong_cert, .key = pki.wrong_key});
  FakeRelay good;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto name_ch = subscribe_to(misnamed.url(), "NAME", "test-key", false, false, shutdown, options());
  auto other_ca = options();
  other_ca.extra_ca_file = pki.other_ca;
  auto ca_ch = subscribe_to(good.url(), "CA", "test-key", false, false, shutdown, other_ca);
  EXPECT_TRUE(eventually([&] { return count_logged("L2 QUIC connection error for NAME: ") >= 2; }));
  EXPECT_TRUE(eventually([&] { return count_logged("L2 QUIC connection error for CA: ") >= 2; }));
  EXPECT_FALSE(connected(name_ch));
  EXPECT_FALSE(connected(ca_ch));
  EXPECT_TRUE(misnamed.lines().empty());
  EXPECT_TRUE(good.lines().empty());
  stop.send(true);
}

TEST_F(QuicFeedTest, ReconnectsAfterTheDelayAndAFreshSnapshotReplacesTheBook) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.reconnect_delay = 400ms;
  feed_options.timings.transport.idle_timeout = 1500ms;
  feed_options.timings.transport.keep_alive = 300ms;
  auto ch = subscribe_to(relay.url(), "RST", "test-key", false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));

  BookReader reader;
  relay.command({{"cmd", "uni"},
                 {"envelope", snapshot_envelope(1, {entry(0, "bid", 10.0, 100, "A"), entry(1, "bid", 9.9, 200, "B")},
                                                {entry(0, "ask", 10.1, 50, "C")})}});
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  relay.command({{"cmd", "datagram"}, {"envelope", depth_envelope(2, 2, 0, "bid", 9.8, 10, "D")}});
  auto row = next_item(ch.depth_rx);
  ASSERT_TRUE(row);
  reader.book.apply(*row);
  ASSERT_EQ(reader.book.bids.size(), 3u);

  const auto lost_at = std::chrono::steady_clock::now();
  relay.restart();  // the old connection dies with the process
  // The loss is told at once (the book of the lost connection goes with it), the new
  // connection after the delay.
  auto lost = next_item(ch.link_rx);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->up);
  EXPECT_EQ(lost->reason.rfind("L2 QUIC connection error for RST: ", 0), 0u) << lost->reason;
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"subscribe","symbol":"RST"})", 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 400ms);
  EXPECT_TRUE(logged("L2 QUIC disconnected for RST, reconnecting in 400ms..."));
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_TRUE(reader.book.bids.empty() && reader.book.asks.empty());

  // The new connection's snapshot is the book.
  relay.command({{"cmd", "datagram"}, {"envelope", snapshot_envelope(1, {entry(0, "bid", 20.0, 1, "X")}, Json::array())}});
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 20.0, 1, "X"}}));
  EXPECT_TRUE(reader.book.asks.empty());
  stop.send(true);
}

// The session asks for the relay's book again: the connection is closed ("resync") and a new
// one made at once, the link stays up for the session, the old connection's book goes with
// the empty snapshot, and the new one's comes. A stream the old connection held back is left
// behind with it.
TEST_F(QuicFeedTest, AResyncClosesTheConnectionAndConnectsAgainAtOnce) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.reconnect_delay = std::chrono::hours(1);  // none is waited for
  auto ch = subscribe_to(relay.url(), "RS", "test-key", false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  EXPECT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  BookReader reader;
  relay.command({{"cmd", "uni"}, {"envelope", snapshot_envelope(7, {entry(0, "bid", 10.0, 100, "A")}, Json::array())}});
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  // A stream the network holds back: it never reaches the session.
  relay.command({{"cmd", "uni"},
                 {"envelope", snapshot_envelope(9, {entry(0, "bid", 11.0, 1, "OLD")}, Json::array())},
                 {"split", 10},
                 {"tag", "held"}});
  relay.command({{"cmd", "greet"}, {"envelope", snapshot_envelope(1, {entry(0, "bid", 20.0, 5, "N")}, Json::array())}});

  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::Resync{"800 updates lost"}}));
  auto closed = relay.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["kind"], "application");
  EXPECT_EQ((*closed)["reason"], "resync");
  EXPECT_TRUE(eventually_logged("L2 QUIC: connecting again for RS to resynchronise (800 updates lost)"));
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_TRUE(reader.book.bids.empty() && reader.book.asks.empty());
  ASSERT_TRUE(reader.read_snapshot(ch.depth_rx));
  EXPECT_EQ(BookReader::rows(reader.book.bids), (std::vector<Row>{{0, 20.0, 5, "N"}}));
  (void)relay.command({{"cmd", "release"}, {"tag", "held"}});
  relay.command({{"cmd", "datagram"}, {"envelope", depth_envelope(2, 1, 0, "bid", 19.9, 3, "M")}});
  auto row = next_item(ch.depth_rx);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->seq, 2u);
  EXPECT_EQ(row->exchange, "M");
  EXPECT_EQ(connections(relay), 2u);
  EXPECT_FALSE(ch.link_rx.try_recv()) << "the session was told of a link that never went down";
  EXPECT_FALSE(logged("reconnecting in"));
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx));
}

TEST_F(QuicFeedTest, ShutdownClosesWithCodeZeroAndEndsTheFeed) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "SHUT", "test-key", false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  stop.send(false);  // a change to false changes nothing
  relay.command({{"cmd", "datagram"}, {"envelope", trade_envelope(1, 5.0)}});
  ASSERT_TRUE(next_item(ch.trade_rx));

  stop.send(true);
  auto closed = relay.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["kind"], "application");
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "shutdown");
  EXPECT_TRUE(closes_within(ch.depth_rx));  // the task ended and let go of its queues
  EXPECT_TRUE(logged("L2 QUIC: shutdown signal for SHUT"));
  EXPECT_TRUE(logged("L2 QUIC: clean disconnect for SHUT"));
  EXPECT_FALSE(connected(ch));
  // The task has ended (its queues closed): nothing more can connect.
  EXPECT_EQ(connections(relay), 1u);
  EXPECT_FALSE(logged("L2 QUIC disconnected for SHUT"));
}

TEST_F(QuicFeedTest, ShutdownBeforeConnectAndDuringAHangingHandshake) {
  auto [stopped, already] = rt::make_shutdown_signal();
  stopped.send(true);
  auto early = subscribe_to("quic://127.0.0.1:9", "EARLY", "k", false, false, std::move(already), options());
  EXPECT_TRUE(closes_within(early.trade_rx));
  EXPECT_TRUE(logged("L2 QUIC task: shutdown before connect for EARLY"));

  const auto connected_before = count_logged("L2 QUIC: connected to");
  FakeRelay relay;
  relay.freeze();  // takes packets, answers none
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.transport.handshake = 60s;
  auto ch = subscribe_to(relay.url(), "HANG", "k", false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return relay.udp_queued() > 0; })) << "the handshake has begun";
  stop.send(true);
  EXPECT_TRUE(closes_within(ch.depth_rx, 10s));
  EXPECT_FALSE(logged("L2 QUIC connection error for HANG"));
  EXPECT_FALSE(logged("L2 QUIC disconnected for HANG"));
  EXPECT_EQ(count_logged("L2 QUIC: connected to"), connected_before);
}

TEST_F(QuicFeedTest, AFrozenRelayIsNoticedAndTheFeedComesBack) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto feed_options = options();
  feed_options.timings.transport.idle_timeout = 1s;
  feed_options.timings.transport.keep_alive = 250ms;
  feed_options.timings.transport.handshake = 1s;
  auto ch = subscribe_to(relay.url(), "FRZ", "test-key", false, false, std::move(shutdown), feed_options);
  ASSERT_TRUE(eventually([&] { return connected(ch); }));

  relay.freeze();
  EXPECT_TRUE(eventually([&] { return !connected(ch); }));
  EXPECT_TRUE(eventually_logged("L2 QUIC connection error for FRZ: QUIC "));  // datagram read or stream accept
  EXPECT_TRUE(logged("QUIC datagram read error: ") || logged("QUIC uni stream accept error: "));

  relay.restart();
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  relay.command({{"cmd", "datagram"}, {"envelope", trade_envelope(1, 7.0)}});
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->price, 7.0);
  stop.send(true);
}

TEST_F(QuicFeedTest, AGoneConsumerEndsTheConnectionAndTheFeedConnectsAgain) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "GONE", "test-key", false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));
  ch.trade_rx = {};
  relay.command({{"cmd", "datagram"}, {"envelope", trade_envelope(1, 1.0)}});
  EXPECT_TRUE(eventually_logged("L2 QUIC: clean disconnect for GONE"));
  EXPECT_TRUE(eventually([&] { return connections(relay) >= 2; }));
  stop.send(true);
}

// The relay's streams are read side by side but handed over in the order it opened them:
// a message on a later stream that is complete first waits for the one before it.
// Datagrams wait for no stream.
TEST_F(QuicFeedTest, StreamsAreHandedOverInTheOrderTheRelayOpenedThem) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "ORDER", "test-key", false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));

  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(1, 11.0)}, {"split", 3}, {"tag", "first"}});
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(2, 12.0)}});
  relay.command({{"cmd", "datagram"}, {"envelope", depth_envelope(3, 0, 0, "bid", 13.0, 5, "D")}});
  auto row = next_item(ch.depth_rx);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->price, 13.0);
  EXPECT_EQ(row->seq, 3u) << "the book orders rows by their envelopes' numbers";
  // The second stream has all reached the feed (taken whole, or stopped once read) ...
  ASSERT_TRUE(eventually([&] { return settled(relay) == 1; }));
  EXPECT_FALSE(ch.trade_rx.try_recv()) << "a later stream overtook an earlier one";

  // ... and goes out once the first is complete, after it.
  relay.command({{"cmd", "release"}, {"tag", "first"}});
  auto first = next_item(ch.trade_rx);
  auto second = next_item(ch.trade_rx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->price, 11.0);
  EXPECT_EQ(second->price, 12.0);
  // The book hears the trades' numbers as they are handed over: after the row that overtook them.
  std::vector<std::uint64_t> numbers;
  while (numbers.size() < 2) {
    auto item = next_item(ch.depth_rx);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->kind, book::DepthUpdate::Kind::Numbers);
    for (std::uint64_t n = 0; n < item->count(); ++n) numbers.push_back(item->seq + n);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
  stop.send(true);
}

// A stream that brings nothing for the stall time is dropped, and holds the streams after it
// only that long; the connection goes on.
TEST_F(QuicFeedTest, AStalledStreamHoldsTheLaterOnesOnlyUntilItIsDropped) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = stalling_feed(relay, "STALL", std::move(shutdown), 500ms);
  const auto dropped_before = count_logged("QUIC uni stream dropped: nothing arrived for 500ms");

  // Ten bytes of an announced hundred, and never the end; then a whole trade.
  relay.command({{"cmd", "uni"}, {"raw_hex", std::string(20, 'a')}, {"length", 100}, {"hold", true}});
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(1, 11.0)}});
  auto print = next_item(ch.trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->price, 11.0);
  EXPECT_EQ(count_logged("QUIC uni stream dropped: nothing arrived for 500ms"), dropped_before + 1)
      << "the trade went out before the stream ahead of it was given up";
  // Both streams settled: the held one can only have been stopped.
  EXPECT_TRUE(eventually([&] { return settled(relay) == 2; }));
  EXPECT_TRUE(connected(ch));
  EXPECT_EQ(connections(relay), 1u);
  stop.send(true);
}

// A stream the relay opened, whose only word is a reset that comes after the streams behind
// it were given their turn: the later streams went on after the stall time, the late reset
// changes nothing, and the order is not stuck on it.
TEST_F(QuicFeedTest, AResetThatComesAfterItsStreamsTurnHoldsNothing) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = stalling_feed(relay, "LATE", std::move(shutdown), 3s);
  const std::string given_up = "QUIC uni stream 3 never arrived: given up after 3s";
  const auto given_up_before = count_logged(given_up);
  const auto never_before = count_logged("never arrived");

  relay.command({{"cmd", "uni_reset"}, {"envelope", trade_envelope(1, 10.0)}, {"tag", "late"}});
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(2, 11.0)}});
  auto first = next_item(ch.trade_rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->price, 11.0);
  EXPECT_EQ(count_logged(given_up), given_up_before + 1);

  ASSERT_EQ(relay.command({{"cmd", "release"}, {"tag", "late"}})["released"], 1);
  ASSERT_TRUE(relay.wait_for([](const Json& r) { return r.value("event", "") == "uni_reset"; }));
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(3, 12.0)}});
  const auto sent_at = std::chrono::steady_clock::now();
  auto next = next_item(ch.trade_rx);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->price, 12.0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2s) << "held up by the late reset";
  EXPECT_EQ(count_logged("never arrived"), never_before + 1) << "the order waited for a stream again";
  EXPECT_TRUE(connected(ch));
  EXPECT_EQ(connections(relay), 1u);
  stop.send(true);
}

// A relay that holds many streams open at once (each announcing a large payload and sending
// a few bytes) would hold every later message for many stall times: it counts as broken,
// and the feed connects again.
TEST_F(QuicFeedTest, ARelayHoldingItsStreamsOpenIsTreatedAsBroken) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = stalling_feed(relay, "HOLD", std::move(shutdown), 500ms);

  relay.command({{"cmd", "uni"}, {"raw_hex", "0102"}, {"length", 1'000'000}, {"hold", true}, {"count", 50}});
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(1, 11.0)}});
  const auto held_at = std::chrono::steady_clock::now();
  auto lost = next_item(ch.link_rx);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->up);
  EXPECT_EQ(lost->reason,
            "L2 QUIC connection error for HOLD: QUIC relay holds its streams open: 2 streams brought nothing for 500ms");
  EXPECT_LT(std::chrono::steady_clock::now() - held_at, 10s) << "told after many stall times";

  // A fresh connection brings what the relay sends on it.
  ASSERT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  relay.command({{"cmd", "uni"}, {"envelope", trade_envelope(1, 21.0)}});
  std::optional<l2_types::TradeUpdate> print;
  ASSERT_TRUE(eventually([&] {
    print = next_item(ch.trade_rx);
    return !print || print->price == 21.0;
  }));
  ASSERT_TRUE(print);
  stop.send(true);
}

// The relay stops reading the request stream: no later depth change could reach it, so the
// connection ends, and the next one tells the relay the depth the session asked for last.
TEST_F(QuicFeedTest, AStoppedRequestStreamEndsTheConnectionAndTheDepthGoesAgain) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "STOP", "test-key", false, false, std::move(shutdown), options());
  ASSERT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{25}}));
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"set_depth","symbol":"STOP","depth":25})"));

  relay.command({{"cmd", "stop_requests"}, {"code", 7}});
  ASSERT_TRUE(relay.wait_for([](const Json& r) { return r.value("event", "") == "requests_stopped"; }));
  ASSERT_TRUE(ch.control_tx.try_send(l2_types::ControlCommand{l2_types::ControlCommand::SetDepth{30}}));
  auto lost = next_item(ch.link_rx);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->up);
  EXPECT_EQ(lost->reason.rfind("L2 QUIC connection error for STOP: QUIC request stream can no longer send: ", 0), 0u)
      << lost->reason;
  ASSERT_EQ(next_item(ch.link_rx), (l2_types::FeedLink{true, ""}));

  // The new connection's requests end with the last depth asked for.
  const auto second_lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : relay.records()) {
      if (r.contains("line") && r.value("conn", 0) == 2) out.push_back(r["line"].get<std::string>());
    }
    return out;
  };
  const std::string depth_30 = R"({"action":"set_depth","symbol":"STOP","depth":30})";
  ASSERT_TRUE(eventually([&] {
    const auto lines = second_lines();
    return !lines.empty() && lines.back() == depth_30;
  })) << nlohmann::json(second_lines()).dump();
  EXPECT_EQ(second_lines().at(1), R"({"action":"subscribe","symbol":"STOP"})");
  EXPECT_TRUE(connected(ch));
  stop.send(true);
}

// While the session reads nothing, the feed reads only so far ahead: the relay's streams
// stay unacknowledged beyond what the read-ahead and the transport's window hold, and none
// is lost once the session reads again.
TEST_F(QuicFeedTest, ReadAheadStaysWithinItsBytesWhileTheConsumerStalls) {
  FakeRelay relay;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto ch = subscribe_to(relay.url(), "SLOW", "test-key", false, false, std::move(shutdown), options());
  ASSERT_TRUE(eventually([&] { return connected(ch); }));

  // A snapshot larger than the depth queue: the routing waits until the session reads.
  Json bids = Json::array();
  for (int i = 0; i < 1200; ++i) bids.push_back(entry(i, "bid", 10.0 - 0.01 * i, 1, "A"));
  relay.command({{"cmd", "uni"}, {"envelope", snapshot_envelope(1, bids, Json::array())}});
  ASSERT_TRUE(eventually([&] { return ch.depth_rx.size() == l2_types::kDepthQueueCapacity; }));

  // Envelopes of a megabyte each, more than fit: without a byte bound all of them are read
  // ahead (and acknowledged); with it, only the read-ahead and what the transport's receive
  // window holds beyond it (and the snapshot's stream). A stream read to its end may still be
  // stopped before its end of stream arrives: either way it has settled.
  test::Pack big;
  big.map(4).str("seq").uint(2).kv("type", "depth_status").kv("symbol", "SLOW").str("message");
  const std::size_t text_size = kMaxStreamPayload - big.bytes().size() - 5;  // str32 header: 5 bytes
  big.str(std::string(text_size, 'x'));
  // (The stream whose turn it is may read as much again as the streams after it hold.)
  const std::size_t window = kestrova_platform::quic::ConnectOptions{}.connection_window;
  const std::size_t bound = (2 * kReadAheadBytes + window) / kMaxStreamPayload + 2;
  const std::size_t streams = bound + 12;
  relay.command({{"cmd", "uni"}, {"raw_hex", hex(big.bytes())}, {"count", streams}});
  // The burst has reached the feed's limits: the relay waits for its flow-control credit.
  ASSERT_TRUE(eventually([&] { return events(relay, "uni_blocked") > 0; }));
  EXPECT_FALSE(eventually([&] { return settled(relay) > bound; }, 1s)) << "read ahead while nothing was routed";

  // Reading again: every envelope arrives.
  std::size_t statuses = 0;
  EXPECT_TRUE(eventually([&] {
    while (ch.depth_rx.try_recv()) {
    }
    while (auto status = ch.status_rx.try_recv()) statuses += status->size() == text_size ? 1 : 0;
    return statuses == streams;
  }));
  EXPECT_TRUE(eventually([&] { return settled(relay) == streams + 1; }));
  stop.send(true);
}

}  // namespace
}  // namespace depthwatch::quic_client
