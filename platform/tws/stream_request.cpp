#include "platform/tws/stream_request.h"

#include "platform/runtime/try.h"
#include "platform/tws/codec.h"
#include "platform/tws/session.h"

namespace kestrova_platform::tws::detail {

StreamRequestOr pnl_request(Session& session, std::string_view account, std::string_view model_code) {
  const int v = session.server_version();
  const int req_id = session.new_request_id();
  auto request = TRY(codec::req_pnl(v, req_id, account, model_code));
  return StreamRequest{req_id, std::move(request), TRY(codec::cancel_pnl(v, req_id))};
}

StreamRequestOr market_depth_request(Session& session, const Contract& contract, int rows, bool smart_depth) {
  const int v = session.server_version();
  const int req_id = session.new_request_id();
  auto request = TRY(codec::req_mkt_depth(v, req_id, contract, rows, smart_depth));
  return StreamRequest{req_id, std::move(request), TRY(codec::cancel_mkt_depth(v, req_id, smart_depth))};
}

StreamRequestOr tick_by_tick_request(Session& session, const Contract& contract, std::string_view tick_type,
                                     int number_of_ticks, bool ignore_size) {
  const int v = session.server_version();
  const int req_id = session.new_request_id();
  auto request = TRY(codec::req_tick_by_tick(v, req_id, contract, tick_type, number_of_ticks, ignore_size));
  return StreamRequest{req_id, std::move(request), TRY(codec::cancel_tick_by_tick(v, req_id))};
}

StreamRequestOr market_data_request(Session& session, const Contract& contract, std::string_view generic_ticks,
                                    bool snapshot, bool regulatory_snapshot) {
  const int req_id = session.new_request_id();
  auto request =
      TRY(codec::req_mkt_data(session.server_version(), req_id, contract, generic_ticks, snapshot, regulatory_snapshot));
  return StreamRequest{req_id, std::move(request), TRY(codec::cancel_mkt_data(req_id))};
}

}  // namespace kestrova_platform::tws::detail
