// Depth sessions over QUIC through the command harness, with the feed's real stall limit
// (10 s), against a quinn relay that resets some of its unidirectional streams: a stream
// the relay gave up on holds nothing behind it, whenever it gave up (before its first byte,
// after a part of its message, or only after later streams had arrived), while a stream
// that merely stalls still holds the later ones until the stall limit gives it up.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;
using kestrova_test::FakeRelay;
using Clock = std::chrono::steady_clock;

const char* const kLive = R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})";
// Far below the stall limit that a held-up message would wait for, and far above what the
// hand-over takes (about 0.1 s), so a busy machine does not fail it.
constexpr auto kAtOnce = 4s;
constexpr auto kStallLimit = 10s;

RelayJson trade(std::uint64_t seq, double price) {
  return RelayJson{{"seq", seq},   {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01.123"},
                   {"price", price}, {"size", 100},    {"exchange", "NSDQ"}};
}

class DepthQuicResetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    // Its relay greets no subscriber with its book: the bound for it is put out of reach.
    ::setenv("KESTROVA_HARNESS_GREETING_MS", "600000", 1);
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nprotocol = \"quic\"\nquic_url = \"" << relay.url() << "\"\n";
    harness.emplace(home);
  }
  void TearDown() override {
    if (harness) {
      EXPECT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
    }
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    ::unsetenv("KESTROVA_HARNESS_GREETING_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A Level 2 session of AAPL over QUIC to the relay, shown live.
  void start_session() {
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == kLive; }, 20s)) << output();
  }
  // The relay has seen `n` of its streams through: taken whole, or stopped by the program.
  bool streams_settled(std::size_t n) {
    return eventually([&] {
      std::size_t settled = 0;
      for (const auto& r : relay.records()) {
        const auto event = r.value("event", "");
        settled += event == "uni_done" || event == "uni_stopped" ? 1 : 0;
      }
      return settled >= n;
    });
  }
  bool trade_shown(double price) const {
    for (const auto& e : harness->events("trades-batch")) {
      for (const auto& t : e["payload"]) {
        if (t["price"] == price) return true;
      }
    }
    return false;
  }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-quic-reset-e2e");
  FakeRelay relay;
  std::optional<Harness> harness;
};

// The relay resets a stream (RESET_STREAM) before any of its bytes, after its length and
// the start of its message, or only after the stream behind it has arrived whole (so the
// reset is the first the program hears of a stream opened before that one). Each time the
// trade on the next stream is shown at once, and the connection stays as it was.
TEST_F(DepthQuicResetE2E, AStreamTheRelayResetsHoldsNothingBehindIt) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  struct Case {
    const char* what;
    int after;  // bytes of the stream sent before the reset
    bool late;  // the reset waits until the next stream has arrived
  };
  const Case cases[] = {
      {"reset before its first byte", 0, false},
      {"reset after its length and two bytes of its message", 6, true},
      {"reset before its first byte, after the next stream arrived", 0, true},
      {"the first of three reset before their first byte", 0, false},
  };
  std::uint64_t seq = 0;
  double price = 10.0;
  std::size_t whole_streams = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++seq;
    price += 1.0;
    RelayJson reset{{"cmd", "uni_reset"}, {"envelope", trade(seq, price - 0.5)}, {"after", c.after}, {"code", 3}};
    if (c.late) reset["tag"] = "late";
    ASSERT_EQ(relay.command(reset)["ok"], true);
    if (std::string(c.what).rfind("the first of three", 0) == 0) {
      ASSERT_EQ(relay.command(reset)["ok"], true);
      ASSERT_EQ(relay.command(reset)["ok"], true);
    }
    auto sent_at = Clock::now();
    relay.command({{"cmd", "uni"}, {"envelope", trade(++seq, price)}});
    if (c.late) {
      // The trade's stream has reached the program whole; it waits behind the open one.
      ASSERT_TRUE(streams_settled(++whole_streams)) << output();
      EXPECT_FALSE(trade_shown(price)) << "a later stream overtook an earlier one\n" << output();
      sent_at = Clock::now();
      ASSERT_EQ(relay.command({{"cmd", "release"}, {"tag", "late"}})["released"], 1);
    } else {
      ++whole_streams;
    }
    ASSERT_TRUE(harness->trade_at(price, 20s)) << output();
    EXPECT_LT(Clock::now() - sent_at, kAtOnce) << "held up by a stream the relay had reset\n" << output();
  }
  EXPECT_FALSE(trade_shown(10.5) || trade_shown(11.5) || trade_shown(12.5) || trade_shown(13.5))
      << "a reset stream's message was shown";
  EXPECT_EQ(harness->events("l2-connection-status").size(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
}

// A stream that merely stalls (a part of its message, then nothing, and never its end)
// still holds the trade behind it until the stall limit gives it up; then the trade comes,
// on the same connection.
TEST_F(DepthQuicResetE2E, AStalledStreamStillHoldsTheLaterOnesUntilTheStallLimit) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  relay.command({{"cmd", "uni"}, {"raw_hex", std::string(20, 'a')}, {"length", 100}, {"hold", true}});
  const auto sent_at = Clock::now();
  relay.command({{"cmd", "uni"}, {"envelope", trade(1, 21.0)}});
  ASSERT_TRUE(harness->trade_at(21.0, kStallLimit + 20s)) << output();
  EXPECT_GE(Clock::now() - sent_at, kStallLimit - 1s) << "the trade overtook the stalled stream\n" << output();
  EXPECT_NE(harness->stderr_text().find("QUIC uni stream dropped: nothing arrived for 10s"), std::string::npos)
      << output();
  EXPECT_EQ(harness->events("l2-connection-status").size(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
}

}  // namespace
}  // namespace kestrova2::harness_support
