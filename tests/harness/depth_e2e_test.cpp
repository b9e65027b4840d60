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
  std::string last_status() const { return payloads("l2-connection-status").back().dump(); }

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

}  // namespace
}  // namespace kestrova2::harness_support
