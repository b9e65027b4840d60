// Order entry, symbol search, quotes, short locates, the state query and the time and
// text helpers, against a scripted broker.
#include "app/tests/trading_fakes.h"

#include <cmath>
#include <limits>

namespace kestrova2::trading_test {
namespace {

// Every test here runs commands against the fixture's scripted handle, and `initial` is what a
// connect starts the session with, so it must be filled in before `connect()` runs.
class OrdersTest : public TradingFixture {
 protected:
  // Gives the session one paper account, made current, plus the given positions and instruments.
  // These take effect only if this runs before `connect()`.
  void connect_with(std::vector<kt::Position> positions, std::vector<kt::Instrument> instruments = {}) {
    initial.accounts = {account("DU1", true)};
    initial.current_account = initial.accounts[0];
    initial.positions = std::move(positions);
    initial.instruments = std::move(instruments);
    handle->name = "dxtrade";  // keeps the refresh from replacing the scripted lists
    connect();
  }
  // A LIMIT, DAY order with no stop price. `price` defaults to JSON null, so callers that only
  // test quantity or connection need not pass one.
  Json place(std::string symbol, std::string side, double qty, Json price = nullptr) {
    return {{"symbol", symbol}, {"side", side}, {"orderType", "LIMIT"}, {"quantity", qty},
            {"price", price},   {"stopPrice", nullptr}, {"tif", "DAY"}};
  }
  // Returns the argument strings of the latest place_order the handle saw. Call it only once at
  // least one order has reached the handle, since `back()` on an empty list is undefined.
  std::vector<std::string> last_place() { return handle->calls("place_order").back().args; }
};

// Each sent list reads symbol as typed, side, quantity, type, price, stop ("-" for none), tif,
// closing effect and instrument id. The instrument list holds an id-less "aapl" ahead of "AAPL"
// with id 265598, and every AAPL case still sends 265598. TSLA (held short 3) bought is CLOSING
// with no instrument ("-"). ZERO (held 0) and NONE (not held) are never CLOSING.
TEST_F(OrdersTest, PlaceOrderLooksUpInstrumentAndClosingEffectBySymbolInUpperCase) {
  connect_with({position("AAPL", 10), position("AAPL", -5), position("TSLA", -3), position("ZERO", 0)},
               {instrument(std::nullopt, "aapl"), instrument("265598", "AAPL")});
  struct Case {
    std::string symbol, side;
    std::string effect, instrument_id;
    std::string sent_side;
  };
  // The side is read in any letter case, for the closing check as for the broker.
  for (const Case& c : {Case{"aapl", "SELL", "CLOSING", "265598", "SELL"}, Case{"AAPL", "BUY", "-", "265598", "BUY"},
                        Case{"AAPL", "sell", "CLOSING", "265598", "SELL"}, Case{"tsla", "BUY", "CLOSING", "-", "BUY"},
                        Case{"ZERO", "SELL", "-", "-", "SELL"}, Case{"NONE", "SELL", "-", "-", "SELL"}}) {
    auto r = run("place_order", place(c.symbol, c.side, 50, 12.5));
    ASSERT_EQ(r.value(), Json("placed"));
    const auto args = last_place();
    EXPECT_EQ(args, (std::vector<std::string>{c.symbol, c.sent_side, "50", "LIMIT", "12.5", "-", "DAY", c.effect,
                                              c.instrument_id}))
        << c.symbol << " " << c.side;
  }
  EXPECT_FALSE(handle->lock_seen_held());
}

// Order matters: the connection check comes before anything else, and after `connect()` the
// account check comes before the broker is asked.
TEST_F(OrdersTest, OrderCommandFailures) {
  // Not connected.
  EXPECT_EQ(run("place_order", place("A", "BUY", 1)).error(), "Not connected");
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "1"}}).error(), "Not connected");
  EXPECT_EQ(run("close_position", {{"positionCode", "P"}, {"symbol", "A"}}).error(), "Not connected");
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "A"}, {"fraction", 1}}).error(), "Not connected");
  // Connected but without a current account.
  connect();
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "1"}}).error(), "No account ID available");
  // Quantities that are no order at all.
  for (double q : {0.0, -5.0}) {
    EXPECT_EQ(run("place_order", place("A", "BUY", q)).error(), fmt::format("Invalid quantity: {}", q));
  }
  // Both quantity refusals happened before the broker was called.
  EXPECT_TRUE(handle->calls("place_order").empty());
  // The broker's refusal is its own text.
  handle->place_result = std::unexpected(Error::ConfigError("Unsupported side: X"));
  EXPECT_EQ(run("place_order", place("A", "X", 1)).error(), "config error: Unsupported side: X");
  handle->close_result = std::unexpected(Error::ConfigError("Use close_symbol_position for A instead"));
  EXPECT_EQ(run("close_position", {{"positionCode", "P"}, {"symbol", "A"}}).error(),
            "config error: Use close_symbol_position for A instead");
  // The positionCode and symbol were still handed to the broker, in that order, even though it
  // refused.
  EXPECT_EQ(handle->calls("close_position").at(0).args, (std::vector<std::string>{"P", "A"}));
  // An argument the shell cannot read never reaches the body.
  EXPECT_EQ(run("place_order", {{"symbol", "A"}}).error().rfind("invalid args `side` for command `place_order`", 0), 0u);
}

// cancel_order takes the account from the session, not from the arguments: DU1 goes first, then
// the chain id.
TEST_F(OrdersTest, CancelOrderSendsTheCurrentAccount) {
  connect_with({});
  EXPECT_EQ(run("cancel_order", {{"orderChainId", "77"}}).value(), Json("cancelled"));
  EXPECT_EQ(handle->calls("cancel_order").at(0).args, (std::vector<std::string>{"DU1", "77"}));
}

// Traced sizes follow. LONG 101 × 0.5 = 50.5 is sent as 51. SHORT −3 × 0.5 = 1.5 is sent as a BUY
// of 2. Fractions 1.5 and 7 on HUNDRED both send the whole 100. HUNDRED 100 × 0.001 = 0.1 is sent
// as 1. TINY 0.4 × 0.5 is sent as its whole 0.4.
TEST_F(OrdersTest, CloseSymbolPositionSizesTheClosingOrder) {
  connect_with({position("LONG", 101), position("SHORT", -3), position("TINY", 0.4), position("HUNDRED", 100),
                position(std::nullopt, 7, "CODE1"), position("NOQTY", std::nullopt)},
               {instrument("i-long", "LONG")});
  struct Case {
    std::string symbol;
    double fraction;
    Json price;
    std::vector<std::string> sent;  // symbol, side, qty, type, price, stop, tif, effect, instrument
  };
  // A null price makes a MARKET order and a given price a LIMIT. The symbol is matched in upper
  // case. "code1" finds the symbol-less position by its code, CODE1. Only LONG has a cached
  // instrument id.
  const std::vector<Case> cases = {
      {"long", 0.5, nullptr, {"LONG", "SELL", "51", "MARKET", "-", "-", "DAY", "CLOSING", "i-long"}},
      {"SHORT", 0.5, 12.34, {"SHORT", "BUY", "2", "LIMIT", "12.34", "-", "DAY", "CLOSING", "-"}},
      {"HUNDRED", 1.5, nullptr, {"HUNDRED", "SELL", "100", "MARKET", "-", "-", "DAY", "CLOSING", "-"}},
      {"HUNDRED", 7, nullptr, {"HUNDRED", "SELL", "100", "MARKET", "-", "-", "DAY", "CLOSING", "-"}},
      {"HUNDRED", 0.001, nullptr, {"HUNDRED", "SELL", "1", "MARKET", "-", "-", "DAY", "CLOSING", "-"}},
      {"TINY", 0.5, nullptr, {"TINY", "SELL", "0.4", "MARKET", "-", "-", "DAY", "CLOSING", "-"}},
      {"code1", 1, nullptr, {"CODE1", "SELL", "7", "MARKET", "-", "-", "DAY", "CLOSING", "-"}},
  };
  for (const auto& c : cases) {
    auto r = run("close_symbol_position", {{"symbol", c.symbol}, {"fraction", c.fraction}, {"price", c.price}});
    ASSERT_TRUE(r.has_value()) << c.symbol << ": " << r.error();
    EXPECT_EQ(last_place(), c.sent) << c.symbol << " " << c.fraction;
  }
  // Both refusals name the symbol as the trader typed it. A position whose quantity is missing
  // counts as zero.
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "nope"}, {"fraction", 1}}).error(), "No position found for nope");
  EXPECT_EQ(run("close_symbol_position", {{"symbol", "NOQTY"}, {"fraction", 1}}).error(),
            "Position for NOQTY has zero quantity");
}

// Every case must fail before any order is sent; the valid orders at the end show where the bounds
// lie.
TEST_F(OrdersTest, ArgumentsOutsideTheirBoundsAreRefusedBeforeAnythingIsSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NANQ and INFQ hold positions whose quantities are not finite, for the "no valid quantity"
  // refusals.
  connect_with({position("HELD", 100), position("NANQ", nan), position("INFQ", -inf)});
  // Starts from a valid LIMIT order. `update` overwrites only the top-level keys given, so each
  // case changes just what it names.
  const auto order = [](Json changes) {
    Json j = {{"symbol", "AAPL"}, {"side", "BUY"},         {"orderType", "LIMIT"}, {"quantity", 10},
              {"price", 12.5},    {"stopPrice", nullptr}, {"tif", "DAY"}};
    j.update(changes);
    return j;
  };
  // Starts from a valid close of half of HELD at market, changed the same way.
  const auto close = [](Json changes) {
    Json j = {{"symbol", "HELD"}, {"fraction", 0.5}, {"price", nullptr}};
    j.update(changes);
    return j;
  };
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // 1e308 is refused, so a limit price has an upper bound as well as a lower one. Time in force is
  // case-sensitive and the empty string is refused. In the symbol refusals, tab, newline, NUL and
  // a two-byte UTF-8 control character are all refused and shown escaped inside quotes.
  const std::vector<Case> cases{
      {"place_order", order({{"price", -5}}), "Invalid limit price: -5"},
      {"place_order", order({{"price", 0}}), "Invalid limit price: 0"},
      {"place_order", order({{"price", 1e308}}), "Invalid limit price: 1e+308"},
      {"place_order", order({{"price", inf}}), "Invalid limit price: inf"},
      {"place_order", order({{"price", nan}}), "Invalid limit price: nan"},
      {"place_order", order({{"orderType", "STOP_LIMIT"}, {"stopPrice", -1}}), "Invalid stop price: -1"},
      {"place_order", order({{"orderType", "STOP_LIMIT"}, {"stopPrice", 12}, {"price", 0}}), "Invalid limit price: 0"},
      {"place_order", order({{"orderType", "STOP_MARKET"}, {"stopPrice", 0}}), "Invalid stop price: 0"},
      {"place_order", order({{"tif", "GTD"}}), "Invalid time in force: \"GTD\""},
      {"place_order", order({{"tif", "gtc"}}), "Invalid time in force: \"gtc\""},
      {"place_order", order({{"tif", ""}}), "Invalid time in force: \"\""},
      // Sides and order types no broker takes: the broker's own refusal texts.
      {"place_order", order({{"side", "SSHORT"}}), "config error: Unsupported side: SSHORT"},
      {"place_order", order({{"side", ""}}), "config error: Unsupported side: "},
      {"place_order", order({{"side", "BUY "}}), "config error: Unsupported side: BUY "},
      {"place_order", order({{"orderType", "STOP"}}), "config error: Unsupported order type: STOP"},
      {"place_order", order({{"orderType", "market"}}), "config error: Unsupported order type: market"},
      {"place_order", order({{"symbol", ""}}), "Invalid symbol: \"\""},
      {"place_order", order({{"symbol", "AAPL\n"}}), "Invalid symbol: \"AAPL\\n\""},
      {"place_order", order({{"symbol", "A\tB"}}), "Invalid symbol: \"A\\tB\""},
      {"place_order", order({{"symbol", std::string("A\0B", 3)}}), "Invalid symbol: \"A\\0B\""},
      {"place_order", order({{"symbol", "A\xC2\x85"}}), "Invalid symbol: \"A\xC2\x85\""},  // C1 next line
      {"close_symbol_position", close({{"fraction", 0}}), "Invalid fraction: 0"},
      {"close_symbol_position", close({{"fraction", -1}}), "Invalid fraction: -1"},
      {"close_symbol_position", close({{"fraction", nan}}), "Invalid fraction: nan"},
      {"close_symbol_position", close({{"fraction", inf}}), "Invalid fraction: inf"},
      {"close_symbol_position", close({{"price", -5}}), "Invalid limit price: -5"},
      {"close_symbol_position", close({{"price", 0}}), "Invalid limit price: 0"},
      {"close_symbol_position", close({{"symbol", ""}}), "Invalid symbol: \"\""},
      {"close_symbol_position", close({{"symbol", "HELD\n"}}), "Invalid symbol: \"HELD\\n\""},
      {"close_symbol_position", close({{"symbol", "nanq"}}), "Position for nanq has no valid quantity"},
      {"close_symbol_position", close({{"symbol", "INFQ"}, {"fraction", 1}}), "Position for INFQ has no valid quantity"},
  };
  // close_symbol_position also sends through place_order, so the empty call list checked after the
  // loop covers both commands.
  for (const auto& c : cases) {
    const auto r = run(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  EXPECT_TRUE(handle->calls("place_order").empty());

  // Inside the bounds the orders go out as they always did.
  ASSERT_TRUE(run("place_order", order({{"tif", "GTX"}, {"price", 0.0001}})).has_value());
  // A price as small as 0.0001 and the tif GTX both pass.
  EXPECT_EQ(last_place(), (std::vector<std::string>{"AAPL", "BUY", "10", "LIMIT", "0.0001", "-", "GTX", "-", "-"}));
  // A MARKET order does not check its price: −5 goes out unchanged as "-5".
  ASSERT_TRUE(run("place_order", order({{"orderType", "MARKET"}, {"price", -5}, {"tif", "IOC"}})).has_value());
  EXPECT_EQ(last_place(), (std::vector<std::string>{"AAPL", "BUY", "10", "MARKET", "-5", "-", "IOC", "-", "-"}));
  ASSERT_TRUE(run("place_order", order({{"orderType", "STOP_MARKET"}, {"price", nullptr}, {"stopPrice", 11}, {"tif", "GTC"}}))
                  .has_value());
  EXPECT_EQ(last_place(), (std::vector<std::string>{"AAPL", "BUY", "10", "STOP_MARKET", "-", "11", "GTC", "-", "-"}));
  // A fraction of 2.5 on HELD 100 closes at most the held 100, at the given limit price 3.25.
  ASSERT_TRUE(run("close_symbol_position", close({{"fraction", 2.5}, {"price", 3.25}})).has_value());
  EXPECT_EQ(last_place(), (std::vector<std::string>{"HELD", "SELL", "100", "LIMIT", "3.25", "-", "DAY", "CLOSING", "-"}));
}

// ---- search and quotes ----

TEST_F(OrdersTest, SearchSymbolPrefersTheCacheThenTheBrokersSearchThenItsDetails) {
  // A key EASY_TO_BORROW with the exact value "true" reads as ETB.
  auto etb = instrument("1", "AB", "ab desc");
  etb.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}};
  // The cache lists ABCD before AB, yet the query "ab" returns AB. An exact match therefore wins
  // over the prefix pass, which runs only when nothing matches exactly.
  connect_with({}, {instrument("0", "ABCD", "longer"), etb, instrument("2", "abx", "lower")});

  EXPECT_EQ(run("search_symbol", {{"query", "ab"}}).value().dump(),
            R"({"borrow_status":"ETB","description":"ab desc","symbol":"AB"})");
  EXPECT_EQ(run("search_symbol", {{"query", "abc"}}).value()["symbol"], "ABCD");  // prefix pass
  EXPECT_EQ(run("search_symbol", {{"query", "ABX"}}).value()["symbol"], "abx");   // stored in lower case
  // All three queries were answered from the cache, so the broker's search was never called.
  EXPECT_TRUE(handle->calls("search_symbol").empty());

  kt::SymbolSuggest longer;
  longer.symbol = "ZZZZ";
  kt::SymbolSuggest exact;
  exact.symbol = "ZZ";
  exact.description = "exact";
  // The broker returns the longer ZZZZ first; the exact ZZ is still the one chosen.
  handle->suggestions = std::vector<kt::SymbolSuggest>{longer, exact};
  EXPECT_EQ(run("search_symbol", {{"query", "zz"}}).value().dump(),
            R"({"borrow_status":null,"description":"exact","symbol":"ZZ"})");
  // The query reaches the broker's search upper-cased.
  EXPECT_EQ(handle->calls("search_symbol").back().args[0], "ZZ");

  // With the search failing, the answer falls back to the broker's instrument details. Its key
  // only contains EASY_TO_BORROW and its value is "TRUE", not "true", so it reads HTB.
  handle->suggestions = std::unexpected(Error::HttpError("search down"));
  auto htb = instrument("3", "QQ");
  htb.additionalFields = std::map<std::string, std::string>{{"X_EASY_TO_BORROW_Y", "TRUE"}};
  handle->instrument = htb;
  EXPECT_EQ(run("search_symbol", {{"query", "qq"}}).value().dump(),
            R"({"borrow_status":"HTB","description":"","symbol":"QQ"})");
  // When the details also fail, the command answers null rather than an error.
  handle->instrument = std::unexpected(Error::ConfigError("No contract found for QQ"));
  EXPECT_EQ(run("search_symbol", {{"query", "qq"}}).value(), Json(nullptr));
}

TEST_F(OrdersTest, SearchWithoutBrokerAnswersFromTheCacheOnly) {
  EXPECT_EQ(run("search_symbol", {{"query", "x"}}).error(), "Not connected");
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", Json::array()}}).error(), "Not connected");
}

// Even an empty list is passed to the broker, exactly once.
TEST_F(OrdersTest, SubscribeQuotesPassesTheListOnce) {
  connect_with({});
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", Json::array()}}).value(), Json(nullptr));
  EXPECT_EQ(handle->calls("subscribe_quotes").size(), 1u);
  handle->quotes_result = std::unexpected(Error::HttpError("x"));
  EXPECT_EQ(run("subscribe_quotes", {{"symbols", {"b", "A"}}}).error(), "Subscribe failed: HTTP error: x");
  // The symbols go to the broker as given: not upper-cased and not reordered.
  EXPECT_EQ(handle->calls("subscribe_quotes").back().args, (std::vector<std::string>{"b", "A"}));
}

// Traced rules: no map, or no matching key, gives no status. The key must contain EASY_TO_BORROW
// in upper case. Only the exact value "true" gives ETB; any other value, including "TRUE", gives
// HTB.
TEST(BorrowStatus, ReadsTheFirstEasyToBorrowKey) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(trading_cmds::borrow_status_from(std::nullopt), std::nullopt);
  EXPECT_EQ(trading_cmds::borrow_status_from(M{}), std::nullopt);
  EXPECT_EQ(trading_cmds::borrow_status_from(M{{"EASY_TO_BORROW", "true"}}), "ETB");
  EXPECT_EQ(trading_cmds::borrow_status_from(M{{"IS_EASY_TO_BORROW_FLAG", "false"}}), "HTB");
  EXPECT_EQ(trading_cmds::borrow_status_from(M{{"EASY_TO_BORROW", "TRUE"}}), "HTB");
  EXPECT_EQ(trading_cmds::borrow_status_from(M{{"easy_to_borrow", "true"}}), std::nullopt);
}

// ---- short locates ----

TEST_F(OrdersTest, ShortLocateGettersAnswerAndAnnounceTheStoredLists) {
  // With no session yet, both getters answer empty lists. Only the destinations getter also
  // announces an event.
  EXPECT_EQ(run("get_short_locate_destinations").value(), Json::array());
  EXPECT_EQ(run("get_short_locate_requests").value(), Json::array());
  EXPECT_EQ(names(), std::vector<std::string>{"short-locate-destinations"});
  sink->clear();

  kt::ShortLocateRequest r;
  r.id = "R1";
  r.symbol = "GME";
  initial.short_locate_requests = {r};
  initial.short_locate_destinations = {"A", "B"};
  connect();
  ASSERT_TRUE(run("disconnect_broker").has_value());  // the lists survive the session
  sink->clear();
  EXPECT_EQ(run("get_short_locate_destinations").value(), Json::array({"A", "B"}));
  EXPECT_EQ(run("get_short_locate_requests").value()[0]["id"], "R1");
  // Once there are lists, each getter announces its own event.
  EXPECT_EQ(names(), (std::vector<std::string>{"short-locate-destinations", "short-locate-update"}));
}

// The symbol is upper-cased but its leading blank is kept, becoming " GME". The quantity is sent
// as the integer text "100".
TEST_F(OrdersTest, ShortLocateForwarding) {
  const Json request = {{"symbol", " gme"}, {"quantity", 100}, {"destination", "LOC"}};
  EXPECT_EQ(run("request_short_locate", request).error(), "Not connected");
  connect();
  // The fake's default answer for a locate request is this unsupported error, passed through as it
  // came.
  EXPECT_EQ(run("request_short_locate", request).error(), "HTTP error: Short locate not supported");
  EXPECT_EQ(handle->calls("request_short_locate").at(0).args, (std::vector<std::string>{" GME", "100", "LOC"}));
  // Zero and negative quantities are refused before the broker is called.
  for (int q : {0, -100}) {
    EXPECT_EQ(run("request_short_locate", {{"symbol", "A"}, {"quantity", q}, {"destination", "L"}}).error(),
              fmt::format("Invalid quantity: {}", q));
  }
  // 150.5 does not parse as the integer quantity, so the shell refuses it before the command body
  // runs.
  EXPECT_EQ(run("request_short_locate", {{"symbol", "A"}, {"quantity", 150.5}, {"destination", "L"}})
                .error()
                .rfind("invalid args `quantity`", 0),
            0u);
  // Of all the locate requests above, only the first one reached the handle.
  EXPECT_EQ(handle->calls("request_short_locate").size(), 1u);

  // Accept and decline share one scripted result, and the locate id is passed without any change
  // of case.
  handle->locate_result = Result<void>{};
  EXPECT_EQ(run("accept_short_locate", {{"locateId", "id-1"}}).value(), Json(nullptr));
  EXPECT_EQ(run("decline_short_locate", {{"locateId", "Id-2"}}).value(), Json(nullptr));
  EXPECT_EQ(handle->calls("accept_short_locate").at(0).args[0], "id-1");
  EXPECT_EQ(handle->calls("decline_short_locate").at(0).args[0], "Id-2");
  handle->locate_result = std::unexpected(Error::HttpError("REJECTED: no"));
  EXPECT_EQ(run("decline_short_locate", {{"locateId", "x"}}).error(), "HTTP error: REJECTED: no");
}

// ---- state query ----

TEST_F(OrdersTest, GetTradingStateFollowsTheSession) {
  // Before any connect, the state and the account are both null.
  EXPECT_EQ(run("get_trading_state").value().dump(), R"({"account":null,"connected":false,"state":null})");
  connect();
  auto snapshot = run("get_trading_state").value();
  EXPECT_EQ(snapshot["connected"], true);
  EXPECT_TRUE(snapshot["account"].is_null());
  EXPECT_TRUE(snapshot["state"].is_object());
  // After a disconnect the snapshot is no longer connected, but the last trading state is still
  // returned.
  ASSERT_TRUE(run("disconnect_broker").has_value());
  snapshot = run("get_trading_state").value();
  EXPECT_EQ(snapshot["connected"], false);
  EXPECT_TRUE(snapshot["state"].is_object());
}

// ---- helpers ----

std::int64_t ms(const char* iso) {
  std::tm tm{};
  int millis = 0;
  // Reads "Y-M-DTh:m:s.mmm" as a UTC time; the milliseconds are kept apart from `tm`.
  std::sscanf(iso, "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
              &millis);
  // `tm` counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // `timegm` reads `tm` as UTC and returns seconds. For example, 14:30:00.125 on a winter day
  // becomes that day's UTC seconds × 1000 + 125.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

// In winter New York is UTC−5, so its midnight is 05:00 UTC; in summer it is UTC−4, so 04:00 UTC.
// On the day clocks go forward, midnight still falls in winter time (05:00). On the day they go
// back, it still falls in summer time (04:00). The last case, 03:30 UTC, is 22:30 of the previous
// day in New York, so that earlier day's start is returned.
TEST(NewYorkTime, TheTradingDayStartsAtNewYorkMidnight) {
  struct Case {
    const char* now;
    const char* start;
  };
  for (const auto& c : {Case{"2024-01-15T14:30:00.000", "2024-01-15T05:00:00.000"},
                        Case{"2024-07-15T13:30:00.000", "2024-07-15T04:00:00.000"},
                        Case{"2024-03-10T12:00:00.000", "2024-03-10T05:00:00.000"},
                        Case{"2024-11-03T12:00:00.000", "2024-11-03T04:00:00.000"},
                        Case{"2024-01-16T03:30:00.000", "2024-01-15T05:00:00.000"}}) {
    EXPECT_EQ(trading_cmds::new_york_day_start_ms(ms(c.now)), ms(c.start)) << c.now;
  }
}

TEST(NewYorkTime, PrintTimesAreNewYorkWallClockWithMilliseconds) {
  // 14:30 UTC in winter and 13:30 UTC in summer both read 09:30 in New York, with the milliseconds
  // kept.
  EXPECT_EQ(trading_cmds::new_york_time_text(ms("2024-01-15T14:30:00.125")), "09:30:00.125");
  EXPECT_EQ(trading_cmds::new_york_time_text(ms("2024-07-15T13:30:00.125")), "09:30:00.125");
  EXPECT_EQ(trading_cmds::new_york_time_text(ms("2024-11-03T05:30:00.000")), "01:30:00.000");  // first 01:30
  EXPECT_EQ(trading_cmds::new_york_time_text(ms("2024-11-03T06:30:00.000")), "01:30:00.000");  // second 01:30
  // Times at the extremes of the 64-bit range give an empty text instead of a clock reading.
  EXPECT_EQ(trading_cmds::new_york_time_text(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(trading_cmds::new_york_time_text(std::numeric_limits<std::int64_t>::min()), "");
}

TEST(UpperCase, MapsUnicodeAndKeepsBlanksAndBadBytes) {
  // Blanks and punctuation pass through unchanged.
  EXPECT_EQ(trading_cmds::to_upper(" brk.b "), " BRK.B ");
  EXPECT_EQ(trading_cmds::to_upper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");  // été
  // The literal is split so that the hex escape does not swallow the following "e". The expected
  // text shows ß becoming "SS", which makes the result longer than the input.
  EXPECT_EQ(trading_cmds::to_upper("stra\xc3\x9f" "e"), "STRASSE");
  // A byte that is not valid UTF-8 is kept as it is while the letters around it are upper-cased;
  // the split literal again stops "b" from joining the escape.
  EXPECT_EQ(trading_cmds::to_upper("a\xff" "b"), "A\xff" "B");
}

}  // namespace
}  // namespace kestrova2::trading_test
