// Conversions from what the TWS API client delivers to the broker-neutral records.
// Pure functions: no I/O, no shared state, no failure.
#pragma once

#include "core/src/types.h"
#include "platform/tws/records.h"

#include <string>
#include <string_view>

namespace kestrova_core::ibkr::types {

// TWS order status word to the status word the page and the order log use; a word that
// is not in the table comes back upper-cased.
std::string normalize_order_status(std::string_view status);

// One open-order record, with the latest status record seen for the same order (or none).
kestrova_core::types::Order order_from_ibkr(const kestrova_platform::tws::OpenOrder& order,
                                            const kestrova_platform::tws::OrderStatus* status = nullptr);

// A managed account id; only ids beginning with "DU" are paper accounts.
kestrova_core::types::Account account_from_ibkr(std::string_view account_id);

}  // namespace kestrova_core::ibkr::types
