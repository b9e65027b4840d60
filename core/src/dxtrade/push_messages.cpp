#include "core/src/dxtrade/push_messages.h"

#include "core/src/diag.h"
#include "core/src/dxtrade/push_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>

namespace kestrova_core::dxtrade::types {

namespace core = kestrova_core::types;
using json::ObjectReader;
using json::ReadError;

namespace {

// ---- reading rules ------------------------------------------------------------------

using Members = std::initializer_list<const char*>;

// The object form of a record: the value itself, or for the array form a new object that
// names the elements in the order of the record's members (surplus elements fail).
const Json& object_form(const Json& value, Members members, std::string_view record, Json& scratch) {
  if (!value.is_array()) return value;
  if (value.size() > members.size()) {
    throw ReadError(fmt::format("invalid length {}, expected at most {} elements for {}", value.size(),
                                members.size(), record));
  }
  scratch = Json::object();
  auto name = members.begin();
  for (const auto& element : value) json::put(scratch, *name++, element);
  return scratch;
}

// One wire record. Optional members: missing or null is absent. Members with a default
// take it only when missing; null there is a wrong kind. Required members must be there.
class WireRecord {
 public:
  WireRecord(const Json& value, std::string_view record, Members members)
      : object_(object_form(value, members, record, scratch_)), reader_(object_, record) {}

  bool has(const char* key) const { return object_.find(key) != object_.end(); }
  const Json& raw(const char* key) const { return *object_.find(key); }
  const Json* get(const char* key) const { return reader_.get(key); }

  std::optional<std::string> text(const char* key) const { return reader_.text(key); }
  std::optional<std::int64_t> integer(const char* key) const { return reader_.int64(key); }
  std::optional<double> number(const char* key) const { return reader_.number(key); }
  std::optional<bool> flag(const char* key) const { return reader_.flag(key); }
  std::optional<std::vector<std::string>> text_list(const char* key) const { return reader_.text_list(key); }

  std::string required_text(const char* key) const { return reader_.required<std::string>(key); }
  std::int64_t required_integer(const char* key) const { return reader_.required<std::int64_t>(key); }
  double required_number(const char* key) const { return reader_.required<double>(key); }
  std::string text_or(const char* key, std::string fallback) const {
    return reader_.value_or(key, std::move(fallback));
  }
  std::int64_t integer_or(const char* key, std::int64_t fallback) const { return reader_.value_or(key, fallback); }
  double number_or(const char* key, double fallback) const { return reader_.value_or(key, fallback); }

  // A list member that is empty when missing; null or any other kind fails.
  template <class F>
  auto list_or_empty(const char* key, F&& read_item) const {
    std::vector<decltype(read_item(std::declval<const Json&>()))> items;
    if (!has(key)) return items;
    const Json& list = raw(key);
    if (!list.is_array()) reader_.fail(key, "a sequence", list);
    items.reserve(list.size());
    for (const auto& item : list) items.push_back(read_item(item));
    return items;
  }
  [[noreturn]] void fail(const char* key, std::string_view expected, const Json& found) const {
    reader_.fail(key, expected, found);
  }

 private:
  Json scratch_;
  const Json& object_;
  ObjectReader reader_;
};

template <class F>
auto read_list(const Json& body, std::string_view record, F&& read_item) {
  if (!body.is_array()) {
    throw ReadError(fmt::format("invalid type: {}, expected a sequence of {}", json::kind_name(body), record));
  }
  std::vector<decltype(read_item(std::declval<const Json&>()))> items;
  items.reserve(body.size());
  for (const auto& item : body) items.push_back(read_item(item));
  return items;
}

template <class T>
T value_or_throw(std::expected<T, JsonError> result) {
  if (!result) throw ReadError(result.error().message);
  return std::move(*result);
}

std::string text_item(const Json& item) {
  if (!item.is_string()) {
    throw ReadError(fmt::format("invalid type: {}, expected a string", json::kind_name(item)));
  }
  return item.get<std::string>();
}

std::map<std::string, std::string> text_map(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    throw ReadError(fmt::format("invalid type: {} for {}, expected a map of strings", json::kind_name(value), what));
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (!item.is_string()) {
      throw ReadError(fmt::format("invalid type: {} at `{}` of {}, expected a string", json::kind_name(item), key, what));
    }
    out.insert_or_assign(key, item.get<std::string>());
  }
  return out;
}

DxTradeMessage unknown(WsEnvelope& envelope) {
  return DxTradeMessage::Unknown{std::move(envelope.type), std::move(envelope.body)};
}

// ---- account messages ---------------------------------------------------------------

constexpr Members kAccountMembers = {"id", "accountCode", "paperMoney", "cashType", "tradeAssetTypes", "currency"};

DxTradeAccount read_account(const Json& value) {
  WireRecord r(value, "DxTradeAccount", kAccountMembers);
  if (!r.has("id")) throw ReadError("missing field `id` of DxTradeAccount");
  DxTradeAccount account;
  account.id = r.raw("id");
  account.accountCode = r.text("accountCode");
  account.paperMoney = r.flag("paperMoney");
  account.cashType = r.text("cashType");
  account.tradeAssetTypes = r.text_list("tradeAssetTypes");
  account.currency = r.text("currency");
  return account;
}

DxTradeMessage::Accounts read_accounts(const Json& body) {
  WireRecord r(body, "AccountsBody", {"currentAccount", "availableAccounts"});
  DxTradeMessage::Accounts out;
  if (const Json* current = r.get("currentAccount")) out.current = read_account(*current);
  out.accounts = r.list_or_empty("availableAccounts", read_account);
  return out;
}

std::string switched_account_id(const Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("accountId");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- orders and positions -----------------------------------------------------------

// Members the server leaves out are completed from the order's other members and the
// envelope; a member the server sent is never replaced.
void complete_order(Order& order, const std::string& account_id) {
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
    const auto& members = order.instruments->get_ref<const Json::object_t&>();
    const auto first = std::min_element(members.begin(), members.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    order.instrument = first->first;
  }
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = core::epoch_ms_to_iso(*order.createdTime);
  if (!order.transactionTime) {
    if (order.lastFillTime) {
      order.transactionTime = core::epoch_ms_to_iso(*order.lastFillTime);
    } else if (order.modifiedTime) {
      order.transactionTime = core::epoch_ms_to_iso(*order.modifiedTime);
    }
  }
}

constexpr Members kPositionMembers = {"uid",      "accountId",    "positionKey", "quantity",   "cost",
                                      "costBasis", "openCost",    "marginRate",  "time",       "modifiedTime",
                                      "userLogin", "takeProfit",  "stopLoss",    "symbol"};

Position read_position(const Json& value) {
  Json scratch;
  return value_or_throw(core::position_from_json(object_form(value, kPositionMembers, "Position", scratch)));
}

constexpr Members kInstrumentMembers = {"id",           "symbol",           "description",       "type",
                                        "subtype",      "currency",         "currencyPrecision", "precision",
                                        "pipsSize",     "quantityIncrement", "quantityPrecision", "priceIncrement",
                                        "lotSize",      "multiplier",       "open",              "tradingHours",
                                        "additionalFields"};

Instrument read_instrument(const Json& value) {
  Json scratch;
  return value_or_throw(core::instrument_from_json(object_form(value, kInstrumentMembers, "Instrument", scratch)));
}

// ---- market data --------------------------------------------------------------------

std::optional<PriceQuote> read_quote(const Json& value) {
  WireRecord r(value, "QuoteWire", {"symbol", "bid", "ask", "markPrice", "date"});
  auto symbol = r.text("symbol");
  PriceQuote quote;
  quote.bid = r.number("bid");
  quote.ask = r.number("ask");
  quote.last = r.number("markPrice");
  quote.timestamp = r.integer("date");
  if (!symbol) return std::nullopt;
  quote.symbol = std::move(*symbol);
  return quote;
}

std::optional<PriceQuote> read_trade(const Json& value) {
  WireRecord r(value, "TradeWire", {"symbol", "last", "volume", "quantity", "time", "lastDirection"});
  auto symbol = r.text("symbol");
  PriceQuote quote;
  quote.last = r.number("last");
  quote.volume = r.integer("volume");
  (void)r.integer("quantity");
  quote.timestamp = r.integer("time");
  (void)r.integer("lastDirection");
  if (!symbol) return std::nullopt;
  quote.symbol = std::move(*symbol);
  return quote;
}

// Read to check it; a summary's figures have no place in a quote.
std::monostate read_summary(const Json& value) {
  WireRecord r(value, "SummaryWire",
               {"symbol", "dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose", "openInterest", "quantity"});
  (void)r.text("symbol");
  for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"}) {
    if (const Json* figure = r.get(key)) {
      auto read = deserialize_nan_as_none(*figure);
      if (!read) throw ReadError(fmt::format("invalid value for `{}` of SummaryWire: {}", key, read.error().message));
    }
  }
  (void)r.integer("openInterest");
  (void)r.integer("quantity");
  return {};
}

std::vector<PriceQuote> with_symbols(std::vector<std::optional<PriceQuote>> entries) {
  std::vector<PriceQuote> quotes;
  quotes.reserve(entries.size());
  for (auto& entry : entries) {
    if (entry) quotes.push_back(std::move(*entry));
  }
  return quotes;
}

// The float grammar of day figures given as text: an optional sign, then digits with an
// optional point and at least one digit beside it, then an optional exponent; or an
// optional sign and inf, infinity or nan in any letter case.
std::expected<double, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const auto lower_equals = [&](std::string_view word) {
    return rest.size() == word.size() && std::equal(rest.begin(), rest.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (lower_equals("inf") || lower_equals("infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower_equals("nan")) return std::numeric_limits<double>::quiet_NaN();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < rest.size() && digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && digit(rest[i])) ++i, ++digits;
  }
  bool valid = digits > 0;
  if (valid && i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && digit(rest[i])) ++i;
    valid = i > exponent_start;
  }
  if (!valid || i != rest.size()) return std::unexpected(std::string("invalid float literal"));
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range reads as infinity or zero, as a float literal does.
    value = decimal_overflows(rest) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return negative ? -value : value;
}

// ---- short locates ------------------------------------------------------------------

std::string now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return core::epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

core::ShortLocateStatus order_state_status(std::string_view state) {
  using core::ShortLocateStatus;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // PRICE_INQUIRED and anything unknown
}

core::ShortLocateStatus update_status(std::string_view status) {
  using core::ShortLocateStatus;
  for (auto word : {"QUOTED", "OFFER", "AVAILABLE"}) {
    if (status == word) return ShortLocateStatus::Quoted;
  }
  for (auto word : {"ACCEPTED", "FILLED", "CONFIRMED"}) {
    if (status == word) return ShortLocateStatus::Accepted;
  }
  for (auto word : {"DECLINED", "REJECTED_BY_USER"}) {
    if (status == word) return ShortLocateStatus::Declined;
  }
  for (auto word : {"EXPIRED", "TIMEOUT"}) {
    if (status == word) return ShortLocateStatus::Expired;
  }
  for (auto word : {"FAILED", "REJECTED", "ERROR"}) {
    if (status == word) return ShortLocateStatus::Failed;
  }
  return ShortLocateStatus::Pending;  // PENDING, SUBMITTED, PROCESSING and anything unknown
}

constexpr Members kLocateOrderMembers = {
    "orderId",      "accountId",   "accountCode", "createdTime", "state",     "symbol",   "requestedQuantity",
    "offerQuantity", "filledQuantity", "offerPrice", "fillPrice", "totalPrice", "provider", "expiresIn",
    "rejectReason"};

ShortLocateRequest read_locate_order(const Json& value) {
  WireRecord r(value, "ShortLocateOrderWire", kLocateOrderMembers);
  const std::int64_t order_id = r.required_integer("orderId");
  (void)r.text_or("accountId", "");
  (void)r.text_or("accountCode", "");
  const std::int64_t created = r.integer_or("createdTime", 0);
  const std::string state = r.text_or("state", "");
  ShortLocateRequest request;
  request.symbol = r.text_or("symbol", "");
  request.requestedQuantity = r.integer_or("requestedQuantity", 0);
  const std::int64_t offer_quantity = r.integer_or("offerQuantity", 0);
  (void)r.integer_or("filledQuantity", 0);
  const double offer_price = r.number_or("offerPrice", 0.0);
  (void)r.number_or("fillPrice", 0.0);
  const double total_price = r.number_or("totalPrice", 0.0);
  request.destination = r.text_or("provider", "");
  const std::int64_t expires_in = r.integer_or("expiresIn", 0);
  (void)r.text("rejectReason");

  request.id = std::to_string(order_id);
  request.status = order_state_status(state);
  if (offer_quantity > 0) {
    request.quote = core::ShortLocateQuote{
        .availableQuantity = offer_quantity,
        .ratePerShare = offer_price,
        .totalCost = total_price,
        .expiresAt = expires_in > 0 ? core::epoch_ms_to_iso(expires_in) : std::string(),
    };
  }
  request.createdAt = created > 0 ? core::epoch_ms_to_iso(created) : now_text();
  return request;
}

constexpr Members kLocateUpdateMembers = {
    "id",        "requestId", "symbol",    "requestedQuantity", "quantity",  "destination", "status",   "availableQuantity",
    "rate",      "ratePerShare", "totalCost", "expiresAt",       "expirationTime", "createdTime", "message"};

DxTradeMessage decode_locate_update(WsEnvelope& envelope) {
  const std::string& type = envelope.type;
  if (debug_on()) debug::log(fmt::format("[ws] {} raw body: {}", type, compact_text(envelope.body)));
  std::optional<std::string> id;
  std::optional<std::string> request_id;
  ShortLocateRequest request;
  try {
    WireRecord r(envelope.body, "ShortLocateUpdateBody", kLocateUpdateMembers);
    id = r.text("id");
    request_id = r.text("requestId");
    auto symbol = r.text("symbol");
    auto requested = r.integer("requestedQuantity");
    auto quantity = r.integer("quantity");
    auto destination = r.text("destination");
    auto status = r.text("status");
    auto available = r.integer("availableQuantity");
    auto rate = r.number("rate");
    auto rate_per_share = r.number("ratePerShare");
    auto total_cost = r.number("totalCost");
    auto expires_at = r.text("expiresAt");
    auto expiration_time = r.integer("expirationTime");
    auto created = r.integer("createdTime");
    (void)r.text("message");

    request.symbol = symbol.value_or("");
    request.destination = destination.value_or("");
    request.requestedQuantity = requested ? *requested : quantity.value_or(0);
    request.status = status ? update_status(*status) : core::ShortLocateStatus::Pending;
    if (available || rate || rate_per_share) {
      core::ShortLocateQuote quote;
      quote.ratePerShare = rate_per_share ? *rate_per_share : rate.value_or(0.0);
      quote.availableQuantity = available.value_or(request.requestedQuantity);
      quote.totalCost = total_cost ? *total_cost : static_cast<double>(quote.availableQuantity) * quote.ratePerShare;
      if (expires_at) {
        quote.expiresAt = std::move(*expires_at);
      } else if (expiration_time) {
        quote.expiresAt = core::epoch_ms_to_iso(*expiration_time);
      }
      request.quote = std::move(quote);
    }
    request.createdAt = created ? core::epoch_ms_to_iso(*created) : now_text();
  } catch (const ReadError& e) {
    debug_line("[ws] Failed to parse {} body: {}", type, e.what());
    return unknown(envelope);
  }
  if (!id && !request_id) {
    debug_line("[ws] Failed to convert {} body to ShortLocateRequest", type);
    return unknown(envelope);
  }
  request.id = id ? std::move(*id) : std::move(*request_id);
  return DxTradeMessage::ShortLocateUpdate{std::move(request)};
}

// ---- routes, settings, rejections ---------------------------------------------------

RouteMap read_routes(const Json& body) {
  WireRecord r(body, "DefaultRoutesBody", {"defaultRoutes"});
  if (!r.has("defaultRoutes")) throw ReadError("missing field `defaultRoutes` of DefaultRoutesBody");
  const Json& accounts = r.raw("defaultRoutes");
  if (!accounts.is_object()) r.fail("defaultRoutes", "a map", accounts);
  RouteMap routes;
  for (const auto& [account, by_type] : accounts.get_ref<const Json::object_t&>()) {
    routes.insert_or_assign(account, text_map(by_type, fmt::format("defaultRoutes `{}`", account)));
  }
  return routes;
}

std::map<std::string, std::string> read_settings(const Json& body) {
  WireRecord r(body, "UserSettingsBody", {"settings"});
  if (!r.has("settings")) throw ReadError("missing field `settings` of UserSettingsBody");
  return text_map(r.raw("settings"), "settings");
}

// A member of an object that is a JSON string, else the empty text.
std::string string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<OrderRejection> find_rejections(const Json& body) {
  std::vector<OrderRejection> found;
  if (!body.is_array()) return found;
  for (const auto& element : body) {
    if (string_member(element, "messageCategory") != "TRADE_LOG") continue;
    const auto params = element.find("parametersTO");
    if (params == element.end()) continue;
    if (string_member(*params, "orderStatus") != "REJECTED") continue;
    OrderRejection rejection;
    rejection.reason = string_member(*params, "rejectReason");
    rejection.symbol = string_member(*params, "symbol");
    rejection.code = string_member(*params, "orderKey");
    if (rejection.code.empty()) {
      const auto key = params->find("orderKey");
      if (key == params->end() || !key->is_string()) rejection.code = string_member(*params, "orderCode");
    }
    if (rejection.reason.empty()) continue;
    stderr_line("[ws] ORDER REJECTED: symbol={} reason={}", rejection.symbol, rejection.reason);
    found.push_back(std::move(rejection));
  }
  return found;
}

// ---- ladder and time and sales ------------------------------------------------------

LadderExchangeWire read_venue(const Json& value) {
  WireRecord r(value, "LadderExchangeWire", {"exchangeCode", "size"});
  return LadderExchangeWire{.exchangeCode = r.required_text("exchangeCode"), .size = r.integer_or("size", 0)};
}

LadderLevelWire read_level(const Json& value) {
  WireRecord r(value, "LadderLevelWire", {"price", "size", "marketMakerTOs"});
  LadderLevelWire level;
  level.price = r.required_number("price");
  level.size = r.required_integer("size");
  level.marketMakerTOs = r.list_or_empty("marketMakerTOs", read_venue);
  return level;
}

LadderBookWire read_book(const Json& value) {
  WireRecord r(value, "LadderBookWire", {"orderBookSymbol", "bids", "asks"});
  if (!r.has("orderBookSymbol")) throw ReadError("missing field `orderBookSymbol` of LadderBookWire");
  WireRecord s(r.raw("orderBookSymbol"), "LadderSymbolWire", {"symbol", "modelFilter"});
  LadderBookWire book;
  book.orderBookSymbol.symbol = s.required_text("symbol");
  book.orderBookSymbol.modelFilter = s.required_text("modelFilter");
  book.bids = r.list_or_empty("bids", read_level);
  book.asks = r.list_or_empty("asks", read_level);
  return book;
}

TimeAndSaleEntryWire read_print(const Json& value) {
  WireRecord r(value, "TimeAndSaleEntryWire", {"time", "exchangeCode", "price", "size", "type"});
  TimeAndSaleEntryWire print;
  print.time = r.required_integer("time");
  print.exchangeCode = r.text("exchangeCode");
  print.price = r.required_number("price");
  print.size = r.required_number("size");
  print.type = r.text("type");
  return print;
}

TimeAndSaleSymbolWire read_tas_symbol(const Json& value) {
  WireRecord r(value, "TimeAndSaleSymbolWire", {"symbol", "list"});
  TimeAndSaleSymbolWire entry;
  entry.symbol = r.required_text("symbol");
  entry.list = r.list_or_empty("list", read_print);
  return entry;
}

// ---- dispatch -----------------------------------------------------------------------

// Reads the body with `read`; a body that does not read logs `failure` with the reader's
// description and becomes Unknown.
template <class Read>
DxTradeMessage read_body(WsEnvelope& envelope, std::string_view failure, Read&& read) {
  try {
    return read(envelope.body);
  } catch (const ReadError& e) {
    debug_line("{}{}", failure, e.what());
    return unknown(envelope);
  }
}

}  // namespace

// ---- public -------------------------------------------------------------------------

kestrova_core::types::Account DxTradeAccount::into_normalized() && {
  kestrova_core::types::Account account;
  account.id = value_to_string(id);
  account.accountCode = std::move(accountCode);
  account.paperMoney = paperMoney;
  account.cashType = std::move(cashType);
  account.tradeAssetTypes = std::move(tradeAssetTypes);
  account.currency = std::move(currency);
  return account;
}

std::string value_to_string(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return compact_text(value);
}

std::expected<std::optional<double>, JsonError> deserialize_nan_as_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "NaN" || text == "nan") return std::nullopt;
    auto parsed = parse_float_text(text);
    if (!parsed) return std::unexpected(JsonError{parsed.error()});
    return *parsed;
  }
  return std::unexpected(
      JsonError{fmt::format("invalid type: {}, expected a float or the string \"NaN\"", json::kind_name(value))});
}

std::expected<WsEnvelope, JsonError> parse_envelope(std::string_view text) {
  try {
    JsonCursor cursor(text);
    WsEnvelope envelope;
    bool have_type = false;
    const auto read_type = [&] {
      if (cursor.peek() != '"') {
        const Json found = cursor.value();
        cursor.fail(fmt::format("invalid type: {} for `type`, expected a string", json::kind_name(found)));
      }
      envelope.type = cursor.string();
      have_type = true;
    };
    const char first = cursor.peek();
    if (first == '{') {
      cursor.expect('{', "`{`");
      bool have_account = false;
      bool have_body = false;
      if (!cursor.take('}')) {
        for (;;) {
          const char next = cursor.peek();
          if (next == '\0') cursor.fail("EOF while parsing an object");
          if (next != '"') cursor.fail("key must be a string");
          const std::string key = cursor.string();
          cursor.expect(':', "`:`");
          if (key == "type") {
            if (have_type) cursor.fail("duplicate field `type`");
            read_type();
          } else if (key == "accountId") {
            if (have_account) cursor.fail("duplicate field `accountId`");
            envelope.accountId = cursor.value();
            have_account = true;
          } else if (key == "body") {
            if (have_body) cursor.fail("duplicate field `body`");
            envelope.body = cursor.value();
            have_body = true;
          } else {
            cursor.skip();
          }
          if (cursor.take(',')) continue;
          cursor.expect('}', "`,` or `}`");
          break;
        }
      }
      cursor.finish();
      if (!have_type) throw ReadError("missing field `type`");
    } else if (first == '[') {
      cursor.expect('[', "`[`");
      std::size_t count = 0;
      if (!cursor.take(']')) {
        for (;;) {
          if (count == 0) {
            read_type();
          } else if (count == 1) {
            envelope.accountId = cursor.value();
          } else if (count == 2) {
            envelope.body = cursor.value();
          } else {
            cursor.fail("invalid length, expected an array of at most 3 elements for WsEnvelope");
          }
          ++count;
          if (cursor.take(',')) continue;
          cursor.expect(']', "`,` or `]`");
          break;
        }
      }
      cursor.finish();
      if (!have_type) throw ReadError("invalid length 0, expected an array of 1 to 3 elements for WsEnvelope");
    } else {
      const Json found = cursor.value();
      cursor.finish();
      throw ReadError(fmt::format("invalid type: {}, expected an object or an array for WsEnvelope",
                                  json::kind_name(found)));
    }
    return envelope;
  } catch (const ReadError& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

DxTradeMessage WsEnvelope::into_message() && {
  WsEnvelope& envelope = *this;
  const std::string account_id = value_to_string(accountId);
  const std::string_view t = type;

  if (t == "ACCOUNTS") {
    return read_body(envelope, "[ws] Failed to parse ACCOUNTS body: ",
                     [](const Json& b) -> DxTradeMessage { return read_accounts(b); });
  }
  if (t == "ACCOUNT_SWITCHED") {
    std::string id = switched_account_id(body);
    debug_line("[ws] ACCOUNT_SWITCHED to {}", id);
    return DxTradeMessage::AccountSwitched{std::move(id)};
  }
  if (t == "ACCOUNT_METRICS") {
    std::optional<kestrova_core::types::AccountMetrics> metrics;
    try {
      WireRecord r(body, "AccountMetricsBody", {"allMetrics"});
      metrics = value_or_throw(core::account_metrics_from_json(r.get("allMetrics")));
    } catch (const ReadError& e) {
      debug_line("[ws] Failed to parse ACCOUNT_METRICS body: {}", e.what());
      return unknown(envelope);
    }
    if (!metrics) return unknown(envelope);
    return DxTradeMessage::AccountMetrics{std::move(*metrics), account_id};
  }
  if (t == "ORDERS") {
    if (debug_on()) debug::log(fmt::format("[ws] ORDERS raw body: {}", compact_text(body)));
    return read_body(envelope, "[ws] Failed to parse ORDERS body: ", [&](const Json& b) -> DxTradeMessage {
      auto orders = value_or_throw(core::orders_from_json(b));
      for (auto& order : orders) complete_order(order, account_id);
      return DxTradeMessage::Orders{account_id, std::move(orders)};
    });
  }
  if (t == "POSITIONS") {
    if (debug_on()) debug::log(fmt::format("[ws] POSITIONS raw body: {}", compact_text(body)));
    return read_body(envelope, "[ws] Failed to parse POSITIONS body: ", [&](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::Positions{account_id, read_list(b, "Position", read_position)};
    });
  }
  if (t == "INSTRUMENTS") {
    return read_body(envelope, "[ws] Failed to parse INSTRUMENTS body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::Instruments{read_list(b, "Instrument", read_instrument)};
    });
  }
  if (t == "QUOTE") {
    return read_body(envelope, "[ws] Failed to parse QUOTE body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::Quotes{with_symbols(read_list(b, "QuoteWire", read_quote))};
    });
  }
  if (t == "TRADE") {
    return read_body(envelope, "[ws] Failed to parse TRADE body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::Trades{with_symbols(read_list(b, "TradeWire", read_trade))};
    });
  }
  if (t == "SUMMARY") {
    return read_body(envelope, "[ws] Failed to parse SUMMARY body: ", [](const Json& b) -> DxTradeMessage {
      (void)read_list(b, "SummaryWire", read_summary);
      return DxTradeMessage::Summaries{};
    });
  }
  if (t == "SHORT_LOCATE_DESTINATIONS") {
    return read_body(envelope, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ",
                     [](const Json& b) -> DxTradeMessage {
                       WireRecord r(b, "ShortLocateDestinationsBody", {"destinationCodes"});
                       return DxTradeMessage::ShortLocateDestinations{
                           r.list_or_empty("destinationCodes", text_item)};
                     });
  }
  if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
      t == "SHORT_LOCATE_REQUEST") {
    return decode_locate_update(envelope);
  }
  if (t == "SHORT_LOCATE_ORDER") {
    if (debug_on()) debug::log(fmt::format("[ws] SHORT_LOCATE_ORDER raw body: {}", compact_text(body)));
    return read_body(envelope, "[ws] Failed to parse SHORT_LOCATE_ORDER body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::ShortLocateOrders{read_list(b, "ShortLocateOrderWire", read_locate_order)};
    });
  }
  if (t == "ZAVI_DEFAULT_BROKERAGE_ROUTING") {
    return read_body(envelope, "[ws] Failed to parse ZAVI_DEFAULT_BROKERAGE_ROUTING: ",
                     [](const Json& b) -> DxTradeMessage {
                       auto routes = read_routes(b);
                       debug_line("[ws] DEFAULT_ROUTES: {}", diag::form(routes));
                       return DxTradeMessage::DefaultRoutes{std::move(routes)};
                     });
  }
  if (t == "USER_SETTINGS") {
    return read_body(envelope, "[ws] Failed to parse USER_SETTINGS: ", [](const Json& b) -> DxTradeMessage {
      auto settings = read_settings(b);
      debug_line("[ws] USER_SETTINGS: {} keys", settings.size());
      return DxTradeMessage::UserSettings{std::move(settings)};
    });
  }
  if (t == "LADDER") {
    return read_body(envelope, "[ws] Failed to parse LADDER body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::Ladder{read_list(b, "LadderBookWire", read_book)};
    });
  }
  if (t == "TIME_AND_SALE") {
    return read_body(envelope, "[ws] Failed to parse TIME_AND_SALE body: ", [](const Json& b) -> DxTradeMessage {
      return DxTradeMessage::TimeAndSale{read_list(b, "TimeAndSaleSymbolWire", read_tas_symbol)};
    });
  }
  if (t == "MESSAGE") {
    auto rejections = find_rejections(body);
    if (rejections.empty()) return unknown(envelope);
    return DxTradeMessage::OrderRejections{std::move(rejections)};
  }
  return unknown(envelope);
}

}  // namespace kestrova_core::dxtrade::types
