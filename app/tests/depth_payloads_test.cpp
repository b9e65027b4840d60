/*
 * Checks the depth payload writers against value trees built by hand with nlohmann's ordered_json,
 * and checks what `picture_of` publishes from an `L2Book`. Ordered_json keeps members in insertion
 * order, so each hand-built tree lists its keys in the order the writers must produce, and the
 * dumped texts can be compared byte for byte. The awkward payload covers extreme integers,
 * non-finite doubles, signed zero, text that needs escaping and invalid UTF-8. The picture tests
 * fill a book row by row, then check the row cut, crossed asks, the spread and what an empty book
 * writes.
 */
#include "app/src/depth/payloads.h"
#include "app/src/depth/tasks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrova2::l2_tasks {
namespace {

using depthwatch::book::AggregatedLevel;
using depthwatch::book::DepthUpdate;
using depthwatch::book::L2Book;
using depthwatch::metrics::MetricsSnapshot;
using Tree = nlohmann::ordered_json;

// Non-finite doubles have no JSON form; `number` writes both of these as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a value-tree writer gives, built member by member without our writers.
Tree number(double v) { return std::isfinite(v) ? Tree(v) : Tree(nullptr); }
// Both an empty optional and a present non-finite value become null.
Tree optional_number(std::optional<double> v) { return v ? number(*v) : Tree(nullptr); }

// Each exchange is a two-element [name, size] array rather than an object, and the keys go in the
// order price, total_size, exchanges.
Tree tree_of(const std::vector<AggregatedLevel>& levels) {
  Tree out = Tree::array();
  for (const auto& level : levels) {
    Tree exchanges = Tree::array();
    for (const auto& [exchange, size] : level.exchanges) exchanges.push_back(Tree::array({exchange, size}));
    Tree l = Tree::object();
    l["price"] = number(level.price);
    l["total_size"] = level.total_size;
    l["exchanges"] = std::move(exchanges);
    out.push_back(std::move(l));
  }
  return out;
}

// The member order here is the order the writer must use. `doubt` is null when absent, and inside
// it `next_try_ms` is null when empty.
Tree tree_of(const DepthUpdatePayload& p) {
  Tree t = Tree::object();
  t["bids"] = tree_of(p.bids);
  t["asks"] = tree_of(p.asks);
  t["spread"] = optional_number(p.spread);
  t["best_bid"] = optional_number(p.best_bid);
  t["best_ask"] = optional_number(p.best_ask);
  t["update_count"] = p.update_count;
  t["pressure"] = number(p.stats.pressure);
  t["pressure_z"] = optional_number(p.stats.pressure_z);
  t["cum100"] = number(p.stats.cum100);
  t["cum20"] = number(p.stats.cum20);
  t["cum5"] = number(p.stats.cum5);
  t["upticks"] = p.stats.upticks;
  t["downticks"] = p.stats.downticks;
  t["total_volume"] = number(p.total_volume);
  t["vwap"] = number(p.vwap);
  t["sure"] = p.sure;
  if (p.doubt) {
    Tree d = Tree::object();
    d["what"] = p.doubt->what;
    d["doing"] = p.doubt->doing;
    d["next_try_ms"] = p.doubt->next_try_ms ? Tree(*p.doubt->next_try_ms) : Tree(nullptr);
    d["last_sure"] = p.doubt->last_sure;
    t["doubt"] = std::move(d);
  } else {
    t["doubt"] = nullptr;
  }
  return t;
}

// Compact output with no indentation; ensure_ascii is false, so non-ASCII text stays UTF-8. The
// replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dumped(const Tree& t) { return t.dump(-1, ' ', false, Tree::error_handler_t::replace); }

// Prices and sizes that stress number formatting, and texts that need escaping.
DepthUpdatePayload awkward_payload() {
  DepthUpdatePayload p;
  p.bids = {
      {150.25, 300, {{"ARCA", 200}, {"NSDQ", 100}}},
      {150.0, std::numeric_limits<std::int64_t>::max(), {{"q\"uo\\te", std::numeric_limits<std::int64_t>::max()}}},
      {0.1 + 0.2, -5, {{"tab\tnew\nline\x01", -5}}},
      {kNaN, 0, {}},
      {1e-7, 1, {{"ünï©ødé €", 1}}},
  };
  p.asks = {
      {1e16, 7, {{"", 7}}},
      {123456789012345.6, 1, {{"X", 1}}},
      {-0.0, std::numeric_limits<std::int64_t>::min(), {{"Y", std::numeric_limits<std::int64_t>::min()}}},
      {kInf, 2, {{"Z", 2}}},
      {10.049999999999999, 3, {{"W", 3}}},
      // Invalid UTF-8 is replaced as the tree writer does; a text of control characters
      // takes six times its length.
      {5e-5, 4, {{"\xff\xfe bad\xc3", 1}, {std::string(40, '\x02'), 3}}},
  };
  // A negative spread is a crossed book; the long tail tests the shortest round-trip formatting of
  // doubles.
  p.spread = -0.009999999999999787;
  p.best_bid = 150.25;
  p.best_ask = std::nullopt;
  // The largest uint64 would lose digits if it went through a double.
  p.update_count = std::numeric_limits<std::uint64_t>::max();
  // The NaN among these stats is written as null, whichever member it initialises.
  p.stats = MetricsSnapshot{3.0, kNaN, 2.5, -0.333333333333333, 1e-300, 20, 0};
  p.total_volume = 1.5e6;
  p.vwap = 190.1234;
  return p;
}

TEST(DepthPayloads, DepthUpdateTextIsWhatATreeWriterWrites) {
  const auto payload = awkward_payload();
  // Three routes must agree: the text writer, the generic text call, and the tree. The default
  // payload with empty vectors is checked too.
  EXPECT_EQ(depth_update_text(payload), dumped(tree_of(payload)));
  EXPECT_EQ(to_json_text(payload), depth_update_text(payload));
  EXPECT_EQ(to_json(payload), tree_of(payload));  // the same member list, as a tree
  EXPECT_EQ(depth_update_text(DepthUpdatePayload{}), dumped(tree_of(DepthUpdatePayload{})));
  // A book not sure, with its doubt: the texts escaped, the next try there or not.
  auto doubted = payload;
  doubted.sure = false;
  // The quotes in `what` must come out escaped, and the present `next_try_ms` is written as a
  // number.
  doubted.doubt = BookDoubtPayload{"12 updates \"lost\"", "fetching the relay's book again", 1'500, false};
  EXPECT_EQ(depth_update_text(doubted), dumped(tree_of(doubted)));
  doubted.doubt = BookDoubtPayload{"the relay started its numbering again", "fetching the relay's book", std::nullopt, true};
  EXPECT_EQ(depth_update_text(doubted), dumped(tree_of(doubted)));
  EXPECT_EQ(to_json(doubted), tree_of(doubted));
}

TEST(DepthPayloads, TradeBatchTextIsWhatATreeWriterWrites) {
  const std::vector<TradeUpdatePayload> batch = {
      {"09:30:01.123", 190.25, 100.0, ""},
      {"x\"y", 0.1, 1e21, "EDGX"},
      {"", kNaN, -0.0, "\xff bad"},  // invalid UTF-8 is replaced as the tree writer does
  };
  // The expected batch is an array of objects keyed time, price, size, exchange.
  Tree t = Tree::array();
  for (const auto& trade : batch) {
    Tree e = Tree::object();
    e["time"] = trade.time;
    e["price"] = number(trade.price);
    e["size"] = number(trade.size);
    e["exchange"] = trade.exchange;
    t.push_back(std::move(e));
  }
  EXPECT_EQ(to_json_text(batch), dumped(t));
}

TEST(DepthPayloads, SmallPayloads) {
  // A session end has no "level" key at all.
  EXPECT_EQ(to_json_text(L2ConnectionStatusPayload{false, "MSFT", std::nullopt, std::nullopt}),
            R"({"connected":false,"symbol":"MSFT","protocol":null})");
  // A missing symbol is written as null, while a missing level drops its key entirely.
  EXPECT_EQ(to_json_text(L2ConnectionStatusPayload{false, std::nullopt, std::nullopt, std::nullopt}),
            R"({"connected":false,"symbol":null,"protocol":null})");
  EXPECT_EQ(to_json_text(L2ConnectionStatusPayload{true, "AAPL", "quic", "l2"}),
            R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");
  EXPECT_EQ(to_json_text(DepthTogglePayload{"l1"}), R"({"level":"l1"})");
  EXPECT_EQ(to_json_text(CompanyInfoData{"APPLE INC", "Technology", "Computers"}),
            R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");
  EXPECT_EQ(to_json_text(LuldUpdatePayload{"AAPL", 200.5, 180.0, std::nullopt}),
            R"({"symbol":"AAPL","limit_up":200.5,"limit_down":180.0,"indicator":null})");
  EXPECT_EQ(to_json_text(LuldConnectionStatusPayload{true}), R"({"connected":true})");
}

// ---- the published picture --------------------------------------------------------------

void add(L2Book& book, std::uint8_t side, std::int32_t position, double price, std::int64_t size = 100) {
  // Side 0 feeds bids and side 1 feeds asks, as the tests read them back. Each call is one applied
  // update.
  book.apply(DepthUpdate{"X", price, size, position, side, 0});
}

std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> out;
  for (const auto& l : levels) out.push_back(l.price);
  return out;
}

TEST(DepthPicture, BidsCutToTheRowCount) {
  L2Book book("AAPL");
  // Bids run 10.00, 9.99, … 9.76, and the cut to 10 rows keeps 10.00 down to 9.91.
  for (int i = 0; i < 25; ++i) add(book, 0, i, 10.00 - 0.01 * i);
  const auto picture = picture_of(book, 10);
  ASSERT_EQ(picture.bids.size(), 10u);
  EXPECT_DOUBLE_EQ(picture.bids.front().price, 10.00);
  EXPECT_DOUBLE_EQ(picture.bids.back().price, 9.91);
  // `update_count` counts all 25 applied updates, not the 10 rows published.
  EXPECT_EQ(picture.update_count, 25u);
}

TEST(DepthPicture, AsksAtOrBelowTheBestBidAreLeftOut) {
  L2Book book("AAPL");
  add(book, 0, 0, 10.00);
  add(book, 1, 0, 9.99);
  add(book, 1, 1, 10.00);
  add(book, 1, 2, 10.01);
  // The NaN-priced ask is left out as well: only 10.01 is above the best bid.
  add(book, 1, 3, kNaN);
  const auto picture = picture_of(book, 10);
  EXPECT_EQ(prices(picture.asks), std::vector<double>{10.01});
  // The best ask still comes from the full book (9.99), so spread = 9.99 − 10.00 = −0.01.
  EXPECT_EQ(picture.best_ask, 9.99);
  EXPECT_EQ(picture.best_bid, 10.00);
  ASSERT_TRUE(picture.spread);
  EXPECT_NEAR(*picture.spread, -0.01, 1e-12);

  // Without bids nothing is left out, and the ask levels are cut like the bids.
  L2Book asks_only("AAPL");
  // Asks run 9.0 to 14.5 in steps of 0.5, and the 10 lowest are kept, starting at 9.0.
  for (int i = 0; i < 12; ++i) add(asks_only, 1, i, 9.0 + 0.5 * i);
  const auto one_sided = picture_of(asks_only, 10);
  EXPECT_EQ(one_sided.asks.size(), 10u);
  EXPECT_EQ(one_sided.asks.front().price, 9.0);
  EXPECT_EQ(one_sided.best_bid, std::nullopt);
  EXPECT_EQ(one_sided.spread, std::nullopt);
}

TEST(DepthPicture, EmptyBookWritesNullsAndNeutralPressure) {
  L2Book book("AAPL");
  auto picture = picture_of(book, 10);
  depthwatch::metrics::MetricsTracker tracker;
  // Stats from a tracker fed an empty book give pressure 1.0 and no z-score, which is written as
  // null.
  picture.stats = tracker.update(picture.bids, picture.asks, picture.best_bid);
  const auto json = Tree::parse(depth_update_text(picture));
  EXPECT_EQ(json["bids"], Tree::array());
  EXPECT_EQ(json["asks"], Tree::array());
  EXPECT_TRUE(json["best_bid"].is_null());
  EXPECT_TRUE(json["best_ask"].is_null());
  EXPECT_TRUE(json["spread"].is_null());
  EXPECT_EQ(json["pressure"], 1.0);
  EXPECT_TRUE(json["pressure_z"].is_null());
}

}  // namespace
}  // namespace kestrova2::l2_tasks
