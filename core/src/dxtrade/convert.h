// What the DXtrade adapter writes to the server and reads back from its web API, as pure
// functions: request bodies (objects with their keys in byte order, written compactly),
// request ids, the start page's token, and the search and instrument replies.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::dxtrade {

// One order as the order entry has already read it; the words are the server's own
// ("BUY", "LIMIT", "DAY", "OPENING").
struct OrderTicket {
  std::string_view symbol;
  std::string_view side;
  double quantity = 0.0;
  std::string_view order_type;
  std::optional<double> price;
  std::optional<double> stop_price;
  std::string_view time_in_force;
  std::optional<std::string_view> position_effect;
  std::optional<std::string_view> instrument_id;
};

namespace convert {

// The web API's words for the order entry's: every value of each enum has one.
inline constexpr broker::WordTable<broker::Side> kOrderSides[] = {{broker::Side::Buy, "BUY"}, {broker::Side::Sell, "SELL"}};
inline constexpr broker::WordTable<broker::OrderType> kOrderTypes[] = {{broker::OrderType::Market, "MARKET"},
                                                               {broker::OrderType::Limit, "LIMIT"},
                                                               {broker::OrderType::StopMarket, "STOP_MARKET"},
                                                               {broker::OrderType::StopLimit, "STOP_LIMIT"}};
inline constexpr broker::WordTable<broker::TimeInForce> kTimesInForce[] = {{broker::TimeInForce::Day, "DAY"},
                                                                   {broker::TimeInForce::Gtc, "GTC"},
                                                                   {broker::TimeInForce::Gtx, "GTX"},
                                                                   {broker::TimeInForce::Ioc, "IOC"}};
inline constexpr broker::WordTable<broker::PositionEffect> kPositionEffects[] = {
    {broker::PositionEffect::Opening, "OPENING"}, {broker::PositionEffect::Closing, "CLOSING"}};

using Uuid = std::array<std::uint8_t, 16>;

// A fresh random (version 4) UUID.
Uuid random_uuid();
// Its 36-character lower-case hyphenated form.
std::string uuid_text(const Uuid& uuid);
// 1000 plus the UUID read as one unsigned 128-bit big-endian integer, modulo 9000.
int request_number(const Uuid& uuid);
// "gwt-uid-{n}-{tracking id}" for an order.
std::string order_request_id(std::string_view tracking_id);
// "gwt-uid-{n}-{uuid}" for a close request.
std::string close_request_id();

// A signed 64-bit decimal: an optional "+" or "-", then digits only, no overflow.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// The order request: account id (empty when none), optional routing, one leg, prices as
// the order type uses them, the signed quantity, the request id and the time in force.
std::string order_body(const OrderTicket& order, std::string_view account_id, const std::optional<std::string>& route,
                       std::string_view request_id);
// The order as `order_body` sends it, for whoever keeps a record of what was sent: the
// account, the request id as the client order id (the server's reports of the order carry
// it), instrument, side, type, the signed quantity, the limit price as sent and the time in
// force. Its server ids and status are not known yet.
types::Order sent_order(const OrderTicket& order, std::string_view account_id, std::string_view request_id);
// The close request: the position key (without "accountId" when there is no account)
// and the request id.
std::string close_body(const std::optional<std::string>& account_id, std::string_view position_code,
                       std::string_view symbol, std::string_view request_id);

// Subscription bodies.
std::string instruments_body(std::span<const std::string> symbols);
std::string quotes_body(std::span<const std::string> symbols);
std::string depth_body(std::span<const std::string> add, std::span<const std::string> remove);
std::string timeandsale_body(std::span<const std::string> add, std::span<const std::string> remove);

// "Failed to read JSON: {}" as the IoError of a reply that does not read.
error::Error json_read_error(std::string_view description);

// The symbol-search reply: one suggestion per entry of root.suggests, in order.
broker::Result<std::vector<kestrova_core::types::SymbolSuggest>> read_suggestions(std::string_view body);
// The instrument-information reply.
broker::Result<kestrova_core::types::Instrument> read_instrument(std::string_view body);

// The log line of an order pre-check reply: its buying-power figures when it has them,
// else the first 500 characters of the body.
std::string precheck_line(std::string_view body);
// Why the server refused a request, for the trader: the first non-empty text among the
// error body's "message", "description", "errorMessage" and "error", else the body's first
// line (the body must be valid UTF-8; empty when it was not); at most 300 characters
// either way, and "no reason given" for a blank body.
std::string refusal_reason(std::string_view body);
// "REJECTED: {}" with a short-locate error body's non-empty "message", else its non-empty
// "error"; nothing for any other body.
std::optional<std::string> parse_sls_error(std::string_view body);
// The "status" and "message" texts of a short-locate reply, each when it is a string.
struct LocateReply {
  std::optional<std::string> status;
  std::optional<std::string> message;
};
LocateReply read_locate_reply(std::string_view body);

// The start page's token: the content="…" value found after the first name="csrf"; empty
// when either is missing or the value has no closing quote.
std::string page_token(std::string_view page);
// The login request: {"password": …, "username": …}.
std::string login_body(std::string_view username, std::string_view password);

// The user-settings write of one stock route: over the push channel as a
// SAVE_USER_SETTINGS message, and as the body of the settings PUT.
std::string route_setting_message(std::string_view key, std::string_view value);
std::string route_setting_body(std::string_view key, std::string_view value);
// "DEFAULT_ORDER_ROUTE_{account} STOCK".
std::string stock_route_key(std::string_view account_id);

}  // namespace convert
}  // namespace kestrova_core::dxtrade
