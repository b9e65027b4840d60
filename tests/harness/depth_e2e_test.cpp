// Depth sessions through the command harness: from the connected broker's own feed against
// the fake TWS gateway over real TCP on 127.0.0.1.
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

namespace kestrova2::harness_support {
namespace {

constexpr int kVersion = 176;

// The settings file with an [l2] table of the given lines besides the broker's.
void write_settings(const std::filesystem::path& config_home, const std::string& gateway, const std::string& l2) {
  write_ibkr_settings(config_home, gateway, "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

class DepthE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    harness.reset();
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // The payloads of one event, in order.
  std::vector<Json> payloads(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& l : harness->events(event)) out.push_back(l["payload"]);
    return out;
  }
  // The last payload of the event as text; empty when there was none.
  std::string last(const std::string& event) const {
    const auto all = payloads(event);
    return all.empty() ? std::string() : all.back().dump();
  }
  std::string last_status() const { return last("l2-connection-status"); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<Harness> harness;
};

TEST_F(DepthE2E, TheBrokersOwnFeedWithTheGatewayConnected) {
  gateway.emplace(kVersion, gateway_scenario());
  write_settings(home / "config", gateway->address(), "market_data_source = \"broker\"\ndepth = 12\n");
  harness.emplace(home);
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr);

  ASSERT_EQ(h.call("connect_l2", {{"symbol", " aapl"}, {"depth", 5}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})");

  // Pausing and resuming the book, a new row count (the session is set up again), the
  // symbol of the page, then the end.
  ASSERT_EQ(h.call("toggle_depth_off")["ok"], nullptr);
  ASSERT_EQ(h.call("toggle_depth_on")["ok"], nullptr);
  EXPECT_EQ(payloads("depth-toggle"), (std::vector<Json>{Json{{"level", "l1"}}, Json{{"level", "l2"}}}));
  const auto over = h.call("set_l2_depth", {{"depth", 31}});
  EXPECT_EQ(over["error"], "Maximum depth is 30 levels");
  EXPECT_EQ(payloads("depth-status").back(), "Maximum depth is 30 levels");
  const auto negative = h.call("set_l2_depth", {{"depth", -1}});
  EXPECT_EQ(negative["error"].get<std::string>().rfind("invalid args `depth` for command `set_l2_depth`: ", 0), 0u);
  ASSERT_EQ(h.call("set_l2_depth", {{"depth", 20}})["ok"], nullptr);
  EXPECT_EQ(payloads("l2-connection-status").size(), 2u) << "set up again with the new rows";
  EXPECT_NE(read_file(home / "config" / "kestrova2" / "config.toml").find("depth = 20"), std::string::npos);

  ASSERT_EQ(h.call("connect_symbol", {{"symbol", "msft "}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"MSFT","protocol":"broker","level":"l2"})");
  ASSERT_EQ(h.call("connect_l1", {{"symbol", "ibm"}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"IBM","protocol":"broker","level":"l2"})");

  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"IBM","protocol":null})");
  // The trading session is untouched by all of it.
  const auto state = h.call("get_trading_state");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  EXPECT_NE(h.stderr_text().find("L2: using broker depth + T&S for AAPL"), std::string::npos);
}

TEST_F(DepthE2E, ASymbolWhoseDepthCannotOpenStaysActive) {
  gateway.emplace(kVersion, gateway_scenario());
  // A tunnel session needs the API key, and this harness has no credential store.
  write_settings(home / "config", gateway->address(),
                 "market_data_source = \"ibkr\"\nprotocol = \"quic-tunnel\"\ntunnel_ibkr_host = \"gw:4002\"\n");
  harness.emplace(home);
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr);

  EXPECT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["error"],
            "API key is required for quic-tunnel mode");
  ASSERT_EQ(h.call("connect_symbol", {{"symbol", "aapl"}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"AAPL","protocol":null,"level":null})");
  EXPECT_NE(h.stderr_text().find("L2 connection failed for AAPL: API key is required for quic-tunnel mode — "
                                 "continuing with broker only"),
            std::string::npos);
  EXPECT_EQ(h.call("toggle_depth_on")["error"], "No active IBKR connection — cannot re-subscribe depth");
}

// A session on the broker's own feed is live only while the broker connection that feeds
// it is up.
TEST_F(DepthE2E, TheBrokersOwnFeedIsLiveOnlyWhileTheBrokerConnectionIsUp) {
  gateway.emplace(kVersion, gateway_scenario());
  write_settings(home / "config", gateway->address(), "market_data_source = \"broker\"\n");
  harness.emplace(home);
  auto& h = *harness;
  const auto live = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const auto gone = R"({"connected":false,"symbol":"AAPL","protocol":null})";
  const auto broker_up = R"({"connected":true,"account":"DU111","status":"IBKR: Connected"})";
  const auto broker_lost = R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x";

  // Before the broker is connected: no session, and why.
  EXPECT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["error"],
            "A connected broker is required for broker depth");
  EXPECT_EQ(last_status(), gone);
  EXPECT_EQ(last("depth-status"), R"("A connected broker is required for broker depth")");
  // The broker connecting later sets the symbol up on it, as a relay feed comes back.
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr) << output();
  ASSERT_TRUE(eventually([&] { return last_status() == live; })) << output();

  // The gateway hangs up: the broker's loss ends the depth session as lost.
  gateway->hang_up();
  ASSERT_TRUE(eventually([&] { return last("connection-status") == broker_lost; })) << output();
  ASSERT_TRUE(eventually([&] { return last_status() == gone; })) << output();
  ASSERT_TRUE(eventually([&] { return last("depth-status") == R"("L2: broker disconnected for AAPL")"; })) << output();

  // Connected again: live again on the new connection, without the symbol being opened again.
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr) << output();
  EXPECT_EQ(last("connection-status"), broker_up);
  ASSERT_TRUE(eventually([&] { return last_status() == live; })) << output();

  // An explicit disconnect ends it too.
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return last_status() == gone; })) << output();
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);

  // A depth session the trader closed stays closed when the broker connects again.
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  const auto statuses = payloads("l2-connection-status").size();
  // (Whether it is set up again is decided before connect_broker answers.)
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr) << output();
  EXPECT_EQ(payloads("l2-connection-status").size(), statuses);
}

}  // namespace
}  // namespace kestrova2::harness_support
