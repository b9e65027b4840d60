// Depth sessions over QUIC through the command harness, against a quinn relay that
// misbehaves the way real ones do: it hangs with its connection up, goes quiet, delivers a
// snapshot's stream late while newer rows overtake it, holds streams open, stops reading
// the client's requests. What the page is shown must stay true through all of it.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;
using kestrova_test::FakeRelay;
using Clock = std::chrono::steady_clock;

const char* const kLive = R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})";
const char* const kLost = R"({"connected":false,"symbol":"AAPL","protocol":null})";

void write_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

RelayJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size, const char* exchange,
                    int operation = 0) {
  return RelayJson{{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
                   {"operation", operation}, {"side", side}, {"price", price}, {"size", size},
                   {"exchange", exchange}};
}
RelayJson trade(std::uint64_t seq, double price) {
  return RelayJson{{"seq", seq},   {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01.123"},
                   {"price", price}, {"size", 100},    {"exchange", "NSDQ"}};
}
RelayJson entry(int position, const char* side, double price, int size, const char* exchange) {
  return RelayJson{{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}};
}

class DepthQuicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    // Its relay greets no subscriber with its book: the bound for it is put out of reach.
    ::setenv("KESTROVA_HARNESS_GREETING_MS", "600000", 1);
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  }
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    ::unsetenv("KESTROVA_HARNESS_GREETING_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A Level 2 session of AAPL over QUIC to the relay, shown live.
  Harness& start_session(const FakeRelay& relay) {
    write_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n");
    harness.emplace(home);
    EXPECT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    EXPECT_TRUE(status_becomes(kLive)) << output();
    return *harness;
  }

  std::string last_status() const { return harness->last_l2_status(); }
  bool status_becomes(const std::string& payload, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return last_status() == payload; }, limit);
  }
  std::size_t statuses() const { return harness->events("l2-connection-status").size(); }
  // A "depth-status" text that starts with `prefix` is shown (it follows the status event).
  bool status_text_shown(const std::string& prefix) const {
    return eventually([&] {
      for (const auto& e : harness->events("depth-status")) {
        if (e["payload"].get<std::string>().rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Streams the relay's client has taken whole or stopped.
  static std::size_t settled_streams(FakeRelay& relay) {
    std::size_t n = 0;
    for (const auto& r : relay.records()) {
      const auto event = r.value("event", "");
      n += event == "uni_done" || event == "uni_stopped" ? 1 : 0;
    }
    return n;
  }
  // The last "depth-update" whose payload satisfies `match`, waiting for one.
  std::optional<Json> picture(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 10s) {
    auto line = harness->wait_line(
        [&](const Json& l) { return l.contains("event") && l["event"] == "depth-update" && match(l["payload"]); },
        limit);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }
  bool trade_at(double price, std::chrono::milliseconds limit = 10s) { return harness->trade_at(price, limit); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-quic-e2e");
  std::optional<Harness> harness;
};

// A relay that hangs with its connection up (its process stopped) is shown lost within 10 s,
// over the depth feed and over the tunnel alike, never kept on screen as live.
TEST_F(DepthQuicE2E, AHungRelayIsShownLostWithinTenSeconds) {
  {
    SCOPED_TRACE("depth feed");
    FakeRelay relay;
    auto& h = start_session(relay);
    relay.command({{"cmd", "datagram"}, {"envelope", depth_row(1, "bid", 0, 20.0, 100, "ARCA")}});
    ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 20.0; })) << output();

    const auto hung_at = Clock::now();
    relay.freeze();
    ASSERT_TRUE(status_becomes(kLost, 20s)) << output();
    EXPECT_LT(Clock::now() - hung_at, 10s);
    EXPECT_TRUE(status_text_shown("L2 QUIC connection error for AAPL: ")) << output();
    ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
    harness.reset();
  }
  {
    SCOPED_TRACE("tunnel");
    FakeGateway gateway(176, gateway_scenario());
    FakeRelay relay({.services = {"ibkr=tcp:" + gateway.address()}});
    write_settings(home / "config", "protocol = \"quic-tunnel\"\ntunnel_quic_url = \"" + relay.url() +
                                        "\"\ntunnel_ibkr_host = \"gateway:4002\"\n");
    harness.emplace(home);
    auto& h = *harness;
    const auto reply = h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}}, 60s);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << h.stderr_text();
    ASSERT_EQ(last_status(), R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");

    const auto hung_at = Clock::now();
    relay.freeze();
    ASSERT_TRUE(status_becomes(kLost, 20s)) << output();
    EXPECT_LT(Clock::now() - hung_at, 10s);
    ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  }
}

// A link that loses datagrams in bursts (50 to 800 in a row, one about every eleven seconds, for
// a minute): after each burst the ladder keeps the book, marked as not sure with the count of
// updates lost, never blank, and the relay's book is back as sure a few seconds later on a
// new connection that its greeting brings.
TEST_F(DepthQuicE2E, ABurstyLinkKeepsTheBookOnTheLadderAndFetchesItAgainAfterEachBurst) {
  FakeRelay relay;
  start_session(relay);
  std::uint64_t seq = 1;
  int size = 100;  // the relay's best bid size, one more with every row
  const auto relay_book = [&](std::uint64_t at) {
    return RelayJson{{"seq", at},
                     {"type", "snapshot"},
                     {"symbol", "AAPL"},
                     {"bids", {entry(0, "bid", 20.0, size, "ARCA")}},
                     {"asks", {entry(0, "ask", 20.05, 500, "ARCA")}}};
  };
  const auto rows = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++size;
      ASSERT_EQ(relay.command({{"cmd", "datagram"}, {"envelope", depth_row(++seq, "bid", 0, 20.0, size, "ARCA", 1)}})
                    ["connections"],
                1);
    }
  };
  const auto shown_from = [&](std::size_t from, const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds limit = 10s) -> std::optional<Json> {
    auto line = harness->wait_line(
        [&](const Json& l) { return l.contains("event") && l["event"] == "depth-update" && match(l["payload"]); },
        limit, from);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  };
  ASSERT_EQ(relay.command({{"cmd", "uni"}, {"envelope", relay_book(seq)}})["connections"], 1);
  rows(20);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(shown_from(0, [&](const Json& p) { return p["sure"] == true && p["bids"][0]["total_size"] == size; }))
      << output();
  const std::size_t first_book = harness->line_count();

  std::vector<double> back;  // seconds from each burst to the relay's book shown as sure
  for (const std::uint64_t lost : {50u, 800u, 200u, 400u, 120u}) {
    const std::size_t from = harness->line_count();
    const auto burst_at = Clock::now();
    seq += lost;  // the datagrams the link lost
    rows(40);
    ASSERT_FALSE(HasFatalFailure());
    // The relay's book as its next subscriber gets it, numbered after the rows sent so far.
    ASSERT_EQ(relay.command({{"cmd", "greet"}, {"envelope", relay_book(++seq)}})["ok"], true);
    // (Counted as the datagrams after the gap come: the nearest ones may still be late ones.)
    const std::string said = std::to_string(lost) + " updates lost";
    const auto marked = shown_from(from, [&](const Json& p) { return p["sure"] == false && p["doubt"]["what"] == said; });
    ASSERT_TRUE(marked) << "the burst of " << lost << " was not shown\n" << output();
    EXPECT_EQ((*marked)["doubt"]["last_sure"], false) << "the book as it stands, marked";
    EXPECT_FALSE((*marked)["bids"].empty());
    const auto sure = shown_from(from, [&](const Json& p) { return p["sure"] == true && p["bids"][0]["total_size"] == size; }, 20s);
    ASSERT_TRUE(sure) << "the relay's book never came back after the burst of " << lost << "\n" << output();
    back.push_back(std::chrono::duration<double>(Clock::now() - burst_at).count());
    // The live book goes on, until the next burst some eleven seconds after this one.
    while (Clock::now() - burst_at < 11s) {
      rows(1);
      ASSERT_FALSE(HasFatalFailure());
      std::this_thread::sleep_for(250ms);
    }
  }
  const auto pictures = harness->lines();
  for (std::size_t at = first_book; at < pictures.size(); ++at) {
    const Json& l = pictures[at];
    if (!l.contains("event") || l["event"] != "depth-update") continue;
    EXPECT_FALSE(l["payload"]["bids"].empty()) << "a blank ladder at line " << at << "\n" << output();
  }
  std::string times;
  for (const double t : back) times += std::to_string(t) + " s ";
  std::printf("the relay's book back after each burst in %s\n", times.c_str());
  // Each burst is fetched once, about two seconds after it (no snapshot covers it), and the
  // link stays live throughout.
  for (const double t : back) EXPECT_LT(t, 8.0) << times;
  EXPECT_EQ(relay.command({{"cmd", "connections"}})["connections"].size(), 1u);
  EXPECT_EQ(std::ranges::count_if(relay.records(), [](const RelayJson& r) { return r.value("event", "") == "greeted"; }), 5);
  EXPECT_EQ(statuses(), 1u) << output();
}

// A relay that is only quiet, and answers the keep-alive, stays live well past that: here
// one that closes connections quiet for 3 s, shorter than the program's own time-outs.
TEST_F(DepthQuicE2E, AQuietRelayThatAnswersStaysLive) {
  FakeRelay relay({.idle_ms = 3000});
  auto& h = start_session(relay);
  const auto quiet_since = Clock::now();
  // The keep-alive went on for more than 10 s.
  ASSERT_TRUE(eventually([&] { return relay.pings() >= 8 && Clock::now() - quiet_since > 11s; }, 60s)) << output();
  EXPECT_EQ(last_status(), kLive);
  EXPECT_EQ(statuses(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
  // Still the same live session: a row goes through.
  relay.command({{"cmd", "datagram"}, {"envelope", depth_row(1, "bid", 0, 20.0, 100, "ARCA")}});
  EXPECT_TRUE(picture([](const Json& p) { return p["best_bid"] == 20.0; })) << output();
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
}

// The snapshot's stream is late (its last bytes held back) while newer rows overtake it by
// datagram and by a later stream; then an older row comes late. The book shown is the one
// the relay's sequence numbers give: the newer rows stay, the older one changes nothing.
TEST_F(DepthQuicE2E, TheBookFollowsTheRelaysSequenceOrder) {
  FakeRelay relay;
  start_session(relay);
  const RelayJson snapshot{{"seq", 10},
                           {"type", "snapshot"},
                           {"symbol", "AAPL"},
                           {"bids", {entry(0, "bid", 10.00, 100, "A"), entry(1, "bid", 9.99, 200, "B")}},
                           {"asks", {entry(0, "ask", 10.05, 300, "C"), entry(1, "ask", 10.06, 400, "D")}}};
  relay.command({{"cmd", "uni"}, {"envelope", snapshot}, {"split", 20}, {"tag", "snapshot"}});
  relay.command({{"cmd", "datagram"}, {"envelope", depth_row(11, "bid", 0, 10.01, 150, "E", 1)}});
  relay.command({{"cmd", "uni"}, {"envelope", depth_row(12, "ask", 1, 10.06, 400, "D", 2)}});
  // The newer row by datagram is shown, and the later stream has all reached the program.
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 10.01; })) << output();
  ASSERT_TRUE(eventually([&] { return settled_streams(relay) == 1; }));

  relay.command({{"cmd", "release"}, {"tag", "snapshot"}});
  relay.command({{"cmd", "datagram"}, {"envelope", depth_row(9, "bid", 1, 9.50, 999, "OLD", 1)}});
  relay.command({{"cmd", "datagram"}, {"envelope", depth_row(13, "ask", 2, 10.10, 500, "F")}});
  const auto shown = picture([](const Json& p) { return p["asks"].size() == 2 && p["asks"][1]["price"] == 10.10; });
  ASSERT_TRUE(shown) << output();
  const auto levels = [](const Json& side) {
    std::vector<std::string> out;
    for (const auto& level : side) out.push_back(level["price"].dump() + " " + level["exchanges"].dump());
    return out;
  };
  EXPECT_EQ(levels((*shown)["bids"]), (std::vector<std::string>{R"(10.01 [["E",150]])", R"(9.99 [["B",200]])"}));
  EXPECT_EQ(levels((*shown)["asks"]), (std::vector<std::string>{R"(10.05 [["C",300]])", R"(10.1 [["F",500]])"}));
  EXPECT_EQ(statuses(), 1u);
}

// A relay that holds many streams open (each announcing a large payload, sending a few bytes
// and then nothing) is shown lost with the reason once the stall limit has passed, and the
// feed comes back on a fresh connection, instead of later data trickling in minutes late.
TEST_F(DepthQuicE2E, ARelayHoldingStreamsOpenIsShownLostAndReconnected) {
  FakeRelay relay;
  auto& h = start_session(relay);
  relay.command({{"cmd", "uni"}, {"raw_hex", "0102"}, {"length", 1'000'000}, {"hold", true}, {"count", 50}});
  relay.command({{"cmd", "uni"}, {"envelope", trade(1, 11.0)}});
  const auto held_at = Clock::now();
  ASSERT_TRUE(status_becomes(kLost, 60s)) << output();
  EXPECT_LT(Clock::now() - held_at, 20s) << "the stall limit (10 s) and a little";
  EXPECT_TRUE(status_text_shown(
      "L2 QUIC connection error for AAPL: QUIC relay holds its streams open: 2 streams brought nothing for 10s"))
      << output();

  ASSERT_TRUE(status_becomes(kLive)) << output();
  relay.command({{"cmd", "uni"}, {"envelope", trade(1, 12.0)}});
  EXPECT_TRUE(trade_at(12.0)) << output();
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
}

// After the relay stopped reading the request stream, a new row count never passes for
// sent: the connection is shown lost with the reason, and the new one tells the relay.
TEST_F(DepthQuicE2E, ADepthChangeTheRelayCannotReadIsSentAgainOnANewConnection) {
  FakeRelay relay;
  auto& h = start_session(relay);
  relay.command({{"cmd", "stop_requests"}, {"code", 5}});
  ASSERT_TRUE(relay.wait_for([](const RelayJson& r) { return r.value("event", "") == "requests_stopped"; }));

  ASSERT_EQ(h.call("set_l2_depth", {{"depth", 20}})["ok"], nullptr);
  ASSERT_TRUE(status_becomes(kLost)) << output();
  EXPECT_TRUE(status_text_shown("L2 QUIC connection error for AAPL: QUIC request stream can no longer send: "))
      << output();
  ASSERT_TRUE(status_becomes(kLive)) << output();
  EXPECT_TRUE(relay.wait_for([](const RelayJson& r) {
    return r.value("conn", 0) == 2 && r.value("line", "") == R"({"action":"set_depth","symbol":"AAPL","depth":20})";
  })) << output();
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
}

}  // namespace
}  // namespace kestrova2::harness_support
