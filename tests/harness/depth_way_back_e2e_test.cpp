// Depth sessions through the command harness against relays that run their own market (the
// fakes' live mode: a book of 5 levels a side, 500 envelopes a second of size changes and
// trades, every subscriber greeted with the book as it stands) and misbehave as real relays
// do around a new connection: they start their numbering again right after each
// subscription, hold the greeting while datagrams flow, lose the row numbered just after the
// greeting, or lose a burst while the levels move. What the ladder must do through it: never
// stay marked without a next try, show the relay's book again once the relay lets it, never
// show a wrong level as sure, never go back to an older book after a newer one.
//
// Each test samples, every 20 ms, how many lines the harness has printed and how many
// connections the relay has seen, so that every picture gets a time (within 20 ms) and the
// connections made around it.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/relay_envelopes.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using Clock = std::chrono::steady_clock;
using kestrova_test::FakeRelay;
using kestrova_test::FakeRelayWs;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "price×size" per level of the relay's own book ([[price, size], ...]), as levels() reads a
// picture's side.
std::vector<std::string> book_levels(const RelayJson& side) {
  std::vector<std::string> out;
  for (const auto& level : side) out.push_back(Json(level[0].get<double>()).dump() + "x" + Json(level[1]).dump());
  return out;
}

// What the QUIC relay recorded of one event ("greeted", "restarted", "row_lost").
std::vector<RelayJson> records_of(FakeRelay& relay, const char* event) {
  std::vector<RelayJson> out;
  for (auto& r : relay.records()) {
    if (r.value("event", "") == event) out.push_back(std::move(r));
  }
  return out;
}

// Every 20 ms: the harness's line count and the connections the relay has seen.
class Watch {
 public:
  struct Sample {
    Clock::time_point at;
    std::size_t lines;
    std::size_t connections;
  };
  Watch(const Harness& harness, std::function<std::size_t()> connections)
      : harness_(harness), connections_(std::move(connections)), thread_([this] { run(); }) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run() {
    while (!stop_) {
      Sample s{Clock::now(), harness_.line_count(), connections_()};
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(s);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const Harness& harness_;
  std::function<std::size_t()> connections_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The pictures the ladder was shown, each with its time and the connections made by then.
struct Picture {
  std::size_t line;
  Clock::time_point at;
  std::size_t connections;
  Json payload;
  bool sure() const { return payload["sure"] == true; }
  // Marked, and no next try announced: a fetch under way, or none planned.
  bool without_next_try() const { return !sure() && payload["doubt"]["next_try_ms"].is_null(); }
};

std::vector<Picture> pictures_of(const Harness& harness, const std::vector<Watch::Sample>& samples) {
  std::vector<Picture> out;
  const auto lines = harness.lines();
  std::size_t s = 0;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const Json& line = lines[at];
    if (!line.contains("event") || line["event"] != "depth-update") continue;
    while (s < samples.size() && samples[s].lines <= at) ++s;
    if (s == samples.size()) break;  // printed after the last sample
    out.push_back(Picture{at, samples[s].at, samples[s].connections, line["payload"]});
  }
  return out;
}

// The longest time the ladder stayed marked without a next try while no new connection was
// made: a fetch under way that makes no connection is none.
double longest_without_next_try(const std::vector<Picture>& pictures) {
  double longest = 0;
  const Picture* since = nullptr;
  for (const Picture& p : pictures) {
    if (!p.without_next_try() || (since && p.connections != since->connections)) since = nullptr;
    if (p.without_next_try()) {
      if (!since) since = &p;
      longest = std::max(longest, seconds(p.at - since->at));
    }
  }
  return longest;
}

// The longest time the ladder stayed marked, whatever it said.
double longest_marked(const std::vector<Picture>& pictures) {
  double longest = 0;
  const Picture* since = nullptr;
  for (const Picture& p : pictures) {
    if (p.sure()) {
      since = nullptr;
      continue;
    }
    if (!since) since = &p;
    longest = std::max(longest, seconds(p.at - since->at));
  }
  return longest;
}

struct Settings {
  std::string l2;
  std::string protocol;
};

class DepthWayBackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  }
  void TearDown() override {
    watch.reset();
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  static Settings over(const FakeRelay& relay) {
    return {"protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic"};
  }
  static Settings over(const FakeRelayWs& relay) { return {"protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws"}; }

  // A Level 2 session of AAPL, shown live, watched from its start.
  void start_session(const Settings& settings, std::function<std::size_t()> connections) {
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << settings.l2;
    harness.emplace(home);
    watch.emplace(*harness, std::move(connections));
    started = Clock::now();
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    const std::string live = R"({"connected":true,"symbol":"AAPL","protocol":")" + settings.protocol + R"(","level":"l2"})";
    ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live; }, 20s)) << output();
  }
  void start_session(FakeRelay& relay) {
    start_session(over(relay), [&relay] {
      const auto open = relay.command({{"cmd", "connections"}})["connections"];
      return open.empty() ? std::size_t{0} : open.back().get<std::size_t>();
    });
  }
  void start_session(FakeRelayWs& relay) {
    start_session(over(relay), [&relay] { return relay.count([](const RelayJson& e) { return e["event"] == "open"; }); });
  }

  // The first picture from output line `from` on that satisfies `match`, waited for.
  std::optional<Json> picture(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                              std::chrono::milliseconds limit = 20s) {
    auto line = harness->wait_line(
        [&](const Json& l) { return l.contains("event") && l["event"] == "depth-update" && match(l["payload"]); },
        limit, from);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }
  bool sure_picture(std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    return picture([](const Json& p) { return p["sure"] == true; }, from, limit).has_value();
  }

  // The relay's market stands still, and the ladder ends on its book, shown as sure.
  template <class Relay>
  void expect_relays_book(Relay& relay) {
    relay.live({{"paused", true}});
    const RelayJson book = relay.live_book();
    const auto bids = book_levels(book["bids"]);
    const auto asks = book_levels(book["asks"]);
    const auto last = [&] {
      const auto all = harness->payloads("depth-update");
      return all.empty() ? Json() : all.back();
    };
    // (A loss on a busy machine is fetched again: a fetch for loss may wait 10 s for the last.)
    EXPECT_TRUE(eventually([&] {
      const Json p = last();
      return !p.is_null() && p["sure"] == true && levels(p["bids"]) == bids && levels(p["asks"]) == asks;
    }, 30s)) << "the ladder did not end on the relay's book " << book.dump() << "\n"
        << output();
  }

  // The figures of a run, for the README: connections made, the longest time marked, and
  // marked without a next try.
  std::vector<Picture> finish(const char* name) {
    watch->stop();
    const auto samples = watch->samples();
    auto all = pictures_of(*harness, samples);
    std::printf("%s: %zu connections in %.1f s; marked at most %.1f s in a row, without a next try at most %.1f s\n", name,
                samples.empty() ? std::size_t{0} : samples.back().connections, seconds(Clock::now() - started),
                longest_marked(all), longest_without_next_try(all));
    return all;
  }

  // The last lines the harness printed (a live market prints thousands), then its standard
  // error: what a failed check shows.
  std::string output() const {
    const auto lines = harness->lines();
    std::string out;
    for (std::size_t at = lines.size() > 100 ? lines.size() - 100 : 0; at < lines.size(); ++at) out += lines[at].dump() + "\n";
    return out + harness->stderr_text();
  }

  std::filesystem::path home = fresh_dir("depth-way-back-e2e");
  std::optional<Harness> harness;
  std::optional<Watch> watch;
  Clock::time_point started;
};

// Marked without a next try, and no new connection made, for at most this long: the ladder
// says when the next connection is made (or that it is being made) whenever it is marked, at
// the latest from the publication after the doubt.
constexpr double kWithoutNextTry = 1.0;

// ---- a relay that starts its numbering again after each subscription ---------------------

// A relay that a new subscriber sets restarting does so about 0.5 s after each subscription,
// its greeting overtaken by the datagrams that follow it, for as long as the fault lasts (a
// minute or more); here the relay does so for `misbehaves` (30 s where the greeting is still
// on its way at the restart, 10 s for the others), then behaves. Over QUIC its greeting is
// held 0.7 s (the restart comes before it); over WebSocket nothing can overtake it.
struct RestartCase {
  const char* name;
  bool quic;
  int by;  // the new run's first number, from the greeting's
  std::chrono::seconds misbehaves;
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }
class RestartsAfterEachSubscription : public DepthWayBackE2E, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartsAfterEachSubscription, NeverLeavesTheLadderMarkedWithoutANextTry) {
  const RestartCase& c = GetParam();
  std::optional<FakeRelay> quic;
  std::optional<FakeRelayWs> ws;
  RelayJson settings{{"rate", 500}, {"restart_after_ms", 500}, {"restart_by", c.by}};
  if (c.quic) {
    quic.emplace();
    settings["hold_greeting_ms"] = 700;
    quic->live(settings);
    start_session(*quic);
  } else {
    ws.emplace();
    ws->live(settings);
    start_session(*ws);
  }
  ASSERT_FALSE(HasFatalFailure());
  const auto restarts = [&] {
    return c.quic ? records_of(*quic, "restarted").size()
                  : ws->count([](const RelayJson& e) { return e["event"] == "restarted"; });
  };
  ASSERT_TRUE(eventually([&] { return restarts() >= 1; })) << "the relay never restarted\n" << output();

  // The relay misbehaves for a while (the scenario's length, not a wait for the program).
  std::this_thread::sleep_until(started + c.misbehaves);
  if (quic) quic->live({{"restart_after_ms", nullptr}, {"hold_greeting_ms", nullptr}});
  if (ws) ws->live({{"restart_after_ms", nullptr}});
  const auto behaves = Clock::now();
  const std::size_t from = harness->line_count();
  // Its book, once it behaves, at the pace the program set while it misbehaved (at most the
  // longest pause, 30 s).
  const bool came_back = sure_picture(from, 40s);
  const double back = seconds(Clock::now() - behaves);
  EXPECT_TRUE(came_back) << "the relay's book never came back\n" << output();
  if (came_back && quic) expect_relays_book(*quic);
  if (came_back && ws) expect_relays_book(*ws);

  const auto pictures = finish(c.name);
  std::printf("%s: %zu restarts; the relay's book %s %.1f s after the relay behaved\n", c.name, restarts(),
              came_back ? "back" : "still not back", back);
  EXPECT_LE(longest_without_next_try(pictures), kWithoutNextTry) << output();
  EXPECT_GE(pictures.empty() ? 0u : pictures.back().connections, 2u) << "the book was never fetched again\n" << output();
}

const RestartCase kRestartCases[] = {
    {"QuicFarBelowTheGreeting", true, -20'000, 30s},
    {"QuicBelowTheGreeting", true, -500, 10s},
    {"QuicAboveTheGreeting", true, 500, 10s},
    {"WsBelowTheGreeting", false, -500, 10s},
};
INSTANTIATE_TEST_SUITE_P(DepthWayBackE2E, RestartsAfterEachSubscription, ::testing::ValuesIn(kRestartCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- a greeting held while datagrams flow -------------------------------------------------

// The relay holds the greeting of its first `held` subscriptions 3 s while its datagrams flow,
// then greets at once. At 2,000 envelopes a second the greeting comes later than the bound
// (4,096 arrivals): a doubt, fetched again until a greeting comes in time. At 500 a second it
// comes within the bound and is the connection's book: no new connection.
struct HeldCase {
  const char* name;
  int rate;
  std::size_t held;
  bool later_than_the_bound;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }
class AHeldGreeting : public DepthWayBackE2E, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(AHeldGreeting, EndsOnTheRelaysBookOverQuic) {
  const HeldCase& c = GetParam();
  FakeRelay relay;
  relay.live({{"rate", c.rate}, {"hold_greeting_ms", 3'000}});
  start_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  const auto greeted = [&] { return records_of(relay, "greeted").size(); };
  // (A fetch waits at least for the held greeting's bound: the relay behaves before the next.)
  ASSERT_TRUE(eventually([&] { return greeted() >= c.held; }, 40s)) << "the relay greeted too few\n" << output();
  relay.live({{"hold_greeting_ms", nullptr}});
  const bool came = sure_picture(0, 40s);
  const double back = seconds(Clock::now() - started);
  EXPECT_TRUE(came) << "the relay's book never showed as sure\n" << output();
  if (came) expect_relays_book(relay);

  const auto pictures = finish(c.name);
  std::printf("%s: the relay's book %s %.1f s after the subscription\n", c.name, came ? "shown" : "still not shown", back);
  EXPECT_LE(longest_without_next_try(pictures), kWithoutNextTry) << output();
  if (c.later_than_the_bound) {
    EXPECT_GT(greeted(), c.held) << "the late greeting was taken\n" << output();
  } else {
    EXPECT_EQ(greeted(), 1u) << output();
    EXPECT_EQ(harness->stderr_text().find(kResyncLogLine), std::string::npos) << output();
  }
}

const HeldCase kHeldCases[] = {
    {"LaterThanTheBound", 2'000, 2, true},
    {"WithinTheBound", 500, 1, false},
};
INSTANTIATE_TEST_SUITE_P(DepthWayBackE2E, AHeldGreeting, ::testing::ValuesIn(kHeldCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- a row lost just after the greeting ---------------------------------------------------

// Over QUIC the greeting comes on a stream that the datagrams after it overtake (held 150 ms
// here: 75 of them, more than the 32 places a datagram may be reordered by, so the hole is a
// loss as soon as the greeting is in). The row numbered just after it changes bid 0, which
// then stays as it is, and is lost: on the first connection, or on the one the program opens
// after a burst of loss. The ladder marks the book and fetches it again; bid 0 at its value
// from the greeting is never shown as sure. The control loses nothing after its greeting: one
// connection, sure from its book on.
struct LostRowCase {
  const char* name;
  bool lost;
  bool after_a_burst;
};
void PrintTo(const LostRowCase& c, std::ostream* out) { *out << c.name; }
class ARowLostJustAfterTheGreeting : public DepthWayBackE2E, public ::testing::WithParamInterface<LostRowCase> {};

TEST_P(ARowLostJustAfterTheGreeting, IsNeverShownAsSureOverQuic) {
  const LostRowCase& c = GetParam();
  FakeRelay relay;
  relay.live({{"rate", 500}, {"hold_greeting_ms", 150}, {"drop_after_greeting", c.lost && !c.after_a_burst}});
  start_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  const auto records = [&](const char* event) { return records_of(relay, event); };
  std::size_t from = 0;  // from here on the lost row's old value is a wrong level
  if (c.after_a_burst) {
    ASSERT_TRUE(sure_picture()) << output();
    relay.live({{"drop_after_greeting", true}});
    from = harness->line_count();
    ASSERT_EQ(relay.command({{"cmd", "live_burst"}, {"count", 200}})["ok"], true);
  }
  if (c.lost) {
    ASSERT_TRUE(eventually([&] { return !records("row_lost").empty(); }, 20s)) << "no row was lost\n" << output();
    relay.live({{"drop_after_greeting", false}});
  }
  // The book fetched again: sure, then shown for 2 s more (20 pictures at least, with the
  // relay's market running) before the relay's market stands still.
  const std::size_t connections = c.lost ? 2 + (c.after_a_burst ? 1 : 0) : 1;
  EXPECT_TRUE(eventually([&] { return records("greeted").size() >= connections; }, 25s))
      << "the relay's book was not fetched again\n" << output();
  EXPECT_TRUE(sure_picture(harness->line_count())) << output();
  const std::size_t sure_from = harness->payloads("depth-update").size();
  EXPECT_TRUE(eventually([&] { return harness->payloads("depth-update").size() >= sure_from + 20; }, 20s)) << output();
  expect_relays_book(relay);

  const auto pictures = finish(c.name);
  EXPECT_EQ(records("greeted").size(), connections) << output();
  if (!c.lost) {
    EXPECT_EQ(harness->stderr_text().find(kResyncLogLine), std::string::npos) << output();
    const auto first_sure = std::ranges::find_if(pictures, [](const Picture& p) { return p.sure(); });
    EXPECT_TRUE(std::all_of(first_sure, pictures.end(), [](const Picture& p) { return p.sure(); }))
        << "marked after its book came, with nothing lost\n" << output();
  }
  EXPECT_LE(longest_without_next_try(pictures), kWithoutNextTry) << output();
  for (const auto& dropped : records("row_lost")) {
    const std::string wrong = Json(dropped["price"].get<double>()).dump() + "x" + Json(dropped["was"]).dump();
    double shown = 0;
    std::size_t pictures_wrong = 0;
    std::optional<Picture> since;  // the first of the wrong pictures in a row
    for (const Picture& p : pictures) {
      if (p.line < from) continue;
      const auto bids = levels(p.payload["bids"]);
      const bool wrong_as_sure = p.sure() && std::ranges::find(bids, wrong) != bids.end();
      pictures_wrong += wrong_as_sure ? 1 : 0;
      if (wrong_as_sure && !since) since = p;
      if (!wrong_as_sure && since) {
        shown += seconds(p.at - since->at);
        since.reset();
      }
    }
    if (since) shown += seconds(pictures.back().at - since->at);
    EXPECT_EQ(pictures_wrong, 0u) << "bid " << wrong << " shown as sure after row " << dropped["seq"] << " set it to "
                                  << dropped["size"] << " (and was lost)";
    std::printf("%s: bid %s shown as sure for %.1f s after the row that changed it was lost\n", c.name, wrong.c_str(), shown);
  }
}

const LostRowCase kLostRowCases[] = {
    {"NothingLost", false, false},
    {"OnTheFirstConnection", true, false},
    {"OnTheConnectionAfterABurst", true, true},
};
INSTANTIATE_TEST_SUITE_P(DepthWayBackE2E, ARowLostJustAfterTheGreeting, ::testing::ValuesIn(kLostRowCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- a burst of loss while the levels move ------------------------------------------------

// 200 datagrams are lost while the relay's levels move up 93 cents; the rows after the burst
// come at the new prices, and the relay's book half a second after the new connection. The ladder shows the newest book it has, marked, until the relay's
// book is fetched: never again the book from before the loss once it has shown a newer one.
TEST_F(DepthWayBackE2E, ABurstOfLossWhileTheLevelsMoveNeverGoesBackOverQuic) {
  FakeRelay relay;
  relay.live({{"rate", 500}});
  start_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sure_picture()) << output();
  // The relay readies the next subscriber's book for half a second: its greeting comes that
  // long after the new connection (a relay far away takes a few round trips).
  relay.live({{"hold_greeting_ms", 500}});
  const std::size_t from = harness->line_count();
  ASSERT_EQ(relay.command({{"cmd", "live_burst"}, {"count", 200}, {"move", 93}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return harness->stderr_text().find(kResyncLogLine) != std::string::npos; }, 20s))
      << "the relay's book was not fetched again\n" << output();
  const auto fetched = picture([](const Json& p) { return p["sure"] == true && p["best_bid"] == 100.93; }, from);
  ASSERT_TRUE(fetched) << "the relay's book never showed as sure\n" << output();
  expect_relays_book(relay);

  const auto pictures = finish("ABurstOfLossWhileTheLevelsMove");
  // The last book shown as sure before the loss, the first newer one shown marked, and what
  // came after it until the relay's book.
  const auto levels_of = [](const Json& p) { return std::make_pair(levels(p["bids"]), levels(p["asks"])); };
  std::optional<Json> before;
  std::optional<std::size_t> newer;
  int back = 0;
  for (const Picture& p : pictures) {
    if (p.line >= from && p.payload == *fetched) break;
    if (!newer) {
      if (p.sure()) {
        before = p.payload;
      } else if (p.line >= from && before && levels_of(p.payload) != levels_of(*before)) {
        newer = p.line;
      }
      continue;
    }
    if (levels_of(p.payload) == levels_of(*before)) {
      ++back;
      ADD_FAILURE() << "the book from before the loss again at line " << p.line << ", after a newer one at line " << *newer;
    }
  }
  ASSERT_TRUE(before && newer) << "no newer book was shown marked\n" << output();
  std::printf("ABurstOfLossWhileTheLevelsMove: %d pictures of the book from before the loss after a newer one\n", back);
}

}  // namespace
}  // namespace kestrova2::harness_support
