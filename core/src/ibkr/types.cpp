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

kt::Order order_from_ibkr(const tws::OpenOrder& order, const tws::OrderStatus* status) {
  kt::Order out;
  const std::string id = std::to_string(order.order_id);
  out.account = order.account;
  out.orderId = id;
  out.orderChainId = id;
  out.instrument = order.contract.symbol;
  out.side = side_of(order.action);
  out.type = type_of(order.order_type);
  out.tif = tif_of(order.tif);
  out.timeInForce = out.tif;
  out.quantity = order.total_quantity;
  out.limitPrice = order.lmt_price;
  if (status != nullptr) {
    out.status = normalize_order_status(status->status);
    out.filledQuantity = status->filled;
    out.remainingQuantity = status->remaining;
    if (status->avg_fill_price > 0.0) out.averagePrice = status->avg_fill_price;
  } else {
    out.status = normalize_order_status(order.order_state_status);
  }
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
