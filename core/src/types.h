// Broker-neutral records that every adapter fills and the rest of the program reads.
//
// Members carry their JSON key as name and are declared in the order the JSON writer
// emits them. Nearly everything is optional: absent is not the same as "", 0 or false.
//
// Each record's members are listed once more, in that order, right after it
// (BOOST_DESCRIBE_STRUCT); its reader and writers are derived from that list
// (core/src/json_record.h), and where its JSON form differs from the list, the record's
// wire_form says how (core/src/wire_form.h).
#pragma once

#include "core/src/json.h"
#include "core/src/wire_form.h"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::types {

using json::Json;
using json::JsonError;
using json::NanAsNone;
using json::ReadOnly;
using json::StringOrNumber;

// One leg of a multi-leg order. Every float member is NanAsNone, so a leg whose price is, for
// example, a JSON string reads with price absent instead of failing the record.
struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;

  bool operator==(const OrderLeg&) const = default;
};
// The list must follow declaration order, because that is the order of the JSON form. The derived
// readers and writers see only the members named here.
BOOST_DESCRIBE_STRUCT(OrderLeg, (),
                      (instrument, positionEffect, price, legRatio, quantity, filledQuantity, remainingQuantity,
                       averagePrice))
json::Form<"OrderLeg", NanAsNone<&OrderLeg::price, &OrderLeg::legRatio, &OrderLeg::quantity, &OrderLeg::filledQuantity,
                                 &OrderLeg::remainingQuantity, &OrderLeg::averagePrice>>
wire_form(const OrderLeg*);

// An order as a broker reports it. orderId and orderChainId accept any JSON value, so a number
// 12345 reads as the text "12345". The five order-level quantity and price floats read as absent
// when they are not numbers. The last four members are read but never written.
struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  // Held apart from legs; nothing here keeps the two in step.
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  // These times are kept as texts, whatever their format; the epoch-millisecond times are the
  // integers at the end.
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  // The TWS API client id that placed an Interactive Brokers order: only a connection with
  // that id can cancel it.
  std::optional<std::int64_t> clientId;
  // Any JSON value, kept as is. Being read only, it is lost when an order is written and read
  // back.
  std::optional<Json> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  bool operator==(const Order&) const = default;
};
BOOST_DESCRIBE_STRUCT(Order, (),
                      (account, orderId, orderCode, version, clientOrderId, actionCode, legCount, type, instrument,
                       status, finalStatus, side, tif, legs, issueTime, transactionTime, orderChainId, quantity,
                       limitPrice, averagePrice, filledQuantity, remainingQuantity, rejectReason, timeInForce,
                       clientId, instruments, createdTime, modifiedTime, lastFillTime))
// Written with exactly 25 keys: the last four members are read only.
json::Form<"Order", StringOrNumber<&Order::orderId, &Order::orderChainId>,
           NanAsNone<&Order::quantity, &Order::limitPrice, &Order::averagePrice, &Order::filledQuantity,
                     &Order::remainingQuantity>,
           ReadOnly<&Order::instruments, &Order::createdTime, &Order::modifiedTime, &Order::lastFillTime>>
wire_form(const Order*);

// instrumentId accepts any JSON value, taking a non-string as its compact JSON text. positionCode
// has no rule and is read as a plain string.
struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;

  bool operator==(const PositionKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(PositionKey, (), (instrumentId, positionCode))
json::Form<"PositionKey", StringOrNumber<&PositionKey::instrumentId>> wire_form(const PositionKey*);

// Position's wire form has no rules, so every member is read strictly as its declared type.
// positionKey is read as a nested PositionKey under that record's own rules.
struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;  // plain floats: a string here fails the record
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  // Raw JSON, whatever shape the broker gives, passed through on writing.
  std::optional<Json> takeProfit;
  std::optional<Json> stopLoss;
  std::optional<std::string> symbol;

  bool operator==(const Position&) const = default;
};
BOOST_DESCRIBE_STRUCT(Position, (),
                      (uid, accountId, positionKey, quantity, cost, costBasis, openCost, marginRate, time,
                       modifiedTime, userLogin, takeProfit, stopLoss, symbol))
json::Form<"Position"> wire_form(const Position*);

// Account declares no wire form, so the const void* overload of wire_form applies and gives
// WriteOnlyForm. It is written by to_json and to_json_text but has no reader. id is the only
// member that cannot be absent.
struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  bool operator==(const Account&) const = default;
};
BOOST_DESCRIBE_STRUCT(Account, (), (id, accountCode, paperMoney, cashType, tradeAssetTypes, currency))

struct AccountMetrics {
  // These floats have no NanAsNone rule, unlike OrderLeg's, so they are read as plainly as
  // Position's.
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  bool operator==(const AccountMetrics&) const = default;
};
BOOST_DESCRIBE_STRUCT(AccountMetrics, (),
                      (availableFunds, openPl, equity, initialMargin, maintenanceMargin, netLiquidation,
                       cashWithoutLoan, stockBuyingPower, settledFunds, dayClosedPl, dayNetPl, dayOpenPl))
json::Form<"AccountMetrics"> wire_form(const AccountMetrics*);

struct Instrument {
  // Only id accepts any JSON value as text; every other member is read strictly as declared.
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  // Free-form text pairs. std::map holds them sorted by key, so the order the broker sent is not
  // kept.
  std::optional<std::map<std::string, std::string>> additionalFields;

  bool operator==(const Instrument&) const = default;
};
BOOST_DESCRIBE_STRUCT(Instrument, (),
                      (id, symbol, description, type, subtype, currency, currencyPrecision, precision, pipsSize,
                       quantityIncrement, quantityPrecision, priceIncrement, lotSize, multiplier, open, tradingHours,
                       additionalFields))
json::Form<"Instrument", StringOrNumber<&Instrument::id>> wire_form(const Instrument*);

// This record has no wire form, so it is written only, never read. symbol is required and every
// other member may be absent.
struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;
  std::optional<std::int64_t> volume;

  bool operator==(const PriceQuote&) const = default;
};
BOOST_DESCRIBE_STRUCT(PriceQuote, (), (symbol, bid, ask, last, timestamp, volume))

// One symbol-search result; it has no JSON form.
struct SymbolSuggest {
  // Plain snake-case names with no BOOST_DESCRIBE_STRUCT list, so nothing reads or writes this
  // record as JSON.
  std::optional<double> tick_size;
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> instrument_type;
  std::optional<std::string> exchange;

  bool operator==(const SymbolSuggest&) const = default;
};

// Enumerators take the values 0..5 in this order. to_json_word indexes its word table by value and
// falls back to the last word, while to_name falls back to "Failed". Adding an enumerator after
// Failed makes the two fallbacks differ.
BOOST_DEFINE_ENUM_CLASS(ShortLocateStatus, Pending, Quoted, Accepted, Declined, Expired, Failed)

// "PENDING", "QUOTED", ... (the JSON form).
std::string_view to_json_word(ShortLocateStatus status);
// Pending, Quoted, ... (the diagnostic form of trace lines).
std::string_view to_name(ShortLocateStatus status);

// Lets the generic writers take a status like any other value; it is written as its upper-case
// word, e.g. "QUOTED".
template <class W>
void write_value(W& w, ShortLocateStatus status) {
  w.string(to_json_word(status));
}

// Every member is a plain value with a zero or empty default, so none can be absent in its JSON
// form. With no wire form, the record has no reader.
struct ShortLocateQuote {
  std::int64_t availableQuantity = 0;
  double ratePerShare = 0.0;
  double totalCost = 0.0;
  std::string expiresAt;

  bool operator==(const ShortLocateQuote&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShortLocateQuote, (), (availableQuantity, ratePerShare, totalCost, expiresAt))

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::string destination;
  // A new request starts Pending and is written as "PENDING".
  ShortLocateStatus status = ShortLocateStatus::Pending;
  // The only member of this record that can be absent.
  std::optional<ShortLocateQuote> quote;
  std::string createdAt;

  bool operator==(const ShortLocateRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ShortLocateRequest, (), (id, symbol, requestedQuantity, destination, status, quote, createdAt))

// ---- member rules -------------------------------------------------------------------

using json::read_nan_as_none;
using json::read_string_or_number;
// A present text is written as a JSON string, even when it was read from a number: 12345 read
// under StringOrNumber is written back as "12345".
Json write_string_or_number(const std::optional<std::string>& value);

// Absent and non-finite floats are written as null.
Json write_nan_as_none(const std::optional<double>& value);

// Epoch milliseconds as UTC "%Y-%m-%dT%H:%M:%SZ"; the empty text when not representable.
std::string epoch_ms_to_iso(std::int64_t ms);

// ---- writers ------------------------------------------------------------------------

Json to_json(const OrderLeg& leg);
Json to_json(const Order& order);  // exactly 24 keys
Json to_json(const PositionKey& key);
Json to_json(const Position& position);
Json to_json(const Account& account);
Json to_json(const AccountMetrics& metrics);
Json to_json(const Instrument& instrument);
Json to_json(const PriceQuote& quote);
Json to_json(const ShortLocateQuote& quote);
Json to_json(const ShortLocateRequest& request);

// Compact JSON text of the same forms that to_json builds.
std::string to_json_text(const Order& order);
std::string to_json_text(const Account& account);
std::string to_json_text(const ShortLocateRequest& request);

// ---- readers ------------------------------------------------------------------------

std::expected<Order, JsonError> order_from_json_text(std::string_view text);
// Reading failures come back as the JsonError, never as a thrown ReadError.
std::expected<Order, JsonError> order_from_json(const Json& value);
// Reads a JSON list of orders. Any reading failure fails the whole call, and no partial list is
// returned.
std::expected<std::vector<Order>, JsonError> orders_from_json(const Json& value);
// Optional records: nullptr (missing) or null give an absent record.
std::expected<std::optional<std::vector<OrderLeg>>, JsonError> order_legs_from_json(const Json* value);
std::expected<std::optional<PositionKey>, JsonError> position_key_from_json(const Json* value);
std::expected<std::optional<AccountMetrics>, JsonError> account_metrics_from_json(const Json* value);
// Read strictly: a non-number in a float member fails the whole position.
std::expected<Position, JsonError> position_from_json(const Json& value);
// A non-string id is kept as its compact JSON text.
std::expected<Instrument, JsonError> instrument_from_json(const Json& value);

}  // namespace kestrova_core::types
