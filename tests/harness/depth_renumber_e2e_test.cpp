// Depth sessions through the command harness against a relay that restarts behind a proxy
// keeping the client's connection: its sequence numbers start again on the same connection
// (a snapshot at 1000 and rows up to 1100 among bursts of trades, then a snapshot at 1 and
// rows and trades 2, 3, ...), once, or twice close together. The relay numbers its trades
// too, and sends them in bursts, as a busy market does. The ladder follows the new numbering,
// over QUIC and over WebSocket, while a late envelope of the old numbering still changes
// nothing, and unnumbered envelopes apply as they come. And against a relay whose snapshots
// come late over QUIC (held on streams while rows arrive by datagram): a snapshot far below
// the rows already shown is no new start, and the ladder stays the one the sequence numbers
// give.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;

// The debug line of the book turning to the new numbering.
const char* const kRestartLine = "L2 book: the relay started its numbering again at 1 (it had reached 1100;";

void write_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

RelayJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size, int operation = 1) {
  return RelayJson{{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
                   {"operation", operation}, {"side", side}, {"price", price}, {"size", size},
                   {"exchange", "ARCA"}};
}
RelayJson trade(std::uint64_t seq, double price) {
  return RelayJson{{"seq", seq},   {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01.123"},
                   {"price", price}, {"size", 100},    {"exchange", "NSDQ"}};
}
// A snapshot of one bid and one ask row.
RelayJson snapshot(std::uint64_t seq, double bid, int bid_size, double ask, int ask_size) {
  return RelayJson{
      {"seq", seq},
      {"type", "snapshot"},
      {"symbol", "AAPL"},
      {"bids", {{{"position", 0}, {"side", "bid"}, {"price", bid}, {"size", bid_size}, {"exchange", "ARCA"}}}},
      {"asks", {{{"position", 0}, {"side", "ask"}, {"price", ask}, {"size", ask_size}, {"exchange", "ARCA"}}}}};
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
// A burst of trades numbered from..to, the last at `last_price`.
std::vector<RelayJson> burst(std::uint64_t from, std::uint64_t to, double last_price) {
  std::vector<RelayJson> out;
  for (std::uint64_t seq = from; seq <= to; ++seq) out.push_back(trade(seq, seq == to ? last_price : 50.02));
  return out;
}
// The new numbering, with new prices: a snapshot at 1, a second bid row at 2, the best bid
// changing at 3.
RelayJson new_snapshot() { return snapshot(1, 50.00, 10, 50.05, 15); }
RelayJson new_row_2() { return depth_row(2, "bid", 1, 49.99, 20, 0); }
RelayJson new_row_3() { return depth_row(3, "bid", 0, 50.01, 30); }
// Late ones of the old numbering: a row and a snapshot that took a slower path.
RelayJson late_old_row() { return depth_row(1090, "bid", 0, 100.00, 1090); }
RelayJson late_old_snapshot() { return snapshot(1095, 100.00, 1095, 100.05, 500); }
// The new numbering goes on: a third bid row.
RelayJson new_third_bid(std::uint64_t seq) { return depth_row(seq, "bid", 2, 49.98, 40, 0); }

// "price×size" per level.
std::vector<std::string> levels(const Json& side) {
  std::vector<std::string> out;
  for (const auto& level : side) out.push_back(level["price"].dump() + "x" + level["total_size"].dump());
  return out;
}
const std::vector<std::string> kNewBids{"50.01x30", "49.99x20"};
const std::vector<std::string> kNewBidsLater{"50.01x30", "49.99x20", "49.98x40"};
const std::vector<std::string> kNewAsks{"50.05x15"};

class DepthRenumberE2E : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1); }
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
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
  // The new numbering's book shows, and the log says the relay started its numbering again.
  void expect_new_book(std::size_t from) {
    const auto shown = picture([](const Json& p) { return p["best_bid"] == 50.01; }, from);
    ASSERT_TRUE(shown) << "the ladder kept the old numbering's book\n" << output();
    EXPECT_EQ(levels((*shown)["bids"]), kNewBids);
    EXPECT_EQ(levels((*shown)["asks"]), kNewAsks);
    EXPECT_TRUE(eventually([&] { return harness->stderr_text().find(kRestartLine) != std::string::npos; }))
        << output();
  }
  // After the late old envelopes, the new numbering's next row: the ladder shows it, and
  // nothing of the old numbering came back.
  void expect_late_ones_ignored(std::size_t from) {
    const auto shown = picture([](const Json& p) { return p["bids"].size() == 3; }, from);
    ASSERT_TRUE(shown) << output();
    EXPECT_EQ(levels((*shown)["bids"]), kNewBidsLater);
    EXPECT_EQ(levels((*shown)["asks"]), kNewAsks);
    const auto pictures = harness->events("depth-update");
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i]["payload"]["best_bid"] != 50.01) continue;
      // From the new book on, every picture is the new numbering's.
      for (std::size_t j = i; j < pictures.size(); ++j) {
        EXPECT_NE(pictures[j]["payload"]["best_bid"], 100.0) << output();
      }
      break;
    }
  }
  // The book of the newest numbering after two close restarts (its snapshot at 900 and
  // its row 901), shown after line `from`.
  void expect_newest_book(std::size_t from) {
    const auto shown = picture(
        [](const Json& p) { return levels(p["bids"]) == std::vector<std::string>{"70.0x90", "69.99x91"}; }, from);
    ASSERT_TRUE(shown) << "the ladder kept an older numbering's book\n" << output();
    EXPECT_EQ(levels((*shown)["asks"]), std::vector<std::string>{"70.05x95"});
  }
  std::size_t statuses() const { return harness->events("l2-connection-status").size(); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-renumber-e2e");
  std::optional<Harness> harness;
};

// QUIC: the new numbering's snapshot comes by stream, held back while its first rows and a
// burst of trades overtake it by datagram; then the burst goes on; then a late row and a late
// snapshot of the old numbering.
TEST_F(DepthRenumberE2E, ARelayThatStartsItsNumberingAgainIsFollowedOverQuic) {
  ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  kestrova_test::FakeRelay relay;
  start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");

  relay.command({{"cmd", "uni"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "uni"}, {"envelope", row}});
  expect_old_book();

  // The relay restarted: its snapshot at 1 is held back, rows 2 and 3 and trades 4 to 20
  // overtake it (the last trade shows they have been routed).
  relay.command({{"cmd", "uni"}, {"envelope", new_snapshot()}, {"split", 20}, {"tag", "restart"}});
  relay.command({{"cmd", "datagram"}, {"envelope", new_row_2()}});
  relay.command({{"cmd", "datagram"}, {"envelope", new_row_3()}});
  for (const auto& t : burst(4, 20, 50.03)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  ASSERT_TRUE(harness->trade_at(50.03)) << output();
  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "release"}, {"tag", "restart"}});
  for (const auto& t : burst(21, 60, 50.04)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  expect_new_book(from);

  const std::size_t later = harness->line_count();
  relay.command({{"cmd", "uni"}, {"envelope", late_old_row()}});
  relay.command({{"cmd", "uni"}, {"envelope", late_old_snapshot()}});
  relay.command({{"cmd", "uni"}, {"envelope", new_third_bid(61)}});
  expect_late_ones_ignored(later);

  EXPECT_EQ(statuses(), 1u) << "the feed was never shown anything but live\n" << output();
  EXPECT_EQ(relay.connection_count(), 1u);
}

// WebSocket: the restart as the relay sends it, in order, a burst of trades behind its first
// rows; then the late old envelopes.
TEST_F(DepthRenumberE2E, ARelayThatStartsItsNumberingAgainIsFollowedOverWebSocket) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";

  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "binary"}, {"envelope", row}});
  expect_old_book();

  const std::size_t from = harness->line_count();
  for (const auto& envelope : {new_snapshot(), new_row_2(), new_row_3()}) {
    relay.command({{"cmd", "binary"}, {"envelope", envelope}});
  }
  for (const auto& t : burst(4, 60, 50.04)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  expect_new_book(from);

  const std::size_t later = harness->line_count();
  for (const auto& envelope : {late_old_row(), late_old_snapshot(), new_third_bid(61)}) {
    relay.command({{"cmd", "binary"}, {"envelope", envelope}});
  }
  expect_late_ones_ignored(later);

  EXPECT_EQ(statuses(), 1u) << "the feed was never shown anything but live\n" << output();
  EXPECT_EQ(relay.count([](const RelayJson& e) { return e["event"] == "open"; }), 1u);
}

// Two restarts close together: at 1, and after 60 numbers again at 900, a few hundred below
// where the first numbering had reached, each with its burst of trades. The ladder ends in
// the newest numbering's book.
RelayJson newest_snapshot() { return snapshot(900, 70.00, 90, 70.05, 95); }
RelayJson newest_row() { return depth_row(901, "bid", 1, 69.99, 91, 0); }

TEST_F(DepthRenumberE2E, TwoRestartsCloseTogetherEndInTheNewestBookOverWebSocket) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "binary"}, {"envelope", row}});
  expect_old_book();

  for (const auto& envelope : {new_snapshot(), new_row_2(), new_row_3()}) {
    relay.command({{"cmd", "binary"}, {"envelope", envelope}});
  }
  for (const auto& t : burst(4, 60, 50.04)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 50.01; })) << output();

  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "binary"}, {"envelope", newest_snapshot()}});
  relay.command({{"cmd", "binary"}, {"envelope", newest_row()}});
  for (const auto& t : burst(902, 940, 70.02)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  expect_newest_book(from);
  EXPECT_EQ(statuses(), 1u) << output();
}

TEST_F(DepthRenumberE2E, TwoRestartsCloseTogetherEndInTheNewestBookOverQuic) {
  ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  kestrova_test::FakeRelay relay;
  start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");
  relay.command({{"cmd", "uni"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "uni"}, {"envelope", row}});
  expect_old_book();

  // Snapshots by stream, rows and trades by datagram.
  relay.command({{"cmd", "uni"}, {"envelope", new_snapshot()}});
  relay.command({{"cmd", "datagram"}, {"envelope", new_row_2()}});
  relay.command({{"cmd", "datagram"}, {"envelope", new_row_3()}});
  for (const auto& t : burst(4, 60, 50.04)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 50.01; })) << output();

  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "uni"}, {"envelope", newest_snapshot()}});
  relay.command({{"cmd", "datagram"}, {"envelope", newest_row()}});
  for (const auto& t : burst(902, 940, 70.02)) relay.command({{"cmd", "datagram"}, {"envelope", t}});
  expect_newest_book(from);
  EXPECT_EQ(statuses(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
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
  ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  kestrova_test::FakeRelay relay;
  start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");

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
  ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
  ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  kestrova_test::FakeRelay relay;
  start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");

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
