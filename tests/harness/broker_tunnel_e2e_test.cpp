// Broker sessions through the relay tunnel, driven through the command harness: the quinn
// relay on 127.0.0.1 carries the trading connection to the fake TWS gateway behind it.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace kestrova2::harness_support {
namespace {

// Whether something still listens on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

class BrokerTunnelE2E : public ::testing::Test {
 protected:
  // The gateway behind the relay, and the harness with the given key. The direct gateway
  // address leads nowhere: a session can only come through the tunnel.
  void start(const char* api_key) {
    gateway.emplace(176, gateway_scenario());
    relay.emplace(kestrova_test::FakeRelay::Options{.services = {"ibkr=tcp:" + gateway->address()}});
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", api_key, 1);
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nbroker_tunnel = true\ntunnel_quic_url = \"" << relay->url() << "\"\n";
    harness.emplace(home);
  }
  void TearDown() override {
    harness.reset();
    relay.reset();
    gateway.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // The local ports of the broker tunnels started so far, from their log lines.
  std::vector<std::uint16_t> tunnel_ports() const {
    static const std::regex line(R"(Broker tunnel started on 127\.0\.0\.1:(\d+) -> quic://)");
    std::vector<std::uint16_t> out;
    const std::string text = harness->stderr_text();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.push_back(static_cast<std::uint16_t>(std::stoi((*it)[1].str())));
    }
    return out;
  }

  // Nothing the program wrote shows the key.
  void expect_key_hidden(const std::string& key) const {
    EXPECT_EQ(harness->stderr_text().find(key), std::string::npos);
    for (const auto& l : harness->lines()) EXPECT_EQ(l.dump().find(key), std::string::npos) << l.dump();
  }

  std::filesystem::path home = fresh_dir("broker-tunnel-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<kestrova_test::FakeRelay> relay;
  std::optional<Harness> harness;
};

TEST_F(BrokerTunnelE2E, TradesThroughTheTunnelAndStopsItOnReplaceAndDisconnect) {
  start("test-key");
  auto& h = *harness;

  const auto connected = h.call("connect_broker", Json::object(), 60s);
  ASSERT_TRUE(connected.contains("ok")) << connected.dump() << h.stderr_text();
  EXPECT_EQ(h.events("connection-status").at(0)["payload"].dump(),
            R"({"connected":true,"account":"DU111","status":"IBKR: Connected"})");
  const auto lines = relay->lines("brisklane-tunnel");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"action":"auth","api_key":"test-key"})");
  EXPECT_EQ(lines[1], R"({"service":"ibkr"})");
  ASSERT_EQ(tunnel_ports().size(), 1u);
  const auto first_port = tunnel_ports()[0];

  // An order reaches the gateway through the tunnel, and its status (the gateway's
  // "Submitted" with 5 remaining) comes back the same way.
  auto placed = h.call("place_order", {{"symbol", "msft"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 5},
                                       {"price", 410.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_EQ(placed["ok"], "Order 100 submitted") << placed.dump();
  ASSERT_TRUE(eventually([&] { return gateway->received(3).size() == 1; }));
  EXPECT_EQ(gateway->received(3)[0]["parsed"]["lmtPrice"], "410.5");
  ASSERT_TRUE(h.wait_line([](const Json& l) {
    if (!l.contains("event") || l["event"] != "state-update") return false;
    for (const auto& o : l["payload"]["state"]["orders"]) {
      if (o["orderId"] == "100" && o["status"] == "WORKING" && o["remainingQuantity"] == 5.0) return true;
    }
    return false;
  })) << [&] {
    std::string out;
    for (const auto& l : h.events("state-update")) out += l["payload"]["state"]["orders"].dump() + "\n";
    return out;
  }();

  // A second connect opens a tunnel of its own; the first one stops and its relay
  // connection is closed as a shutdown.
  const auto again = h.call("connect_broker", Json::object(), 60s);
  ASSERT_TRUE(again.contains("ok")) << again.dump() << h.stderr_text();
  ASSERT_EQ(tunnel_ports().size(), 2u);
  const auto second_port = tunnel_ports()[1];
  EXPECT_NE(second_port, first_port);
  EXPECT_TRUE(eventually([&] { return !listening(first_port); }));
  ASSERT_TRUE(relay->wait_for([](const kestrova_test::FakeRelay::Json& r) {
    return r.value("event", "") == "closed" && r.value("reason", "") == "shutdown";
  }));
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);

  // Disconnect: the tunnel goes with the session, nothing is left listening or connected.
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  EXPECT_EQ(h.events("connection-status").back()["payload"]["status"], "Disconnected");
  EXPECT_TRUE(eventually([&] { return !listening(second_port); }));
  EXPECT_TRUE(eventually([&] { return relay->connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return gateway->all_closed(); }));
  expect_key_hidden("test-key");
}

TEST_F(BrokerTunnelE2E, ARefusedKeyFailsTheConnectAndDisconnectStopsTheTunnel) {
  start("wrong-key");
  auto& h = *harness;

  const auto reply = h.call("connect_broker", Json::object(), 60s);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"], R"(Broker tunnel failed: Tunnel auth failed: {"status":"error","message":"invalid api key"})");
  EXPECT_TRUE(h.events("connection-status").empty());
  EXPECT_TRUE(gateway->received(71).empty()) << "nothing reached the gateway";

  // The tunnel of the failed connect runs until the disconnect.
  ASSERT_EQ(tunnel_ports().size(), 1u);
  const auto port = tunnel_ports()[0];
  EXPECT_TRUE(listening(port));
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  EXPECT_TRUE(eventually([&] { return !listening(port); }));
  expect_key_hidden("wrong-key");
}


// A relay whose certificate is not trusted, or no relay at all: the connect names the tunnel's
// cause, not the TWS client's view of a closed connection.
TEST_F(BrokerTunnelE2E, ARelayThatCannotBeReachedIsNamedAsTheCause) {
  gateway.emplace(176, gateway_scenario());
  // A UDP port nothing listens on.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const std::string nowhere = "quic://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  relay.emplace(kestrova_test::FakeRelay::Options{.services = {"ibkr=tcp:" + gateway->address()}});
  struct Case {
    const char* name;
    std::string ca;
    std::string url;
  };
  for (const Case& c : {Case{"untrusted certificate", kestrova_test::TestPki::get().other_ca, relay->url()},
                        Case{"no relay", kestrova_test::TestPki::get().ca, nowhere}}) {
    SCOPED_TRACE(c.name);
    ::setenv("KESTROVA_HARNESS_RELAY_CA", c.ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nbroker_tunnel = true\ntunnel_quic_url = \"" << c.url << "\"\n";
    harness.emplace(home);
    const auto reply = harness->call("connect_broker", Json::object(), 60s);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    const auto error = reply["error"].get<std::string>();
    EXPECT_EQ(error.rfind("Broker tunnel failed: ", 0), 0u) << error;
    EXPECT_EQ(error.find("TWS/Gateway"), std::string::npos) << error;
    EXPECT_TRUE(harness->events("connection-status").empty());
    EXPECT_TRUE(gateway->received(71).empty()) << "nothing reached the gateway";
    harness.reset();
  }
}

}  // namespace
}  // namespace kestrova2::harness_support
