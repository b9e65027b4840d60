#include "core/src/ibkr/fetch.h"

#include "core/src/diag.h"
#include "core/src/ibkr/types.h"

#include <fmt/format.h>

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

// A request that never reached the gateway (as opposed to a reply cut short).
bool not_sent(const std::optional<tws::TwsError>& error, bool got_items) {
  return error.has_value() && !got_items && error->kind != tws::TwsErrorKind::Timeout;
}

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
tws::Collected<tws::Position> request_positions(tws::TwsClient& client) {
  auto reply = client.positions();
  if (not_sent(reply.error, !reply.items.empty())) {
    diag::write_stderr(fmt::format("[ibkr] failed to fetch positions: {}\n", reply.error->text));
  }
  return reply;
}
}  // namespace

std::vector<kt::Position> fetch_positions(tws::TwsClient& client, std::string_view account) {
  const auto reply = request_positions(client);
  if (not_sent(reply.error, !reply.items.empty())) return {};
  return positions_from_ibkr(reply.items, account);
}

std::optional<std::vector<kt::Position>> fetch_positions_if_connected(tws::TwsClient& client,
                                                                      std::string_view account) {
  const auto reply = request_positions(client);
  if (reply.error && reply.error->kind == tws::TwsErrorKind::Disconnected) return std::nullopt;
  if (not_sent(reply.error, !reply.items.empty())) return std::vector<kt::Position>{};
  return positions_from_ibkr(reply.items, account);
}

std::vector<kt::Order> fetch_open_orders(tws::TwsClient& client) {
  const auto reply = client.all_open_orders();
  if (not_sent(reply.error, !reply.items.empty())) {
    diag::write_stderr(fmt::format("[ibkr] failed to fetch open orders: {}\n", reply.error->text));
    return {};
  }
  return orders_from_ibkr(reply.items);
}

std::optional<kt::AccountMetrics> fetch_account_summary(tws::TwsClient& client, std::string_view account) {
  const auto reply = client.account_summary("All", kAccountSummaryTags);
  return metrics_from_summary(reply.items, account);
}

}  // namespace kestrova_core::ibkr
