#include "core/src/ibkr/types.h"

#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <utility>

namespace kestrova_core::ibkr::types {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;

namespace {

// Upper-cases UTF-8 text code point by code point under the C.UTF-8 rules; bytes that
// are not valid UTF-8 are kept as they are.
std::string to_upper_utf8(std::string_view text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += (lead >= 'a' && lead <= 'z') ? static_cast<char>(lead - 'a' + 'A') : static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
    }
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!valid || utf8 == static_cast<locale_t>(nullptr)) {
      out += text[i];
      ++i;
      continue;
    }
    const auto upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
    if (upper < 0x80) {
      out += static_cast<char>(upper);
    } else if (upper < 0x800) {
      out += static_cast<char>(0xC0 | (upper >> 6));
      out += static_cast<char>(0x80 | (upper & 0x3F));
    } else if (upper < 0x10000) {
      out += static_cast<char>(0xE0 | (upper >> 12));
      out += static_cast<char>(0x80 | ((upper >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (upper & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (upper >> 18));
      out += static_cast<char>(0x80 | ((upper >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((upper >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (upper & 0x3F));
    }
    i += len;
  }
  return out;
}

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
  return to_upper_utf8(status);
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
