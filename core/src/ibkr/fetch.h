// One-shot requests over the connection's TWS API client. None of them fails to its
// caller: what cannot be fetched comes back as an empty list or an absent result.
#pragma once

#include "core/src/types.h"
#include "platform/tws/client.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kestrova_core::ibkr {

// The tags of the account-summary request, joined with ",".
extern const std::string_view kAccountSummaryTags;

// Open positions of one account (exact account match, zero positions left out).
std::vector<kestrova_core::types::Position> fetch_positions(kestrova_platform::tws::TwsClient& client,
                                                            std::string_view account);
// The same, except that a reply cut short because the connection closed gives nothing
// instead of what had arrived: a list that would wrongly read as "no positions".
std::optional<std::vector<kestrova_core::types::Position>> fetch_positions_if_connected(
    kestrova_platform::tws::TwsClient& client, std::string_view account);
// Open orders of every account of the connection.
std::vector<kestrova_core::types::Order> fetch_open_orders(kestrova_platform::tws::TwsClient& client);
// Figures of one account; absent when no usable value arrived.
std::optional<kestrova_core::types::AccountMetrics> fetch_account_summary(kestrova_platform::tws::TwsClient& client,
                                                                          std::string_view account);

// The conversions behind the three requests, on what a reply carried.
std::vector<kestrova_core::types::Position> positions_from_ibkr(const std::vector<kestrova_platform::tws::Position>& rows,
                                                                std::string_view account);
std::vector<kestrova_core::types::Order> orders_from_ibkr(
    const std::vector<kestrova_platform::tws::OpenOrderItem>& items);
std::optional<kestrova_core::types::AccountMetrics> metrics_from_summary(
    const std::vector<kestrova_platform::tws::AccountSummaryRow>& rows, std::string_view account);

}  // namespace kestrova_core::ibkr
