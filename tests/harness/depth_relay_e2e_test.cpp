// Depth sessions through the command harness against the fake relays on 127.0.0.1: the
// WebSocket relay (python3-websockets), the quinn QUIC relay, and a TWS API session through
// the quinn relay's tunnel to the fake TWS gateway.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;

// The settings file: a broker that is never connected and the given [l2] lines.
void write_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

RelayJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size, int operation = 0) {
  return RelayJson{{"seq", seq},          {"type", "depth"}, {"symbol", "AAPL"},  {"position", position},
                   {"operation", operation}, {"side", side},   {"price", price},    {"size", size},
                   {"exchange", "ARCA"}};
}
RelayJson trade(std::uint64_t seq, double price) {
  return RelayJson{{"seq", seq},      {"type", "trade"}, {"symbol", "AAPL"},
                   {"time", "09:30:01.123"}, {"price", price}, {"size", 100}, {"exchange", "NSDQ"}};
}

class DepthRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    // Its relay greets no subscriber with its book: the bound for it is put out of reach.
    ::setenv("KESTROVA_HARNESS_GREETING_MS", "600000", 1);
    // A relay that refuses is tried again after short pauses.
    ::setenv("KESTROVA_HARNESS_PAUSE_MS", "200", 1);
  }
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    ::unsetenv("KESTROVA_HARNESS_GREETING_MS");
    ::unsetenv("KESTROVA_HARNESS_PAUSE_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A "depth-update" whose best bid is `price` arrives.
  bool depth_with_best_bid(double price) { return harness->depth_with_best_bid(price); }
  bool trade_at(double price) { return harness->trade_at(price); }
  std::string last_status() const { return harness->last_l2_status(); }
  bool status_becomes(const std::string& payload, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return last_status() == payload; }, limit);
  }
  // Positions in the output of the events of one name (a line number each).
  std::vector<std::size_t> positions(const std::string& event,
                                     const std::function<bool(const Json&)>& match = nullptr) const {
    std::vector<std::size_t> out;
    const auto lines = harness->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (l.contains("event") && l["event"] == event && (!match || match(l["payload"]))) out.push_back(i);
    }
    return out;
  }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-relay-e2e");
  std::optional<Harness> harness;
};

TEST_F(DepthRelayE2E, AWebSocketSessionPausesDepthWithoutLosingTheRelay) {
  kestrova_test::FakeRelayWs relay;  // plain ws: the address is the user's choice
  write_settings(home / "config", "protocol = \"ws\"\nremote = \"" + relay.url() + "\"\nluld_enabled = true\n");
  harness.emplace(home);
  auto& h = *harness;

  ASSERT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
  EXPECT_TRUE(status_becomes(R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})"));
  ASSERT_EQ(relay.wait_for_text(1), R"({"action":"subscribe","symbol":"AAPL"})");
  ASSERT_EQ(relay.wait_for_text(2), R"({"action":"subscribe_luld","symbol":"AAPL"})");
  ASSERT_EQ(relay.wait_for_text(3), R"({"action":"set_depth","depth":10,"symbol":"AAPL"})");
  EXPECT_TRUE(h.wait_line([](const Json& l) {
    return l.contains("event") && l["event"] == "luld-connection-status" && l["payload"]["connected"] == true;
  }));

  relay.run({{"cmd", "binary"}, {"envelope", depth_row(1, "bid", 0, 10.0, 100)}});
  relay.run({{"cmd", "binary"}, {"envelope", depth_row(2, "ask", 0, 10.05, 200)}});
  relay.run({{"cmd", "binary"}, {"envelope", trade(3, 10.02)}});
  ASSERT_TRUE(depth_with_best_bid(10.0));
  ASSERT_TRUE(trade_at(10.02));
  const auto update = h.events("depth-update").back();
  EXPECT_EQ(update["target"], "main");

  // A new row count travels to the relay; the session stays.
  ASSERT_EQ(h.call("set_l2_depth", {{"depth", 20}})["ok"], nullptr);
  ASSERT_EQ(relay.wait_for_text(4), R"({"action":"set_depth","depth":20,"symbol":"AAPL"})");
  EXPECT_EQ(h.events("l2-connection-status").size(), 1u);

  // Paused: trades go on over the same connection, depth reaches the book unseen; resumed:
  // the first picture is the whole book, with what changed meanwhile.
  ASSERT_EQ(h.call("toggle_depth_off")["ok"], nullptr);
  const auto pictures_before = h.events("depth-update").size();
  relay.run({{"cmd", "binary"}, {"envelope", depth_row(4, "bid", 0, 10.01, 300, 1)}});
  relay.run({{"cmd", "binary"}, {"envelope", trade(5, 10.03)}});
  ASSERT_TRUE(trade_at(10.03));
  EXPECT_EQ(h.events("depth-update").size(), pictures_before) << "nothing shown while paused";
  ASSERT_EQ(h.call("toggle_depth_on")["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return h.events("depth-update").size() > pictures_before; })) << output();
  const auto resumed = h.events("depth-update").at(pictures_before)["payload"];
  EXPECT_EQ(resumed["best_bid"], 10.01) << resumed.dump();
  EXPECT_EQ(resumed["best_ask"], 10.05) << resumed.dump();
  EXPECT_EQ(relay.count([](const RelayJson& e) { return e["event"] == "open"; }), 1u) << "no new connection";
  EXPECT_EQ(h.events("l2-connection-status").size(), 1u);

  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_TRUE(relay.wait_for([](const RelayJson& e) { return e["event"] == "closed"; }));
}

TEST_F(DepthRelayE2E, AQuicSessionWithItsKeyAndASecondOneReplacingIt) {
  const auto& pki = kestrova_test::TestPki::get();
  kestrova_test::FakeRelay relay;
  ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  write_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n");
  harness.emplace(home);
  auto& h = *harness;

  ASSERT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"subscribe","symbol":"AAPL"})"));
  EXPECT_EQ(relay.lines().at(0), R"({"action":"auth","api_key":"test-key"})");
  relay.command({{"cmd", "datagram"}, {"envelope", depth_row(1, "bid", 0, 20.0, 100)}});
  relay.command({{"cmd", "uni"}, {"envelope", trade(2, 20.5)}});
  ASSERT_TRUE(depth_with_best_bid(20.0));
  ASSERT_TRUE(trade_at(20.5));

  // A second session: the first relay connection ends, the new one subscribes Level 1.
  ASSERT_EQ(h.call("connect_l1", {{"symbol", "msft"}})["ok"], nullptr);
  EXPECT_TRUE(status_becomes(R"({"connected":true,"symbol":"MSFT","protocol":"quic","level":"l1"})"));
  ASSERT_TRUE(relay.wait_for_line(R"({"action":"subscribe_l1","symbol":"MSFT"})"));
  ASSERT_TRUE(relay.wait_closed());
  // Nothing in the program's output shows the key.
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_EQ(h.stderr_text().find("test-key"), std::string::npos);
  for (const auto& l : h.lines()) EXPECT_EQ(l.dump().find("test-key"), std::string::npos);
}

// The trader is shown a WebSocket feed as live only while its relay is reached: not before
// (a refused upgrade is named), not after a loss (told at once, with the reason, and the book
// only marked as lost, with when the feed tries next, until the connection is back), and a
// reconnection is announced before its fresh book.
TEST_F(DepthRelayE2E, AWebSocketFeedIsLiveOnlyWhileItsRelayIsReached) {
  kestrova_test::FakeRelayWs relay;
  relay.run({{"cmd", "refuse"}, {"status", 403}});
  write_settings(home / "config", "protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n");
  harness.emplace(home);
  auto& h = *harness;
  const auto live = R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})";
  const auto gone = R"({"connected":false,"symbol":"AAPL","protocol":null})";
  const auto is_status = [](const char* prefix) {
    return [prefix](const Json& p) { return p.get<std::string>().rfind(prefix, 0) == 0; };
  };

  ASSERT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
  ASSERT_TRUE(status_becomes(gone)) << output();
  ASSERT_TRUE(eventually([&] { return !positions("depth-status", is_status("L2 WS connect failed (")).empty(); }))
      << output();
  EXPECT_TRUE(eventually([&] { return relay.count([](const RelayJson& e) { return e["event"] == "refused"; }) >= 2; }));
  EXPECT_TRUE(positions("l2-connection-status", [](const Json& p) { return p["connected"] == true; }).empty())
      << "never live before the relay is reached";

  relay.run({{"cmd", "refuse"}, {"status", nullptr}});
  ASSERT_TRUE(status_becomes(live)) << output();
  relay.run({{"cmd", "binary"},
             {"envelope", RelayJson{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"},
                                    {"bids", {{{"position", 0}, {"side", "bid"}, {"price", 10.0}, {"size", 100}}}},
                                    {"asks", {{{"position", 0}, {"side", "ask"}, {"price", 10.05}, {"size", 100}}}}}}});
  ASSERT_TRUE(depth_with_best_bid(10.0));

  // The relay goes away: told at once, then nothing shown until it is back.
  relay.run({{"cmd", "refuse"}, {"status", 503}});
  relay.run({{"cmd", "drop"}});
  ASSERT_TRUE(status_becomes(gone)) << output();
  ASSERT_TRUE(eventually([&] { return !positions("depth-status", is_status("L2 WS error: ")).empty(); })) << output();
  const auto lost_at = positions("l2-connection-status").back();
  EXPECT_TRUE(eventually([&] { return relay.count([](const RelayJson& e) { return e["event"] == "refused"; }) >= 4; }));
  relay.run({{"cmd", "refuse"}, {"status", nullptr}});
  ASSERT_TRUE(status_becomes(live)) << output();
  const auto back_at = positions("l2-connection-status").back();
  relay.run({{"cmd", "binary"},
             {"envelope", RelayJson{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"},
                                    {"bids", {{{"position", 0}, {"side", "bid"}, {"price", 20.0}, {"size", 100}}}},
                                    {"asks", RelayJson::array()}}}});
  ASSERT_TRUE(depth_with_best_bid(20.0));
  const auto lines = h.lines();
  for (const auto at : positions("depth-update")) {
    // While the link is down the book stays only marked as lost, with when it tries next.
    if (at <= lost_at || at >= back_at) continue;
    const Json& p = lines.at(at)["payload"];
    EXPECT_EQ(p["sure"], false) << "a picture of a dead feed at line " << at << "\n" << output();
    EXPECT_EQ(p["doubt"]["what"], "the link to the relay was lost") << "line " << at << "\n" << output();
    EXPECT_TRUE(p["doubt"]["next_try_ms"].is_number()) << "line " << at << "\n" << output();
  }
  EXPECT_EQ(positions("l2-connection-status").size(), 4u) << output();
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
}

// A QUIC relay that refuses the key, or one whose certificate is not trusted: the feed is
// never shown as live, and the page is told why.
TEST_F(DepthRelayE2E, AQuicFeedThatIsRefusedIsNeverShownLive) {
  const auto& pki = kestrova_test::TestPki::get();
  struct Case {
    const char* name;
    const char* key;
    std::string ca;
    std::string reason;  // how the depth status starts
  };
  const std::vector<Case> cases{
      {"wrong key", "wrong-key", pki.ca,
       R"(L2 QUIC connection error for AAPL: QUIC auth failed: {"status":"error","message":"invalid api key"})"},
      {"unknown CA", "test-key", pki.other_ca, "L2 QUIC connection error for AAPL: "},
  };
  kestrova_test::FakeRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("KESTROVA_HARNESS_RELAY_CA", c.ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", c.key, 1);
    write_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n");
    harness.emplace(home);
    auto& h = *harness;
    ASSERT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    ASSERT_TRUE(status_becomes(R"({"connected":false,"symbol":"AAPL","protocol":null})")) << output();
    ASSERT_TRUE(eventually([&] {
      return !positions("depth-status", [&](const Json& p) { return p.get<std::string>().rfind(c.reason, 0) == 0; })
                  .empty();
    })) << output();
    // Tried again and again, and still not live.
    EXPECT_TRUE(eventually([&] {
      const auto text = h.stderr_text();
      std::size_t n = 0;
      for (auto at = text.find("L2 QUIC connection error for AAPL"); at != std::string::npos;
           at = text.find("L2 QUIC connection error for AAPL", at + 1)) {
        ++n;
      }
      return n >= 3;
    }));
    EXPECT_TRUE(positions("l2-connection-status", [](const Json& p) { return p["connected"] == true; }).empty());
    EXPECT_EQ(positions("l2-connection-status").size(), 1u) << "told once";
    ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
    harness.reset();
  }
}

// A tunnel whose relay refuses the key: the set-up names the relay's refusal (not a TWS API
// session that was closed), and the page is told the symbol has no depth and why.
TEST_F(DepthRelayE2E, ATunnelSessionThatCannotReachTheRelaySaysWhy) {
  FakeGateway gateway(176, gateway_scenario());
  const auto& pki = kestrova_test::TestPki::get();
  kestrova_test::FakeRelay relay({.services = {"ibkr=tcp:" + gateway.address()}});
  ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "wrong-key", 1);
  write_settings(home / "config", "protocol = \"quic-tunnel\"\ntunnel_quic_url = \"" + relay.url() +
                                      "\"\ntunnel_ibkr_host = \"gateway:4002\"\n");
  harness.emplace(home);
  auto& h = *harness;

  const std::string why =
      R"(IBKR connect via tunnel failed: Tunnel auth failed: {"status":"error","message":"invalid api key"})";
  const auto reply = h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}}, 60s);
  EXPECT_EQ(reply.value("error", ""), why) << reply.dump();
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  ASSERT_FALSE(h.events("depth-status").empty());
  EXPECT_EQ(h.events("depth-status").back()["payload"], why);
  EXPECT_TRUE(gateway.received(71).empty()) << "nothing reached the gateway";
  EXPECT_EQ(h.stderr_text().find("wrong-key"), std::string::npos);
}

TEST_F(DepthRelayE2E, ATunnelSessionReachesTheGatewayBehindTheRelay) {
  auto scenario = gateway_scenario();
  scenario["depth_rows"] = Json::array({Json{{"position", 0}, {"market_maker", "ARCA"}, {"operation", 0},
                                             {"side", 1}, {"price", 30.5}, {"size", 100}},
                                        Json{{"position", 0}, {"market_maker", "NSDQ"}, {"operation", 0},
                                             {"side", 0}, {"price", 30.6}, {"size", 200}}});
  FakeGateway gateway(176, scenario);
  const auto& pki = kestrova_test::TestPki::get();
  kestrova_test::FakeRelay relay({.services = {"ibkr=tcp:" + gateway.address()}});
  ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  write_settings(home / "config", "protocol = \"quic-tunnel\"\ntunnel_quic_url = \"" + relay.url() +
                                      "\"\ntunnel_ibkr_host = \"gateway:4002\"\n");
  harness.emplace(home);
  auto& h = *harness;

  const auto reply = h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 15}}, 60s);
  ASSERT_TRUE(reply.contains("ok")) << reply.dump() << h.stderr_text();
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");
  ASSERT_TRUE(depth_with_best_bid(30.5)) << h.stderr_text();
  // The depth request reached the gateway through the tunnel, with the session's rows.
  ASSERT_TRUE(eventually([&] { return !gateway.received(10).empty(); }));
  EXPECT_EQ(gateway.received(10).at(0)["parsed"]["numRows"], "15");

  ASSERT_EQ(h.call("toggle_depth_off")["ok"], nullptr);
  ASSERT_EQ(h.call("toggle_depth_on")["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return gateway.received(10).size() >= 2; })) << "depth asked for again";

  // A new row count rebuilds the session, which asks the gateway with it.
  ASSERT_EQ(h.call("set_l2_depth", {{"depth", 25}}, 60s)["ok"], nullptr);
  ASSERT_TRUE(eventually([&] {
    const auto asked = gateway.received(10);
    return !asked.empty() && asked.back()["parsed"]["numRows"] == "25";
  })) << h.stderr_text();
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");

  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  // Every connection the sessions opened to the gateway is closed again.
  const auto count = [&](const char* key) {
    std::size_t n = 0;
    for (const auto& r : gateway.records()) n += r.contains(key) ? 1 : 0;
    return n;
  };
  EXPECT_GE(count("handshake"), 2u);
  EXPECT_TRUE(eventually([&] { return count("closed") == count("handshake"); }))
      << count("closed") << " of " << count("handshake") << " closed";

  // A quote session has no depth task: a gateway that hangs up is still reported.
  ASSERT_TRUE(h.call("connect_l1", {{"symbol", "msft"}}, 60s).contains("ok")) << h.stderr_text();
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"MSFT","protocol":"quic-tunnel","level":"l1"})");
  gateway.hang_up();
  EXPECT_TRUE(eventually([&] { return last_status() == R"({"connected":false,"symbol":"MSFT","protocol":null})"; }))
      << last_status() << h.stderr_text();
  // So is one whose depth is paused.
  ASSERT_TRUE(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 15}}, 60s).contains("ok")) << h.stderr_text();
  ASSERT_EQ(h.call("toggle_depth_off")["ok"], nullptr);
  const auto statuses = h.events("l2-connection-status").size();
  gateway.hang_up();
  EXPECT_TRUE(eventually([&] { return last_status() == R"({"connected":false,"symbol":"AAPL","protocol":null})"; }))
      << last_status() << h.stderr_text();
  EXPECT_EQ(h.events("l2-connection-status").size(), statuses + 1) << "reported once";
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_NE(h.stderr_text().find("L2: tunnel started on 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(h.stderr_text().find("test-key"), std::string::npos);
}

}  // namespace
}  // namespace kestrova2::harness_support
