/*
 * Turns records from the TWS API client (open orders, statuses, completed orders, gateway time
 * texts, account ids) into broker-neutral orders and accounts. order_from_ibkr is the core:
 * set_identity fills the three ids, and set_fills fills the status and fills when a status record
 * comes with it. order_from_completed reuses it by first rebuilding an open-order record, then
 * drops the ids a completed order does not carry. order_from_status builds an order from a status
 * alone.
 */
#include "core/src/ibkr/types.h"

#include "core/src/text.h"

#include <date/tz.h>

#include <array>
#include <chrono>
#include <exception>
#include <utility>

namespace kestrova_core::ibkr::types {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;

namespace {

// Any action other than exactly "BUY" becomes "SELL", including an empty or unknown word.
std::string side_of(std::string_view action) { return action == "BUY" ? "BUY" : "SELL"; }

// An unknown order type passes through unchanged; for example "TRAIL" stays "TRAIL".
std::string type_of(std::string_view order_type) {
  if (order_type == "MKT") return "MARKET";
  if (order_type == "LMT") return "LIMIT";
  if (order_type == "STP") return "STOP";
  if (order_type == "STP LMT") return "STOP_LIMIT";
  return std::string(order_type);
}

// Any other word, including an empty one, becomes "DAY".
std::string tif_of(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
  return "DAY";
}

}  // namespace

// A linear scan over the eight fixed pairs. For example, "PreSubmitted" gives "PENDING", while a
// word not in the table, such as "Unknown", falls through to to_upper and gives "UNKNOWN".
std::string normalize_order_status(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable{{
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
  }};
  for (const auto& [tws_status, core_status] : kTable) {
    if (status == tws_status) return std::string(core_status);
  }
  return kestrova_core::text::to_upper(status);
}

// A perm id of 0 counts as none given; for example, perm id 0 with order id 12 gives "12".
std::string order_identity(std::int64_t perm_id, tws::OrderId order_id) {
  return perm_id != 0 ? std::to_string(perm_id) : std::to_string(order_id);
}

bool is_final_status(std::string_view status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

namespace {

void set_identity(kt::Order& out, std::int64_t perm_id, tws::OrderId order_id) {
  out.orderId = order_identity(perm_id, order_id);
  // The chain id copies the order id, so each order forms its own chain here.
  out.orderChainId = out.orderId;
  out.clientOrderId = std::to_string(order_id);
}

void set_fills(kt::Order& out, const tws::OrderStatus& status) {
  out.status = normalize_order_status(status.status);
  out.filledQuantity = status.filled;
  out.remainingQuantity = status.remaining;
  // averagePrice is set only for a positive average, so a status with no fills yet leaves it
  // unset.
  if (status.avg_fill_price > 0.0) out.averagePrice = status.avg_fill_price;
}

}  // namespace

kt::Order order_from_ibkr(const tws::OpenOrder& order, const tws::OrderStatus* status) {
  kt::Order out;
  out.account = order.account;
  set_identity(out, order.perm_id, order.order_id);
  out.instrument = order.contract.symbol;
  out.side = side_of(order.action);
  out.type = type_of(order.order_type);
  out.tif = tif_of(order.tif);
  out.timeInForce = out.tif;
  out.quantity = order.total_quantity;
  out.limitPrice = order.lmt_price;
  out.clientId = order.client_id;
  // A status record, when given, wins over the status word inside the open-order record.
  if (status != nullptr) {
    set_fills(out, *status);
  } else {
    out.status = normalize_order_status(order.order_state_status);
  }
  return out;
}

tws::OpenOrder record_from_completed(const tws::CompletedOrder& order, tws::OrderId order_id) {
  // Fields not copied below, such as client_id, keep their defaults; order_from_completed then
  // resets clientId anyway.
  tws::OpenOrder r;
  r.order_id = order_id;
  r.contract = order.contract;
  r.action = order.action;
  r.total_quantity = order.total_quantity;
  r.order_type = order.order_type;
  r.lmt_price = order.lmt_price;
  r.aux_price = order.aux_price;
  r.tif = order.tif;
  r.account = order.account;
  r.order_ref = order.order_ref;
  r.perm_id = order.perm_id;
  r.order_state_status = order.order_state_status;
  return r;
}

std::optional<std::string> completed_time_text(std::string_view tws_time) {
  // "yyyyMMdd HH:mm:ss zone" or "yyyyMMdd-HH:mm:ss" (UTC).
  if (tws_time.size() < 17 || (tws_time[8] != ' ' && tws_time[8] != '-')) return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (tws_time[i] < '0' || tws_time[i] > '9') return std::nullopt;
      value = value * 10 + (tws_time[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4);
  const auto month = digits(4, 2);
  const auto day = digits(6, 2);
  const auto hour = digits(9, 2);
  const auto minute = digits(12, 2);
  const auto second = digits(15, 2);
  // For "20240102 15:30:00 America/New_York": year 2024, month 1, day 2, hour 15, minute 30,
  // second 0, with colons at 11 and 14.
  if (!year || !month || !day || !hour || !minute || !second || tws_time[11] != ':' || tws_time[14] != ':') {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // A second of 60 is let through for a leap second; ok() rejects dates such as February 30.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto clock = std::chrono::hours{*hour} + std::chrono::minutes{*minute} + std::chrono::seconds{*second};
  std::string_view zone = tws_time.substr(17);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  date::sys_seconds at;
  // With no zone, only the dash form counts as UTC; with a zone, only "UTC" and "GMT" skip the
  // zone lookup.
  if (zone.empty() ? tws_time[8] == '-' : (zone == "UTC" || zone == "GMT")) {
    at = date::sys_days{ymd} + clock;
  } else if (zone.empty()) {
    return std::nullopt;  // a local time of an unnamed zone
  } else {
    // locate_zone throws for an unknown name. choose::earliest picks the earlier instant when a
    // local time occurs twice at a clock change.
    try {
      const auto* tz = date::locate_zone(zone);
      at = tz->to_sys(date::local_days{ymd} + clock, date::choose::earliest);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The cast to milliseconds makes %T print ".000", so the text ends in ".000Z".
  return date::format("%FT%TZ", std::chrono::time_point_cast<std::chrono::milliseconds>(at));
}

kt::Order order_from_completed(const tws::CompletedOrder& order, std::optional<tws::OrderId> order_id) {
  // An absent order id stands as 0 only while the record is rebuilt; the next line removes it.
  auto out = order_from_ibkr(record_from_completed(order, order_id.value_or(0)));
  if (!order_id) out.clientOrderId.reset();  // not on the wire: better absent than a made-up 0
  out.clientId.reset();                       // not on the wire either
  // The filled quantity comes from the completed order, since no status record is passed.
  out.filledQuantity = order.filled_quantity;
  out.issueTime = completed_time_text(order.completed_time);
  return out;
}

// Instrument, side, type and prices stay at their defaults; only ids, client id, status and fills
// are set.
kt::Order order_from_status(const tws::OrderStatus& status) {
  kt::Order out;
  set_identity(out, status.perm_id, status.order_id);
  out.clientId = status.client_id;
  set_fills(out, status);
  return out;
}

kt::Account account_from_ibkr(std::string_view account_id) {
  kt::Account out;
  out.id = std::string(account_id);
  out.accountCode = out.id;
  // Whether an account is paper depends only on the "DU" prefix; the currency is always "USD".
  out.paperMoney = account_id.starts_with("DU");
  out.currency = "USD";
  return out;
}

}  // namespace kestrova_core::ibkr::types
