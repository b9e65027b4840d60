// One-shot requests over the connection's TWS API client. A request whose answer did not
// come whole (not sent, an error answer, a time-out, the connection gone) fails, and its
// failure is written to standard error: it never passes for an empty answer, so a caller
// keeps what it knew instead of wiping it.
#pragma once

#include "core/src/types.h"
#include "platform/tws/client.h"

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova_core::ibkr {

template <class T>
using Fetched = std::expected<T, kestrova_platform::tws::TwsError>;

// The tags of the account-summary request, joined with ",".
extern const std::string_view kAccountSummaryTags;

// Open positions of one account (exact account match, zero positions left out).
Fetched<std::vector<kestrova_core::types::Position>> fetch_positions(kestrova_platform::tws::TwsClient& client,
                                                                     std::string_view account);
// The open orders of every client and account: their records and statuses as they came.
Fetched<std::vector<kestrova_platform::tws::OpenOrderItem>> fetch_open_orders(kestrova_platform::tws::TwsClient& client);
// The day's completed orders of every client and account; none (and no failure) from a
// gateway whose server version predates them.
Fetched<std::vector<kestrova_platform::tws::CompletedOrder>> fetch_completed_orders(
    kestrova_platform::tws::TwsClient& client);
// Figures of one account; absent when the answer held no usable value for it.
Fetched<std::optional<kestrova_core::types::AccountMetrics>> fetch_account_summary(
    kestrova_platform::tws::TwsClient& client, std::string_view account);

// What a connection lists of the day's orders. The open orders' request must succeed;
// a failed completed-orders request leaves `completed` empty and says so in
// `completed_failure` (the caller decides what an unknown end means).
struct DayOrders {
  std::vector<kestrova_platform::tws::OpenOrderItem> open;
  std::vector<kestrova_platform::tws::CompletedOrder> completed;
  std::optional<kestrova_platform::tws::TwsError> completed_failure;
};
Fetched<DayOrders> fetch_day_orders(kestrova_platform::tws::TwsClient& client);

// The conversions behind the requests, on what a reply carried.
std::vector<kestrova_core::types::Position> positions_from_ibkr(const std::vector<kestrova_platform::tws::Position>& rows,
                                                                std::string_view account);
std::vector<kestrova_core::types::Order> orders_from_ibkr(
    const std::vector<kestrova_platform::tws::OpenOrderItem>& items);
// The open orders, then the completed ones; an order listed both ways (it ended between the
// two requests) appears once, as completed.
std::vector<kestrova_core::types::Order> orders_from_ibkr(const DayOrders& day);
std::optional<kestrova_core::types::AccountMetrics> metrics_from_summary(
    const std::vector<kestrova_platform::tws::AccountSummaryRow>& rows, std::string_view account);

}  // namespace kestrova_core::ibkr
