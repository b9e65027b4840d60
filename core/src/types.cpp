#include "core/src/types.h"

#include "core/src/types_write.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kestrova_core::types {

using json::ObjectReader;
using json::ReadError;

namespace {

template <class F>
auto guarded(F&& read) -> std::expected<decltype(read()), JsonError> {
  try {
    return read();
  } catch (const ReadError& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

// ---- reading helpers (throw ReadError) ----

OrderLeg read_leg(const Json& value) {
  ObjectReader r(value, "OrderLeg");
  OrderLeg leg;
  leg.instrument = r.text("instrument");
  leg.positionEffect = r.text("positionEffect");
  leg.price = read_nan_as_none(r.get("price"));
  leg.legRatio = read_nan_as_none(r.get("legRatio"));
  leg.quantity = read_nan_as_none(r.get("quantity"));
  leg.filledQuantity = read_nan_as_none(r.get("filledQuantity"));
  leg.remainingQuantity = read_nan_as_none(r.get("remainingQuantity"));
  leg.averagePrice = read_nan_as_none(r.get("averagePrice"));
  return leg;
}

std::optional<std::vector<OrderLeg>> read_legs(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) {
    throw ReadError(fmt::format("invalid type: {}, expected a list of OrderLeg", json::kind_name(*value)));
  }
  std::vector<OrderLeg> legs;
  legs.reserve(value->size());
  for (const auto& item : *value) legs.push_back(read_leg(item));
  return legs;
}

Order read_order(const Json& value) {
  ObjectReader r(value, "Order");
  Order o;
  o.account = r.text("account");
  o.orderId = read_string_or_number(r.get("orderId"));
  o.orderCode = r.text("orderCode");
  o.version = r.int64("version");
  o.clientOrderId = r.text("clientOrderId");
  o.actionCode = r.text("actionCode");
  o.legCount = r.int64("legCount");
  o.type = r.text("type");
  o.instrument = r.text("instrument");
  o.status = r.text("status");
  o.finalStatus = r.flag("finalStatus");
  o.side = r.text("side");
  o.tif = r.text("tif");
  o.legs = read_legs(r.get("legs"));
  o.issueTime = r.text("issueTime");
  o.transactionTime = r.text("transactionTime");
  o.orderChainId = read_string_or_number(r.get("orderChainId"));
  o.quantity = read_nan_as_none(r.get("quantity"));
  o.limitPrice = read_nan_as_none(r.get("limitPrice"));
  o.averagePrice = read_nan_as_none(r.get("averagePrice"));
  o.filledQuantity = read_nan_as_none(r.get("filledQuantity"));
  o.remainingQuantity = read_nan_as_none(r.get("remainingQuantity"));
  o.rejectReason = r.text("rejectReason");
  o.timeInForce = r.text("timeInForce");
  o.instruments = r.value("instruments");
  o.createdTime = r.int64("createdTime");
  o.modifiedTime = r.int64("modifiedTime");
  o.lastFillTime = r.int64("lastFillTime");
  return o;
}

std::optional<PositionKey> read_position_key(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  ObjectReader r(*value, "PositionKey");
  PositionKey key;
  key.instrumentId = read_string_or_number(r.get("instrumentId"));
  key.positionCode = r.text("positionCode");
  return key;
}

std::optional<AccountMetrics> read_metrics(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  ObjectReader r(*value, "AccountMetrics");
  AccountMetrics m;
  m.availableFunds = r.number("availableFunds");
  m.openPl = r.number("openPl");
  m.equity = r.number("equity");
  m.initialMargin = r.number("initialMargin");
  m.maintenanceMargin = r.number("maintenanceMargin");
  m.netLiquidation = r.number("netLiquidation");
  m.cashWithoutLoan = r.number("cashWithoutLoan");
  m.stockBuyingPower = r.number("stockBuyingPower");
  m.settledFunds = r.number("settledFunds");
  m.dayClosedPl = r.number("dayClosedPl");
  m.dayNetPl = r.number("dayNetPl");
  m.dayOpenPl = r.number("dayOpenPl");
  return m;
}

Position read_position(const Json& value) {
  ObjectReader r(value, "Position");
  Position p;
  p.uid = r.text("uid");
  p.accountId = r.text("accountId");
  p.positionKey = read_position_key(r.get("positionKey"));
  p.quantity = r.number("quantity");
  p.cost = r.number("cost");
  p.costBasis = r.number("costBasis");
  p.openCost = r.number("openCost");
  p.marginRate = r.number("marginRate");
  p.time = r.int64("time");
  p.modifiedTime = r.int64("modifiedTime");
  p.userLogin = r.text("userLogin");
  p.takeProfit = r.value("takeProfit");
  p.stopLoss = r.value("stopLoss");
  p.symbol = r.text("symbol");
  return p;
}

Instrument read_instrument(const Json& value) {
  ObjectReader r(value, "Instrument");
  Instrument i;
  i.id = read_string_or_number(r.get("id"));
  i.symbol = r.text("symbol");
  i.description = r.text("description");
  i.type = r.text("type");
  i.subtype = r.text("subtype");
  i.currency = r.text("currency");
  i.currencyPrecision = r.int32("currencyPrecision");
  i.precision = r.int32("precision");
  i.pipsSize = r.number("pipsSize");
  i.quantityIncrement = r.number("quantityIncrement");
  i.quantityPrecision = r.int32("quantityPrecision");
  i.priceIncrement = r.number("priceIncrement");
  i.lotSize = r.number("lotSize");
  i.multiplier = r.number("multiplier");
  i.open = r.flag("open");
  i.tradingHours = r.text("tradingHours");
  i.additionalFields = r.text_map("additionalFields");
  return i;
}

// Days since 1970-01-01 to a proleptic Gregorian civil date, on 64-bit integers so the
// whole range of the calendar fits.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string_view to_json_word(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending:
      return "PENDING";
    case ShortLocateStatus::Quoted:
      return "QUOTED";
    case ShortLocateStatus::Accepted:
      return "ACCEPTED";
    case ShortLocateStatus::Declined:
      return "DECLINED";
    case ShortLocateStatus::Expired:
      return "EXPIRED";
    case ShortLocateStatus::Failed:
      return "FAILED";
  }
  return "FAILED";
}

std::string_view to_name(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending:
      return "Pending";
    case ShortLocateStatus::Quoted:
      return "Quoted";
    case ShortLocateStatus::Accepted:
      return "Accepted";
    case ShortLocateStatus::Declined:
      return "Declined";
    case ShortLocateStatus::Expired:
      return "Expired";
    case ShortLocateStatus::Failed:
      return "Failed";
  }
  return "Failed";
}

std::optional<std::string> read_string_or_number(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Numbers, booleans, arrays and objects: their compact JSON text.
  return json::dump_compact(*value);
}

Json write_string_or_number(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<double> read_nan_as_none(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Json write_nan_as_none(const std::optional<double>& value) {
  return (value && std::isfinite(*value)) ? Json(*value) : Json(nullptr);
}

std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t secs = ms / 1000;  // toward zero
  const std::int64_t rem = ms - secs * 1000;
  // A negative remainder wraps to 2e9 or more, which no valid instant has.
  const auto nanos = static_cast<std::uint32_t>(rem * 1'000'000);
  if (nanos >= 2'000'000'000u) return {};
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < -262144 || date.year > 262143) return {};
  // Years outside 0..9999 carry an explicit sign, as ISO 8601 asks of wider years.
  std::string year = (date.year >= 0 && date.year <= 9999) ? fmt::format("{:04}", date.year)
                                                            : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day, sod / 3600,
                     (sod / 60) % 60, sod % 60);
}

Json to_json(const OrderLeg& leg) { return tree_of(leg); }
Json to_json(const Order& order) { return tree_of(order); }
Json to_json(const PositionKey& key) { return tree_of(key); }
Json to_json(const Position& position) { return tree_of(position); }
Json to_json(const Account& account) { return tree_of(account); }
Json to_json(const AccountMetrics& metrics) { return tree_of(metrics); }
Json to_json(const Instrument& instrument) { return tree_of(instrument); }
Json to_json(const PriceQuote& quote) { return tree_of(quote); }
Json to_json(const ShortLocateQuote& quote) { return tree_of(quote); }
Json to_json(const ShortLocateRequest& request) { return tree_of(request); }

std::string to_json_text(const Order& order) { return text_of(order); }
std::string to_json_text(const Account& account) { return text_of(account); }
std::string to_json_text(const ShortLocateRequest& request) { return text_of(request); }

std::expected<Order, JsonError> order_from_json_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return order_from_json(*parsed);
}

std::expected<Order, JsonError> order_from_json(const Json& value) {
  return guarded([&] { return read_order(value); });
}

std::expected<std::vector<Order>, JsonError> orders_from_json(const Json& value) {
  return guarded([&] {
    if (!value.is_array()) {
      throw ReadError(fmt::format("invalid type: {}, expected a list of Order", json::kind_name(value)));
    }
    std::vector<Order> orders;
    orders.reserve(value.size());
    for (const auto& item : value) orders.push_back(read_order(item));
    return orders;
  });
}

std::expected<std::optional<std::vector<OrderLeg>>, JsonError> order_legs_from_json(const Json* value) {
  return guarded([&] { return read_legs(value); });
}

std::expected<std::optional<PositionKey>, JsonError> position_key_from_json(const Json* value) {
  return guarded([&] { return read_position_key(value); });
}

std::expected<std::optional<AccountMetrics>, JsonError> account_metrics_from_json(const Json* value) {
  return guarded([&] { return read_metrics(value); });
}

std::expected<Position, JsonError> position_from_json(const Json& value) {
  return guarded([&] { return read_position(value); });
}

std::expected<Instrument, JsonError> instrument_from_json(const Json& value) {
  return guarded([&] { return read_instrument(value); });
}

}  // namespace kestrova_core::types
