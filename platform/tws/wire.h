// Framing and field text of the TWS API: every message is a 4-byte big-endian length
// followed by that many bytes of NUL-terminated text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_platform::tws::wire {

// Appends the big-endian length prefix and `payload` to `out`.
void append_frame(std::string& out, std::string_view payload);

// The bytes that open a session: "API\0" and the length-prefixed version range.
std::string handshake_prefix(int min_version, int max_version);

// Where `text` stops being text the TWS API carries: UTF-8 without control characters
// (C0 including NUL, tab and line breaks, DEL, C1). Nothing when the whole text is fine;
// otherwise what is wrong and at which byte, without repeating the text itself.
std::optional<std::string> text_fault(std::string_view text);

// Builds the field text of one outgoing message. Text that would break the framing or
// that the gateway does not take (see `text_fault`) marks the writer invalid; `error()`
// then names the first offending field.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  FieldWriter& boolean(bool value) { return integer(value ? 1 : 0); }
  // Shortest text that reads back as the same double ("100", "10.25", "1e+16").
  FieldWriter& number(double value);
  // An absent value is sent as an empty field, which the gateway reads as "unset".
  FieldWriter& number(std::optional<double> value);
  FieldWriter& integer(std::optional<std::int64_t> value);

  const std::string& payload() const { return payload_; }
  bool valid() const { return !error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string payload_;
  std::optional<std::string> error_;
};

// Reads NUL-terminated fields from one frame payload, front to back.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : rest_(payload) {}

  // The next raw field, or nothing when the payload is used up (a last field without
  // its terminator still counts as a field).
  std::optional<std::string_view> next();
  std::size_t remaining_fields() const;
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Java's Double.MAX_VALUE as the gateway spells it: the "unset" value of a double field.
inline constexpr std::string_view kUnsetDoubleText = "1.7976931348623157E308";

namespace detail {
// The full readers: every spelling the gateway may use ("+5", "12.0" for an integer,
// "1e-3", "Infinity", ...).
std::optional<std::int64_t> parse_int_full(std::string_view text);
std::optional<double> parse_double_full(std::string_view text);
std::optional<bool> parse_bool_full(std::string_view text);

// The spellings nearly every numeric field has, read without from_chars: an optional
// minus, then at most 18 digits.
inline bool plain_int(std::string_view text, std::int64_t& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || end - p > 18) return false;
  std::uint64_t value = 0;
  for (; p != end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return true;
}

// The unset sentinel, and decimals of at most 15 digits in all ("-12", "150.25", "0.001").
// Such a mantissa and its power of ten are both exact doubles, so one IEEE division
// rounds correctly: the value is the one from_chars gives, bit for bit.
inline bool plain_double(std::string_view text, double& out) {
  if (text.size() == kUnsetDoubleText.size() &&
      std::memcmp(text.data(), kUnsetDoubleText.data(), kUnsetDoubleText.size()) == 0) {
    out = std::numeric_limits<double>::max();
    return true;
  }
  constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // Digits wrap the mantissa only past 19 of them, and more than 15 are refused below.
  std::uint64_t mantissa = 0;
  const auto take_digits = [&] {
    const char* const start = p;
    for (; p != end; ++p) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
      if (digit > 9) break;
      mantissa = mantissa * 10 + digit;
    }
    return p - start;
  };
  const auto whole = take_digits();
  if (whole == 0) return false;
  std::ptrdiff_t decimals = 0;
  if (p != end) {
    if (*p != '.') return false;
    ++p;
    decimals = take_digits();
    if (decimals == 0 || p != end) return false;
  }
  if (whole + decimals > 15) return false;
  double value = static_cast<double>(mantissa);
  if (decimals > 0) value /= kPow10[decimals];
  out = negative ? -value : value;
  return true;
}
}  // namespace detail

// Field text to values; an empty field reads as zero (or absent for the optional forms).
inline std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || detail::plain_int(text, value)) return value;
  return detail::parse_int_full(text);
}
inline std::optional<double> parse_double(std::string_view text) {
  double value = 0.0;
  if (text.empty() || detail::plain_double(text, value)) return value;
  return detail::parse_double_full(text);
}
inline std::optional<bool> parse_bool(std::string_view text) {
  if (text.size() == 1 && (text[0] == '0' || text[0] == '1')) return text[0] == '1';
  return detail::parse_bool_full(text);
}

// Replaces \uXXXX escapes (the gateway's 7-bit form of non-ASCII text) with UTF-8.
std::string unescape_unicode(std::string_view text);

// Collects bytes from the socket and hands out whole frames.
class FrameBuffer {
 public:
  enum class Status { Frame, NeedMore, TooLarge };

  void append(const char* data, std::size_t size);
  // On Frame, `payload` views the frame inside the buffer until the next call.
  Status next(std::string_view& payload);
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Length announced by the frame that was too large.
  std::uint32_t announced() const { return announced_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint32_t announced_ = 0;
};

}  // namespace kestrova_platform::tws::wire
