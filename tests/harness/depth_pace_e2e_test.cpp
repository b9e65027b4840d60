// The pace of a depth session's new relay connections through the command harness, over QUIC
// and WebSocket: a relay that refuses every connection, and one that drops each connection a
// moment after it greeted it with its book. Every new connection waits for the depth task's
// pacer: the feed's reconnect delay, or the pause while the relay is at fault, which doubles
// with each fault. The waits are read from the program's own log lines (the end of a
// connection, then "L2: connecting to the relay again"), and only bounded below to the
// millisecond: a busy machine may make them longer, never shorter. Meanwhile a book on the
// ladder stays there marked, always with when the program tries next.
//
// In CI the times are shrunk (a delay of 300 ms, a pause from 100 ms). PACE_FULL=1 runs the
// program's own times for three minutes per relay and prints the connections a minute and the
// waits seen.
//
// And a burst of lost datagrams during which the levels moved, fetched again on a new
// connection: from the first picture marked not sure until the new connection's book, the
// ladder shows the newest book it had, never the one from before the loss.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/relay_envelopes.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestrova2::harness_support {
namespace {

bool full_run() { return std::getenv("PACE_FULL") != nullptr; }

// The shrunk times of CI, and the program's own.
struct Pace {
  double floor;        // the feed's reconnect delay, seconds
  double first_pause;  // the pacer's first pause while the relay is at fault
  double longest_pause;
  double drop_after;  // how long the dropping relay keeps each connection
  double length;      // how long each relay misbehaves
};
Pace pace_for(const std::string& protocol) {
  if (full_run()) return Pace{protocol == "quic" ? 3.0 : 5.0, 1.0, 30.0, 1.0, 180.0};
  return Pace{0.3, 0.1, 30.0, 0.3, 0.0};
}
// The wait before the next connection after the n-th fault in a row (from 1).
double expected_wait(const Pace& pace, int faults) {
  double pause = pace.first_pause;
  for (int n = 1; n < faults && pause < pace.longest_pause; ++n) pause *= 2;
  return std::max(pace.floor, std::min(pause, pace.longest_pause));
}

// Seconds of the day of a log line of the program, which begins "[2026-12-18 02:05:01.943]".
std::optional<double> time_of(const std::string& line) {
  const auto space = line.find(' ');
  if (line.rfind('[', 0) != 0 || space == std::string::npos) return std::nullopt;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(line.c_str() + space + 1, "%d:%d:%lf]", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

// The program's log lines, each as (time, text).
std::vector<std::pair<double, std::string>> log_lines(const std::string& log) {
  std::vector<std::pair<double, std::string>> out;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = std::min(log.find('\n', at), log.size());
    std::string line = log.substr(at, end - at);
    if (const auto t = time_of(line)) out.emplace_back(*t, std::move(line));
    at = end + 1;
  }
  return out;
}

// The waits from each end of a connection (a line holding `ended`) to the new connection the
// pacer let the feed make after it.
std::vector<double> waits(const std::string& log, const std::string& ended) {
  std::vector<double> out;
  double end = -1;  // none
  for (const auto& [t, line] : log_lines(log)) {
    if (line.find(ended) != std::string::npos) {
      end = t;
    } else if (end >= 0 && line.find("L2: connecting to the relay again (") != std::string::npos) {
      out.push_back(t - end);
      end = -1;
    }
  }
  return out;
}

std::string seconds_text(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) out += (out.empty() ? "" : " ") + std::to_string(v).substr(0, 5);
  return out;
}

// One of the two fake relays, as these tests drive it.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual std::string settings() const = 0;
  virtual void refuse(bool refusing) = 0;
  virtual void drop_after(std::optional<double> seconds) = 0;
  virtual void greet(const RelayJson& book) = 0;
  // How the feed's log line of a connection that failed begins.
  virtual std::string failed_line() const = 0;
  std::string lost_line() const { return "disconnected for AAPL, reconnecting at the session's pace"; }
};

class QuicRelay : public Relay {
 public:
  std::string settings() const override { return "protocol = \"quic\"\nquic_url = \"" + relay_.url() + "\"\n"; }
  void refuse(bool refusing) override {
    RelayJson reply = refusing ? RelayJson("{\"status\":\"error\",\"message\":\"busy\"}\n") : RelayJson(nullptr);
    ASSERT_EQ(relay_.command({{"cmd", "set"}, {"auth_reply", reply}})["ok"], true);
  }
  void drop_after(std::optional<double> seconds) override {
    RelayJson ms = seconds ? RelayJson(static_cast<std::uint64_t>(*seconds * 1000)) : RelayJson(nullptr);
    ASSERT_EQ(relay_.command({{"cmd", "drop_after"}, {"ms", ms}})["ok"], true);
  }
  void greet(const RelayJson& book) override {
    ASSERT_EQ(relay_.command({{"cmd", "greet"}, {"envelope", book}})["ok"], true);
  }
  std::string failed_line() const override { return "L2 QUIC connection error for AAPL: QUIC auth failed"; }

 private:
  kestrova_test::FakeRelay relay_;
};

class WsRelay : public Relay {
 public:
  std::string settings() const override { return "protocol = \"ws\"\nremote = \"" + relay_.url() + "\"\n"; }
  void refuse(bool refusing) override {
    relay_.run({{"cmd", "refuse"}, {"status", refusing ? RelayJson(503) : RelayJson(nullptr)}});
  }
  void drop_after(std::optional<double> seconds) override {
    relay_.run({{"cmd", "drop_after"}, {"seconds", seconds ? RelayJson(*seconds) : RelayJson(nullptr)}});
  }
  void greet(const RelayJson& book) override { relay_.run({{"cmd", "greet"}, {"envelope", book}}); }
  std::string failed_line() const override { return "L2 WS connect failed ("; }

 private:
  kestrova_test::FakeRelayWs relay_;
};

void write_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

class DepthPaceE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    if (!full_run()) {
      ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "300", 1);
      ::setenv("KESTROVA_HARNESS_PAUSE_MS", "100", 1);
    }
    if (GetParam() == "quic") {
      relay = std::make_unique<QuicRelay>();
    } else {
      relay = std::make_unique<WsRelay>();
    }
  }
  void TearDown() override {
    harness.reset();
    for (const char* name : {"KESTROVA_HARNESS_RELAY_CA", "KESTROVA_HARNESS_API_KEY", "KESTROVA_HARNESS_RELAY_RETRY_MS",
                             "KESTROVA_HARNESS_PAUSE_MS", "KESTROVA_HARNESS_HEAL_MS"}) {
      ::unsetenv(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void start_session() {
    write_settings(home / "config", relay->settings());
    harness.emplace(home);
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
  }
  std::string live() const {
    return R"({"connected":true,"symbol":"AAPL","protocol":")" + GetParam() + R"(","level":"l2"})";
  }
  std::string output() const { return harness->transcript(); }
  // Every wait at least its expected length (`first_fault`: the faults counted by the first).
  void expect_paced(const std::vector<double>& seen, const Pace& pace, int first_fault = 1) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const double want = expected_wait(pace, first_fault + static_cast<int>(i));
      EXPECT_GE(seen[i], want - 0.002) << "wait " << i << " of " << seconds_text(seen) << "\n" << output();
    }
  }
  void report(const char* what, const std::vector<double>& seen, double minutes) {
    std::printf("%s over %s: %zu new connections in %.1f min (%.1f a minute); waits (s): %s\n", what,
                GetParam().c_str(), seen.size() + 1, minutes, (seen.size() + 1) / minutes, seconds_text(seen).c_str());
  }

  std::filesystem::path home = fresh_dir("depth-pace-e2e");
  std::unique_ptr<Relay> relay;
  std::optional<Harness> harness;
};

// A relay that refuses every connection: tried after the feed's delay, then after the pause
// that doubles once it is the longer; once it accepts, the session is live at the next try.
TEST_P(DepthPaceE2E, ARelayThatRefusesIsTriedAtAGrowingPace) {
  const Pace pace = pace_for(GetParam());
  // In CI: waits of 0.3, 0.3, 0.4, 0.8 and 1.6 s.
  const std::size_t tries = full_run() ? 0 : 6;
  ASSERT_NO_FATAL_FAILURE(relay->refuse(true));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto failures = [&] { return waits(harness->stderr_text(), relay->failed_line()).size(); };
  if (full_run()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pace.length));
  } else {
    ASSERT_TRUE(eventually([&] { return failures() >= tries - 1; }, 30s)) << output();
  }
  const std::vector<double> seen = waits(harness->stderr_text(), relay->failed_line());
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  ASSERT_GE(seen.size(), full_run() ? 5u : tries - 1) << output();
  expect_paced(seen, pace);
  if (full_run()) report("refused", seen, minutes);
  EXPECT_EQ(harness->last_l2_status(), R"({"connected":false,"symbol":"AAPL","protocol":null})");

  // The relay accepts again: the next try reaches it.
  ASSERT_NO_FATAL_FAILURE(relay->refuse(false));
  ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live(); }, 90s)) << output();
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

// A relay that greets each connection with its book and drops it a moment later: the book
// stays on the ladder, marked, with when the next connection is made, which waits longer at
// every drop; once the relay keeps its connection, its book is shown as sure again.
TEST_P(DepthPaceE2E, ARelayThatDropsEachConnectionIsConnectedAgainAtAGrowingPace) {
  const Pace pace = pace_for(GetParam());
  const std::size_t drops = full_run() ? 0 : 5;
  ASSERT_NO_FATAL_FAILURE(relay->greet(snapshot(100, 10.00, 500, 10.05, 400)));
  ASSERT_NO_FATAL_FAILURE(relay->drop_after(pace.drop_after));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_session());
  if (full_run()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(pace.length));
  } else {
    ASSERT_TRUE(eventually([&] { return waits(harness->stderr_text(), relay->lost_line()).size() >= drops; }, 30s))
        << output();
  }
  const std::vector<double> seen = waits(harness->stderr_text(), relay->lost_line());
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  ASSERT_GE(seen.size(), full_run() ? 5u : drops) << output();
  expect_paced(seen, pace);
  if (full_run()) report("dropped after a second", seen, minutes);

  // Never a blank ladder after the first book, nor one marked without a next try.
  bool first = false;
  std::size_t marked = 0;
  for (const Json& p : harness->payloads("depth-update")) {
    first = first || !p["bids"].empty();
    if (!first) continue;
    EXPECT_EQ(levels(p["bids"]), std::vector<std::string>{"10.0x500"}) << p.dump();
    if (p["sure"] == true) continue;
    ++marked;
    EXPECT_TRUE(p["doubt"]["next_try_ms"].is_number()) << "marked without a next try: " << p.dump();
  }
  EXPECT_GT(marked, 0u) << output();

  // The relay behaves (with a book that moved meanwhile): at the next try its book is back,
  // shown as sure.
  ASSERT_NO_FATAL_FAILURE(relay->greet(snapshot(200, 10.10, 600, 10.15, 700)));
  ASSERT_NO_FATAL_FAILURE(relay->drop_after(std::nullopt));
  ASSERT_TRUE(harness->wait_line(
      [](const Json& l) {
        return l.contains("event") && l["event"] == "depth-update" && l["payload"]["sure"] == true &&
               l["payload"]["best_bid"] == 10.1;
      },
      90s))
      << output();
  ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Relays, DepthPaceE2E, ::testing::Values("quic", "ws"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param == "quic" ? std::string("Quic") : std::string("WebSocket");
                         });

// A burst of lost datagrams while the levels move, over QUIC: the ladder goes from the book
// as it stood before the loss to the newest book it had, marked, and from there to the relay's
// book on the new connection, never back to the book from before the loss.
TEST(DepthPaceLossE2E, AFetchAfterABurstOfLossNeverShowsTheBookFromBeforeIt) {
  const auto home = fresh_dir("depth-pace-loss-e2e");
  ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  ::setenv("KESTROVA_HARNESS_HEAL_MS", "300", 1);
  kestrova_test::FakeRelay relay;
  write_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n");
  {
    Harness harness(home);
    ASSERT_EQ(harness.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    const auto live = [&] { return harness.last_l2_status().find("\"connected\":true") != std::string::npos; };
    ASSERT_TRUE(eventually(live, 20s)) << harness.transcript();
    ASSERT_EQ(relay.command({{"cmd", "uni"}, {"envelope", snapshot(1, 100.00, 500, 100.05, 400)}})["connections"], 1);
    for (std::uint64_t seq = 2; seq <= 20; ++seq) {
      const RelayJson row = depth_row(seq, "bid", 0, 100.00, 500 + static_cast<int>(seq));
      ASSERT_EQ(relay.command({{"cmd", "datagram"}, {"envelope", row}})["ok"], true);
    }
    ASSERT_TRUE(harness.wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "depth-update" && l["payload"]["sure"] == true &&
                 levels(l["payload"]["bids"]) == std::vector<std::string>{"100.0x520"};
        },
        10s))
        << harness.transcript();
    // The new connection's greeting; then 21 to 399 are lost while 400 to 450 move the book
    // up to 100.93 / 100.95.
    ASSERT_EQ(relay.command({{"cmd", "greet"}, {"envelope", snapshot(1000, 101.00, 800, 101.02, 900)}})["ok"], true);
    ASSERT_EQ(relay.command({{"cmd", "datagram"}, {"envelope", depth_row(400, "ask", 0, 100.95, 300)}})["ok"], true);
    for (std::uint64_t seq = 401; seq <= 450; ++seq) {
      const double bid = seq == 450 ? 100.93 : 100.50 + 0.008 * static_cast<double>(seq - 401);
      ASSERT_EQ(relay.command({{"cmd", "datagram"}, {"envelope", depth_row(seq, "bid", 0, bid, 600)}})["ok"], true);
    }
    ASSERT_TRUE(harness.wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "depth-update" && l["payload"]["sure"] == true &&
                 l["payload"]["best_bid"] == 101.0;
        },
        20s))
        << "the relay's book never came back\n"
        << harness.transcript();
    // From the first picture marked not sure whose levels moved, the book from before the loss
    // never comes back.
    const auto pictures = harness.payloads("depth-update");
    const std::vector<std::string> before{"100.0x520"};
    const auto moved = std::ranges::find_if(
        pictures, [&](const Json& p) { return p["sure"] == false && levels(p["bids"]) != before; });
    ASSERT_NE(moved, pictures.end()) << harness.transcript();
    for (auto it = moved; it != pictures.end(); ++it) {
      const Json& p = *it;
      if (p["sure"] == true) {
        EXPECT_EQ(p["best_bid"], 101.0) << p.dump();
        continue;
      }
      EXPECT_NE(levels(p["bids"]), before) << "the book from before the loss: " << p.dump();
      EXPECT_EQ(p["best_ask"], 100.95) << p.dump();
    }
    EXPECT_EQ(pictures.back()["best_bid"], 101.0);
    ASSERT_EQ(harness.call("disconnect_l2")["ok"], nullptr);
  }
  for (const char* name : {"KESTROVA_HARNESS_RELAY_CA", "KESTROVA_HARNESS_API_KEY", "KESTROVA_HARNESS_HEAL_MS"}) {
    ::unsetenv(name);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace kestrova2::harness_support
