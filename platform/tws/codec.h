// Encoders and decoders of the TWS API text messages, each gated on the server version
// that the handshake settled. They are pure: no socket, no state, so the blocking client
// and the depth feed's asynchronous client can share them.
//
// They live in codec/ by domain: session.cpp (API start, handshake answer, errors),
// orders.cpp, market_data.cpp, contracts.cpp, account.cpp; decode.cpp holds the table
// from message id to decoder.
#pragma once

#include "platform/tws/error.h"
#include "platform/tws/records.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_platform::tws::codec {

// Every encoder returns the frame payload (without the length prefix).
using Encoded = std::expected<std::string, TwsError>;

// Session
Encoded start_api(int server_version, int client_id, std::string_view optional_capabilities);
// The gateway's clock: a request every gateway answers at once, so it serves as the
// probe of a connection that has gone quiet.
Encoded req_current_time();

// Orders
Encoded req_ids();
Encoded req_all_open_orders();
// The day's completed orders (server version 150 on); `api_only` leaves out orders placed
// in TWS itself.
Encoded req_completed_orders(int server_version, bool api_only);
Encoded place_order(int server_version, OrderId order_id, const Contract& contract, const Order& order);
Encoded cancel_order(int server_version, OrderId order_id, std::string_view manual_order_cancel_time);

// Account
Encoded req_managed_accounts();
Encoded req_positions();
Encoded cancel_positions();
Encoded req_account_summary(int req_id, std::string_view group, std::string_view tags);
Encoded cancel_account_summary(int req_id);
Encoded req_pnl(int server_version, int req_id, std::string_view account, std::string_view model_code);
Encoded cancel_pnl(int server_version, int req_id);

// Contracts
Encoded req_matching_symbols(int server_version, int req_id, std::string_view pattern);
Encoded req_contract_details(int server_version, int req_id, const Contract& contract);

// Market data
Encoded req_mkt_data(int server_version, int req_id, const Contract& contract, std::string_view generic_ticks,
                     bool snapshot, bool regulatory_snapshot);
Encoded cancel_mkt_data(int req_id);
Encoded req_mkt_depth(int server_version, int req_id, const Contract& contract, int rows, bool smart_depth);
Encoded cancel_mkt_depth(int server_version, int req_id, bool smart_depth);
Encoded req_tick_by_tick(int server_version, int req_id, const Contract& contract, std::string_view tick_type,
                         int number_of_ticks, bool ignore_size);
Encoded cancel_tick_by_tick(int server_version, int req_id);

// The gateway's answer to the handshake: the server version it chose and its time.
struct ServerHello {
  int version = 0;
  std::string connection_time;
};

// Reads one frame that arrived while waiting for that answer. Nothing when the frame is
// not the answer (the caller skips it); a Handshake error when it names a version
// outside [min_version, max_version], however many digits that version has.
std::expected<std::optional<ServerHello>, TwsError> decode_server_hello(std::string_view payload, int min_version,
                                                                       int max_version);

struct Decoded {
  Message message;
  // Fields left over after the message was read: 0 unless the field layout is off.
  std::size_t unread_fields = 0;
};

// Decodes one frame payload. Unknown message ids come back as `Unhandled`; a known
// message that is cut short or carries text where a number belongs is a Protocol error.
std::expected<Decoded, TwsError> decode(int server_version, std::string_view payload);

}  // namespace kestrova_platform::tws::codec
