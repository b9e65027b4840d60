// The order and position messages' bodies: ORDERS and POSITIONS.
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/wire_records.h"

#include <algorithm>
#include <cmath>

namespace kestrova_core::dxtrade::types::bodies {

namespace core = kestrova_core::types;

namespace {

void as_size(std::optional<double>& quantity) {
  if (quantity) *quantity = std::fabs(*quantity);
}

}  // namespace

// A member the server sent is never replaced, except that its quantities become sizes:
// the server signs them (negative for a sell), while an order record, as every broker's,
// keeps the direction in its side alone.
void complete_order(Order& order, const std::string& account_id) {
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
    const auto& members = order.instruments->get_ref<const Json::object_t&>();
    const auto first = std::min_element(members.begin(), members.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    order.instrument = first->first;
  }
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  as_size(order.quantity);
  as_size(order.filledQuantity);
  as_size(order.remainingQuantity);
  if (order.legs) {
    for (auto& leg : *order.legs) {
      as_size(leg.quantity);
      as_size(leg.filledQuantity);
      as_size(leg.remainingQuantity);
    }
  }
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

std::vector<Order> orders(Reader& in, const std::string& account_id) {
  if (in.peek() != '[') in.wrong_type("a list of Order");
  std::vector<Order> out;
  in.elements([&out](Reader& r) { wire::read(r, out.emplace_back()); });
  for (auto& order : out) complete_order(order, account_id);
  return out;
}

std::vector<Position> positions(Reader& in) {
  if (in.peek() != '[') in.wrong_type("a sequence of Position");
  std::vector<Position> out;
  in.elements([&out](Reader& r) { wire::read(r, out.emplace_back(), true); });
  return out;
}

}  // namespace kestrova_core::dxtrade::types::bodies
