#include "core/src/ibkr/fetch.h"

#include "core/src/diag.h"
#include "core/src/ibkr/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

namespace kestrova_core::ibkr {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;

const std::string_view kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

namespace {

// The whole text as a 64-bit float ("1e3", "-12.5", "inf", "nan" included).
std::optional<double> parse_double(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0.0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<kt::Position> positions_from_ibkr(const std::vector<tws::Position>& rows, std::string_view account) {
  std::vector<kt::Position> out;
  for (const auto& row : rows) {
    if (row.account != account || row.position == 0.0) continue;  // NaN counts as held
    kt::Position p;
    p.quantity = row.position;
    p.cost = std::abs(row.position) * row.avg_cost;
    p.costBasis = row.avg_cost;
    p.uid = fmt::format("{}-{}", row.account, row.contract.con_id);
    p.accountId = row.account;
    p.symbol = row.contract.symbol;
    p.positionKey = kt::PositionKey{std::to_string(row.contract.con_id), row.contract.symbol};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<kt::Order> orders_from_ibkr(const std::vector<tws::OpenOrderItem>& items) {
  std::unordered_map<tws::OrderId, tws::OrderStatus> statuses;
  std::vector<kt::Order> out;
  for (const auto& item : items) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&item)) {
      statuses.insert_or_assign(status->order_id, *status);
    } else if (const auto* order = std::get_if<tws::OpenOrder>(&item)) {
      const auto it = statuses.find(order->order_id);
      out.push_back(types::order_from_ibkr(*order, it == statuses.end() ? nullptr : &it->second));
    }
  }
  return out;
}

std::vector<kt::Order> orders_from_ibkr(const DayOrders& day) {
  auto out = orders_from_ibkr(day.open);
  // A completed order names no order id; the open-order record of the same permanent id
  // may have carried it.
  std::unordered_map<std::int64_t, tws::OrderId> order_ids;
  for (const auto& item : day.open) {
    if (const auto* o = std::get_if<tws::OpenOrder>(&item); o && o->perm_id != 0) order_ids[o->perm_id] = o->order_id;
  }
  for (const auto& done : day.completed) {
    const auto it = order_ids.find(done.perm_id);
    auto order = types::order_from_completed(done, it == order_ids.end() ? std::nullopt
                                                                          : std::optional<tws::OrderId>(it->second));
    const auto same = std::find_if(out.begin(), out.end(), [&](const kt::Order& o) { return o.orderId == order.orderId; });
    if (same != out.end()) {
      *same = std::move(order);
    } else {
      out.push_back(std::move(order));
    }
  }
  return out;
}

std::optional<kt::AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummaryRow>& rows,
                                                       std::string_view account) {
  std::map<std::string, double, std::less<>> values;
  for (const auto& row : rows) {
    if (row.account != account) continue;
    if (const auto value = parse_double(row.value)) values.insert_or_assign(row.tag, *value);
  }
  if (values.empty()) return std::nullopt;
  const auto get = [&](std::string_view tag) -> std::optional<double> {
    const auto it = values.find(tag);
    return it == values.end() ? std::nullopt : std::optional<double>(it->second);
  };
  kt::AccountMetrics m;
  m.availableFunds = get("AvailableFunds");
  m.openPl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initialMargin = get("InitMarginReq");
  m.maintenanceMargin = get("MaintMarginReq");
  m.netLiquidation = get("NetLiquidation");
  m.cashWithoutLoan = get("TotalCashValue");
  m.stockBuyingPower = get("BuyingPower");
  m.dayClosedPl = get("RealizedPnL");
  return m;
}

namespace {

// The whole answer, or its failure written to standard error.
template <class T>
Fetched<std::vector<T>> whole(tws::Collected<T> reply, std::string_view what) {
  if (reply.error) {
    diag::write_stderr(fmt::format("[ibkr] failed to fetch {}: {}\n", what, reply.error->text));
    return std::unexpected(std::move(*reply.error));
  }
  return std::move(reply.items);
}

}  // namespace

Fetched<std::vector<kt::Position>> fetch_positions(tws::TwsClient& client, std::string_view account) {
  auto rows = whole(client.positions(), "positions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return positions_from_ibkr(*rows, account);
}

Fetched<std::vector<tws::OpenOrderItem>> fetch_open_orders(tws::TwsClient& client) {
  return whole(client.all_open_orders(), "open orders");
}

Fetched<std::vector<tws::CompletedOrder>> fetch_completed_orders(tws::TwsClient& client) {
  auto reply = client.completed_orders();
  if (reply.error && reply.error->kind == tws::TwsErrorKind::Unsupported) return std::vector<tws::CompletedOrder>{};
  return whole(std::move(reply), "completed orders");
}

Fetched<DayOrders> fetch_day_orders(tws::TwsClient& client) {
  auto open = fetch_open_orders(client);
  if (!open) return std::unexpected(std::move(open.error()));
  DayOrders day{std::move(*open), {}, std::nullopt};
  if (auto completed = fetch_completed_orders(client)) {
    day.completed = std::move(*completed);
  } else {
    day.completed_failure = std::move(completed.error());
  }
  return day;
}

Fetched<std::optional<kt::AccountMetrics>> fetch_account_summary(tws::TwsClient& client, std::string_view account) {
  auto rows = whole(client.account_summary("All", kAccountSummaryTags), "the account summary");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return metrics_from_summary(*rows, account);
}

}  // namespace kestrova_core::ibkr
