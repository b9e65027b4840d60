/*
 * Turns the market data the TWS client delivers into the program's own types: depth rows become
 * book updates, tick-by-tick prints become trade updates, and semicolon-separated RTVolume strings
 * become a VWAP with a trade. The parsing helpers are strict: a field has to be a number and
 * nothing else. An epoch time is shown as a time of day, in UTC for prints and in local time for
 * RTVolume.
 */
#include "depthwatch/src/tws/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace depthwatch::ibkr {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

// Empty fields are kept. "a;;b" gives "a", "" and "b", a trailing ";" adds an empty last part, and
// empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A leading "+" is allowed once; from_chars itself takes only "-".
std::string_view without_plus(std::string_view text) {
  // "+5" becomes "5". "++5", "+-5" and a lone "+" are left as they are, so from_chars rejects
  // them.
  if (text.size() >= 2 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// A decimal floating-point number and nothing else ("inf" and "nan" included); a value too
// large or too small for a double reads as infinity or zero of its sign.
std::optional<double> read_number(std::string_view text) {
  text = without_plus(text);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  // A trailing character such as the "x" in "1.5x" makes stop differ from end, so the text is
  // rejected.
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    const auto exponent = text.find_first_of("eE");
    // Only the sign just after the first "e" is looked at. "1e999" gives infinity, and "-1e-999"
    // gives a negative zero.
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// An optional sign and one or more digits, within 64 bits.
std::optional<std::int64_t> read_whole(std::string_view text) {
  text = without_plus(text);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // "12.5" stops at the "." and is rejected, and anything past the int64 range fails with
  // result_out_of_range.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date, on 64 bits.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years start in March, so that a leap day falls at the end of one. For 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468=0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kSecondsPerDay = 86'400;
// The calendar the times are read in spans the years -262144 to 262143.
constexpr std::int64_t kFirstSecond = days_from_civil(-262144, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond = days_from_civil(262143, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// Rounds toward negative infinity. For -1500 and 1000: q=-1 with a remainder, the signs differ, so
// the result is -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The local time of day of epoch milliseconds; nothing outside the calendar's range.
std::optional<std::string> local_time_of_day(std::int64_t epoch_ms) {
  const std::int64_t seconds = floor_div(epoch_ms, 1000);
  // Seconds outside the calendar's range are rejected before they reach time_t and localtime_r.
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::int64_t whole_size(double size) {
  if (std::isnan(size)) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Finite values inside the range are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (size >= kLimit) return Limits::max();
  if (size <= -kLimit) return Limits::min();
  return static_cast<std::int64_t>(size);
}

book::DepthUpdate depth_update(kestrova_platform::tws::MarketDepth row) {
  book::DepthUpdate update;
  // The market maker is kept only for level2 rows; any other row leaves exchange empty.
  if (row.level2) update.exchange = std::move(row.market_maker);
  update.price = row.price;
  update.size = whole_size(row.size);
  update.position = row.position;
  // A side of 1 maps to 0 and any other side to 1. An operation of 0 or 2 is kept, and every other
  // value becomes 1.
  update.side = row.side == 1 ? 0 : 1;
  update.operation = row.operation == 0 ? 0 : (row.operation == 2 ? 2 : 1);
  return update;
}

std::string utc_time_of_day(std::int64_t epoch_seconds) {
  std::int64_t of_day = epoch_seconds % kSecondsPerDay;
  // A negative remainder is moved into the day: -1 gives 86399, "23:59:59". 3725 gives "01:02:05".
  if (of_day < 0) of_day += kSecondsPerDay;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

l2_types::TradeUpdate trade_update(kestrova_platform::tws::TickByTick print) {
  return l2_types::TradeUpdate{utc_time_of_day(print.time), print.price, whole_size(print.size),
                               std::move(print.exchange)};
}

std::optional<RtVolumeTick> parse_rt_volume(std::string_view text) {
  const auto parts = split(text, ';');
  // Fields 0, 1 and 4 are the price, size and VWAP and must be numbers; field 2 is the time. Extra
  // fields are allowed.
  if (parts.size() < 5) return std::nullopt;
  const auto price = read_number(parts[0]);
  const auto size = read_number(parts[1]);
  const auto vwap = read_number(parts[4]);
  if (!price || !size || !vwap) return std::nullopt;
  std::string time;
  // An empty or non-integer time field leaves the time empty. An integer outside the calendar's
  // range rejects the whole tick.
  if (const auto epoch_ms = read_whole(parts[2])) {
    auto local = local_time_of_day(*epoch_ms);
    if (!local) return std::nullopt;
    time = std::move(*local);
  }
  return RtVolumeTick{*vwap, l2_types::TradeUpdate{std::move(time), *price, whole_size(*size), std::string()}};
}

}  // namespace depthwatch::ibkr
