// Depth sessions over the relay's WebSocket through the command harness, with the feed's
// real liveness limits (a ping after 2.5 s of quiet, the connection lost after 8 s of
// silence): a relay that hangs with its connection up is shown lost, with the reason,
// within 10 s, and one that is quiet but answers the pings stays live.
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;

const char* const kLive = R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})";
const char* const kGone = R"({"connected":false,"symbol":"AAPL","protocol":null})";
const char* const kNoAnswer = "L2 WS: no answer from the relay for 8 s";

RelayJson snapshot(double bid, double ask) {
  return RelayJson{{"cmd", "binary"},
                   {"envelope",
                    {{"seq", 1},
                     {"type", "snapshot"},
                     {"symbol", "AAPL"},
                     {"bids", {{{"position", 0}, {"side", "bid"}, {"price", bid}, {"size", 100}}}},
                     {"asks", {{{"position", 0}, {"side", "ask"}, {"price", ask}, {"size", 100}}}}}}};
}

bool is_client_ping(const RelayJson& e) { return e["event"] == "client_ping"; }

class DepthWsLivenessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    // A broker that is never connected, and the relay's WebSocket as the depth source.
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nprotocol = \"ws\"\nremote = \"" << relay.url() << "\"\n";
    harness.emplace(home);
  }
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::string last_status() const { return harness->last_l2_status(); }
  bool status_becomes(const char* payload, std::chrono::milliseconds limit) const {
    return eventually([&] { return last_status() == payload; }, limit);
  }
  // Line numbers of the output's events of one name.
  std::vector<std::size_t> positions(const std::string& event) const {
    std::vector<std::size_t> out;
    const auto lines = harness->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].contains("event") && lines[i]["event"] == event) out.push_back(i);
    }
    return out;
  }
  bool depth_with_best_bid(double price) { return harness->depth_with_best_bid(price); }
  std::size_t status_texts(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& e : harness->events("depth-status")) n += e["payload"] == text ? 1 : 0;
    return n;
  }
  std::string output() const { return harness->transcript(); }

  // The session is live with a book whose best bid is 10.0.
  void start_session() {
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    ASSERT_TRUE(status_becomes(kLive, 20s)) << output();
    relay.run(snapshot(10.0, 10.05));
    ASSERT_TRUE(depth_with_best_bid(10.0)) << output();
  }

  std::filesystem::path home = fresh_dir("depth-ws-liveness-e2e");
  kestrova_test::FakeRelayWs relay;  // plain ws on 127.0.0.1
  std::optional<Harness> harness;
};

// The relay's process stops with its connection up: no close, no reset, nothing at all.
// The page is told within 10 s, with the reason; no picture of the frozen book follows,
// and the session is back once the relay is.
TEST_F(DepthWsLivenessE2E, ARelayThatHangsIsShownLostWithinTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_session());

  relay.signal(SIGSTOP);
  ASSERT_TRUE(harness->wait_line(
      [](const Json& l) {
        return l.contains("event") && l["event"] == "l2-connection-status" && l["payload"]["connected"] == false;
      },
      10s))
      << "not shown lost within 10 s\n"
      << output();
  EXPECT_EQ(last_status(), kGone);
  ASSERT_TRUE(eventually([&] { return status_texts(kNoAnswer) == 1; })) << output();
  const auto lost_at = positions("l2-connection-status").back();

  relay.signal(SIGCONT);
  ASSERT_TRUE(status_becomes(kLive, 30s)) << output();
  const auto back_at = positions("l2-connection-status").back();
  relay.run(snapshot(20.0, 20.05));
  ASSERT_TRUE(depth_with_best_bid(20.0)) << output();
  const auto lines = harness->lines();
  for (const auto at : positions("depth-update")) {
    if (at < lost_at) continue;
    EXPECT_NE(lines.at(at)["payload"]["best_bid"], 10.0) << "the frozen book shown at line " << at << "\n" << output();
    EXPECT_FALSE(at > lost_at && at < back_at && !lines.at(at)["payload"]["bids"].empty())
        << "rows shown while the feed was lost, line " << at << "\n"
        << output();
  }
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

// A relay that sends nothing for longer than the limit but answers every ping is a quiet
// symbol, not a lost feed.
TEST_F(DepthWsLivenessE2E, AQuietRelayThatAnswersPingsStaysLive) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto pings_before = relay.count(is_client_ping);
  // Four pings, each after 2.5 s of quiet: past the 8 s a silent relay is given.
  ASSERT_TRUE(eventually([&] { return relay.count(is_client_ping) >= pings_before + 4; }, 30s)) << output();
  EXPECT_EQ(last_status(), kLive);
  EXPECT_EQ(harness->events("l2-connection-status").size(), 1u) << output();
  EXPECT_EQ(status_texts(kNoAnswer), 0u);
  EXPECT_EQ(relay.count([](const RelayJson& e) { return e["event"] == "open"; }), 1u);
  relay.run(snapshot(11.0, 11.05));
  EXPECT_TRUE(depth_with_best_bid(11.0)) << output();
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

}  // namespace
}  // namespace kestrova2::harness_support
