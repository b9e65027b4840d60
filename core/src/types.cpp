#include "core/src/types.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace kestrova_core::types {

using json::ObjectReader;
using json::ReadError;

namespace {

// ---- writing helpers ----

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json opt_float(const std::optional<double>& v) {
  return (v && std::isfinite(*v)) ? Json(*v) : Json(nullptr);
}

Json float_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json opt_texts(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  Json out = Json::array();
  for (const auto& s : *v) out.push_back(s);
  return out;
}

Json opt_map(const std::optional<std::map<std::string, std::string>>& v) {
  if (!v) return nullptr;
  Json out = Json::object();
  for (const auto& [k, s] : *v) out[k] = s;
  return out;
}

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

Json write_string_or_number(const std::optional<std::string>& value) { return opt(value); }

std::optional<double> read_nan_as_none(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Json write_nan_as_none(const std::optional<double>& value) { return opt_float(value); }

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

Json to_json(const OrderLeg& leg) {
  Json j = Json::object();
  json::put(j, "instrument", opt(leg.instrument));
  json::put(j, "positionEffect", opt(leg.positionEffect));
  json::put(j, "price", opt_float(leg.price));
  json::put(j, "legRatio", opt_float(leg.legRatio));
  json::put(j, "quantity", opt_float(leg.quantity));
  json::put(j, "filledQuantity", opt_float(leg.filledQuantity));
  json::put(j, "remainingQuantity", opt_float(leg.remainingQuantity));
  json::put(j, "averagePrice", opt_float(leg.averagePrice));
  return j;
}

Json to_json(const Order& o) {
  Json j = Json::object();
  json::put(j, "account", opt(o.account));
  json::put(j, "orderId", write_string_or_number(o.orderId));
  json::put(j, "orderCode", opt(o.orderCode));
  json::put(j, "version", opt(o.version));
  json::put(j, "clientOrderId", opt(o.clientOrderId));
  json::put(j, "actionCode", opt(o.actionCode));
  json::put(j, "legCount", opt(o.legCount));
  json::put(j, "type", opt(o.type));
  json::put(j, "instrument", opt(o.instrument));
  json::put(j, "status", opt(o.status));
  json::put(j, "finalStatus", opt(o.finalStatus));
  json::put(j, "side", opt(o.side));
  json::put(j, "tif", opt(o.tif));
  if (o.legs) {
    Json legs = Json::array();
    for (const auto& leg : *o.legs) legs.push_back(to_json(leg));
    json::put(j, "legs", std::move(legs));
  } else {
    json::put(j, "legs", nullptr);
  }
  json::put(j, "issueTime", opt(o.issueTime));
  json::put(j, "transactionTime", opt(o.transactionTime));
  json::put(j, "orderChainId", write_string_or_number(o.orderChainId));
  json::put(j, "quantity", write_nan_as_none(o.quantity));
  json::put(j, "limitPrice", write_nan_as_none(o.limitPrice));
  json::put(j, "averagePrice", write_nan_as_none(o.averagePrice));
  json::put(j, "filledQuantity", write_nan_as_none(o.filledQuantity));
  json::put(j, "remainingQuantity", write_nan_as_none(o.remainingQuantity));
  json::put(j, "rejectReason", opt(o.rejectReason));
  json::put(j, "timeInForce", opt(o.timeInForce));
  return j;
}

Json to_json(const PositionKey& key) {
  Json j = Json::object();
  json::put(j, "instrumentId", write_string_or_number(key.instrumentId));
  json::put(j, "positionCode", opt(key.positionCode));
  return j;
}

Json to_json(const Position& p) {
  Json j = Json::object();
  json::put(j, "uid", opt(p.uid));
  json::put(j, "accountId", opt(p.accountId));
  json::put(j, "positionKey", p.positionKey ? to_json(*p.positionKey) : Json(nullptr));
  json::put(j, "quantity", opt_float(p.quantity));
  json::put(j, "cost", opt_float(p.cost));
  json::put(j, "costBasis", opt_float(p.costBasis));
  json::put(j, "openCost", opt_float(p.openCost));
  json::put(j, "marginRate", opt_float(p.marginRate));
  json::put(j, "time", opt(p.time));
  json::put(j, "modifiedTime", opt(p.modifiedTime));
  json::put(j, "userLogin", opt(p.userLogin));
  json::put(j, "takeProfit", p.takeProfit ? *p.takeProfit : Json(nullptr));
  json::put(j, "stopLoss", p.stopLoss ? *p.stopLoss : Json(nullptr));
  json::put(j, "symbol", opt(p.symbol));
  return j;
}

Json to_json(const Account& a) {
  Json j = Json::object();
  json::put(j, "id", a.id);
  json::put(j, "accountCode", opt(a.accountCode));
  json::put(j, "paperMoney", opt(a.paperMoney));
  json::put(j, "cashType", opt(a.cashType));
  json::put(j, "tradeAssetTypes", opt_texts(a.tradeAssetTypes));
  json::put(j, "currency", opt(a.currency));
  return j;
}

Json to_json(const AccountMetrics& m) {
  Json j = Json::object();
  json::put(j, "availableFunds", opt_float(m.availableFunds));
  json::put(j, "openPl", opt_float(m.openPl));
  json::put(j, "equity", opt_float(m.equity));
  json::put(j, "initialMargin", opt_float(m.initialMargin));
  json::put(j, "maintenanceMargin", opt_float(m.maintenanceMargin));
  json::put(j, "netLiquidation", opt_float(m.netLiquidation));
  json::put(j, "cashWithoutLoan", opt_float(m.cashWithoutLoan));
  json::put(j, "stockBuyingPower", opt_float(m.stockBuyingPower));
  json::put(j, "settledFunds", opt_float(m.settledFunds));
  json::put(j, "dayClosedPl", opt_float(m.dayClosedPl));
  json::put(j, "dayNetPl", opt_float(m.dayNetPl));
  json::put(j, "dayOpenPl", opt_float(m.dayOpenPl));
  return j;
}

Json to_json(const Instrument& i) {
  Json j = Json::object();
  json::put(j, "id", write_string_or_number(i.id));
  json::put(j, "symbol", opt(i.symbol));
  json::put(j, "description", opt(i.description));
  json::put(j, "type", opt(i.type));
  json::put(j, "subtype", opt(i.subtype));
  json::put(j, "currency", opt(i.currency));
  json::put(j, "currencyPrecision", opt(i.currencyPrecision));
  json::put(j, "precision", opt(i.precision));
  json::put(j, "pipsSize", opt_float(i.pipsSize));
  json::put(j, "quantityIncrement", opt_float(i.quantityIncrement));
  json::put(j, "quantityPrecision", opt(i.quantityPrecision));
  json::put(j, "priceIncrement", opt_float(i.priceIncrement));
  json::put(j, "lotSize", opt_float(i.lotSize));
  json::put(j, "multiplier", opt_float(i.multiplier));
  json::put(j, "open", opt(i.open));
  json::put(j, "tradingHours", opt(i.tradingHours));
  json::put(j, "additionalFields", opt_map(i.additionalFields));
  return j;
}

Json to_json(const PriceQuote& q) {
  Json j = Json::object();
  json::put(j, "symbol", q.symbol);
  json::put(j, "bid", opt_float(q.bid));
  json::put(j, "ask", opt_float(q.ask));
  json::put(j, "last", opt_float(q.last));
  json::put(j, "timestamp", opt(q.timestamp));
  json::put(j, "volume", opt(q.volume));
  return j;
}

Json to_json(const ShortLocateQuote& q) {
  Json j = Json::object();
  json::put(j, "availableQuantity", q.availableQuantity);
  json::put(j, "ratePerShare", float_json(q.ratePerShare));
  json::put(j, "totalCost", float_json(q.totalCost));
  json::put(j, "expiresAt", q.expiresAt);
  return j;
}

Json to_json(const ShortLocateRequest& r) {
  Json j = Json::object();
  json::put(j, "id", r.id);
  json::put(j, "symbol", r.symbol);
  json::put(j, "requestedQuantity", r.requestedQuantity);
  json::put(j, "destination", r.destination);
  json::put(j, "status", to_json_word(r.status));
  json::put(j, "quote", r.quote ? to_json(*r.quote) : Json(nullptr));
  json::put(j, "createdAt", r.createdAt);
  return j;
}

std::string to_json_text(const Order& order) { return json::dump_compact(to_json(order)); }
std::string to_json_text(const Account& account) { return json::dump_compact(to_json(account)); }
std::string to_json_text(const ShortLocateRequest& request) { return json::dump_compact(to_json(request)); }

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
