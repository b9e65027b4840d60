/*
 * Implements the Reader's value readers. Each one peeks at the next value's first character and
 * picks one of three paths: null (absent for optional targets), the expected kind, or a Mismatch
 * that names the record and member held in place_, which record() sets before each fill. Integers
 * are checked against the target width using the cursor's signed or unsigned form, and floats are
 * refused where an integer is wanted. Lists and maps go through elements() and members(), so their
 * failure behaviour follows those templates.
 */
#include "core/src/dxtrade/wire_reader.h"

#include "core/src/json.h"

#include <charconv>
#include <limits>

namespace kestrova_core::dxtrade::wire {

namespace {

// The kinds as the record readers name them.
constexpr std::string_view kText = "a string";
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kInt32 = "a 32-bit signed integer";
constexpr std::string_view kInt64 = "a 64-bit signed integer";
constexpr std::string_view kFlag = "a boolean";
constexpr std::string_view kTextList = "an array of strings";
constexpr std::string_view kTextMap = "a map of strings";

// Since the text is already valid JSON, a leading minus or digit is enough to tell a number from
// any other value.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

std::string integer_text(const JsonCursor::Number& n) {
  // 24 chars hold any 64-bit integer in decimal (at most 20 digits plus a minus sign), and
  // to_chars writes no terminator, so the string is built from the returned end pointer.
  char digits[24];
  const auto end = n.kind == JsonCursor::Number::Unsigned ? std::to_chars(digits, digits + sizeof digits, n.u).ptr
                                                          : std::to_chars(digits, digits + sizeof digits, n.i).ptr;
  return std::string(digits, end);
}

}  // namespace

void Reader::fail_found(std::string_view expected, std::string_view found) {
  throw Mismatch(
      fmt::format("invalid value for `{}` of {}: expected {}, found {}", place_.key, place_.record, expected, found));
}

void Reader::wrong_kind(std::string_view expected) { fail_found(expected, in_.next_kind()); }

void Reader::wrong_type(std::string_view expected) {
  throw Mismatch(fmt::format("invalid type: {}, expected {}", in_.next_kind(), expected));
}

void Reader::out_of_range(std::string_view expected) {
  throw Mismatch(fmt::format("invalid value for `{}` of {}: expected {} (out of range), found integer", place_.key,
                             place_.record, expected));
}

void Reader::missing(std::string_view record, std::string_view key) {
  throw Mismatch(fmt::format("missing field `{}` of {}", key, record));
}

// The scan is cyclic from hint, so each key costs at most n comparisons and returns -1 when the
// table lacks it. Example with 3 members and hint 2: a key at index 0 is compared at i=2, then at
// i=0, matches, and hint becomes 1. Members sent in table order therefore match on the first
// comparison.
int Reader::find(const Record& record, std::string_view key, std::size_t& hint) {
  // Servers write a record's members in one order: the search starts after the last match.
  const std::size_t n = record.members.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = hint + k;
    if (i >= n) i -= n;
    if (record.members[i] == key) {
      hint = i + 1 == n ? 0 : i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The first character is checked before the cursor parses, so a non-number fails as a wrong kind
// that names the member being read.
JsonCursor::Number Reader::number_value(std::string_view expected) {
  if (!starts_number(in_.peek())) wrong_kind(expected);
  return in_.number();
}

// Null resets the target to absent; any other non-string fails as a wrong kind.
void Reader::text(std::optional<std::string>& out) {
  const char next = in_.peek();
  if (next == 'n') {
    in_.null();
    out.reset();
    return;
  }
  if (next != '"') wrong_kind(kText);
  out = in_.string();
}

// Required form: null is not absent here and fails as a wrong kind like any other non-string.
void Reader::text(std::string& out) {
  if (in_.peek() != '"') wrong_kind(kText);
  out = in_.string();
}

// A float keeps its value; integers are converted, so those beyond 2^53 may round to the nearest
// double.
void Reader::number(double& out) {
  const auto n = number_value(kNumber);
  out = n.kind == JsonCursor::Number::Float      ? n.d
        : n.kind == JsonCursor::Number::Unsigned ? static_cast<double>(n.u)
                                                 : static_cast<double>(n.i);
}

void Reader::number(std::optional<double>& out) {
  if (in_.peek() == 'n') {
    in_.null();
    out.reset();
    return;
  }
  double value = 0.0;
  number(value);
  out = value;
}

// Unlike number(), any non-number (null, string, bool, object or array) is skipped whole and left
// absent rather than failing, so a figure sent in quotes such as "1.5" reads as absent.
void Reader::lenient_number(std::optional<double>& out) {
  if (!starts_number(in_.peek())) {
    in_.skip();
    out.reset();
    return;
  }
  double value = 0.0;
  number(value);
  out = value;
}

// An Unsigned value above INT64_MAX, e.g. 9223372036854775808, fails as out of range, and a Signed
// one is taken as is. A float such as 1.0 fails even when it is whole.
void Reader::integer(std::int64_t& out) {
  const auto n = number_value(kInt64);
  switch (n.kind) {
    case JsonCursor::Number::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out_of_range(kInt64);
      out = static_cast<std::int64_t>(n.u);
      return;
    case JsonCursor::Number::Signed:
      out = n.i;
      return;
    case JsonCursor::Number::Float:
      fail_found(kInt64, "floating point number");
  }
}

void Reader::integer(std::optional<std::int64_t>& out) {
  if (in_.peek() == 'n') {
    in_.null();
    out.reset();
    return;
  }
  std::int64_t value = 0;
  integer(value);
  out = value;
}

void Reader::int32(std::optional<std::int32_t>& out) {
  if (in_.peek() == 'n') {
    in_.null();
    out.reset();
    return;
  }
  const auto n = number_value(kInt32);
  if (n.kind == JsonCursor::Number::Float) fail_found(kInt32, "floating point number");
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Unsigned values need only the upper bound, signed ones both: 3000000000 fails, while -5 reads
  // as -5.
  if (n.kind == JsonCursor::Number::Unsigned ? n.u > static_cast<std::uint64_t>(kMax) : (n.i < kMin || n.i > kMax)) {
    out_of_range(kInt32);
  }
  // The narrowing cast runs only after the range check, so the value is kept exactly.
  out = n.kind == JsonCursor::Number::Unsigned ? static_cast<std::int32_t>(n.u) : static_cast<std::int32_t>(n.i);
}

void Reader::flag(std::optional<bool>& out) {
  const char next = in_.peek();
  if (next == 'n') {
    in_.null();
    out.reset();
    return;
  }
  if (next != 't' && next != 'f') wrong_kind(kFlag);
  out = in_.boolean();
}

void Reader::text_list(std::optional<std::vector<std::string>>& out) {
  const char next = in_.peek();
  if (next == 'n') {
    in_.null();
    out.reset();
    return;
  }
  if (next != '[') wrong_kind(kTextList);
  std::vector<std::string> items;
  // elements() has no recovery, so the first non-string element throws at once, naming the member
  // that record() put in place_.
  elements([&](Reader& in) {
    if (in.peek() != '"') in.wrong_kind(kTextList);
    items.push_back(in.cursor().string());
  });
  out = std::move(items);
}

void Reader::text_map(std::optional<std::map<std::string, std::string>>& out) {
  const char next = in_.peek();
  if (next == 'n') {
    in_.null();
    out.reset();
    return;
  }
  if (next != '{') wrong_kind(kTextMap);
  std::map<std::string, std::string> items;
  // members() catches a bad value, skips it and reads to the closing brace before throwing the
  // earliest failure. A later string value for the same key clears that failure, and
  // insert_or_assign keeps the last value.
  members([&](Reader& in, std::string_view key) {
    if (in.peek() != '"') in.wrong_kind(kTextMap);
    items.insert_or_assign(std::string(key), in.cursor().string());
  });
  out = std::move(items);
}

void Reader::any(std::optional<Json>& out) {
  if (in_.peek() == 'n') {
    in_.null();
    out.reset();
    return;
  }
  // Any non-null value is kept whole as a tree, whatever its kind.
  out = in_.value();
}

void Reader::string_or_number(std::optional<std::string>& out) {
  const char next = in_.peek();
  if (next == 'n') {
    in_.null();
    out.reset();
  } else if (next == '"') {
    out = in_.string();
  } else if (starts_number(next)) {
    // Integers as their digits; other numbers as the general JSON writer writes them.
    const auto n = in_.number();
    // Integer digits come from to_chars, so a large integer such as 12345678901234567890 keeps
    // every digit, which a round trip through double would not.
    out = n.kind == JsonCursor::Number::Float ? json::dump_compact(Json(n.d)) : integer_text(n);
  } else {
    // Booleans, objects and arrays become their compact JSON text instead of failing.
    out = json::dump_compact(in_.value());
  }
}

}  // namespace kestrova_core::dxtrade::wire
