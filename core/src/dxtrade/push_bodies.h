// The bodies of the push messages, each read straight from its text into the message it
// stands for, one family to a file: accounts (push_accounts.cpp), orders and positions
// (push_orders.cpp), instruments and market data (push_market.cpp), short locates
// (push_locates.cpp), routes, settings and rejections (push_settings.cpp). Each throws
// wire::Mismatch when the body does not fit its records; the dispatch (push_messages.cpp)
// turns that into an Unknown message after the body's failure line.
#pragma once

#include "core/src/dxtrade/push_messages.h"
#include "core/src/dxtrade/wire_reader.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_core::dxtrade::types::bodies {

using wire::Reader;

// ACCOUNTS, ACCOUNT_SWITCHED (never fails: anything but a text id is the empty id) and
// ACCOUNT_METRICS (absent without metrics).
DxTradeMessage::Accounts accounts(Reader& in);
std::string switched_account_id(Reader& in);
std::optional<AccountMetrics> account_metrics(Reader& in);

// ORDERS, completed from each order's other members and the envelope's account id; POSITIONS.
std::vector<Order> orders(Reader& in, const std::string& account_id);
// What an order leaves out, taken from its other members and the envelope's account id.
void complete_order(Order& order, const std::string& account_id);
std::vector<Position> positions(Reader& in);

// INSTRUMENTS, QUOTE, TRADE, SUMMARY (read to check it: it gives no quote), LADDER and
// TIME_AND_SALE.
std::vector<Instrument> instruments(Reader& in);
std::vector<PriceQuote> quotes(Reader& in);
std::vector<PriceQuote> trades(Reader& in);
void summaries(Reader& in);
std::vector<LadderBookWire> ladder(Reader& in);
std::vector<TimeAndSaleSymbolWire> time_and_sale(Reader& in);

// SHORT_LOCATE_DESTINATIONS, SHORT_LOCATE_ORDER, and the looser SHORT_LOCATE_UPDATE family,
// whose request has no id when the body names neither "id" nor "requestId".
std::vector<std::string> locate_destinations(Reader& in);
std::vector<ShortLocateRequest> locate_orders(Reader& in);
std::optional<ShortLocateRequest> locate_update(Reader& in);

// ZAVI_DEFAULT_BROKERAGE_ROUTING, USER_SETTINGS, and MESSAGE (an untyped walk that never
// fails: what does not match is skipped).
RouteMap routes(Reader& in);
std::map<std::string, std::string> settings(Reader& in);
std::vector<OrderRejection> rejections(Reader& in);

// The float grammar of a day figure given as text ("12.5", "-inf", "NaN"), shared with
// deserialize_nan_as_none.
std::expected<double, std::string> parse_float_text(std::string_view text);

}  // namespace kestrova_core::dxtrade::types::bodies
