// Depth sessions through the command harness against a relay that restarts behind a proxy
// keeping the client's connection: its sequence numbers start again on the same connection
// (a snapshot at 1000 and rows up to 1100 among bursts of trades, then a snapshot at 1 and
// rows and trades 2, 3, ...), once, or twice close together. The relay numbers its trades
// too, and sends them in bursts, as a busy market does. The ladder holds the last sure book,
// marked as not sure, from the restart on and the program fetches the relay's book again on a new connection (the relay
// greets every new subscriber with its book), over QUIC and over WebSocket, whatever way the
// restart's first envelopes came; and unnumbered envelopes apply as they come. And against a relay whose snapshots
// come late over QUIC (held on streams while rows arrive by datagram): a snapshot far below
// the rows already shown is no new start, and the ladder stays the one the sequence numbers
// give. And against a network that loses datagrams in bursts while the snapshot's stream
// comes after the gap: the ladder is the book in sequence order, with one numbering or after
// a restart.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/relay_envelopes.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova2::harness_support {
namespace {


void write_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

// The old numbering: a snapshot at 1000, then the best bid's size changing up to 1100, with
// a burst of trades from 1040 to 1079, so the ladder ends at 100.00 × 1100.
RelayJson old_snapshot() { return snapshot(1000, 100.00, 1000, 100.05, 500); }
std::vector<RelayJson> old_rows() {
  std::vector<RelayJson> rows;
  for (std::uint64_t seq = 1001; seq <= 1100; ++seq) {
    // 1090 and 1095 took a slower path: they come after the restart (below).
    if (seq == 1090 || seq == 1095) continue;
    rows.push_back(seq >= 1040 && seq < 1080 ? trade(seq, 100.02)
                                             : depth_row(seq, "bid", 0, 100.00, static_cast<int>(seq)));
  }
  return rows;
}
// The new numbering, with new prices: a snapshot at 1, a second bid row (at 2), the best bid
// changing (at 3).
RelayJson new_snapshot() { return snapshot(1, 50.00, 10, 50.05, 15); }
RelayJson new_second_bid(std::uint64_t seq) { return depth_row(seq, "bid", 1, 49.99, 20, 0); }
RelayJson new_best_bid(std::uint64_t seq) { return depth_row(seq, "bid", 0, 50.01, 30); }
// The newest numbering of two restarts close together: a snapshot at 900 and a second bid
// row (at 901).
RelayJson newest_snapshot() { return snapshot(900, 70.00, 90, 70.05, 95); }
RelayJson newest_second_bid(std::uint64_t seq) { return depth_row(seq, "bid", 1, 69.99, 91, 0); }
// The new numbering goes on: a third bid row.
RelayJson new_third_bid(std::uint64_t seq) { return depth_row(seq, "bid", 2, 49.98, 40, 0); }
// The relay's book as a new subscriber gets it, numbered `seq`: after the restart at 1 (its
// snapshot, second bid and best bid), and after the one at 900 (its snapshot and second bid).
RelayJson new_book(std::uint64_t seq) {
  RelayJson book = snapshot(seq, 50.01, 30, 50.05, 15);
  book["bids"].push_back({{"position", 1}, {"side", "bid"}, {"price", 49.99}, {"size", 20}, {"exchange", "ARCA"}});
  return book;
}
RelayJson newest_book(std::uint64_t seq) {
  RelayJson book = snapshot(seq, 70.00, 90, 70.05, 95);
  book["bids"].push_back({{"position", 1}, {"side", "bid"}, {"price", 69.99}, {"size", 91}, {"exchange", "ARCA"}});
  return book;
}

const std::vector<std::string> kOldBids{"100.0x1100"};
const std::vector<std::string> kOldAsks{"100.05x500"};
const std::vector<std::string> kNewBids{"50.01x30", "49.99x20"};
const std::vector<std::string> kNewBidsLater{"50.01x30", "49.99x20", "49.98x40"};
const std::vector<std::string> kNewAsks{"50.05x15"};
const std::vector<std::string> kNewestBids{"70.0x90", "69.99x91"};
const std::vector<std::string> kNewestAsks{"70.05x95"};

// How a numbering's first envelopes reach the client over QUIC: its snapshot by stream, then
// the envelopes numbered after it by datagram, its rows first and trades after them.
struct Delivery {
  std::uint64_t lost = 0;        // datagrams right after the snapshot that never arrive
  std::uint64_t overtaking = 0;  // envelopes after the snapshot (lost ones included) sent while
                                 // its stream is held back; 0: the snapshot goes first
  std::uint64_t after = 0;       // envelopes after the snapshot in all, lost ones included
};
using RowAt = RelayJson (*)(std::uint64_t seq);

class DepthRenumberE2E : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1); }
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    ::unsetenv("KESTROVA_HARNESS_HEAL_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A Level 2 session of AAPL with the given [l2] settings, shown live.
  void start_session(const std::string& l2, const std::string& protocol) {
    write_settings(home / "config", l2);
    harness.emplace(home);
    ASSERT_EQ(harness->call("toggle_debug")["ok"]["enabled"], true);
    ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
    ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live(protocol); }, 20s)) << output();
  }
  static std::string live(const std::string& protocol) {
    return R"({"connected":true,"symbol":"AAPL","protocol":")" + protocol + R"(","level":"l2"})";
  }

  // The next "depth-update" (from output line `from` on) whose payload satisfies `match`.
  std::optional<Json> picture(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                              std::chrono::milliseconds limit = 10s) {
    auto line = harness->wait_line(
        [&](const Json& l) { return l.contains("event") && l["event"] == "depth-update" && match(l["payload"]); },
        limit, from);
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }
  // The old numbering is on the ladder: 100.00 × 1100.
  void expect_old_book() {
    ASSERT_TRUE(picture([](const Json& p) { return levels(p["bids"]) == std::vector<std::string>{"100.0x1100"}; }))
        << output();
  }
  // After the restart's first envelope (output line `from` on): the ladder says the book is not
  // sure, the program asks for the relay's book again (`greeted`: the relay greeted a new
  // connection), and then shows the relay's book (`bids`, `asks`) as sure. Every picture in
  // between is the old book, as it stood before the restart came, marked once the restart is
  // seen: never an empty ladder, never a book of two numberings. With `lost`, a book of one
  // numbering that lost updates may show as it stands meanwhile, marked.
  void expect_fetched_again(std::size_t from, const std::vector<std::string>& bids, const std::vector<std::string>& asks,
                            const std::function<bool()>& greeted, const std::vector<std::string>& old_bids = kOldBids,
                            const std::vector<std::string>& old_asks = kOldAsks, bool lost = false) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& status : harness->events("depth-status")) {
        if (status["payload"].get<std::string>().starts_with(kDoubtLine)) return true;
      }
      return false;
    })) << "the ladder never said it was not sure\n" << output();
    ASSERT_TRUE(eventually(greeted, 20s)) << "no new connection was greeted\n" << output();
    const auto shown = picture(
        [&](const Json& p) { return p["sure"] == true && levels(p["bids"]) == bids && levels(p["asks"]) == asks; }, from);
    ASSERT_TRUE(shown) << "the relay's book never showed as sure\n" << output();
    EXPECT_TRUE(eventually([&] { return harness->stderr_text().find(kResyncLogLine) != std::string::npos; }))
        << output();
    // (A fetch quicker than a publication shows no picture between the two books.)
    const auto lines = harness->lines();
    for (std::size_t at = from; at < lines.size(); ++at) {
      const Json& line = lines[at];
      if (!line.contains("event") || line["event"] != "depth-update") continue;
      const Json& p = line["payload"];
      if (p == *shown) break;
      const bool none = p["bids"].empty() && p["asks"].empty();
      const bool old = levels(p["bids"]) == old_bids && levels(p["asks"]) == old_asks;
      EXPECT_FALSE(none) << "an empty ladder at line " << at << "\n" << output();
      EXPECT_TRUE(old || (lost && p["sure"] == false))
          << "a book that is neither the old one nor the relay's, at line " << at << "\n" << output();
    }
    // How long the book was not sure, as the program logs it (for the README's figures).
    const std::string log = harness->stderr_text();
    if (const auto at = log.find("the relay's book again, "); at != std::string::npos) {
      std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
    }
    // Once known again, the line is cleared.
    EXPECT_TRUE(eventually([&] {
      const auto statuses = harness->events("depth-status");
      return !statuses.empty() && statuses.back()["payload"] == "";
    })) << output();
  }
  // The relay greets every later subscriber with `book` on a uni stream (QUIC) or as its first
  // message (WebSocket).
  static void greet(kestrova_test::FakeRelay& relay, const RelayJson& book) {
    ASSERT_EQ(relay.command({{"cmd", "greet"}, {"envelope", book}})["ok"], true);
  }
  static void greet(kestrova_test::FakeRelayWs& relay, const RelayJson& book) {
    relay.run({{"cmd", "greet"}, {"envelope", book}});
  }
  static std::function<bool()> greeted(kestrova_test::FakeRelay& relay) {
    return [&relay] {
      const auto records = relay.records();
      return std::ranges::any_of(records, [](const RelayJson& r) { return r.value("event", "") == "greeted"; });
    };
  }
  static std::function<bool()> greeted(kestrova_test::FakeRelayWs& relay) {
    return [&relay] { return relay.count([](const RelayJson& e) { return e["event"] == "greeted"; }) >= 1; };
  }
  // A Level 2 session of AAPL against the QUIC relay, shown live.
  void start_quic_session(kestrova_test::FakeRelay& relay) {
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");
    const auto open = relay.command({{"cmd", "connections"}})["connections"];
    ASSERT_EQ(open.size(), 1u);
    first_connection_ = open[0].get<std::uint64_t>();
  }
  // An envelope on a uni stream of its own (`extra`: more fields of the relay's command).
  void uni(kestrova_test::FakeRelay& relay, const RelayJson& envelope, RelayJson extra = RelayJson::object()) {
    extra["cmd"] = "uni";
    extra["envelope"] = envelope;
    ASSERT_EQ(relay.command(extra)["connections"], 1) << output();
    ++unis_;
  }
  void datagrams(kestrova_test::FakeRelay& relay, const std::vector<RelayJson>& envelopes) {
    for (const auto& envelope : envelopes) {
      ASSERT_EQ(relay.command({{"cmd", "datagram"}, {"envelope", envelope}})["connections"], 1) << output();
    }
  }
  // The streams held back under `tag` go on, and every stream sent so far reaches the client
  // (it acknowledged all their data, or stopped the stream once it had read it) before
  // anything else is sent.
  void release(kestrova_test::FakeRelay& relay, const char* tag) {
    ASSERT_EQ(relay.command({{"cmd", "release"}, {"tag", tag}})["released"], 1);
    const auto delivered = [&] {
      const auto records = relay.records();
      return static_cast<std::size_t>(std::ranges::count_if(records, [](const RelayJson& r) {
               const auto event = r.value("event", "");
               return event == "uni_done" || event == "uni_stopped";
             })) >= unis_;
    };
    ASSERT_TRUE(eventually(delivered, 20s)) << "the relay's streams never all arrived\n" << output();
  }
  // The old numbering by stream, shown.
  void send_old_numbering(kestrova_test::FakeRelay& relay) {
    uni(relay, old_snapshot());
    for (const auto& row : old_rows()) uni(relay, row);
    expect_old_book();
  }
  // A numbering starting at `snapshot`, its rows then trades after it, delivered as `how`
  // says. When the snapshot is held back, the last envelope overtaking it is a trade at
  // `overtaken`, waited for before the snapshot goes on.
  void start_numbering_over_quic(kestrova_test::FakeRelay& relay, const RelayJson& snapshot,
                                 const std::vector<RowAt>& rows, const Delivery& how, double overtaken) {
    const std::uint64_t seq = snapshot["seq"];
    const bool late = how.overtaking != 0;
    ASSERT_TRUE(!late || how.overtaking > how.lost + rows.size()) << "nothing but a trade can show it came";
    uni(relay, snapshot, late ? RelayJson{{"split", 20}, {"tag", "late"}} : RelayJson::object());
    std::vector<RelayJson> sent;
    std::uint64_t next = seq + how.lost + 1;
    for (const RowAt row : rows) sent.push_back(row(next++));
    for (; next <= seq + how.after; ++next) sent.push_back(trade(next, next == seq + how.overtaking ? overtaken : 50.02));
    const std::size_t overtakes = late ? std::min<std::size_t>(how.overtaking - how.lost, sent.size()) : 0;
    const auto rest = sent.begin() + static_cast<std::ptrdiff_t>(overtakes);
    if (late) {
      on_first_connection(relay, {sent.begin(), rest});
      // Numbers the old numbering had, in a row, may show the restart before they all came.
      ASSERT_TRUE(eventually([&] {
        return harness->trade_at(overtaken, 0ms) || harness->stderr_text().find(kResyncLogLine) != std::string::npos;
      })) << "the envelopes overtaking the snapshot never came\n" << output();
      // Its connection may be gone already: the program asked for a new one.
      (void)relay.command({{"cmd", "release"}, {"tag", "late"}});
    }
    on_first_connection(relay, {rest, sent.end()});
  }
  // Datagrams on the session's first connection, while it lasts: what the relay sent on it
  // is left behind with it once the program connects again.
  void on_first_connection(kestrova_test::FakeRelay& relay, const std::vector<RelayJson>& envelopes) {
    for (const auto& envelope : envelopes) {
      (void)relay.command({{"cmd", "datagram"}, {"envelope", envelope}, {"conn", first_connection_}});
    }
  }
  // The same over WebSocket.
  void on_first_connection(kestrova_test::FakeRelayWs& relay, RelayJson command) {
    command["conn"] = 1;
    relay.run(std::move(command));
  }
  std::size_t statuses() const { return harness->events("l2-connection-status").size(); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-renumber-e2e");
  std::optional<Harness> harness;
  std::size_t unis_ = 0;  // uni streams sent through uni()
  std::uint64_t first_connection_ = 0;
};

// QUIC: a restart, its first envelopes delivered as the network decides (its snapshot's
// stream overtaken by the datagrams sent after it, or datagrams lost right after it). The
// ladder holds the last sure book, marked, from the restart on, the program fetches the relay's book again on a
// new connection, and the new connection's next row shows on it. The feed stays live.
struct RestartCase {
  const char* name;
  Delivery delivery;
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }
class RestartOverQuic : public DepthRenumberE2E, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartOverQuic, IsFetchedAgainOnANewConnection) {
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  send_old_numbering(relay);
  ASSERT_FALSE(HasFatalFailure());
  greet(relay, new_book(200));

  const std::size_t from = harness->line_count();
  start_numbering_over_quic(relay, new_snapshot(), {new_second_bid, new_best_bid}, GetParam().delivery, 50.03);
  ASSERT_FALSE(HasFatalFailure());
  expect_fetched_again(from, kNewBids, kNewAsks, greeted(relay));
  ASSERT_FALSE(HasFatalFailure());

  const std::size_t later = harness->line_count();
  datagrams(relay, {new_third_bid(201)});
  const auto shown = picture([](const Json& p) { return p["bids"].size() == 3; }, later);
  ASSERT_TRUE(shown) << "the new connection's row never showed\n" << output();
  EXPECT_EQ(levels((*shown)["bids"]), kNewBidsLater);
  EXPECT_EQ(statuses(), 1u) << "the feed was shown as anything but live\n" << output();
}

const RestartCase kRestartCases[] = {
    {"SnapshotFirst", {.after = 59}},
    {"SnapshotOvertakenByItsNext19", {.overtaking = 19, .after = 59}},
    // As a busy two-core machine had it: the restart's snapshot came after its next 51.
    {"SnapshotOvertakenByItsNext51", {.overtaking = 51, .after = 59}},
    // 51 datagrams lost right after the snapshot, the rows after them overtaking it.
    {"Lost51AfterTheSnapshot", {.lost = 51, .overtaking = 69, .after = 110}},
};
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, RestartOverQuic, ::testing::ValuesIn(kRestartCases));

// WebSocket: the restart as the relay sends it, in order, a burst of trades behind its first
// rows.
TEST_F(DepthRenumberE2E, ARelayThatStartsItsNumberingAgainIsFetchedAgainOverWebSocket) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "binary"}, {"envelope", row}});
  expect_old_book();
  greet(relay, new_book(200));

  const std::size_t from = harness->line_count();
  for (const auto& envelope : {new_snapshot(), new_second_bid(2), new_best_bid(3)}) {
    on_first_connection(relay, {{"cmd", "binary"}, {"envelope", envelope}});
  }
  on_first_connection(relay, {{"cmd", "binary"}, {"envelope", trade(4, 50.04)}, {"count", 57}, {"seq_from", 4}});
  expect_fetched_again(from, kNewBids, kNewAsks, greeted(relay));
  ASSERT_FALSE(HasFatalFailure());

  const std::size_t later = harness->line_count();
  relay.command({{"cmd", "binary"}, {"envelope", new_third_bid(201)}});
  const auto shown = picture([](const Json& p) { return p["bids"].size() == 3; }, later);
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(levels((*shown)["bids"]), kNewBidsLater);
  EXPECT_EQ(statuses(), 1u) << "the feed was shown as anything but live\n" << output();
  EXPECT_EQ(relay.count([](const RelayJson& e) { return e["event"] == "open"; }), 2u) << output();
}

// Two restarts close together: at 1, and after 60 numbers again at 900, a few hundred below
// where the first numbering had reached, each with its burst of trades, sent back to back.
// The ladder ends in the relay's book, the newest numbering's, never a book of two of them.
TEST_F(DepthRenumberE2E, TwoRestartsCloseTogetherEndInTheRelaysBookOverWebSocket) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "binary"}, {"envelope", row}});
  expect_old_book();
  greet(relay, newest_book(940));

  const std::size_t from = harness->line_count();
  std::vector<RelayJson> sent{new_snapshot(), new_second_bid(2), new_best_bid(3)};
  std::ranges::copy(burst(4, 60, 50.04), std::back_inserter(sent));
  sent.push_back(newest_snapshot());
  sent.push_back(newest_second_bid(901));
  std::ranges::copy(burst(902, 940, 70.02), std::back_inserter(sent));
  for (const auto& envelope : sent) on_first_connection(relay, {{"cmd", "binary"}, {"envelope", envelope}});
  expect_fetched_again(from, kNewestBids, kNewestAsks, greeted(relay));
  EXPECT_EQ(statuses(), 1u) << output();
}

// The relay's book is fetched again however long it keeps starting its numbering again, with
// a growing pause between the new connections (the relay is at fault): it never hammers the
// relay, and the ladder says when it tries next.
TEST_F(DepthRenumberE2E, ARelayThatKeepsRestartingIsFetchedAgainAfterGrowingPauses) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  // Every new subscriber gets a book at 1000 and, at once, a restart at 1 (a relay broken so).
  relay.run({{"cmd", "greet"}, {"envelope", old_snapshot()}});
  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  const auto greetings = [&] { return relay.count([](const RelayJson& e) { return e["event"] == "greeted"; }); };
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t connection = 1; connection <= 3; ++connection) {
    // (The first connection subscribed before the greeting was set: it got the book above.)
    if (connection > 1) {
      ASSERT_TRUE(eventually([&] { return greetings() == connection - 1; }, 20s)) << output();
    }
    relay.command({{"cmd", "binary"}, {"envelope", new_snapshot()}});
    for (const auto& t : burst(2, 30, 50.02)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  }
  ASSERT_TRUE(eventually([&] { return greetings() == 3; }, 20s)) << output();
  // Pauses of 1 s and 2 s before the third and fourth connections (the second one at once).
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s) << output();
  EXPECT_EQ(statuses(), 1u) << output();
  // Meanwhile the ladder held the relay's last sure book, marked, and said when it tries next:
  // in about a second, then in about two.
  std::vector<std::uint64_t> next_tries;
  for (const Json& p : harness->payloads("depth-update")) {
    EXPECT_FALSE(p["bids"].empty()) << "a blank ladder\n" << output();
    if (p["sure"] == false && p["doubt"]["what"] == "the relay started its numbering again") {
      // The book at 1000, never the restart's at 1 (before any picture of it was sure, the
      // same book as it stood when the numbering broke).
      EXPECT_EQ(levels(p["bids"]), std::vector<std::string>{"100.0x1000"}) << p.dump();
      if (!p["doubt"]["next_try_ms"].is_null()) next_tries.push_back(p["doubt"]["next_try_ms"].get<std::uint64_t>());
    }
  }
  EXPECT_TRUE(std::ranges::any_of(next_tries, [](std::uint64_t ms) { return ms > 0 && ms <= 1'000; })) << output();
  EXPECT_TRUE(std::ranges::any_of(next_tries, [](std::uint64_t ms) { return ms > 1'000 && ms <= 2'000; })) << output();
}

// Late snapshots: bid position seq % 10 priced 100 - position / 100, sized by the row's
// number; a snapshot's rows are sized a million above its number.
RelayJson numbered_row(std::uint64_t seq, int spread = 10, int first = 0) {
  const int position = first + static_cast<int>(seq % static_cast<std::uint64_t>(spread));
  return depth_row(seq, "bid", position, 100.0 - 0.01 * position, static_cast<int>(seq));
}
RelayJson ten_row_snapshot(std::uint64_t seq) {
  RelayJson bids = RelayJson::array();
  for (int p = 0; p < 10; ++p) {
    bids.push_back({{"position", p}, {"side", "bid"}, {"price", 100.0 - 0.01 * p}, {"size", 1'000'000 + seq},
                    {"exchange", "SNAP"}});
  }
  return RelayJson{{"seq", seq}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", bids}, {"asks", RelayJson::array()}};
}
// The ladder's bids as "price×size", from the sizes of positions 0..9.
std::vector<std::string> ladder_of(const std::vector<std::uint64_t>& sizes) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    out.push_back(Json(100.0 - 0.01 * static_cast<double>(p)).dump() + "x" + std::to_string(sizes[p]));
  }
  return out;
}

// A new connection whose two snapshots come late: snapshot 1 and snapshot 300 (held behind
// it) arrive after rows 2 to 700, then rows 701 to 703. The ladder shows rows 691 to 703, as
// their numbers say, never a snapshot's rows.
TEST_F(DepthRenumberE2E, TwoLateSnapshotsOverQuicTakeTheirPlaceInSequenceOrder) {
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);

  // The last rows by stream (streams are handed over in the order the relay opened them, so
  // these go before the held snapshots), every row before them by datagram.
  for (std::uint64_t seq = 681; seq <= 700; ++seq) relay.command({{"cmd", "uni"}, {"envelope", numbered_row(seq)}});
  relay.command({{"cmd", "uni"}, {"envelope", ten_row_snapshot(1)}, {"split", 20}, {"tag", "late"}});
  relay.command({{"cmd", "uni"}, {"envelope", ten_row_snapshot(300)}});
  for (std::uint64_t seq = 2; seq <= 680; ++seq) {
    if (seq != 300) relay.command({{"cmd", "datagram"}, {"envelope", numbered_row(seq)}});
  }
  relay.command({{"cmd", "datagram"}, {"envelope", trade(701, 50.02)}});
  ASSERT_TRUE(harness->trade_at(50.02)) << output();
  const auto rows_691_to_700 = ladder_of({700, 691, 692, 693, 694, 695, 696, 697, 698, 699});
  ASSERT_TRUE(picture([&](const Json& p) { return levels(p["bids"]) == rows_691_to_700; }))
      << "rows 691 to 700 never showed\n" << output();

  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "release"}, {"tag", "late"}});
  for (std::uint64_t seq = 702; seq <= 704; ++seq) relay.command({{"cmd", "uni"}, {"envelope", numbered_row(seq)}});
  const auto shown =
      picture([](const Json& p) { return p["bids"].size() == 10 && levels(p["bids"])[4].ends_with("x704"); }, from);
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(levels((*shown)["bids"]), ladder_of({700, 691, 702, 703, 704, 695, 696, 697, 698, 699}));
  for (const auto& line : harness->events("depth-update")) {
    for (const auto& level : line["payload"]["bids"]) {
      EXPECT_LT(level["total_size"].get<std::int64_t>(), 1'000'000) << "a late snapshot's row showed\n" << output();
    }
  }
  EXPECT_EQ(harness->stderr_text().find("started its numbering again"), std::string::npos) << output();
  EXPECT_EQ(statuses(), 1u) << output();
}

// A late snapshot with its rows behind it on streams: snapshot 500 and rows 501 to 505 come
// after the trades numbered up to 789 and rows 790 to 800 (positions 6 to 9) by datagram. Rows 501 to 505 show at once, beside
// the newer rows; the snapshot's rows only where nothing newer changed them.
TEST_F(DepthRenumberE2E, RowsBehindALateSnapshotOverQuicShowAtOnce) {
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);

  relay.command({{"cmd", "uni"}, {"envelope", ten_row_snapshot(1)}});
  for (std::uint64_t seq = 2; seq <= 11; ++seq) relay.command({{"cmd", "uni"}, {"envelope", numbered_row(seq)}});
  ASSERT_TRUE(picture([](const Json& p) { return levels(p["bids"]) == ladder_of({10, 11, 2, 3, 4, 5, 6, 7, 8, 9}); }))
      << output();

  // The relay's trades numbered between (it numbers every message), by datagram.
  for (const auto& t : burst(12, 499, 50.01)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  relay.command({{"cmd", "uni"}, {"envelope", ten_row_snapshot(500)}, {"split", 20}, {"tag", "late"}});
  for (std::uint64_t seq = 501; seq <= 505; ++seq) relay.command({{"cmd", "uni"}, {"envelope", numbered_row(seq)}});
  for (const auto& t : burst(506, 789, 50.01)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  for (std::uint64_t seq = 790; seq <= 800; ++seq) {
    relay.command({{"cmd", "datagram"}, {"envelope", numbered_row(seq, 4, 6)}});
  }
  relay.command({{"cmd", "datagram"}, {"envelope", trade(801, 50.02)}});
  ASSERT_TRUE(harness->trade_at(50.02)) << output();
  ASSERT_TRUE(picture([](const Json& p) { return levels(p["bids"]) == ladder_of({10, 11, 2, 3, 4, 5, 800, 797, 798, 799}); }))
      << "rows 797 to 800 never showed\n" << output();

  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "release"}, {"tag", "late"}});
  const auto shown = picture([](const Json& p) { return p["bids"].size() == 10 && levels(p["bids"])[5].ends_with("x505"); }, from);
  ASSERT_TRUE(shown) << "rows 501 to 505 never showed\n" << output();
  EXPECT_EQ(levels((*shown)["bids"]), ladder_of({1'000'500, 501, 502, 503, 504, 505, 800, 797, 798, 799}));
  EXPECT_EQ(harness->stderr_text().find("started its numbering again"), std::string::npos) << output();
}

// One numbering through a blackout. Before it the book is 99.00 and 98.50 against 100.00.
// The relay's snapshot at 300 (97.00, 96.60 against 102.00) goes out on a stream that the
// network delays until after the datagrams up to 510, among them rows at 501 (the second bid
// to 96.50) and 505 (the ask to 101.00); then 30 numbers more, the last a third bid row.
// When no datagram was lost, or only ones the snapshot covers (numbered below it), the book
// is the snapshot with 501 and 505 on top, in sequence order. When datagrams after the
// snapshot were lost too, their rows are not known: the ladder shows the book marked as not
// sure, and once the snapshot has not covered them for a while the program fetches the
// relay's book again.
RelayJson snapshot_in_the_gap() {
  RelayJson out = snapshot(300, 97.00, 300, 102.00, 300);
  out["bids"].push_back({{"position", 1}, {"side", "bid"}, {"price", 96.60}, {"size", 300}, {"exchange", "ARCA"}});
  return out;
}
// The relay's book at 510, as a new subscriber gets it.
RelayJson book_after_the_gap() {
  RelayJson out = snapshot(510, 97.00, 300, 101.00, 505);
  out["bids"].push_back({{"position", 1}, {"side", "bid"}, {"price", 96.50}, {"size", 501}, {"exchange", "ARCA"}});
  return out;
}
struct GapCase {
  const char* name;
  std::uint64_t lost_from = 0;  // the datagrams lost, lost_from to lost_to (0: none)
  std::uint64_t lost_to = 0;
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }
class SnapshotInsideAGap : public DepthRenumberE2E, public ::testing::WithParamInterface<GapCase> {};

TEST_P(SnapshotInsideAGap, EndsAsTheRelaysBookOverQuic) {
  const GapCase& gap = GetParam();
  const bool covered = gap.lost_to < 300;  // by the snapshot: every number lost is below it
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  uni(relay, snapshot(1, 99.00, 100, 100.00, 100));
  std::vector<RelayJson> before{depth_row(2, "bid", 1, 98.50, 200, 0)};
  std::ranges::copy(burst(3, 100, 50.01), std::back_inserter(before));
  datagrams(relay, before);
  const std::vector<std::string> bids_before{"99.0x100", "98.5x200"};
  const std::vector<std::string> asks_before{"100.0x100"};
  ASSERT_TRUE(picture([&](const Json& p) { return levels(p["bids"]) == bids_before && levels(p["asks"]) == asks_before; }))
      << output();
  greet(relay, book_after_the_gap());

  const std::size_t from_gap = harness->line_count();
  uni(relay, snapshot_in_the_gap(), {{"split", 20}, {"tag", "late"}});
  std::vector<RelayJson> gap_and_after;
  for (std::uint64_t seq = 101; seq <= 510; ++seq) {
    if (seq == 300 || (seq >= gap.lost_from && seq <= gap.lost_to)) continue;
    gap_and_after.push_back(seq == 501   ? depth_row(seq, "bid", 1, 96.50, 501)
                            : seq == 505 ? depth_row(seq, "ask", 0, 101.00, 505)
                                         : trade(seq, seq == 510 ? 50.03 : 50.02));
  }
  on_first_connection(relay, gap_and_after);
  ASSERT_TRUE(harness->trade_at(50.03)) << output();
  const std::vector<std::string> bids{"97.0x300", "96.5x501"};
  const std::vector<std::string> last_bids{"97.0x300", "96.5x501", "95.0x541"};
  const std::vector<std::string> asks{"101.0x505"};
  std::vector<RelayJson> later = burst(511, 540, 50.04);
  later.push_back(depth_row(541, "bid", 2, 95.00, 541, 0));
  if (!covered) {
    // Its connection may be gone by the time the snapshot is let go: the program asked for a
    // new one once the snapshot had not covered the loss for a while.
    (void)relay.command({{"cmd", "release"}, {"tag", "late"}});
    expect_fetched_again(from_gap, bids, asks, greeted(relay), bids_before, asks_before, true);
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t from = harness->line_count();
    datagrams(relay, later);
    ASSERT_TRUE(picture([&](const Json& p) { return levels(p["bids"]) == last_bids; }, from))
        << "the new connection's rows never showed\n" << output();
    EXPECT_EQ(statuses(), 1u) << output();
    return;
  }
  // The snapshot arrives and shows; then 30 numbers more, the last a third bid row.
  const std::size_t from = harness->line_count();
  release(relay, "late");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 97.0; }, from)) << "the snapshot never showed\n"
                                                                                  << output();
  datagrams(relay, later);
  const auto last = picture([](const Json& p) { return p["bids"].size() == 3 && p["bids"][2]["price"] == 95.0; }, from);
  ASSERT_TRUE(last) << "the last row never showed\n" << output();

  // From the snapshot's first picture to the last row's, every picture is the book in
  // sequence order: never the snapshot alone, never the levels from before it; and before
  // it, once the datagrams went missing, only the book as it stands marked as not sure.
  std::string wrong;
  bool since_snapshot = false;
  const auto lines = harness->lines();
  for (std::size_t at = from_gap; at < lines.size(); ++at) {
    if (!lines[at].contains("event") || lines[at]["event"] != "depth-update") continue;
    const Json& p = lines[at]["payload"];
    since_snapshot = since_snapshot || p["best_bid"] == 97.0;
    const auto shown = levels(p["bids"]);
    // (Without a burst of loss the late snapshot's place is only a missing number: the rows
    // after it show as they come, the snapshot's where nothing newer changed them.)
    const bool right = since_snapshot ? (shown == bids || shown == last_bids) && levels(p["asks"]) == asks
                                      : gap.lost_from == 0 || (p["sure"] == false && !p["bids"].empty()) ||
                                            (shown == bids_before && levels(p["asks"]) == asks_before);
    if (!right) {
      for (const auto& level : shown) wrong += level + " ";
      wrong += "|";
      for (const auto& level : levels(p["asks"])) wrong += " " + level;
      wrong += "\n";
    }
    if (p == *last) break;
  }
  EXPECT_EQ(wrong, "") << "pictures other than the book in sequence order (bids | asks)\n" << output();
  EXPECT_EQ(harness->stderr_text().find(kResyncLogLine), std::string::npos) << output();
  EXPECT_EQ(statuses(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
}

const GapCase kGapCases[] = {{"NoGap"}, {"Datagrams101To299Lost", 101, 299}, {"Datagrams101To500Lost", 101, 500}};
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, SnapshotInsideAGap, ::testing::ValuesIn(kGapCases));

// ---- the relay's book fetched again, each beside its control -----------------------------

// QUIC: a short run (a snapshot at 1 and 300 numbers), then the relay starts again at 1 and
// its snapshot never comes (its stream reset); its numbers go on past where the old run had
// reached. The ladder never shows the old run's levels beside the new run's: the program
// fetches the relay's book on a new connection and follows it. The control: the same run
// going on without a restart stays on its connection, live and known throughout.
class RestartWithoutItsSnapshot : public DepthRenumberE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartWithoutItsSnapshot, AfterAShortRunOverQuic) {
  const bool restarts = GetParam();
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  uni(relay, snapshot(1, 100.93, 100, 101.00, 100));
  std::vector<RelayJson> run{depth_row(2, "bid", 1, 100.90, 200, 0)};
  std::ranges::copy(burst(3, 300, 50.01), std::back_inserter(run));
  datagrams(relay, run);
  const std::vector<std::string> old_bids{"100.93x100", "100.9x200"};
  const std::vector<std::string> old_asks{"101.0x100"};
  ASSERT_TRUE(picture([&](const Json& p) { return levels(p["bids"]) == old_bids && levels(p["asks"]) == old_asks; }))
      << output();
  // The relay's book as a new subscriber gets it, numbered where the new run has reached.
  RelayJson book = snapshot(40, 100.01, 7, 100.05, 9);
  greet(relay, book);

  const std::size_t from = harness->line_count();
  std::vector<RelayJson> next;
  const std::uint64_t first = restarts ? 2 : 301;
  for (std::uint64_t seq = first; seq < first + 39; ++seq) next.push_back(trade(seq, 50.03));
  if (restarts) (void)relay.command({{"cmd", "uni_reset"}, {"envelope", snapshot(1, 100.01, 5, 100.05, 9)}, {"conn", first_connection_}});
  on_first_connection(relay, next);
  if (!restarts) {
    datagrams(relay, {depth_row(first + 39, "ask", 0, 101.02, 300)});
    const auto shown = picture([](const Json& p) { return p["best_ask"] == 101.02; }, from);
    ASSERT_TRUE(shown) << output();
    EXPECT_EQ(levels((*shown)["bids"]), old_bids);
    EXPECT_TRUE(harness->events("depth-status").empty()) << output();
    EXPECT_EQ(relay.connection_count(), 1u);
    return;
  }
  expect_fetched_again(from, {"100.01x7"}, {"100.05x9"}, greeted(relay), old_bids, old_asks);
  ASSERT_FALSE(HasFatalFailure());
  // The new run goes on past the old run's 300 numbers: its book, never the old levels.
  const std::size_t later = harness->line_count();
  std::vector<RelayJson> on;
  for (std::uint64_t seq = 41; seq <= 400; ++seq) on.push_back(trade(seq, 50.04));
  on.push_back(depth_row(401, "bid", 1, 100.00, 11, 0));
  datagrams(relay, on);
  const auto shown = picture([](const Json& p) { return p["bids"].size() == 2; }, later);
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(levels((*shown)["bids"]), (std::vector<std::string>{"100.01x7", "100.0x11"}));
  for (const Json& p : harness->payloads("depth-update")) {
    for (const auto& level : levels(p["bids"])) {
      EXPECT_FALSE(level == "100.93x100" && p["best_ask"] == 100.05) << "the old run's bid beside the new ask\n" << output();
    }
  }
  EXPECT_EQ(statuses(), 1u) << output();
}
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, RestartWithoutItsSnapshot, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? std::string("Restarts") : std::string("GoesOn"); });

// QUIC: 700 datagrams lost in a blackout (101 to 800) while the relay's snapshot at 800 is
// held on a stream that stalls past the time the feed gives a stream: the ladder marks the
// book as not sure at once and the program fetches the relay's book again within a few seconds. The
// control: the same snapshot arriving after the blackout covers the loss and heals the book
// on its connection.
class ABlackout : public DepthRenumberE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ABlackout, IsHealedByTheSnapshotOrFetchedAgainOverQuic) {
  const bool stalls = GetParam();
  // The control waits for its snapshot however slow the machine; the other, the usual 2 s.
  if (!stalls) ::setenv("KESTROVA_HARNESS_HEAL_MS", "600000", 1);
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  uni(relay, snapshot(1, 100.93, 100, 101.00, 100));
  datagrams(relay, burst(2, 100, 50.01));
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 100.93; })) << output();
  greet(relay, snapshot(900, 100.01, 70, 100.05, 90));

  const std::size_t from = harness->line_count();
  uni(relay, snapshot(800, 100.01, 7, 100.05, 9), {{"split", 20}, {"tag", "late"}});
  std::vector<RelayJson> after = burst(801, 899, 50.02);
  after.push_back(depth_row(900, "bid", 0, 100.01, 70));
  on_first_connection(relay, after);
  ASSERT_TRUE(harness->trade_at(50.02)) << output();
  ASSERT_TRUE(eventually([&] {
    const auto statuses = harness->events("depth-status");
    return !statuses.empty() && statuses.back()["payload"] == std::string(kDoubtLine) + "updates lost)";
  })) << "the blackout was not said\n" << output();
  if (!stalls) {
    release(relay, "late");
    ASSERT_FALSE(HasFatalFailure());
    const auto shown = picture([](const Json& p) { return p["best_bid"] == 100.01; }, from);
    ASSERT_TRUE(shown) << output();
    EXPECT_EQ(levels((*shown)["bids"]), std::vector<std::string>{"100.01x70"});
    EXPECT_EQ(levels((*shown)["asks"]), std::vector<std::string>{"100.05x9"});
    EXPECT_TRUE(eventually([&] { return harness->events("depth-status").back()["payload"] == ""; })) << output();
    EXPECT_EQ(harness->stderr_text().find(kResyncLogLine), std::string::npos) << output();
    EXPECT_EQ(relay.connection_count(), 1u);
    return;
  }
  expect_fetched_again(from, {"100.01x70"}, {"100.05x90"}, greeted(relay), {"100.93x100"}, {"101.0x100"}, true);
  EXPECT_NE(harness->stderr_text().find(std::string(kResyncLogLine) + "700 updates lost"), std::string::npos) << output();
  EXPECT_EQ(statuses(), 1u) << output();
}
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, ABlackout, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? std::string("SnapshotStalls") : std::string("SnapshotArrives"); });

// WebSocket: a long run (6,000 numbers), then the relay starts again at 1 without a snapshot.
// The ladder holds the last sure book, marked, and the program fetches the relay's book on a
// new connection;
// the control, the run going on, stays on its connection.
class LongRunThenARestart : public DepthRenumberE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LongRunThenARestart, WithoutItsSnapshotOverWebSocket) {
  const bool restarts = GetParam();
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  relay.run({{"cmd", "binary"}, {"envelope", snapshot(1, 100.93, 100, 101.00, 100)}});
  relay.run({{"cmd", "binary"}, {"envelope", trade(2, 50.01)}, {"count", 5'998}, {"seq_from", 2}});
  relay.run({{"cmd", "binary"}, {"envelope", depth_row(6'000, "bid", 1, 100.90, 200, 0)}});
  const std::vector<std::string> old_bids{"100.93x100", "100.9x200"};
  ASSERT_TRUE(picture([&](const Json& p) { return levels(p["bids"]) == old_bids; }, 0, 20s)) << output();
  greet(relay, snapshot(60, 100.01, 7, 100.05, 9));

  const std::size_t from = harness->line_count();
  const std::uint64_t first = restarts ? 2 : 6'001;
  on_first_connection(relay, {{"cmd", "binary"}, {"envelope", trade(first, 50.03)}, {"count", 40}, {"seq_from", first}});
  const auto opens = [&] { return relay.count([](const RelayJson& e) { return e["event"] == "open"; }); };
  if (!restarts) {
    relay.run({{"cmd", "binary"}, {"envelope", depth_row(first + 40, "ask", 0, 101.02, 300)}});
    const auto shown = picture([](const Json& p) { return p["best_ask"] == 101.02; }, from);
    ASSERT_TRUE(shown) << output();
    EXPECT_EQ(levels((*shown)["bids"]), old_bids);
    EXPECT_TRUE(harness->events("depth-status").empty()) << output();
    EXPECT_EQ(opens(), 1u);
    return;
  }
  expect_fetched_again(from, {"100.01x7"}, {"100.05x9"}, greeted(relay), old_bids, {"101.0x100"});
  EXPECT_EQ(opens(), 2u);
  EXPECT_EQ(statuses(), 1u) << output();
}
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, LongRunThenARestart, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? std::string("Restarts") : std::string("GoesOn"); });

// Envelopes numbered 0 apply in the order they arrive, a snapshot among them included.
TEST_F(DepthRenumberE2E, UnnumberedEnvelopesApplyAsTheyArrive) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";

  for (const auto& envelope :
       {snapshot(0, 20.00, 100, 20.05, 100), depth_row(0, "bid", 0, 20.02, 300), depth_row(0, "bid", 0, 20.01, 200),
        depth_row(0, "bid", 1, 19.99, 50, 0)}) {
    relay.command({{"cmd", "binary"}, {"envelope", envelope}});
  }
  const auto shown = picture([](const Json& p) { return p["bids"].size() == 2; });
  ASSERT_TRUE(shown) << output();
  EXPECT_EQ(levels((*shown)["bids"]), (std::vector<std::string>{"20.01x200", "19.99x50"}));
  EXPECT_EQ(levels((*shown)["asks"]), (std::vector<std::string>{"20.05x100"}));
}

}  // namespace
}  // namespace kestrova2::harness_support
