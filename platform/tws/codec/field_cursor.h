// Reads the fields of one incoming message front to back, as the values the decoders
// want. Kept in a header so every read inlines into the decoders: a message is mostly
// short fields, and the splitting and number reading are most of the decoding time.
// A message that ends early or holds text where a number belongs throws DecodeFailure,
// which `decode` turns into a Protocol error.
#pragma once

#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_platform::tws::codec {

struct DecodeFailure {
  std::string text;
};

namespace detail {

// The first NUL in [p, end), or end. Eight bytes at a time: fields are short, and a call
// to memchr costs more than most of them.
inline const char* find_nul(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof(word));
      // Marks the first zero byte exactly (only bytes above it can be marked falsely).
      const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
      if (zeros != 0) return p + (std::countr_zero(zeros) >> 3);
      p += 8;
    }
  }
  while (p != end && *p != '\0') ++p;
  return p;
}

}  // namespace detail

class FieldCursor {
 public:
  explicit FieldCursor(std::string_view payload) : at_(payload.data()), end_(payload.data() + payload.size()) {}

  // Names the message in failure texts once its id is known.
  void set_message_id(int msg_id) { msg_id_ = msg_id; }
  bool at_end() const { return at_ == end_; }

  // The next raw field; a last field without its terminator still counts as a field.
  std::string_view raw() {
    if (at_ == end_) [[unlikely]] ends_early();
    const char* const start = at_;
    const char* const stop = detail::find_nul(at_, end_);
    at_ = stop == end_ ? end_ : stop + 1;
    ++index_;
    return {start, static_cast<std::size_t>(stop - start)};
  }

  void text(std::string& out) {
    const auto field = raw();
    out.assign(field.data(), field.size());
  }
  std::string str() { return std::string(raw()); }

  std::int64_t i64() {
    const auto field = raw();
    std::int64_t value = 0;
    if (field.empty() || wire::detail::plain_int(field, value)) return value;
    return full_int(field);
  }
  // A wrapped value would silently turn into another id: out of range is a broken message.
  int i32() {
    const auto value = i64();
    if (value < INT_MIN || value > INT_MAX) [[unlikely]] out_of_range(value);
    return static_cast<int>(value);
  }
  double dbl() {
    const auto field = raw();
    double value = 0.0;
    if (field.empty() || wire::detail::plain_double(field, value)) return value;
    return full_double(field);
  }
  bool flag() {
    const auto field = raw();
    if (field.size() == 1 && (field[0] == '0' || field[0] == '1')) return field[0] == '1';
    const auto value = wire::detail::parse_bool_full(field);
    if (!value) bad_number(field);
    return *value;
  }
  // Empty or Double.MAX_VALUE means unset.
  std::optional<double> dbl_max() {
    const auto field = raw();
    if (field.empty()) return std::nullopt;
    double value = 0.0;
    if (!wire::detail::plain_double(field, value)) value = full_double(field);
    if (value >= DBL_MAX) return std::nullopt;
    return value;
  }
  // Empty or Integer.MAX_VALUE means unset.
  std::optional<std::int64_t> int_max() {
    const auto field = raw();
    if (field.empty()) return std::nullopt;
    std::int64_t value = 0;
    if (!wire::detail::plain_int(field, value)) value = full_int(field);
    if (value == INT_MAX) return std::nullopt;
    return value;
  }
  std::optional<bool> opt_flag() {
    const auto field = raw();
    if (field.empty()) return std::nullopt;
    const auto value = wire::parse_bool(field);
    if (!value) bad_number(field);
    return *value;
  }
  void skip(int count) {
    for (int i = 0; i < count; ++i) raw();
  }

  // Fields left after the message was read.
  std::size_t remaining() const {
    if (at_ == end_) return 0;
    const auto terminated = static_cast<std::size_t>(std::count(at_, end_, '\0'));
    return end_[-1] == '\0' ? terminated : terminated + 1;
  }

  [[noreturn, gnu::cold]] void fail(std::string text) const { throw DecodeFailure{std::move(text)}; }

 private:
  [[gnu::noinline]] std::int64_t full_int(std::string_view field) const {
    const auto value = wire::detail::parse_int_full(field);
    if (!value) bad_number(field);
    return *value;
  }
  [[gnu::noinline]] double full_double(std::string_view field) const {
    const auto value = wire::detail::parse_double_full(field);
    if (!value) bad_number(field);
    return *value;
  }
  [[noreturn, gnu::cold]] void ends_early() const {
    fail(fmt::format("message {} ends early (field {})", msg_id_, index_ + 1));
  }
  [[noreturn, gnu::cold]] void bad_number(std::string_view field) const {
    fail(fmt::format("message {} field {}: \"{}\" is not a number", msg_id_, index_, field.substr(0, 40)));
  }
  [[noreturn, gnu::cold]] void out_of_range(std::int64_t value) const {
    fail(fmt::format("message {} field {}: {} is outside the 32-bit range", msg_id_, index_, value));
  }

  const char* at_;
  const char* end_;
  int msg_id_ = 0;
  int index_ = 1;  // counted as failure texts have always counted them
};

}  // namespace kestrova_platform::tws::codec
