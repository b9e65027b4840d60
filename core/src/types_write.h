// The member lists of the records' JSON forms, written once for both writers of
// core/src/json_writer.h (value tree and compact text).
#pragma once

#include "core/src/json_writer.h"
#include "core/src/types.h"

namespace kestrova_core::types {

using json::write_field;
using json::write_value;

// Writes OrderLeg as one JSON object, with one write_field per member in declaration order. The
// keys repeat the member names of types.h, so a member added or renamed there must be changed here
// too; both writers pick up the change at once.
template <class W>
void write_value(W& w, const OrderLeg& leg) {
  w.begin_object();
  write_field(w, "instrument", leg.instrument);
  write_field(w, "positionEffect", leg.positionEffect);
  write_field(w, "price", leg.price);
  write_field(w, "legRatio", leg.legRatio);
  write_field(w, "quantity", leg.quantity);
  write_field(w, "filledQuantity", leg.filledQuantity);
  write_field(w, "remainingQuantity", leg.remainingQuantity);
  write_field(w, "averagePrice", leg.averagePrice);
  w.end_object();
}

// Exactly 24 keys: the read-only members are never written.
template <class W>
void write_value(W& w, const Order& o) {
  // Keys follow declaration order up to timeInForce; the members after it are not written.
  w.begin_object();
  write_field(w, "account", o.account);
  // A present orderId is written as a JSON string, even when it was read from a number.
  write_field(w, "orderId", o.orderId);
  write_field(w, "orderCode", o.orderCode);
  write_field(w, "version", o.version);
  write_field(w, "clientOrderId", o.clientOrderId);
  write_field(w, "actionCode", o.actionCode);
  write_field(w, "legCount", o.legCount);
  write_field(w, "type", o.type);
  write_field(w, "instrument", o.instrument);
  write_field(w, "status", o.status);
  write_field(w, "finalStatus", o.finalStatus);
  write_field(w, "side", o.side);
  write_field(w, "tif", o.tif);
  // Each leg is written by the OrderLeg overload above.
  write_field(w, "legs", o.legs);
  write_field(w, "issueTime", o.issueTime);
  write_field(w, "transactionTime", o.transactionTime);
  write_field(w, "orderChainId", o.orderChainId);
  write_field(w, "quantity", o.quantity);
  write_field(w, "limitPrice", o.limitPrice);
  write_field(w, "averagePrice", o.averagePrice);
  write_field(w, "filledQuantity", o.filledQuantity);
  write_field(w, "remainingQuantity", o.remainingQuantity);
  write_field(w, "rejectReason", o.rejectReason);
  write_field(w, "timeInForce", o.timeInForce);
  w.end_object();
}

template <class W>
void write_value(W& w, const PositionKey& key) {
  w.begin_object();
  write_field(w, "instrumentId", key.instrumentId);
  write_field(w, "positionCode", key.positionCode);
  w.end_object();
}

template <class W>
void write_value(W& w, const Position& p) {
  w.begin_object();
  write_field(w, "uid", p.uid);
  write_field(w, "accountId", p.accountId);
  // A nested object, written by the PositionKey overload above.
  write_field(w, "positionKey", p.positionKey);
  write_field(w, "quantity", p.quantity);
  write_field(w, "cost", p.cost);
  write_field(w, "costBasis", p.costBasis);
  write_field(w, "openCost", p.openCost);
  write_field(w, "marginRate", p.marginRate);
  write_field(w, "time", p.time);
  write_field(w, "modifiedTime", p.modifiedTime);
  write_field(w, "userLogin", p.userLogin);
  // Raw JSON values go back out as they were read.
  write_field(w, "takeProfit", p.takeProfit);
  write_field(w, "stopLoss", p.stopLoss);
  write_field(w, "symbol", p.symbol);
  w.end_object();
}

template <class W>
void write_value(W& w, const Account& a) {
  w.begin_object();
  // id is a plain string, not optional, so it is never absent from the object.
  write_field(w, "id", a.id);
  write_field(w, "accountCode", a.accountCode);
  write_field(w, "paperMoney", a.paperMoney);
  write_field(w, "cashType", a.cashType);
  write_field(w, "tradeAssetTypes", a.tradeAssetTypes);
  write_field(w, "currency", a.currency);
  w.end_object();
}

template <class W>
void write_value(W& w, const AccountMetrics& m) {
  w.begin_object();
  write_field(w, "availableFunds", m.availableFunds);
  write_field(w, "openPl", m.openPl);
  write_field(w, "equity", m.equity);
  write_field(w, "initialMargin", m.initialMargin);
  write_field(w, "maintenanceMargin", m.maintenanceMargin);
  write_field(w, "netLiquidation", m.netLiquidation);
  write_field(w, "cashWithoutLoan", m.cashWithoutLoan);
  write_field(w, "stockBuyingPower", m.stockBuyingPower);
  write_field(w, "settledFunds", m.settledFunds);
  write_field(w, "dayClosedPl", m.dayClosedPl);
  write_field(w, "dayNetPl", m.dayNetPl);
  write_field(w, "dayOpenPl", m.dayOpenPl);
  w.end_object();
}

template <class W>
void write_value(W& w, const Instrument& i) {
  w.begin_object();
  write_field(w, "id", i.id);
  write_field(w, "symbol", i.symbol);
  write_field(w, "description", i.description);
  write_field(w, "type", i.type);
  write_field(w, "subtype", i.subtype);
  write_field(w, "currency", i.currency);
  write_field(w, "currencyPrecision", i.currencyPrecision);
  write_field(w, "precision", i.precision);
  write_field(w, "pipsSize", i.pipsSize);
  write_field(w, "quantityIncrement", i.quantityIncrement);
  write_field(w, "quantityPrecision", i.quantityPrecision);
  write_field(w, "priceIncrement", i.priceIncrement);
  write_field(w, "lotSize", i.lotSize);
  write_field(w, "multiplier", i.multiplier);
  write_field(w, "open", i.open);
  write_field(w, "tradingHours", i.tradingHours);
  write_field(w, "additionalFields", i.additionalFields);
  w.end_object();
}

template <class W>
void write_value(W& w, const PriceQuote& q) {
  w.begin_object();
  // symbol is required and always written; the rest may be absent.
  write_field(w, "symbol", q.symbol);
  write_field(w, "bid", q.bid);
  write_field(w, "ask", q.ask);
  write_field(w, "last", q.last);
  write_field(w, "timestamp", q.timestamp);
  write_field(w, "volume", q.volume);
  w.end_object();
}

template <class W>
void write_value(W& w, const ShortLocateQuote& q) {
  w.begin_object();
  // All four members are plain values, so each one appears in every written quote.
  write_field(w, "availableQuantity", q.availableQuantity);
  write_field(w, "ratePerShare", q.ratePerShare);
  write_field(w, "totalCost", q.totalCost);
  write_field(w, "expiresAt", q.expiresAt);
  w.end_object();
}

template <class W>
void write_value(W& w, const ShortLocateRequest& r) {
  w.begin_object();
  write_field(w, "id", r.id);
  write_field(w, "symbol", r.symbol);
  write_field(w, "requestedQuantity", r.requestedQuantity);
  write_field(w, "destination", r.destination);
  // status is written by hand, key first and then the upper-case word. This gives the same text as
  // the ShortLocateStatus overload of write_value in types.h.
  w.key("status");
  w.string(to_json_word(r.status));
  // An optional nested quote, written by the ShortLocateQuote overload above.
  write_field(w, "quote", r.quote);
  write_field(w, "createdAt", r.createdAt);
  w.end_object();
}

// A record as a value tree, or as compact text.
template <class T>
Json tree_of(const T& value) {
  // Runs the record's write_value against a TreeWriter and returns the finished value tree.
  json::TreeWriter w;
  write_value(w, value);
  return w.take();
}
template <class T>
std::string text_of(const T& value) {
  // The same calls against a TextWriter give compact text, so the tree and text forms of a record
  // carry the same keys in the same order.
  json::TextWriter w;
  write_value(w, value);
  return w.take();
}

}  // namespace kestrova_core::types
