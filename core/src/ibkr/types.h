// Conversions from what the TWS API client delivers to the broker-neutral records.
// Pure functions: no I/O, no shared state, no failure.
#pragma once

#include "core/src/types.h"
#include "platform/tws/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_core::ibkr::types {

// TWS order status word to the status word the page and the order log use; a word that
// is not in the table comes back upper-cased.
std::string normalize_order_status(std::string_view status);

// The id an order goes by in the page and the order log (`orderId`, `orderChainId`): its
// permanent id when the gateway gave one, which stays apart across API clients, orders
// placed in TWS (order id 0) and a restarted gateway reusing order ids; else its TWS
// order id. The TWS order id itself travels as `clientOrderId`, for cancels, and the client
// id that placed the order as `clientId` (the only client that can cancel it).
std::string order_identity(std::int64_t perm_id, kestrova_platform::tws::OrderId order_id);

// Whether a TWS status word means the order has ended (it works no more).
bool is_final_status(std::string_view status);

// One open-order record, with the latest status record seen for the same order (or none).
kestrova_core::types::Order order_from_ibkr(const kestrova_platform::tws::OpenOrder& order,
                                            const kestrova_platform::tws::OrderStatus* status = nullptr);

// When the gateway says a completed order ended ("20240102 15:30:00 America/New_York", or
// "20240102-20:30:00" in UTC), as UTC text with milliseconds ("2024-01-02T20:30:00.000Z");
// nothing for a text in another form or in a zone this system does not know.
std::optional<std::string> completed_time_text(std::string_view tws_time);

// A completed order. It carries no order id and no client id: `order_id` is the one its
// open-order record carried, when that record is known. Its `issueTime` is the gateway's
// time of its end.
kestrova_core::types::Order order_from_completed(const kestrova_platform::tws::CompletedOrder& order,
                                                 std::optional<kestrova_platform::tws::OrderId> order_id = {});

// A status whose order has no record here: only what the status says (ids, status, fills).
kestrova_core::types::Order order_from_status(const kestrova_platform::tws::OrderStatus& status);

// The record a completed order amounts to, for tables that keep open-order records; its
// order id is `order_id` (0 when unknown).
kestrova_platform::tws::OpenOrder record_from_completed(const kestrova_platform::tws::CompletedOrder& order,
                                                        kestrova_platform::tws::OrderId order_id = 0);

// A managed account id; only ids beginning with "DU" are paper accounts.
kestrova_core::types::Account account_from_ibkr(std::string_view account_id);

}  // namespace kestrova_core::ibkr::types
