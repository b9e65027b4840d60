// The pure conversions of the Interactive Brokers adapter: TWS records to core records.
#include "core/src/ibkr/mod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrova_core::ibkr {
namespace {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;
// Quiet NaN fed in as a position size, an average fill price and a minimum tick, to check how each
// conversion treats a value that is not a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only an exact, case-sensitive match with a table word gets mapped, so "submitted" and
// "PendingCancel" fall through to upper-casing. Upper-casing reaches beyond ASCII (ü becomes Ü)
// and passes the invalid byte 0xff through unchanged. The empty status stays empty.
TEST(IbkrOrderStatusWords, TableThenUpperCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ApiPending", "PENDING"}, {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},  {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},
      // Only exact matches use the table; everything else is upper-cased.
      {"submitted", "SUBMITTED"}, {"filled", "FILLED"}, {"PendingCancel", "PENDINGCANCEL"}, {"", ""},
      {"\u00fcbung", "\u00dcBUNG"}, {"bad\xff", "BAD\xff"},
  };
  // Streaming the input into each expectation names the failing case, since one test body covers
  // every row.
  for (const auto& [in, out] : cases) EXPECT_EQ(types::normalize_order_status(in), out) << in;
}

// Minimal open-order record: 10 AAPL on account DU111 with order state PreSubmitted, so any test
// that gives no status record sees the status PENDING.
tws::OpenOrder open_order(tws::OrderId id, std::string action, std::string type, std::string tif) {
  tws::OpenOrder o;
  o.order_id = id;
  o.contract.symbol = "AAPL";
  o.action = std::move(action);
  o.total_quantity = 10;
  o.order_type = std::move(type);
  o.tif = std::move(tif);
  o.account = "DU111";
  o.order_state_status = "PreSubmitted";
  return o;
}

// SSHORT and SLONG both become SELL. MKT, LMT, STP and "STP LMT" get core names, TRAIL is kept,
// and an unmatched "stp" passes through as is, not upper-cased as statuses are. DAY, GTC, IOC and
// GTD are kept, while FOK, OPG, DTC and AUC all fall back to DAY.
TEST(IbkrOrderFromIbkr, MapsSideTypeAndTimeInForce) {
  struct Case {
    std::string action, type, tif;
    std::string side, core_type, core_tif;
  };
  const std::vector<Case> cases{
      {"BUY", "MKT", "DAY", "BUY", "MARKET", "DAY"},       {"SELL", "LMT", "GTC", "SELL", "LIMIT", "GTC"},
      {"SSHORT", "STP", "IOC", "SELL", "STOP", "IOC"},     {"SLONG", "STP LMT", "GTD", "SELL", "STOP_LIMIT", "GTD"},
      {"BUY", "TRAIL", "FOK", "BUY", "TRAIL", "DAY"},      {"BUY", "stp", "OPG", "BUY", "stp", "DAY"},
      {"BUY", "LMT", "DTC", "BUY", "LIMIT", "DAY"},        {"BUY", "LMT", "AUC", "BUY", "LIMIT", "DAY"},
  };
  for (const auto& c : cases) {
    const auto o = types::order_from_ibkr(open_order(7, c.action, c.type, c.tif));
    EXPECT_EQ(o.side, c.side) << c.action;
    EXPECT_EQ(o.type, c.core_type) << c.type;
    EXPECT_EQ(o.tif, c.core_tif) << c.tif;
    // Both the tif and timeInForce members carry the same value, so each is checked on its own.
    EXPECT_EQ(o.timeInForce, c.core_tif) << c.tif;
  }
}

// Order id -1, an empty account and a client id check that odd values are carried over as given
// and not dropped.
TEST(IbkrOrderFromIbkr, StatusRecordDecidesStatusAndFills) {
  auto order = open_order(-1, "BUY", "LMT", "DAY");
  order.lmt_price = 150.25;
  order.account = "";
  order.client_id = 7;

  // With no status record, the status comes from the record's own order state, and all three ids
  // come out as the order id text "-1".
  const auto plain = types::order_from_ibkr(order);
  kt::Order expected;
  expected.account = "";
  expected.orderId = "-1";
  expected.orderChainId = "-1";
  expected.clientOrderId = "-1";
  expected.instrument = "AAPL";
  expected.side = "BUY";
  expected.type = "LIMIT";
  expected.tif = "DAY";
  expected.timeInForce = "DAY";
  expected.quantity = 10.0;
  expected.limitPrice = 150.25;
  expected.status = "PENDING";
  expected.clientId = 7;  // the only client that can cancel it
  EXPECT_EQ(plain, expected);  // every other member stays absent

  // A status record overrides the order state (Submitted becomes WORKING) and supplies the filled
  // and remaining quantities.
  tws::OrderStatus status;
  status.status = "Submitted";
  status.filled = 0;
  status.remaining = 10;
  status.avg_fill_price = 0;
  auto with = types::order_from_ibkr(order, &status);
  EXPECT_EQ(with.status, "WORKING");
  EXPECT_EQ(with.filledQuantity, 0.0);
  EXPECT_EQ(with.remainingQuantity, 10.0);
  EXPECT_FALSE(with.averagePrice.has_value());  // nothing filled yet

  // The quantity filled is still 0 here, yet 150.1 below is kept. So the absence turns on the
  // price alone: 0, NaN and -1 all give none.
  for (const double bad : {kNaN, -1.0}) {
    status.avg_fill_price = bad;
    EXPECT_FALSE(types::order_from_ibkr(order, &status).averagePrice.has_value());
  }
  status.avg_fill_price = 150.1;
  EXPECT_EQ(types::order_from_ibkr(order, &status).averagePrice, 150.1);

  // Once the optional limit price is reset, the converted limit price is absent rather than zero.
  order.lmt_price.reset();
  EXPECT_FALSE(types::order_from_ibkr(order).limitPrice.has_value());  // absent, not 0
}

// A nonzero permanent id becomes both orderId and orderChainId. A zero permanent id falls back to
// the TWS order id, so 0 with 11 gives "11". clientOrderId is always the TWS order id as text,
// including 0 and -1.
TEST(IbkrOrderIdentity, ThePermanentIdKeepsOrdersApartTheOrderIdGoesForCancels) {
  struct Case {
    std::int64_t perm_id;
    tws::OrderId order_id;
    std::string identity;
  };
  // An order placed in TWS (id 0), two clients' orders of the same id, a reused id after a
  // gateway restart: only the permanent ids tell them apart.
  for (const auto& c : {Case{9011, 11, "9011"}, Case{9012, 11, "9012"}, Case{5001, 0, "5001"}, Case{0, 11, "11"},
                        Case{0, -1, "-1"}}) {
    auto record = open_order(c.order_id, "BUY", "LMT", "DAY");
    record.perm_id = c.perm_id;
    const auto o = types::order_from_ibkr(record);
    EXPECT_EQ(o.orderId, c.identity) << c.perm_id;
    EXPECT_EQ(o.orderChainId, c.identity);
    EXPECT_EQ(o.clientOrderId, std::to_string(c.order_id));
  }
}

TEST(IbkrOrderIdentity, CompletedOrdersAndStatusesWithoutARecord) {
  tws::CompletedOrder done;
  done.contract.symbol = "MSFT";
  done.action = "SELL";
  done.total_quantity = 5;
  done.order_type = "LMT";
  done.lmt_price = 410.5;
  done.tif = "GTC";
  done.account = "DU111";
  done.perm_id = 9011;
  done.order_state_status = "Cancelled";
  done.filled_quantity = 2;
  auto o = types::order_from_completed(done);
  EXPECT_EQ(o.orderId, "9011");
  EXPECT_EQ(o.orderChainId, "9011");
  EXPECT_FALSE(o.clientOrderId.has_value());  // not on the wire
  EXPECT_FALSE(o.clientId.has_value());       // nor this
  EXPECT_EQ(o.status, "CANCELLED");
  EXPECT_EQ(o.instrument, "MSFT");
  EXPECT_EQ(o.side, "SELL");
  EXPECT_EQ(o.limitPrice, 410.5);
  EXPECT_EQ(o.tif, "GTC");
  EXPECT_EQ(o.filledQuantity, 2.0);
  // The optional second argument supplies the TWS order id that a completed-order record does not
  // carry.
  EXPECT_EQ(types::order_from_completed(done, 11).clientOrderId, "11");

  // order_from_status builds an order from the status record alone: ids come from perm_id and
  // order_id, and client 0 is kept as a present value, not dropped as absent.
  tws::OrderStatus status;
  status.order_id = 11;
  status.perm_id = 9011;
  status.status = "Cancelled";
  status.filled = 2;
  status.remaining = 3;
  status.avg_fill_price = 410.4;
  status.client_id = 0;  // TWS itself, or API client 0: a client all the same
  kt::Order expected;
  expected.orderId = "9011";
  expected.orderChainId = "9011";
  expected.clientOrderId = "11";
  expected.clientId = 0;
  expected.status = "CANCELLED";
  expected.filledQuantity = 2.0;
  expected.remainingQuantity = 3.0;
  expected.averagePrice = 410.4;
  EXPECT_EQ(types::order_from_status(status), expected);  // nothing the status does not say

  // Only these four exact words are final. The check is case-sensitive ("filled" is not final),
  // PendingCancel still counts as open, and the empty word is not final.
  for (const std::string word : {"Filled", "Cancelled", "ApiCancelled", "Inactive"}) {
    EXPECT_TRUE(types::is_final_status(word)) << word;
  }
  for (const std::string word : {"Submitted", "PreSubmitted", "PendingCancel", "filled", ""}) {
    EXPECT_FALSE(types::is_final_status(word)) << word;
  }
}

// A completed order's time is the gateway's, in the zone it names, as UTC text; a text in
// another form gives none (the order then keeps the time it was first seen).
TEST(IbkrOrderTimes, ACompletedOrdersTimeIsTheGatewaysInItsZone) {
  // A named zone is applied with its offset for that date: 10:00 New York in January (UTC-5) gives
  // 15:00Z, and 10:00 in July (UTC-4) gives 14:00Z. The dash form with no zone is read as UTC. The
  // space form with no zone, an unknown zone, month 13, ISO text and empty text all give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"20240102 10:00:00 America/New_York", "2024-01-02T15:00:00.000Z"},
      {"20240702 10:00:00 US/Eastern", "2024-07-02T14:00:00.000Z"},  // daylight saving time
      {"20240102 15:00:00 UTC", "2024-01-02T15:00:00.000Z"},
      {"20240102-15:00:00", "2024-01-02T15:00:00.000Z"},
      {"20240102 15:00:00", std::nullopt},  // a local time of no named zone
      {"20240102 15:00:00 Mars/Olympus", std::nullopt},
      {"20241302 15:00:00 UTC", std::nullopt},
      {"2024-01-02T15:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(types::completed_time_text(text), expected) << text;

  // order_from_completed puts the converted completion time into issueTime.
  tws::CompletedOrder done;
  done.perm_id = 9011;
  done.completed_time = "20240102 10:00:00 America/New_York";
  EXPECT_EQ(types::order_from_completed(done).issueTime, "2024-01-02T15:00:00.000Z");
}

// paperMoney is true for DU111 but false for U222, for lower-case du111 and for the empty id. The
// id fills both id and accountCode, and the currency is USD in every case.
TEST(IbkrAccountFromIbkr, OnlyDuIsPaper) {
  const std::vector<std::pair<std::string, bool>> cases{{"DU111", true}, {"U222", false}, {"du111", false}, {"", false}};
  for (const auto& [id, paper] : cases) {
    const auto a = types::account_from_ibkr(id);
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.accountCode, id);
    EXPECT_EQ(a.paperMoney, paper) << id;
    EXPECT_EQ(a.currency, "USD");
    EXPECT_FALSE(a.cashType.has_value());
    EXPECT_FALSE(a.tradeAssetTypes.has_value());
  }
}

// Builds a position row with only the fields positions_from_ibkr reads in this test.
tws::Position position(std::string account, std::int64_t con_id, std::string symbol, double qty, double cost) {
  tws::Position p;
  p.account = std::move(account);
  p.contract.con_id = con_id;
  p.contract.symbol = std::move(symbol);
  p.position = qty;
  p.avg_cost = cost;
  return p;
}

// Only rows whose account equals "A1" exactly and whose quantity is not zero survive; "a1", A2 and
// FLAT are dropped. The uid joins account and contract id ("A1-42"). cost is 100 × 12.5 = 1250,
// positive even for a short position, and costBasis is the average cost.
TEST(IbkrFetchConversions, PositionsOfTheAccountThatAreHeld) {
  const std::vector<tws::Position> rows{position("A1", 42, "XYZ", -100, 12.5), position("A1", 43, "FLAT", 0, 1),
                                        position("a1", 44, "CASE", 5, 1), position("A2", 45, "OTHER", 5, 1),
                                        position("A1", 46, "ODD", kNaN, 2)};
  const auto out = positions_from_ibkr(rows, "A1");
  ASSERT_EQ(out.size(), 2u);
  kt::Position expected;
  expected.uid = "A1-42";
  expected.accountId = "A1";
  expected.positionKey = kt::PositionKey{"42", "XYZ"};
  expected.quantity = -100.0;
  expected.cost = 1250.0;
  expected.costBasis = 12.5;
  expected.symbol = "XYZ";
  EXPECT_EQ(out[0], expected);
  // A NaN quantity fails the comparison with zero, so the row is kept.
  EXPECT_EQ(out[1].symbol, "ODD");  // a NaN position is not zero
}

// A status record is applied to an open order only if it came earlier in the list. early precedes
// order 1 and fills it. late follows order 2, so order 2 keeps its own state and no fill.
TEST(IbkrFetchConversions, StatusCountsOnlyWhenItCameBeforeTheOrder) {
  tws::OrderStatus early;
  early.order_id = 1;
  early.status = "Filled";
  early.filled = 10;
  early.avg_fill_price = 9.5;
  tws::OrderStatus late = early;
  late.order_id = 2;
  const std::vector<tws::OpenOrderItem> items{early, open_order(1, "BUY", "LMT", "DAY"),
                                              open_order(2, "SELL", "MKT", "DAY"), late};
  const auto out = orders_from_ibkr(items);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].status, "FILLED");
  EXPECT_EQ(out[0].averagePrice, 9.5);
  EXPECT_EQ(out[1].status, "PENDING");  // its own order-state status
  EXPECT_FALSE(out[1].filledQuantity.has_value());
}

// A completed order whose permanent id matches an open one takes that open order's place and keeps
// its clientOrderId. Completed orders with no open match are appended after all open ones, with no
// clientOrderId.
TEST(IbkrFetchConversions, TheDaysOrdersAreTheOpenOnesThenTheCompletedOnes) {
  auto open = open_order(11, "BUY", "LMT", "DAY");
  open.perm_id = 9011;
  auto other = open_order(12, "SELL", "LMT", "DAY");
  other.perm_id = 9012;
  tws::CompletedOrder ended;  // order 11 ended between the two requests
  ended.contract.symbol = "AAPL";
  ended.perm_id = 9011;
  ended.order_state_status = "Filled";
  tws::CompletedOrder earlier;
  earlier.contract.symbol = "MSFT";
  earlier.perm_id = 8000;
  earlier.order_state_status = "Cancelled";
  const auto out = orders_from_ibkr(DayOrders{{open, other}, {ended, earlier}, std::nullopt});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].orderId, "9011");
  EXPECT_EQ(out[0].status, "FILLED");
  EXPECT_EQ(out[0].clientOrderId, "11");  // from the open-order record of the same permanent id
  EXPECT_EQ(out[1].orderId, "9012");
  EXPECT_EQ(out[1].status, "PENDING");
  EXPECT_EQ(out[2].orderId, "8000");
  EXPECT_EQ(out[2].status, "CANCELLED");
  EXPECT_FALSE(out[2].clientOrderId.has_value());
}

// Only A1's rows count. A later NetLiquidation row replaces an earlier one even in another
// currency (EUR 90 beats USD 100), and "+2" parses as 2. AccountType and SettledCash set no member
// here.
TEST(IbkrFetchConversions, SummaryRowsOfTheAccountLastOneWins) {
  using Row = tws::AccountSummaryRow;
  const std::vector<Row> rows{{0, "A1", "NetLiquidation", "100", "USD"}, {0, "A1", "NetLiquidation", "90", "EUR"},
                              {0, "A1", "AccountType", "INDIVIDUAL", ""}, {0, "A1", "UnrealizedPnL", "-1.5", "USD"},
                              {0, "A1", "RealizedPnL", "+2", "USD"},      {0, "A1", "SettledCash", "5", "USD"},
                              {0, "A2", "BuyingPower", "77", "USD"}};
  const auto m = metrics_from_summary(rows, "A1");
  ASSERT_TRUE(m.has_value());
  kt::AccountMetrics expected;
  expected.netLiquidation = 90.0;
  expected.openPl = -1.5;
  expected.dayClosedPl = 2.0;
  EXPECT_EQ(*m, expected);

  // A result needs at least one mapped figure of the account: other accounts' rows, or only
  // AccountType, give none.
  EXPECT_FALSE(metrics_from_summary({{0, "A2", "BuyingPower", "77", ""}}, "A1").has_value());
  EXPECT_FALSE(metrics_from_summary({{0, "A1", "AccountType", "INDIVIDUAL", ""}}, "A1").has_value());
  // BuyingPower maps to stockBuyingPower, and an empty currency does not stop it.
  const auto bp = metrics_from_summary({{0, "A1", "BuyingPower", "77", ""}}, "A1");
  ASSERT_TRUE(bp.has_value());
  EXPECT_EQ(*bp, (kt::AccountMetrics{.stockBuyingPower = 77.0}));
}

TEST(IbkrFetchConversions, SummaryTagsAreTheThirtyInOrder) {
  // 29 commas means 30 tags. The start and end are pinned so that reordering or a dropped tag
  // fails the test.
  EXPECT_EQ(std::count(kAccountSummaryTags.begin(), kAccountSummaryTags.end(), ','), 29);
  EXPECT_TRUE(kAccountSummaryTags.starts_with("AccountType,NetLiquidation,TotalCashValue,SettledCash,"));
  EXPECT_TRUE(kAccountSummaryTags.ends_with(",HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL"));
}

// Codes match exactly. Lower-case "stk" and the empty code fall to Other with the code quoted.
TEST(IbkrHandleConversions, SecurityTypeNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"STK", "Stock"},   {"OPT", "Option"},          {"FUT", "Future"},  {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},   {"CMDTY", "Commodity"},     {"NEWS", "News"},   {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"}, {"CFD", "CFD"},           {"stk", "Other(\"stk\")"}, {"", "Other(\"\")"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(security_type_name(code), name) << code;
}

// One optional sign and leading zeros are accepted, and the output is the canonical decimal: "+7"
// and "007" give "7", "-0" gives "0". Values beyond 32 bits pass up to the int64 limits. Spaces,
// exponents, a lone or doubled sign, and anything out of range give none.
TEST(IbkrHandleConversions, ChainIdsAreSigned64BitDecimalsInOneSpelling) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"12", "12"}, {"+7", "7"}, {"007", "7"}, {"-5", "-5"}, {"0", "0"}, {"-0", "0"}, {"2147483648", "2147483648"},
      {"9223372036854775807", "9223372036854775807"}, {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt},
      {"+", std::nullopt}, {"+-1", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"1e3", std::nullopt}};
  for (const auto& [text, key] : cases) EXPECT_EQ(chain_key(text), key) << text;
}

TEST(IbkrHandleConversions, InstrumentFromDetails) {
  tws::ContractDetails d;
  d.contract.con_id = 265598;
  d.contract.symbol = "AAPL";
  d.contract.sec_type = "STK";
  d.contract.currency = "USD";
  d.long_name = "APPLE INC";
  d.min_tick = 0.01;
  d.trading_hours = "20240102:0930-20240102:1600;20240103:CLOSED";
  auto i = instrument_from_ibkr(d);
  kt::Instrument expected;
  expected.id = "265598";
  expected.symbol = "AAPL";
  expected.description = "APPLE INC";
  expected.type = "Stock";
  expected.currency = "USD";
  expected.priceIncrement = 0.01;
  // Trading-hour segments come back separated by "; ", with a space after each semicolon.
  expected.tradingHours = "20240102:0930-20240102:1600; 20240103:CLOSED";
  EXPECT_EQ(i, expected);

  // The multiplier is parsed from text, and empty or non-numeric text gives none. Only a positive
  // tick is kept: 0, -1 and NaN give none.
  struct Case {
    std::string multiplier;
    double tick;
    std::optional<double> multiplier_out, tick_out;
  };
  for (const auto& c : {Case{"100", 0.0, 100.0, std::nullopt}, Case{"", -1.0, std::nullopt, std::nullopt},
                        Case{"abc", kNaN, std::nullopt, std::nullopt}, Case{"0.5", 0.25, 0.5, 0.25}}) {
    d.contract.multiplier = c.multiplier;
    d.min_tick = c.tick;
    i = instrument_from_ibkr(d);
    EXPECT_EQ(i.multiplier, c.multiplier_out) << c.multiplier;
    EXPECT_EQ(i.priceIncrement, c.tick_out) << c.tick;
  }
  // Empty trading hours stay present as an empty string. A non-empty contract description wins
  // over long_name, which is still "APPLE INC" at this point.
  d.trading_hours = "";
  d.contract.description = "Apple";
  i = instrument_from_ibkr(d);
  EXPECT_EQ(i.tradingHours, "");
  EXPECT_EQ(i.description, "Apple");
  d.contract.description = "";
  d.long_name = "";
  EXPECT_EQ(instrument_from_ibkr(d).description, "");  // present, empty
}

// Pnl fields map as daily 12.5 to dayNetPl, unrealized -3.25 to openPl and realized 7.0 to
// dayClosedPl. Every other figure is copied from the summary, and settledFunds and dayOpenPl stay
// absent.
TEST(IbkrStreamConversions, MetricsFromPnlTakeOnlySummaryFigures) {
  kt::AccountMetrics summary;
  summary.availableFunds = 1;
  summary.openPl = 99;       // never taken from the summary
  summary.equity = 2;
  summary.initialMargin = 3;
  summary.maintenanceMargin = 4;
  summary.netLiquidation = 5;
  summary.cashWithoutLoan = 6;
  summary.stockBuyingPower = 7;
  summary.dayClosedPl = 98;  // never taken from the summary
  const tws::Pnl full{0, 12.5, -3.25, 7.0};
  const auto m = metrics_from_pnl(full, summary);
  const kt::AccountMetrics expected{.availableFunds = 1, .openPl = -3.25, .equity = 2, .initialMargin = 3,
                                    .maintenanceMargin = 4, .netLiquidation = 5, .cashWithoutLoan = 6,
                                    .stockBuyingPower = 7, .settledFunds = std::nullopt, .dayClosedPl = 7.0,
                                    .dayNetPl = 12.5, .dayOpenPl = std::nullopt};
  EXPECT_EQ(m, expected);
  // With no summary and no realized figure, dayClosedPl becomes 0.0 while openPl stays absent.
  const tws::Pnl old{0, 1.5, std::nullopt, std::nullopt};
  EXPECT_EQ(metrics_from_pnl(old, std::nullopt), (kt::AccountMetrics{.dayClosedPl = 0.0, .dayNetPl = 1.5}));
}

// Substrings are tried in order, so a buffer or handshake failure gives the long hint even when
// "Connection refused" is also in the text. Matching is case-sensitive, so "Connection Reset" gets
// no hint. Each hint starts with a space and a dash, ready to append to an error text.
TEST(IbkrConnectHints, ChosenBySubstringInOrder) {
  const std::string long_hint =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
      "TWS is running and API connections are enabled.";
  const std::string short_hint = " \u2014 is TWS/Gateway running and accepting API connections?";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"failed to fill whole buffer", long_hint},
      {"API handshake failed: connection reset by TWS/Gateway (x)", long_hint},
      {"failed to fill whole buffer; Connection refused", long_hint},
      {"Connection refused", short_hint},
      {"No connection could be made", short_hint},
      {"Connection Reset", ""},
      {"cannot resolve nowhere: Name or service not known", ""}};
  for (const auto& [text, hint] : cases) EXPECT_EQ(connect_hint(text), hint) << text;
}

}  // namespace
}  // namespace kestrova_core::ibkr
