// A scripted broker session: one paper and one live account, lists that arrive before
// the account is known, figures, quotes, short locates, rejections, routes, settings
// and the events the state ignores. Shared by the state tests and the trace probe.
#pragma once

#include "core/src/broker/handle.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrova_core::fixtures {

using broker::BrokerEvent;
using namespace kestrova_core::types;

// One step of the script: a named broker event, with the result expected when it is applied after
// every earlier step in order.
struct ScriptStep {
  std::string name;
  BrokerEvent event;
  bool changes;  // what apply must report
};

// Fills every order field with fixed values. The order code is "C-" plus the id, so order 1001
// gets the "C-1001" that the first rejection step names. The chain id equals the order id, and
// nothing is filled, so the remaining quantity equals the quantity.
inline Order make_order(std::string account, std::string id, std::string symbol, std::string status,
                        double quantity, std::optional<double> limit) {
  Order o;
  o.account = std::move(account);
  o.orderId = id;
  o.orderCode = "C-" + id;
  o.orderChainId = id;
  o.type = "LIMIT";
  o.instrument = std::move(symbol);
  o.status = std::move(status);
  o.finalStatus = false;
  o.side = "BUY";
  o.tif = "DAY";
  o.quantity = quantity;
  o.limitPrice = limit;
  o.filledQuantity = 0.0;
  o.remainingQuantity = quantity;
  return o;
}

// The uid joins account and instrument id with a colon, for example "DU111:265598". Cost is
// quantity times 150.25, so 10 units give 1502.5 and −3 give −450.75.
inline Position make_position(std::string account, std::string instrument_id, double quantity,
                              std::optional<std::string> symbol) {
  Position p;
  p.uid = account + ":" + instrument_id;
  p.accountId = std::move(account);
  p.positionKey = PositionKey{instrument_id, "P-" + instrument_id};
  p.quantity = quantity;
  p.cost = quantity * 150.25;
  p.openCost = 150.25;
  p.symbol = std::move(symbol);
  return p;
}

// Builds fresh values on each call and returns the steps in the order they must be applied.
inline std::vector<ScriptStep> scripted_session() {
  Account paper{.id = "DU111", .accountCode = "DU111", .paperMoney = true, .cashType = "MARGIN",
                .tradeAssetTypes = std::vector<std::string>{"STOCK"}, .currency = "USD"};
  // The live account leaves its optional fields empty, while the paper account fills them, so the
  // script carries both forms.
  Account live{.id = "U222", .accountCode = std::nullopt, .paperMoney = false, .cashType = std::nullopt,
               .tradeAssetTypes = std::nullopt, .currency = "USD"};

  Instrument aapl;
  aapl.id = "265598";
  aapl.symbol = "AAPL";
  aapl.description = "Apple Inc";
  aapl.type = "STOCK";
  aapl.currency = "USD";
  aapl.precision = 2;
  aapl.priceIncrement = 0.01;
  aapl.lotSize = 1.0;
  aapl.open = true;
  aapl.additionalFields = std::map<std::string, std::string>{{"exchange", "NASDAQ"}};
  // Only id, symbol and price increment are set; every other field keeps its default.
  Instrument msft;
  msft.id = "272093";
  msft.symbol = "MSFT";
  msft.priceIncrement = 0.01;
  // Keeps aapl's id and changes only the description, so applying it replaces the existing
  // instrument rather than adding a new one.
  Instrument aapl_update = aapl;
  aapl_update.description = "Apple Inc. (updated)";

  AccountMetrics live_figures;
  live_figures.equity = 250000.5;
  live_figures.stockBuyingPower = 1000000.0;
  AccountMetrics paper_figures;
  paper_figures.availableFunds = 99000.0;
  paper_figures.openPl = -12.75;
  paper_figures.equity = 100012.25;
  paper_figures.stockBuyingPower = 400000.0;
  paper_figures.dayClosedPl = 3.5;
  paper_figures.netLiquidation = std::numeric_limits<double>::quiet_NaN();  // written as null
  // Sent with an empty account id in one of the last steps.
  AccountMetrics unnamed_figures;
  unnamed_figures.equity = 5.0;

  // A rejected order on MSFT, which the symbol-based rejection step later matches.
  Order rejected = make_order("DU111", "1002", "MSFT", "REJECTED", 5, 410.1);
  Order with_nan = make_order("DU111", "1001", "AAPL", "WORKING", 10, std::nullopt);
  with_nan.averagePrice = std::numeric_limits<double>::quiet_NaN();
  // An empty but present list of legs, distinct from no legs at all.
  with_nan.legs = std::vector<OrderLeg>{};
  with_nan.createdTime = 1700000000000;  // read-only member: never written

  ShortLocateRequest locate{.id = "L1", .symbol = "GME", .requestedQuantity = 300, .destination = "LOCA",
                            .status = ShortLocateStatus::Pending, .quote = std::nullopt,
                            .createdAt = "2026-12-14T14:30:00Z"};
  // Same id "L1" as locate, so its update replaces the pending request in place instead of adding
  // a third.
  ShortLocateRequest quoted = locate;
  quoted.status = ShortLocateStatus::Quoted;
  quoted.quote = ShortLocateQuote{.availableQuantity = 300, .ratePerShare = 0.02, .totalCost = 6.0,
                                  .expiresAt = "2026-12-14T14:31:00Z"};
  ShortLocateRequest second{.id = "L2", .symbol = "AMC", .requestedQuantity = 100, .destination = "LOCB",
                            .status = ShortLocateStatus::Failed, .quote = std::nullopt,
                            .createdAt = "2026-12-14T14:32:00Z"};

  // Both quotes are for one symbol: the first carries only a bid, the second only a last price
  // with timestamp and volume.
  PriceQuote bid_only{.symbol = "AAPL", .bid = 150.25, .ask = std::nullopt, .last = std::nullopt,
                      .timestamp = std::nullopt, .volume = std::nullopt};
  PriceQuote last_only{.symbol = "AAPL", .bid = std::nullopt, .ask = std::nullopt, .last = 150.3,
                       .timestamp = 1765722600000, .volume = 1200300};

  std::vector<ScriptStep> steps;
  auto add = [&](std::string name, BrokerEvent event, bool changes) {
    steps.push_back({std::move(name), std::move(event), changes});
  };
  // These three steps come before any Accounts event, so they are expected to change nothing yet.
  add("orders buffered before any account", BrokerEvent::Orders{"DU111", {with_nan, rejected}}, false);
  add("positions buffered before any account",
      BrokerEvent::Positions{"DU111", {make_position("DU111", "265598", 10, std::nullopt),
                                       make_position("DU111", "999", -3, std::nullopt)}},
      false);
  add("orders of the other account buffered", BrokerEvent::Orders{"U222", {make_order("U222", "7", "IBM", "WORKING", 1, 1.0)}},
      false);
  add("instruments", BrokerEvent::Instruments{{aapl, msft}}, true);
  add("accounts select the paper account", BrokerEvent::Accounts{{paper, live}, paper}, true);
  add("metrics of the other account are cached", BrokerEvent::Metrics{live_figures, "U222"}, false);
  add("metrics of the current account", BrokerEvent::Metrics{paper_figures, "DU111"}, true);
  add("first quote with only a bid", BrokerEvent::PriceUpdate{bid_only}, true);
  add("second quote keeps the bid", BrokerEvent::PriceUpdate{last_only}, true);
  add("instrument replaced in place", BrokerEvent::Instruments{{aapl_update}}, true);
  // The second destination holds an embedded double quote.
  add("short locate destinations", BrokerEvent::ShortLocateDestinations{{"LOCA", "LOC\"B"}}, false);
  add("short locate pending", BrokerEvent::ShortLocateUpdate{locate}, true);
  add("second short locate", BrokerEvent::ShortLocateUpdate{second}, true);
  add("short locate quoted in place", BrokerEvent::ShortLocateUpdate{quoted}, true);
  add("rejection by order code", BrokerEvent::OrderRejection{"C-1001", "", "Insufficient buying power"}, true);
  add("rejection by symbol of a rejected order", BrokerEvent::OrderRejection{"", "MSFT", "Price too far"}, true);
  // Neither the code nor the symbol matches an order, so nothing changes.
  add("rejection matching nothing", BrokerEvent::OrderRejection{"nope", "ZZZ", "x"}, false);
  add("default routes",
      BrokerEvent::DefaultRoutes{{{"DU111", {{"STOCK", "SMART"}}}, {"U222", {{"OPTION", "CBOE"}}}}}, false);
  // One key names the paper account's default stock route; the other is an unrelated setting.
  add("user settings", BrokerEvent::UserSettings{{{"DEFAULT_ORDER_ROUTE_DU111 STOCK", "SMART"}, {"theme", "dark"}}},
      false);
  add("heartbeat", BrokerEvent::Heartbeat{}, false);
  add("broker depth print",
      BrokerEvent::Depth{"AAPL", {broker::DepthLevel{150.25, 300, {{"NSDQ", 200}, {"ARCA", 100}}}}, {}}, false);
  add("broker trade print", BrokerEvent::TimeAndSale{"AAPL", "NSDQ", 1765722600123, 150.26, 100}, false);
  add("positions of another account are dropped",
      BrokerEvent::Positions{"U222", {make_position("U222", "1", 1, "IBM")}}, false);
  // With an empty account id the orders are applied directly, so the step reports a change.
  add("orders without account id apply at once",
      BrokerEvent::Orders{"", {make_order("DU111", "1003", "AAPL", "FILLED", 2, 149.5)}}, true);
  // "X999" is not among the listed accounts, so the switch is expected to change nothing; the next
  // switch names the known live account.
  add("switch to an unknown account", BrokerEvent::AccountSwitched{"X999"}, false);
  add("switch to the live account", BrokerEvent::AccountSwitched{"U222"}, true);
  add("positions of the live account", BrokerEvent::Positions{"U222", {make_position("U222", "272093", 4, std::nullopt)}},
      true);
  add("metrics without an account id", BrokerEvent::Metrics{unnamed_figures, ""}, true);
  // Resends both accounts with no current account named, expected to change the state.
  add("accounts naming no current account", BrokerEvent::Accounts{{paper, live}, std::nullopt}, true);
  return steps;
}

}  // namespace kestrova_core::fixtures
