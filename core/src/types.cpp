/*
 * Implements the helpers declared in types.h: the word and name forms of ShortLocateStatus, the
 * member writers that turn absent values into null, a UTC timestamp formatter, and each record's
 * JSON writers and readers. The writers and readers only forward to the generic code of
 * json_record.h. Every reader runs inside guarded, so a ReadError reaches the caller as a
 * JsonError result. The text reader parses strictly before reading anything.
 */
#include "core/src/types.h"

#include "core/src/json_record.h"

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace kestrova_core::types {

using json::read_optional_record;
using json::read_optional_records;
using json::read_record;
using json::read_records;
using json::ReadError;

namespace {

// Returns whatever read returns. A ReadError becomes a JsonError carrying its message, and any
// other exception still propagates.
template <class F>
auto guarded(F&& read) -> std::expected<decltype(read()), JsonError> {
  try {
    return read();
  } catch (const ReadError& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

// Days since 1970-01-01 to a proleptic Gregorian civil date, on 64-bit integers so the
// whole range of the calendar fits.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Shifts the epoch to 0000-03-01 so that each leap day ends a year, then splits the days into
// 400-year eras of 146097 days, floored for negative z. It then finds the year, the day and the
// month, counting months from March. Example: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and
// mp 10, so day 1, month 1 and year 1969 + 1 = 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string_view to_json_word(ShortLocateStatus status) {
  using Names = boost::describe::describe_enumerators<ShortLocateStatus>;
  // The names in upper case, made once.
  static const auto words = [] {
    std::array<std::string, boost::mp11::mp_size<Names>::value> out;
    boost::mp11::mp_for_each<Names>([&](auto e) {
      std::string word = e.name;
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Slots are indexed by enumerator value, which lines up only while the values run 0..N-1;
      // at() throws instead of writing past the end.
      out.at(static_cast<std::size_t>(e.value)) = std::move(word);
    });
    return out;
  }();
  const auto index = static_cast<std::size_t>(status);
  // A value outside the enum gives the last word, which is FAILED only while Failed stays the last
  // enumerator.
  return index < words.size() ? words[index] : words.back();
}

std::string_view to_name(ShortLocateStatus status) { return boost::describe::enum_to_string(status, "Failed"); }

Json write_string_or_number(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json write_nan_as_none(const std::optional<double>& value) {
  return (value && std::isfinite(*value)) ? Json(*value) : Json(nullptr);
}

std::string epoch_ms_to_iso(std::int64_t ms) {
  const std::int64_t secs = ms / 1000;  // toward zero
  const std::int64_t rem = ms - secs * 1000;
  // A negative remainder wraps to 2e9 or more, which no valid instant has.
  const auto nanos = static_cast<std::uint32_t>(rem * 1'000'000);
  // Example: ms = -1500 gives secs -1 and rem -500, which wraps, so the text is empty; ms = -1000
  // leaves rem 0 and goes on.
  if (nanos >= 2'000'000'000u) return {};
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Floors the day for negative seconds: secs = -1 gives days -1 and sod 86399, that is
  // 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < -262144 || date.year > 262143) return {};
  // Years outside 0..9999 carry an explicit sign, as ISO 8601 asks of wider years.
  std::string year = (date.year >= 0 && date.year <= 9999) ? fmt::format("{:04}", date.year)
                                                            : fmt::format("{:+05}", date.year);
  // Milliseconds are checked but not printed: 1500 gives 1970-01-01T00:00:01Z.
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day, sod / 3600,
                     (sod / 60) % 60, sod % 60);
}

Json to_json(const OrderLeg& leg) { return json::tree_of(leg); }
Json to_json(const Order& order) { return json::tree_of(order); }
Json to_json(const PositionKey& key) { return json::tree_of(key); }
Json to_json(const Position& position) { return json::tree_of(position); }
Json to_json(const Account& account) { return json::tree_of(account); }
Json to_json(const AccountMetrics& metrics) { return json::tree_of(metrics); }
Json to_json(const Instrument& instrument) { return json::tree_of(instrument); }
Json to_json(const PriceQuote& quote) { return json::tree_of(quote); }
Json to_json(const ShortLocateQuote& quote) { return json::tree_of(quote); }
Json to_json(const ShortLocateRequest& request) { return json::tree_of(request); }

std::string to_json_text(const Order& order) { return json::text_of(order); }
std::string to_json_text(const Account& account) { return json::text_of(account); }
std::string to_json_text(const ShortLocateRequest& request) { return json::text_of(request); }

std::expected<Order, JsonError> order_from_json_text(std::string_view text) {
  // A parse failure is returned unchanged, before any record is read.
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  return order_from_json(*parsed);
}

std::expected<Order, JsonError> order_from_json(const Json& value) {
  return guarded([&] { return read_record<Order>(value); });
}

// Any ReadError fails the whole call, and no partial list is returned.
std::expected<std::vector<Order>, JsonError> orders_from_json(const Json& value) {
  return guarded([&] { return read_records<Order>(value); });
}

std::expected<std::optional<std::vector<OrderLeg>>, JsonError> order_legs_from_json(const Json* value) {
  return guarded([&] { return read_optional_records<OrderLeg>(value); });
}

std::expected<std::optional<PositionKey>, JsonError> position_key_from_json(const Json* value) {
  return guarded([&] { return read_optional_record<PositionKey>(value); });
}

std::expected<std::optional<AccountMetrics>, JsonError> account_metrics_from_json(const Json* value) {
  return guarded([&] { return read_optional_record<AccountMetrics>(value); });
}

std::expected<Position, JsonError> position_from_json(const Json& value) {
  return guarded([&] { return read_record<Position>(value); });
}

std::expected<Instrument, JsonError> instrument_from_json(const Json& value) {
  return guarded([&] { return read_record<Instrument>(value); });
}

}  // namespace kestrova_core::types
