// What the TWS depth feed makes of the gateway's market data: depth rows, tick-by-tick
// prints and RT Volume texts as the feed's queue records. Pure functions, no state.
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/src/l2_types.h"
#include "platform/tws/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthwatch::ibkr {

// A size or volume as a whole number: cut toward zero, saturating at the type's bounds,
// not-a-number giving 0.
std::int64_t whole_size(double size);

// One depth row (either form): side 1 (bid) becomes 0, any other side 1 (ask); operation 0
// stays insert, 2 delete, anything else update; the market maker of an L2 row becomes the
// exchange, the other form has none.
book::DepthUpdate depth_update(kestrova_platform::tws::MarketDepth row);

// The UTC time of day of epoch seconds, "HH:MM:SS" (date and fraction dropped).
std::string utc_time_of_day(std::int64_t epoch_seconds);

// One tick-by-tick print: its UTC time of day, price, whole size and exchange.
l2_types::TradeUpdate trade_update(kestrova_platform::tws::TickByTick print);

// An RT Volume text ("price;size;time ms;total volume;VWAP;single trade flag").
struct RtVolumeTick {
  double vwap = 0.0;
  // Price, whole size, no exchange, and the local time of day "%H:%M:%S" of the time field
  // (empty when that field is no whole number).
  l2_types::TradeUpdate print;
};

// Nothing when the text has fewer than five fields, when price, size or VWAP is no number,
// or when the time lies outside the calendar's range (years -262144 to 262143).
std::optional<RtVolumeTick> parse_rt_volume(std::string_view text);

}  // namespace depthwatch::ibkr
