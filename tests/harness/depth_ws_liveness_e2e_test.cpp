// Depth sessions over the relay's WebSocket through the command harness, with the feed's
// real liveness limits (a ping after 2.5 s of quiet, the connection lost after 8 s of
// silence, a message under way cut when it brings under 1 KiB/s over 8 s): a relay that
// hangs with its connection up is shown lost, with the reason, within 10 s, and one that
// is quiet but answers the pings stays live; a large snapshot on a slow link fills the
// ladder on its first connection, while a message that stops coming, or breaks the
// frame-count or size limit, still ends the connection.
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

// The relay's next snapshot: numbered on from the one before, as a relay that goes on numbers
// it (one that sent a number twice would read as a relay that started its numbering again).
RelayJson snapshot(double bid, double ask) {
  static std::uint64_t seq = 0;
  return RelayJson{{"cmd", "binary"},
                   {"envelope",
                    {{"seq", ++seq},
                     {"type", "snapshot"},
                     {"symbol", "AAPL"},
                     {"bids", {{{"position", 0}, {"side", "bid"}, {"price", bid}, {"size", 100}}}},
                     {"asks", {{{"position", 0}, {"side", "ask"}, {"price", ask}, {"size", 100}}}}}}};
}

// A snapshot of a deep book, about 300 kB packed: 2,600 rows a side, the best bid `bid`.
RelayJson large_snapshot(double bid) {
  RelayJson bids = RelayJson::array();
  RelayJson asks = RelayJson::array();
  for (int i = 0; i < 2600; ++i) {
    bids.push_back({{"position", i}, {"side", "bid"}, {"price", bid - 0.01 * i}, {"size", 100 + i}, {"exchange", "NSDQ"}});
    asks.push_back(
        {{"position", i}, {"side", "ask"}, {"price", bid + 0.01 * (i + 1)}, {"size", 100 + i}, {"exchange", "ARCA"}});
  }
  return {{"seq", 1'000'000}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", bids}, {"asks", asks}};
}

bool is_client_ping(const RelayJson& e) { return e["event"] == "client_ping"; }
bool is_open(const RelayJson& e) { return e["event"] == "open"; }
bool is_closed(const RelayJson& e) { return e["event"] == "closed"; }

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
  bool depth_with_best_bid(double price, std::chrono::milliseconds limit = 10s) {
    return harness->depth_with_best_bid(price, limit);
  }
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

  // The next "l2-connection-status" from output line `from` on says the feed is lost.
  bool lost_from(std::size_t from, std::chrono::milliseconds limit) {
    return harness
        ->wait_line(
            [](const Json& l) {
              return l.contains("event") && l["event"] == "l2-connection-status" && l["payload"]["connected"] == false;
            },
            limit, from)
        .has_value();
  }

  std::filesystem::path home = fresh_dir("depth-ws-liveness-e2e");
  kestrova_test::FakeRelayWs relay;  // plain ws on 127.0.0.1
  std::optional<Harness> harness;
};

// The relay's process stops with its connection up: no close, no reset, nothing at all.
// The page is told within 10 s, with the reason; the frozen book stays only marked as lost,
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
    // The frozen book stays on the ladder only marked as not sure, never as the relay's.
    const Json& p = lines.at(at)["payload"];
    if (p["best_bid"] != 10.0) continue;
    EXPECT_EQ(p["sure"], false) << "the frozen book shown as sure at line " << at << "\n" << output();
    if (at < back_at) {
      EXPECT_EQ(p["doubt"]["what"], "the link to the relay was lost") << "line " << at << "\n" << output();
    }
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

// How the relay sends the large snapshot: at full speed, or at 25 kB/s (2.5 kB every 0.1 s)
// in fragments or as one frame written piece by piece.
enum class Pace { FullSpeed, Fragments, OneFrame };

void PrintTo(Pace pace, std::ostream* os) {
  *os << (pace == Pace::FullSpeed ? "full speed" : pace == Pace::Fragments ? "fragments" : "one frame");
}

class DepthWsSlowLinkE2E : public DepthWsLivenessE2E, public ::testing::WithParamInterface<Pace> {};

// A slow link is no hostile relay: a 300 kB snapshot that takes 12 s to arrive fills the
// ladder on the first connection, which stays up and live throughout; at full speed it
// is shown at once.
TEST_P(DepthWsSlowLinkE2E, ALargeSnapshotFillsTheLadderOnTheFirstConnection) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const RelayJson snapshot = large_snapshot(100.0);
  if (GetParam() == Pace::FullSpeed) {
    relay.run({{"cmd", "binary"}, {"envelope", snapshot}});
    EXPECT_TRUE(depth_with_best_bid(100.0, 5s)) << "not shown at once\n" << output();
  } else {
    relay.run({{"cmd", "slow_binary"},
               {"envelope", snapshot},
               {"chunk", 2500},
               {"every", 0.1},
               {"as", GetParam() == Pace::OneFrame ? "frame" : "fragments"}});
    ASSERT_TRUE(depth_with_best_bid(100.0, 60s)) << output();
    const auto sent = relay.wait_for([](const RelayJson& e) { return e["event"] == "slow_sent"; });
    ASSERT_TRUE(sent);
    EXPECT_GE((*sent)["bytes"].get<std::size_t>(), 300'000u);
  }
  EXPECT_EQ(harness->events("l2-connection-status").size(), 1u) << output();
  EXPECT_EQ(last_status(), kLive);
  EXPECT_EQ(relay.count(is_open), 1u);
  EXPECT_EQ(relay.count(is_closed), 0u);
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paces, DepthWsSlowLinkE2E, ::testing::Values(Pace::FullSpeed, Pace::Fragments, Pace::OneFrame),
                         [](const ::testing::TestParamInfo<Pace>& pace) {
                           switch (pace.param) {
                             case Pace::FullSpeed:
                               return "FullSpeed";
                             case Pace::Fragments:
                               return "Fragments";
                             case Pace::OneFrame:
                               return "OneFrame";
                           }
                           return "";
                         });

// What the relay sends, what the feed's loss says, and the Close the relay hears.
struct Hostile {
  const char* name;
  RelayJson command;
  const char* reason;  // after "L2 WS error: "
  int close_code;
  const char* close_reason;
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class DepthWsHostileMessageE2E : public DepthWsLivenessE2E, public ::testing::WithParamInterface<Hostile> {};

// A message that stops coming (a byte a second, an empty continuation every 0.1 s) is cut
// within about 10 s as a protocol error; one in too many frames or too large is cut at
// once. The page is told with the reason, the relay hears why, and the feed comes back.
TEST_P(DepthWsHostileMessageE2E, EndsTheConnectionAndTheFeedComesBack) {
  const Hostile& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::size_t from = harness->line_count();
  relay.run(c.command);
  ASSERT_TRUE(lost_from(from, 10s)) << "not cut within 10 s\n" << output();
  ASSERT_TRUE(eventually([&] { return status_texts(std::string("L2 WS error: ") + c.reason) == 1; })) << output();
  const auto closed = relay.wait_for(is_closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], c.close_code) << closed->dump();
  EXPECT_EQ((*closed)["reason"], c.close_reason) << closed->dump();
  ASSERT_TRUE(status_becomes(kLive, 30s)) << output();
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

const char* const kTooSlow = "a message arriving at under 1024 bytes a second";
const char* const kTooSlowError = "WebSocket protocol error: a message arriving at under 1024 bytes a second";

INSTANTIATE_TEST_SUITE_P(
    Messages, DepthWsHostileMessageE2E,
    ::testing::Values(
        Hostile{"AByteASecond",
                {{"cmd", "slow_binary"},
                 {"envelope", large_snapshot(100.0)},
                 {"chunk", 1},
                 {"every", 1.0},
                 {"as", "frame"}},
                kTooSlowError,
                1002,
                kTooSlow},
        Hostile{"EmptyContinuations",
                {{"cmd", "empty_continuations"}, {"every", 0.1}},
                kTooSlowError,
                1002,
                kTooSlow},
        Hostile{"TooManyFrames",
                {{"cmd", "empty_continuations"}, {"count", 1u << 20}},
                "WebSocket protocol error: a message in more than 1048576 frames",
                1002,
                "a message in more than 1048576 frames"},
        Hostile{"TooLarge",
                {{"cmd", "zeros"}, {"bytes", (16u << 20) + 1}},
                "a message was larger than 16777216 bytes",
                1009,
                "a message was larger than 16777216 bytes"}),
    [](const ::testing::TestParamInfo<Hostile>& hostile) { return hostile.param.name; });

}  // namespace
}  // namespace kestrova2::harness_support
