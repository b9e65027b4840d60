// Depth sessions through the command harness against a relay that restarts behind a proxy
// keeping the client's connection: its sequence numbers start again on the same connection
// (a snapshot at 1000 and rows up to 1100 among bursts of trades, then a snapshot at 1 and
// rows and trades 2, 3, ...), once, or twice close together. The relay numbers its trades
// too, and sends them in bursts, as a busy market does. The ladder follows the new numbering,
// over QUIC and over WebSocket, while a late envelope of the old numbering still changes
// nothing, and unnumbered envelopes apply as they come. And against a relay whose snapshots
// come late over QUIC (held on streams while rows arrive by datagram): a snapshot far below
// the rows already shown is no new start, and the ladder stays the one the sequence numbers
// give. And against a network that loses datagrams in bursts while the snapshot's stream
// comes after the gap: the ladder is the book in sequence order, with one numbering or after
// a restart.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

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
// The new numbering, with new prices: a snapshot at 1, a second bid row (at 2), the best bid
// changing (at 3).
RelayJson new_snapshot() { return snapshot(1, 50.00, 10, 50.05, 15); }
RelayJson new_second_bid(std::uint64_t seq) { return depth_row(seq, "bid", 1, 49.99, 20, 0); }
RelayJson new_best_bid(std::uint64_t seq) { return depth_row(seq, "bid", 0, 50.01, 30); }
// The newest numbering of two restarts close together: a snapshot at 900 and a second bid
// row (at 901).
RelayJson newest_snapshot() { return snapshot(900, 70.00, 90, 70.05, 95); }
RelayJson newest_second_bid(std::uint64_t seq) { return depth_row(seq, "bid", 1, 69.99, 91, 0); }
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
  // A Level 2 session of AAPL against the QUIC relay, shown live.
  void start_quic_session(kestrova_test::FakeRelay& relay) {
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
    start_session("protocol = \"quic\"\nquic_url = \"" + relay.url() + "\"\n", "quic");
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
      datagrams(relay, {sent.begin(), rest});
      ASSERT_TRUE(harness->trade_at(overtaken)) << "the envelopes overtaking the snapshot never came\n" << output();
      release(relay, "late");
    }
    datagrams(relay, {rest, sent.end()});
  }
  // The old numbering, a restart at 1 and one at 900 soon after, each delivered as given:
  // the ladder shows the first restart's book, then ends in the newest one's.
  void two_restarts_over_quic(const Delivery& first, const Delivery& newest) {
    kestrova_test::FakeRelay relay;
    start_quic_session(relay);
    if (HasFatalFailure()) return;
    send_old_numbering(relay);
    if (HasFatalFailure()) return;
    start_numbering_over_quic(relay, new_snapshot(), {new_second_bid, new_best_bid}, first, 50.03);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 50.01; }))
        << "the ladder never showed the first restart's book\n" << output();
    const std::size_t from = harness->line_count();
    start_numbering_over_quic(relay, newest_snapshot(), {newest_second_bid}, newest, 70.03);
    if (HasFatalFailure()) return;
    expect_newest_book(from);
    EXPECT_EQ(statuses(), 1u) << output();
    EXPECT_EQ(relay.connection_count(), 1u);
  }
  std::size_t statuses() const { return harness->events("l2-connection-status").size(); }
  std::string output() const { return harness->transcript(); }

  std::filesystem::path home = fresh_dir("depth-renumber-e2e");
  std::optional<Harness> harness;
  std::size_t unis_ = 0;  // uni streams sent through uni()
};

// QUIC: the new numbering's snapshot comes by stream, held back while its first rows and a
// burst of trades overtake it by datagram; then the burst goes on; then a late row and a late
// snapshot of the old numbering.
TEST_F(DepthRenumberE2E, ARelayThatStartsItsNumberingAgainIsFollowedOverQuic) {
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  send_old_numbering(relay);
  ASSERT_FALSE(HasFatalFailure());

  // The relay restarted: its snapshot at 1 is held back, rows 2 and 3 and trades 4 to 20
  // overtake it (the last trade shows they have been routed); then the burst goes on to 60.
  const std::size_t from = harness->line_count();
  start_numbering_over_quic(relay, new_snapshot(), {new_second_bid, new_best_bid}, {.overtaking = 19, .after = 59},
                            50.03);
  ASSERT_FALSE(HasFatalFailure());
  expect_new_book(from);

  const std::size_t later = harness->line_count();
  for (const auto& envelope : {late_old_row(), late_old_snapshot(), new_third_bid(61)}) uni(relay, envelope);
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
  for (const auto& envelope : {new_snapshot(), new_second_bid(2), new_best_bid(3)}) {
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
TEST_F(DepthRenumberE2E, TwoRestartsCloseTogetherEndInTheNewestBookOverWebSocket) {
  kestrova_test::FakeRelayWs relay;
  start_session("protocol = \"ws\"\nremote = \"" + relay.url() + "\"\n", "ws");
  ASSERT_TRUE(relay.wait_for_text(1)) << "no subscribe";
  relay.run({{"cmd", "binary"}, {"envelope", old_snapshot()}});
  for (const auto& row : old_rows()) relay.command({{"cmd", "binary"}, {"envelope", row}});
  expect_old_book();

  for (const auto& envelope : {new_snapshot(), new_second_bid(2), new_best_bid(3)}) {
    relay.command({{"cmd", "binary"}, {"envelope", envelope}});
  }
  for (const auto& t : burst(4, 60, 50.04)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 50.01; })) << output();

  const std::size_t from = harness->line_count();
  relay.command({{"cmd", "binary"}, {"envelope", newest_snapshot()}});
  relay.command({{"cmd", "binary"}, {"envelope", newest_second_bid(901)}});
  for (const auto& t : burst(902, 940, 70.02)) relay.command({{"cmd", "binary"}, {"envelope", t}});
  expect_newest_book(from);
  EXPECT_EQ(statuses(), 1u) << output();
}

// Snapshots by stream, rows and trades by datagram, in the order the relay sends them.
TEST_F(DepthRenumberE2E, TwoRestartsCloseTogetherEndInTheNewestBookOverQuic) {
  two_restarts_over_quic({.after = 59}, {.after = 40});
}

// The same, the network deciding what arrives when: a snapshot's stream comes after the
// datagrams sent after it, and bursts of datagrams are lost. In sequence order each
// restart's book is its snapshot with its rows on top.
struct TwoRestartsCase {
  const char* name;
  Delivery first;   // the restart at 1
  Delivery newest;  // the one at 900
};
// The case by name, in failure messages and in the names ctest gives the cases.
void PrintTo(const TwoRestartsCase& c, std::ostream* out) { *out << c.name; }
class TwoRestartsCloseTogether : public DepthRenumberE2E, public ::testing::WithParamInterface<TwoRestartsCase> {};

TEST_P(TwoRestartsCloseTogether, EndInTheNewestBookOverQuic) {
  two_restarts_over_quic(GetParam().first, GetParam().newest);
}

const TwoRestartsCase kTwoRestartsCases[] = {
    // Each snapshot overtaken by its next 19 envelopes, nothing lost.
    {"EachSnapshotOvertakenByItsNext19", {.overtaking = 19, .after = 59}, {.overtaking = 19, .after = 40}},
    // As a busy two-core machine had it: the restart's snapshot came after its next 51
    // envelopes, and only 8 more followed ("seq gap: 51 messages missed (last=1, got=53)").
    {"FirstSnapshotOvertakenByItsNext51", {.overtaking = 51, .after = 59}, {.after = 40}},
    // 51 datagrams lost right after a snapshot, the rows after them overtaking it.
    {"Lost51AfterTheFirstSnapshot", {.lost = 51, .overtaking = 69, .after = 110}, {.after = 40}},
    {"Lost51AfterTheNewestSnapshot", {.overtaking = 19, .after = 59}, {.lost = 51, .overtaking = 69, .after = 90}},
};
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, TwoRestartsCloseTogether, ::testing::ValuesIn(kTwoRestartsCases));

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
// to 96.50) and 505 (the ask to 101.00); then 30 numbers more, the last a third bid row. In
// sequence order the book is the snapshot with 501 and 505 on top, whether the datagrams
// sent between the snapshots arrived or were lost.
RelayJson snapshot_in_the_gap() {
  RelayJson out = snapshot(300, 97.00, 300, 102.00, 300);
  out["bids"].push_back({{"position", 1}, {"side", "bid"}, {"price", 96.60}, {"size", 300}, {"exchange", "ARCA"}});
  return out;
}
struct GapCase {
  const char* name;
  std::uint64_t lost_from = 0;  // the datagrams lost, lost_from to lost_to (0: none)
  std::uint64_t lost_to = 0;
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }
class SnapshotInsideAGap : public DepthRenumberE2E, public ::testing::WithParamInterface<GapCase> {};

TEST_P(SnapshotInsideAGap, EndsAsTheBookInSequenceOrderOverQuic) {
  const GapCase& gap = GetParam();
  kestrova_test::FakeRelay relay;
  start_quic_session(relay);
  ASSERT_FALSE(HasFatalFailure());
  uni(relay, snapshot(1, 99.00, 100, 100.00, 100));
  std::vector<RelayJson> before{depth_row(2, "bid", 1, 98.50, 200, 0)};
  std::ranges::copy(burst(3, 100, 50.01), std::back_inserter(before));
  datagrams(relay, before);
  ASSERT_TRUE(picture([](const Json& p) {
    return levels(p["bids"]) == std::vector<std::string>{"99.0x100", "98.5x200"} &&
           levels(p["asks"]) == std::vector<std::string>{"100.0x100"};
  })) << output();

  uni(relay, snapshot_in_the_gap(), {{"split", 20}, {"tag", "late"}});
  std::vector<RelayJson> gap_and_after;
  for (std::uint64_t seq = 101; seq <= 510; ++seq) {
    if (seq == 300 || (seq >= gap.lost_from && seq <= gap.lost_to)) continue;
    gap_and_after.push_back(seq == 501   ? depth_row(seq, "bid", 1, 96.50, 501)
                            : seq == 505 ? depth_row(seq, "ask", 0, 101.00, 505)
                                         : trade(seq, seq == 510 ? 50.03 : 50.02));
  }
  datagrams(relay, gap_and_after);
  ASSERT_TRUE(harness->trade_at(50.03)) << output();
  // The snapshot arrives and shows; then 30 numbers more, the last a third bid row.
  const std::size_t from = harness->line_count();
  release(relay, "late");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(picture([](const Json& p) { return p["best_bid"] == 97.0; }, from)) << "the snapshot never showed\n"
                                                                                  << output();
  std::vector<RelayJson> later = burst(511, 540, 50.04);
  later.push_back(depth_row(541, "bid", 2, 95.00, 541, 0));
  datagrams(relay, later);
  const auto last = picture([](const Json& p) { return p["bids"].size() == 3 && p["bids"][2]["price"] == 95.0; }, from);
  ASSERT_TRUE(last) << "the last row never showed\n" << output();

  // From the snapshot's first picture to the last row's, every picture is the book in
  // sequence order: never the snapshot alone, never the levels from before it.
  const std::vector<std::string> bids{"97.0x300", "96.5x501"};
  const std::vector<std::string> last_bids{"97.0x300", "96.5x501", "95.0x541"};
  const std::vector<std::string> asks{"101.0x505"};
  std::string wrong;
  bool since_snapshot = false;
  for (const Json& p : harness->payloads("depth-update")) {
    since_snapshot = since_snapshot || p["best_bid"] == 97.0;
    if (!since_snapshot) continue;
    const auto shown = levels(p["bids"]);
    if ((shown != bids && shown != last_bids) || levels(p["asks"]) != asks) {
      for (const auto& level : shown) wrong += level + " ";
      wrong += "|";
      for (const auto& level : levels(p["asks"])) wrong += " " + level;
      wrong += "\n";
    }
    if (p == *last) break;
  }
  EXPECT_EQ(wrong, "") << "pictures other than the book in sequence order (bids | asks)\n" << output();
  EXPECT_EQ(harness->stderr_text().find("started its numbering again"), std::string::npos) << output();
  EXPECT_EQ(statuses(), 1u) << output();
  EXPECT_EQ(relay.connection_count(), 1u);
}

const GapCase kGapCases[] = {{"NoGap"}, {"Datagrams101To500Lost", 101, 500}};
INSTANTIATE_TEST_SUITE_P(DepthRenumberE2E, SnapshotInsideAGap, ::testing::ValuesIn(kGapCases));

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
