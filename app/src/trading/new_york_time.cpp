// The New York calendar day and clock text of the order history and the time columns.
#include "app/src/trading/commands.h"

#include "core/src/console.h"

#include <date/tz.h>

#include <exception>

namespace kestrova2::trading_cmds {

namespace {

// Looks up the America/New_York zone once and caches it, or null with a warning when the tz
// database lacks it. new_york_day_start_ms maps an instant to the instant its New York calendar
// day began. new_york_time_text renders an instant as New York HH:MM:SS. Both fall back when the
// zone is null or the time lies outside the calendar's range.
const date::time_zone* new_york() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception& e) {
      kestrova_core::console::log().warn("America/New_York time zone unavailable: {}", e.what());
      return nullptr;
    }
  }();
  return zone;
}

// The fallback day start, 18 × 3,600,000 ms before the given instant.
constexpr std::int64_t kEighteenHoursMs = 64'800'000;

// The calendar's range, a day inside it on each side so no zone offset leaves it.
bool within_calendar(std::int64_t ms) {
  using std::chrono::milliseconds;
  // Computed once, from the year range of the date library; a day is trimmed from each end.
  static const std::int64_t lo =
      std::chrono::duration_cast<milliseconds>(
          (date::sys_days{date::year{-32767} / 1 / 1} + date::days{1}).time_since_epoch())
          .count();
  static const std::int64_t hi =
      std::chrono::duration_cast<milliseconds>(
          (date::sys_days{date::year{32767} / 12 / 31} - date::days{1}).time_since_epoch())
          .count();
  return ms >= lo && ms <= hi;
}

}  // namespace

std::int64_t new_york_day_start_ms(std::int64_t now_ms) {
  using std::chrono::milliseconds;
  const auto* zone = new_york();
  if (zone == nullptr || !within_calendar(now_ms)) return now_ms - kEighteenHoursMs;
  const date::sys_time<milliseconds> now{milliseconds{now_ms}};
  const auto local = zone->to_local(now);
  const date::local_days day = date::floor<date::days>(local);
  // The offset in force at local midnight. Example: with an offset of −05:00, the day starts at
  // 05:00 UTC of that date.
  const auto info = zone->get_info(date::local_seconds{day.time_since_epoch()});
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous: {  // `first` holds the earlier of the two instants
      const auto start = date::sys_seconds{day.time_since_epoch() - info.first.offset};
      return std::chrono::duration_cast<milliseconds>(start.time_since_epoch()).count();
    }
    // The local midnight was skipped by a clock change, so no instant maps to it.
    case date::local_info::nonexistent:
    default:
      return now_ms - kEighteenHoursMs;
  }
}

std::string new_york_time_text(std::int64_t time_ms) {
  using std::chrono::milliseconds;
  const auto* zone = new_york();
  // Empty text when the zone is missing or the time is out of range; any formatting exception
  // below also yields empty text.
  if (zone == nullptr || !within_calendar(time_ms)) return {};
  try {
    const date::sys_time<milliseconds> instant{milliseconds{time_ms}};
    return date::format("%H:%M:%S", date::make_zoned(zone, instant));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestrova2::trading_cmds
