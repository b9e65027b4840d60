/*
 * Reads the core's Order, PositionKey, AccountMetrics, Position and Instrument records. Each
 * record pairs a member-name table with a fill function that switches on the member's index and
 * calls the Reader method for that member's kind. Reader::record maps each object key, or each
 * array slot, to that index, so every table's order must match its switch cases and, where array
 * form is allowed, the order in which the members arrive. No record here marks a member as
 * required, so members not sent keep whatever the target held before. Order, its legs, PositionKey
 * and AccountMetrics are read only from objects; Position and Instrument take array form at the
 * caller's choice.
 */
#include "core/src/dxtrade/wire_records.h"

#include <array>

namespace kestrova_core::dxtrade::wire {

namespace {

// A member's index in this table is its case number in read_leg, with averagePrice at index 7
// handled by the switch's default.
constexpr std::array<std::string_view, 8> kLegMembers = {"instrument",     "positionEffect",    "price",
                                                         "legRatio",       "quantity",          "filledQuantity",
                                                         "remainingQuantity", "averagePrice"};

void read_leg(Reader& in, core::OrderLeg& leg) {
  // With array_form false, a leg sent as an array fails with "expected an object for OrderLeg".
  in.record(Record{"OrderLeg", kLegMembers, 0, false}, leg, [](Reader& r, std::size_t member, core::OrderLeg& l) {
    switch (member) {
      case 0: return r.text(l.instrument);
      case 1: return r.text(l.positionEffect);
      // Figures read leniently: anything but a number is absent.
      case 2: return r.lenient_number(l.price);
      case 3: return r.lenient_number(l.legRatio);
      case 4: return r.lenient_number(l.quantity);
      case 5: return r.lenient_number(l.filledQuantity);
      case 6: return r.lenient_number(l.remainingQuantity);
      default: return r.lenient_number(l.averagePrice);
    }
  });
}

// Null means absent. Anything but an array fails with the plain "invalid type" text, which names
// no member. One failing leg fails the whole list at once, and members() then records it against
// the order's legs key while reading on.
void read_legs(Reader& in, std::optional<std::vector<core::OrderLeg>>& out) {
  if (in.peek() == 'n') {
    in.skip();
    out.reset();
    return;
  }
  if (in.peek() != '[') in.wrong_type("a list of OrderLeg");
  std::vector<core::OrderLeg> legs;
  // emplace_back creates a default leg before it is read, so members the server leaves out keep
  // their defaults.
  in.elements([&](Reader& r) { read_leg(r, legs.emplace_back()); });
  out = std::move(legs);
}

// Every member of the order record but `clientId`: that one is what this program keeps of an
// Interactive Brokers order (the TWS API client id that placed it), never the server's. A
// DXtrade server's member of that name means something else (a text such as "web-7") and
// is skipped like any member the record does not have.
constexpr std::array<std::string_view, 28> kOrderMembers = {
    "account",          "orderId",       "orderCode",      "version",      "clientOrderId", "actionCode",
    "legCount",         "type",          "instrument",     "status",       "finalStatus",   "side",
    "tif",              "legs",          "issueTime",      "transactionTime", "orderChainId", "quantity",
    "limitPrice",       "averagePrice",  "filledQuantity", "remainingQuantity", "rejectReason", "timeInForce",
    "instruments",      "createdTime",   "modifiedTime",   "lastFillTime"};

// Case numbers are indices into kOrderMembers; the default covers index 27, lastFillTime.
void fill_order(Reader& r, std::size_t member, core::Order& o) {
  switch (member) {
    case 0: return r.text(o.account);
    // Ids may come as strings or numbers and are kept as text either way, so 42 and "42" read
    // alike.
    case 1: return r.string_or_number(o.orderId);
    case 2: return r.text(o.orderCode);
    case 3: return r.integer(o.version);
    case 4: return r.text(o.clientOrderId);
    case 5: return r.text(o.actionCode);
    case 6: return r.integer(o.legCount);
    case 7: return r.text(o.type);
    case 8: return r.text(o.instrument);
    case 9: return r.text(o.status);
    case 10: return r.flag(o.finalStatus);
    case 11: return r.text(o.side);
    case 12: return r.text(o.tif);
    case 13: return read_legs(r, o.legs);
    case 14: return r.text(o.issueTime);
    case 15: return r.text(o.transactionTime);
    case 16: return r.string_or_number(o.orderChainId);
    // Figures read leniently: anything but a number is absent.
    case 17: return r.lenient_number(o.quantity);
    case 18: return r.lenient_number(o.limitPrice);
    case 19: return r.lenient_number(o.averagePrice);
    case 20: return r.lenient_number(o.filledQuantity);
    case 21: return r.lenient_number(o.remainingQuantity);
    case 22: return r.text(o.rejectReason);
    case 23: return r.text(o.timeInForce);
    case 24: return r.any(o.instruments);
    // The times are integers: a float or a value beyond int64 fails the order.
    case 25: return r.integer(o.createdTime);
    case 26: return r.integer(o.modifiedTime);
    default: return r.integer(o.lastFillTime);
  }
}

constexpr std::array<std::string_view, 2> kPositionKeyMembers = {"instrumentId", "positionCode"};

constexpr std::array<std::string_view, 12> kMetricsMembers = {
    "availableFunds", "openPl",           "equity",       "initialMargin", "maintenanceMargin", "netLiquidation",
    "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl",   "dayNetPl",          "dayOpenPl"};

constexpr std::array<std::string_view, 14> kPositionMembers = {
    "uid",          "accountId", "positionKey", "quantity",  "cost",       "costBasis", "openCost",
    "marginRate",   "time",      "modifiedTime", "userLogin", "takeProfit", "stopLoss",  "symbol"};

void fill_position(Reader& r, std::size_t member, core::Position& p) {
  switch (member) {
    case 0: return r.text(p.uid);
    case 1: return r.text(p.accountId);
    // A null positionKey is absent. Otherwise emplace() starts a fresh key, and the nested record
    // reads into it, so members not sent keep their defaults.
    case 2:
      if (r.peek() == 'n') {
        r.skip();
        p.positionKey.reset();
        return;
      }
      return read(r, p.positionKey.emplace());
    // The position's figures go through number(), which refuses strings, unlike the order's
    // lenient figures.
    case 3: return r.number(p.quantity);
    case 4: return r.number(p.cost);
    case 5: return r.number(p.costBasis);
    case 6: return r.number(p.openCost);
    case 7: return r.number(p.marginRate);
    case 8: return r.integer(p.time);
    case 9: return r.integer(p.modifiedTime);
    case 10: return r.text(p.userLogin);
    // takeProfit and stopLoss are kept as trees of any shape.
    case 11: return r.any(p.takeProfit);
    case 12: return r.any(p.stopLoss);
    default: return r.text(p.symbol);
  }
}

constexpr std::array<std::string_view, 17> kInstrumentMembers = {
    "id",           "symbol",           "description",       "type",           "subtype",  "currency",
    "currencyPrecision", "precision",   "pipsSize",          "quantityIncrement", "quantityPrecision",
    "priceIncrement", "lotSize",        "multiplier",        "open",           "tradingHours", "additionalFields"};

void fill_instrument(Reader& r, std::size_t member, core::Instrument& i) {
  switch (member) {
    case 0: return r.string_or_number(i.id);
    case 1: return r.text(i.symbol);
    case 2: return r.text(i.description);
    case 3: return r.text(i.type);
    case 4: return r.text(i.subtype);
    case 5: return r.text(i.currency);
    // Precisions must fit 32 bits; 3000000000 or 2.5 fails the instrument.
    case 6: return r.int32(i.currencyPrecision);
    case 7: return r.int32(i.precision);
    case 8: return r.number(i.pipsSize);
    case 9: return r.number(i.quantityIncrement);
    case 10: return r.int32(i.quantityPrecision);
    case 11: return r.number(i.priceIncrement);
    case 12: return r.number(i.lotSize);
    case 13: return r.number(i.multiplier);
    case 14: return r.flag(i.open);
    case 15: return r.text(i.tradingHours);
    // A non-string value in additionalFields fails the instrument, though only after the whole map
    // has been read.
    default: return r.text_map(i.additionalFields);
  }
}

}  // namespace

// Order sent as an array fails, since array_form is false.
void read(Reader& in, core::Order& out) { in.record(Record{"Order", kOrderMembers, 0, false}, out, fill_order); }

void read(Reader& in, core::PositionKey& out) {
  in.record(Record{"PositionKey", kPositionKeyMembers, 0, false}, out,
            [](Reader& r, std::size_t member, core::PositionKey& k) {
              if (member == 0) return r.string_or_number(k.instrumentId);
              return r.text(k.positionCode);
            });
}

void read(Reader& in, core::AccountMetrics& out) {
  // The figures in table order, as the record declares them.
  std::optional<double> core::AccountMetrics::* const figures[] = {
      &core::AccountMetrics::availableFunds,   &core::AccountMetrics::openPl,
      &core::AccountMetrics::equity,           &core::AccountMetrics::initialMargin,
      &core::AccountMetrics::maintenanceMargin, &core::AccountMetrics::netLiquidation,
      &core::AccountMetrics::cashWithoutLoan,  &core::AccountMetrics::stockBuyingPower,
      &core::AccountMetrics::settledFunds,     &core::AccountMetrics::dayClosedPl,
      &core::AccountMetrics::dayNetPl,         &core::AccountMetrics::dayOpenPl};
  in.record(Record{"AccountMetrics", kMetricsMembers, 0, false}, out,
            [&figures](Reader& r, std::size_t member, core::AccountMetrics& m) { r.number(m.*figures[member]); });
}

// The caller decides array_form: true for push records, false for web API replies.
void read(Reader& in, core::Position& out, bool array_form) {
  in.record(Record{"Position", kPositionMembers, 0, array_form}, out, fill_position);
}

void read(Reader& in, core::Instrument& out, bool array_form) {
  in.record(Record{"Instrument", kInstrumentMembers, 0, array_form}, out, fill_instrument);
}

}  // namespace kestrova_core::dxtrade::wire
