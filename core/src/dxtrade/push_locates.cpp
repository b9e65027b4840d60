// The short-locate messages' bodies: SHORT_LOCATE_DESTINATIONS, SHORT_LOCATE_ORDER and the
// looser SHORT_LOCATE_UPDATE, _QUOTE, _STATUS and _REQUEST.
#include "core/src/dxtrade/push_bodies.h"

#include <array>
#include <chrono>

namespace kestrova_core::dxtrade::types::bodies {

namespace {

namespace core = kestrova_core::types;
using wire::Record;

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

constexpr std::array<std::string_view, 1> kDestinationsMembers = {"destinationCodes"};

// ShortLocateOrderWire: members with defaults (taken only when missing; null is a wrong
// kind), the order id required.
struct LocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  double offerPrice = 0.0;
  double fillPrice = 0.0;
  double totalPrice = 0.0;
  std::string provider;
  std::int64_t expiresIn = 0;
  std::optional<std::string> rejectReason;
};

constexpr std::array<std::string_view, 15> kLocateOrderMembers = {
    "orderId",       "accountId",      "accountCode", "createdTime", "state",      "symbol",   "requestedQuantity",
    "offerQuantity", "filledQuantity", "offerPrice",  "fillPrice",   "totalPrice", "provider", "expiresIn",
    "rejectReason"};

void fill_locate_order(Reader& r, std::size_t member, LocateOrderWire& o) {
  switch (member) {
    case 0: return r.integer(o.orderId);
    case 1: return r.text(o.accountId);
    case 2: return r.text(o.accountCode);
    case 3: return r.integer(o.createdTime);
    case 4: return r.text(o.state);
    case 5: return r.text(o.symbol);
    case 6: return r.integer(o.requestedQuantity);
    case 7: return r.integer(o.offerQuantity);
    case 8: return r.integer(o.filledQuantity);
    case 9: return r.number(o.offerPrice);
    case 10: return r.number(o.fillPrice);
    case 11: return r.number(o.totalPrice);
    case 12: return r.text(o.provider);
    case 13: return r.integer(o.expiresIn);
    default: return r.text(o.rejectReason);
  }
}

ShortLocateRequest from_order(LocateOrderWire&& o) {
  ShortLocateRequest request;
  request.id = std::to_string(o.orderId);
  request.symbol = std::move(o.symbol);
  request.requestedQuantity = o.requestedQuantity;
  request.destination = std::move(o.provider);
  request.status = order_state_status(o.state);
  if (o.offerQuantity > 0) {
    request.quote = core::ShortLocateQuote{
        .availableQuantity = o.offerQuantity,
        .ratePerShare = o.offerPrice,
        .totalCost = o.totalPrice,
        .expiresAt = o.expiresIn > 0 ? core::epoch_ms_to_iso(o.expiresIn) : std::string(),
    };
  }
  request.createdAt = o.createdTime > 0 ? core::epoch_ms_to_iso(o.createdTime) : now_text();
  return request;
}

// ShortLocateUpdateBody: every member optional.
struct LocateUpdateWire {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;
  std::optional<std::int64_t> createdTime;
  std::optional<std::string> message;
};

constexpr std::array<std::string_view, 15> kLocateUpdateMembers = {
    "id",   "requestId",    "symbol",    "requestedQuantity", "quantity",       "destination", "status", "availableQuantity",
    "rate", "ratePerShare", "totalCost", "expiresAt",         "expirationTime", "createdTime", "message"};

void fill_locate_update(Reader& r, std::size_t member, LocateUpdateWire& u) {
  switch (member) {
    case 0: return r.text(u.id);
    case 1: return r.text(u.requestId);
    case 2: return r.text(u.symbol);
    case 3: return r.integer(u.requestedQuantity);
    case 4: return r.integer(u.quantity);
    case 5: return r.text(u.destination);
    case 6: return r.text(u.status);
    case 7: return r.integer(u.availableQuantity);
    case 8: return r.number(u.rate);
    case 9: return r.number(u.ratePerShare);
    case 10: return r.number(u.totalCost);
    case 11: return r.text(u.expiresAt);
    case 12: return r.integer(u.expirationTime);
    case 13: return r.integer(u.createdTime);
    default: return r.text(u.message);
  }
}

ShortLocateRequest from_update(LocateUpdateWire&& u) {
  ShortLocateRequest request;
  request.id = u.id ? std::move(*u.id) : std::move(*u.requestId);
  request.symbol = u.symbol.value_or("");
  request.destination = u.destination.value_or("");
  request.requestedQuantity = u.requestedQuantity ? *u.requestedQuantity : u.quantity.value_or(0);
  request.status = u.status ? update_status(*u.status) : core::ShortLocateStatus::Pending;
  if (u.availableQuantity || u.rate || u.ratePerShare) {
    core::ShortLocateQuote quote;
    quote.ratePerShare = u.ratePerShare ? *u.ratePerShare : u.rate.value_or(0.0);
    quote.availableQuantity = u.availableQuantity.value_or(request.requestedQuantity);
    quote.totalCost = u.totalCost ? *u.totalCost : static_cast<double>(quote.availableQuantity) * quote.ratePerShare;
    if (u.expiresAt) {
      quote.expiresAt = std::move(*u.expiresAt);
    } else if (u.expirationTime) {
      quote.expiresAt = core::epoch_ms_to_iso(*u.expirationTime);
    }
    request.quote = std::move(quote);
  }
  request.createdAt = u.createdTime ? core::epoch_ms_to_iso(*u.createdTime) : now_text();
  return request;
}

}  // namespace

std::vector<std::string> locate_destinations(Reader& in) {
  std::vector<std::string> codes;
  in.record(Record{"ShortLocateDestinationsBody", kDestinationsMembers}, codes,
            [](Reader& r, std::size_t, std::vector<std::string>& out) {
              if (r.peek() != '[') r.wrong_kind("a sequence");
              out.clear();
              r.elements([&out](Reader& item) {
                if (item.peek() != '"') item.wrong_type("a string");
                out.push_back(item.cursor().string());
              });
            });
  return codes;
}

std::vector<ShortLocateRequest> locate_orders(Reader& in) {
  if (in.peek() != '[') in.wrong_type("a sequence of ShortLocateOrderWire");
  std::vector<ShortLocateRequest> out;
  in.elements([&out](Reader& r) {
    LocateOrderWire order;
    r.record(Record{"ShortLocateOrderWire", kLocateOrderMembers, 0b1}, order, fill_locate_order);
    out.push_back(from_order(std::move(order)));
  });
  return out;
}

std::optional<ShortLocateRequest> locate_update(Reader& in) {
  LocateUpdateWire update;
  in.record(Record{"ShortLocateUpdateBody", kLocateUpdateMembers}, update, fill_locate_update);
  if (!update.id && !update.requestId) return std::nullopt;
  return from_update(std::move(update));
}

}  // namespace kestrova_core::dxtrade::types::bodies
