// Depth sessions through the command harness against the fake TWS gateway over real TCP on
// 127.0.0.1. Sessions on the broker's own feed: broker_depth_e2e_test.cpp.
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

  std::string last_status() const { return harness->last_payload("l2-connection-status"); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<Harness> harness;
};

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
