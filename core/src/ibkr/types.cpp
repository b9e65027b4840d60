#include "core/src/ibkr/types.h"

#include "core/src/text.h"

#include <array>
#include <utility>

namespace kestrova_core::ibkr::types {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;

namespace {

std::string side_of(std::string_view action) { return action == "BUY" ? "BUY" : "SELL"; }

std::string type_of(std::string_view order_type) {
  if (order_type == "MKT") return "MARKET";
  if (order_type == "LMT") return "LIMIT";
  if (order_type == "STP") return "STOP";
  if (order_type == "STP LMT") return "STOP_LIMIT";
  return std::string(order_type);
}

std::string tif_of(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
  return "DAY";
}

}  // namespace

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

std::string order_identity(std::int64_t perm_id, tws::OrderId order_id) {
  return perm_id != 0 ? std::to_string(perm_id) : std::to_string(order_id);
}

bool is_final_status(std::string_view status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" || status == "Inactive";
}

namespace {

void set_identity(kt::Order& out, std::int64_t perm_id, tws::OrderId order_id) {
  out.orderId = order_identity(perm_id, order_id);
  out.orderChainId = out.orderId;
  out.clientOrderId = std::to_string(order_id);
}

void set_fills(kt::Order& out, const tws::OrderStatus& status) {
  out.status = normalize_order_status(status.status);
  out.filledQuantity = status.filled;
  out.remainingQuantity = status.remaining;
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
  if (status != nullptr) {
    set_fills(out, *status);
  } else {
    out.status = normalize_order_status(order.order_state_status);
  }
  return out;
}

tws::OpenOrder record_from_completed(const tws::CompletedOrder& order, tws::OrderId order_id) {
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

kt::Order order_from_completed(const tws::CompletedOrder& order, std::optional<tws::OrderId> order_id) {
  auto out = order_from_ibkr(record_from_completed(order, order_id.value_or(0)));
  if (!order_id) out.clientOrderId.reset();  // not on the wire: better absent than a made-up 0
  out.filledQuantity = order.filled_quantity;
  return out;
}

kt::Order order_from_status(const tws::OrderStatus& status) {
  kt::Order out;
  set_identity(out, status.perm_id, status.order_id);
  set_fills(out, status);
  return out;
}

kt::Account account_from_ibkr(std::string_view account_id) {
  kt::Account out;
  out.id = std::string(account_id);
  out.accountCode = out.id;
  out.paperMoney = account_id.starts_with("DU");
  out.currency = "USD";
  return out;
}

}  // namespace kestrova_core::ibkr::types
