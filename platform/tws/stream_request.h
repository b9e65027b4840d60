// The streaming requests both faces send (client.h's subscriptions, async_client.h's
// awaitable ones): a fresh request id, the request, and the cancel that ends it.
#pragma once

#include "platform/tws/error.h"
#include "platform/tws/records.h"

#include <expected>
#include <string>
#include <string_view>

namespace kestrova_platform::tws::detail {

class Session;

struct StreamRequest {
  int req_id = 0;
  std::string request;
  std::string cancel;
};

using StreamRequestOr = std::expected<StreamRequest, TwsError>;

StreamRequestOr pnl_request(Session& session, std::string_view account, std::string_view model_code);
StreamRequestOr market_depth_request(Session& session, const Contract& contract, int rows, bool smart_depth);
StreamRequestOr tick_by_tick_request(Session& session, const Contract& contract, std::string_view tick_type,
                                     int number_of_ticks, bool ignore_size);
StreamRequestOr market_data_request(Session& session, const Contract& contract, std::string_view generic_ticks,
                                    bool snapshot, bool regulatory_snapshot);

}  // namespace kestrova_platform::tws::detail
