// Depth sessions through the command harness over the relay's WebSocket and over QUIC: the
// number of book rows the depth select shows goes to every connection of the feed, its
// first one included (the rows the session was started with), and survives every new
// connection, whatever ended the one before (a relay that hangs, one that closes, a dropped
// link), so the ladder never falls back to the relay's default rows; a change asked for
// while the feed is down goes out once it is up, once.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;
using Lines = std::vector<std::string>;

// One scripted relay, as the tests below use it: what its newest connection received, and
// the ways a connection ends.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual std::string protocol() const = 0;
  virtual std::string settings() const = 0;  // the [l2] lines that choose it
  // The newest connection's number (0 for none) and its requests, in order.
  virtual std::pair<std::uint64_t, Lines> newest_requests() = 0;
  // The requests a new connection starts with.
  virtual Lines opening() const = 0;
  virtual std::string set_depth(int rows) const = 0;
  // Ends the connection as `how` says; mend() then lets the next one through.
  virtual void end(const std::string& how) = 0;
  virtual void mend() {}
  // The relay takes no new connection (and the current one goes) until come_back().
  virtual void go_down() = 0;
  virtual void come_back() = 0;
};

class WsRelay final : public Relay {
 public:
  std::string protocol() const override { return "ws"; }
  std::string settings() const override { return "protocol = \"ws\"\nremote = \"" + relay_.url() + "\"\n"; }
  std::pair<std::uint64_t, Lines> newest_requests() override {
    std::uint64_t newest = 0;
    const auto events = relay_.events();
    for (const auto& e : events) {
      if (e["event"] == "open") newest = std::max(newest, e["conn"].get<std::uint64_t>());
    }
    Lines out;
    for (const auto& e : events) {
      if (e["event"] == "recv" && e["type"] == "text" && e["conn"] == newest) out.push_back(e["data"]);
    }
    return {newest, out};
  }
  Lines opening() const override { return {R"({"action":"subscribe","symbol":"AAPL"})"}; }
  std::string set_depth(int rows) const override {
    return R"({"action":"set_depth","depth":)" + std::to_string(rows) + R"(,"symbol":"AAPL"})";
  }
  void end(const std::string& how) override {
    if (how == "hang") {
      relay_.run({{"cmd", "hang"}});
    } else if (how == "close") {
      relay_.run({{"cmd", "close"}, {"code", 1001}, {"reason", "restarting"}});
    } else {
      relay_.run({{"cmd", "drop"}});
    }
  }
  void go_down() override {
    relay_.run({{"cmd", "refuse"}, {"status", 503}});
    relay_.run({{"cmd", "drop"}});
  }
  void come_back() override { relay_.run({{"cmd", "refuse"}, {"status", nullptr}}); }

 private:
  kestrova_test::FakeRelayWs relay_;  // plain ws on 127.0.0.1
};

class QuicRelay final : public Relay {
 public:
  std::string protocol() const override { return "quic"; }
  std::string settings() const override { return "protocol = \"quic\"\nquic_url = \"" + relay_.url() + "\"\n"; }
  std::pair<std::uint64_t, Lines> newest_requests() override {
    const auto records = relay_.records();
    std::uint64_t newest = 0;
    for (const auto& r : records) {
      if (r.value("event", "") == "connected") newest = std::max(newest, r.value("conn", std::uint64_t{0}));
    }
    Lines out;
    for (const auto& r : records) {
      if (r.contains("line") && r.value("conn", std::uint64_t{0}) == newest) out.push_back(r["line"]);
    }
    // A restarted relay numbers its connections from 1 again: those of a later process count
    // as newer.
    return {newest == 0 ? 0 : generation_ * 1'000'000 + newest, out};
  }
  Lines opening() const override {
    return {R"({"action":"auth","api_key":"test-key"})", R"({"action":"subscribe","symbol":"AAPL"})"};
  }
  std::string set_depth(int rows) const override {
    return R"({"action":"set_depth","symbol":"AAPL","depth":)" + std::to_string(rows) + "}";
  }
  void end(const std::string& how) override {
    if (how == "hang") {
      relay_.freeze();  // its process stops with the connection up; mend() starts a new one
      stopped_ = true;
    } else {
      relay_.command({{"cmd", "close"}, {"code", 0}, {"reason", "restarting"}});
    }
  }
  void mend() override {
    if (std::exchange(stopped_, false)) restart();
  }
  // Gone without a word: the next packet is refused.
  void go_down() override { relay_.kill(); }
  void come_back() override { restart(); }

 private:
  void restart() {
    ++generation_;
    relay_.restart();
  }

  kestrova_test::FakeRelay relay_;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
};

std::unique_ptr<Relay> make_relay(const std::string& protocol) {
  if (protocol == "ws") return std::make_unique<WsRelay>();
  return std::make_unique<QuicRelay>();
}

class DepthRowsReconnectE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    // Its relay greets no subscriber with its book: the bound for it is put out of reach.
    ::setenv("KESTROVA_HARNESS_GREETING_MS", "600000", 1);
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    relay = make_relay(GetParam());
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << relay->settings();
    harness.emplace(home);
    live = R"({"connected":true,"symbol":"AAPL","protocol":")" + relay->protocol() + R"(","level":"l2"})";
  }
  void TearDown() override {
    if (harness) {
      EXPECT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
    }
    harness.reset();
    relay.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    ::unsetenv("KESTROVA_HARNESS_GREETING_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  bool status_is_live(std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return harness->last_l2_status() == live; }, limit);
  }
  bool status_is_lost(std::chrono::milliseconds limit = 30s) const {
    return eventually(
        [&] {
          const auto statuses = harness->events("l2-connection-status");
          return !statuses.empty() && statuses.back()["payload"]["connected"] == false;
        },
        limit);
  }
  // The newest connection's requests once they end with `last`; with `after`, only those
  // of a connection newer than that one (the relay may log a new connection after the
  // feed already says it is live).
  Lines requests_ending_with(const std::string& last, std::uint64_t after = 0) {
    Lines got;
    eventually([&] {
      auto [newest, requests] = relay->newest_requests();
      got = std::move(requests);
      return newest > after && !got.empty() && got.back() == last;
    });
    return got;
  }
  std::uint64_t newest_connection() { return relay->newest_requests().first; }
  Lines opening_then(std::initializer_list<std::string> more) const {
    Lines out = relay->opening();
    out.insert(out.end(), more);
    return out;
  }
  void set_depth(int rows) { ASSERT_EQ(harness->call("set_l2_depth", {{"depth", rows}})["ok"], nullptr); }
  void start_session() {
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    ASSERT_TRUE(status_is_live()) << output();
  }
  // The harness again, as the program starts with these rows saved in its settings.
  void restart_with_saved_rows(int rows) {
    harness.reset();
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app) << "depth = " << rows << "\n";
    harness.emplace(home);
  }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-rows-reconnect-e2e");
  std::unique_ptr<Relay> relay;
  std::optional<Harness> harness;
  std::string live;
};

// The first connection of a session brings the rows the session starts with right after
// the subscription: at the program's start the rows saved in the settings (which the depth
// select shows) for the symbol the trader enters, the rows connect_l2 names, and for a new
// session after disconnect_l2 the saved rows again. A change asked for later reaches the
// relay once, and a new connection after a hang brings that change.
TEST_P(DepthRowsReconnectE2E, TheFirstConnectionBringsTheRowsTheSessionStartsWith) {
  ASSERT_NO_FATAL_FAILURE(restart_with_saved_rows(20));
  const std::vector<std::pair<std::string, Json>> starts{
      {"connect_symbol", {{"symbol", "aapl"}}},
      {"connect_l2", {{"symbol", "aapl"}, {"depth", 20}}},
      {"connect_symbol", {{"symbol", "aapl"}}},
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto& [command, args] = starts[i];
    SCOPED_TRACE("session " + std::to_string(i + 1) + ": " + command);
    const auto before = newest_connection();
    if (i > 0) {
      ASSERT_EQ(harness->call("disconnect_l2")["ok"], nullptr);
      ASSERT_TRUE(status_is_lost()) << output();
    }
    ASSERT_EQ(harness->call(command, args)["ok"], nullptr);
    ASSERT_TRUE(status_is_live()) << output();
    EXPECT_EQ(requests_ending_with(relay->set_depth(20), before), opening_then({relay->set_depth(20)})) << output();
  }

  ASSERT_NO_FATAL_FAILURE(set_depth(15));
  EXPECT_EQ(requests_ending_with(relay->set_depth(15)), opening_then({relay->set_depth(20), relay->set_depth(15)}))
      << output();
  const auto hung = newest_connection();
  relay->end("hang");
  ASSERT_TRUE(status_is_lost()) << output();
  relay->mend();
  ASSERT_TRUE(status_is_live()) << output();
  EXPECT_EQ(requests_ending_with(relay->set_depth(15), hung), opening_then({relay->set_depth(15)})) << output();
}

// The trader's 15 rows go to the relay again on every new connection, right after the
// subscription, whatever ended the connection before.
TEST_P(DepthRowsReconnectE2E, TheRowsTheTraderSetGoToEveryNewConnection) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_NO_FATAL_FAILURE(set_depth(15));
  ASSERT_EQ(requests_ending_with(relay->set_depth(15)), opening_then({relay->set_depth(10), relay->set_depth(15)}));
  std::vector<std::string> endings{"hang", "close"};
  if (GetParam() == "ws") endings.push_back("drop");
  for (const auto& how : endings) {
    SCOPED_TRACE("the relay's connection ends: " + how);
    const auto ended = newest_connection();
    relay->end(how);
    ASSERT_TRUE(status_is_lost()) << output();
    relay->mend();
    ASSERT_TRUE(status_is_live()) << output();
    EXPECT_EQ(requests_ending_with(relay->set_depth(15), ended), opening_then({relay->set_depth(15)})) << output();
  }
}

// A session started at the relay's default rows tells them like any other, once per
// connection (a new connection brings them again, and a change asked for after it follows
// them). A change asked for while the feed is down goes out once it is up, once, without the
// rows asked for before it.
TEST_P(DepthRowsReconnectE2E, RowsAskedForWhileDownGoOutOnce) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  relay->end("close");
  ASSERT_TRUE(status_is_lost()) << output();
  relay->mend();
  ASSERT_TRUE(status_is_live()) << output();
  ASSERT_NO_FATAL_FAILURE(set_depth(12));
  EXPECT_EQ(requests_ending_with(relay->set_depth(12)), opening_then({relay->set_depth(10), relay->set_depth(12)}))
      << output();

  relay->go_down();
  ASSERT_TRUE(status_is_lost()) << output();
  ASSERT_NO_FATAL_FAILURE(set_depth(20));
  relay->come_back();
  ASSERT_TRUE(status_is_live()) << output();
  ASSERT_NO_FATAL_FAILURE(set_depth(11));
  EXPECT_EQ(requests_ending_with(relay->set_depth(11)), opening_then({relay->set_depth(20), relay->set_depth(11)}))
      << output();
}

INSTANTIATE_TEST_SUITE_P(Relays, DepthRowsReconnectE2E, ::testing::Values("ws", "quic"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param == "ws" ? std::string("WebSocket") : std::string("Quic");
                         });

}  // namespace
}  // namespace kestrova2::harness_support
