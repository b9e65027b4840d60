#include "platform/tws/wire.h"

#include "platform/tws/protocol.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova_platform::tws::wire {

void append_frame(std::string& out, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> prefix{static_cast<char>((size >> 24) & 0xFF), static_cast<char>((size >> 16) & 0xFF),
                                   static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
  out.append(prefix.data(), prefix.size());
  out.append(payload);
}

std::string handshake_prefix(int min_version, int max_version) {
  std::string out("API", 3);
  out.push_back('\0');
  append_frame(out, fmt::format("v{}..{}", min_version, max_version));
  return out;
}

std::optional<std::string> text_fault(std::string_view text) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto control = [](std::size_t at, std::uint32_t cp) -> std::optional<std::string> {
    return fmt::format("text holds the control character U+{:04X} at byte {}", cp, at);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte_at(i);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) return control(i, lead);
      ++i;
      continue;
    }
    // Length and the range the second byte must fall in (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byte_at(i + k);
      valid = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    }
    if (!valid) return fmt::format("text is not valid UTF-8 (byte 0x{:02X} at byte {})", lead, i);
    if (length == 2 && lead == 0xC2 && byte_at(i + 1) < 0xA0) return control(i, byte_at(i + 1));  // C1
    i += length;
  }
  return std::nullopt;
}

FieldWriter& FieldWriter::text(std::string_view value) {
  if (!error_) {
    if (auto fault = text_fault(value)) error_ = std::move(*fault);
  }
  payload_.append(value);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  std::array<char, 24> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  payload_.append(buf.data(), result.ptr);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::number(double value) {
  if (!std::isfinite(value)) {
    // The gateway reads Java's spellings; a NaN never carries meaning, so it goes as unset.
    if (std::isnan(value)) return number(std::optional<double>{});
    payload_.append(value > 0 ? "Infinity" : "-Infinity");
    payload_.push_back('\0');
    return *this;
  }
  std::array<char, 32> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  payload_.append(buf.data(), result.ptr);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::number(std::optional<double> value) {
  if (value) return number(*value);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::optional<std::int64_t> value) {
  if (value) return integer(*value);
  payload_.push_back('\0');
  return *this;
}

std::optional<std::string_view> FieldReader::next() {
  if (rest_.empty()) return std::nullopt;
  const auto end = rest_.find('\0');
  std::string_view field;
  if (end == std::string_view::npos) {
    field = rest_;
    rest_ = {};
  } else {
    field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
  }
  return field;
}

std::size_t FieldReader::remaining_fields() const {
  if (rest_.empty()) return 0;
  std::size_t count = 0;
  for (const char c : rest_) count += c == '\0' ? 1 : 0;
  if (rest_.back() != '\0') ++count;
  return count;
}

namespace detail {

std::optional<std::int64_t> parse_int_full(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
    // Some integer fields come as "12.0" from older gateways.
    const auto as_double = parse_double_full(text);
    if (as_double && std::isfinite(*as_double) && std::trunc(*as_double) == *as_double &&
        std::fabs(*as_double) < 9.2e18) {
      return static_cast<std::int64_t>(*as_double);
    }
    return std::nullopt;
  }
  return value;
}

std::optional<double> parse_double_full(std::string_view text) {
  if (text.empty()) return 0.0;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool_full(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  const auto value = parse_int_full(text);
  if (!value) return std::nullopt;
  return *value != 0;
}

}  // namespace detail

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> read_hex4(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string unescape_unicode(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto unit = read_hex4(text, i);
    if (!unit) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    std::uint32_t cp = *unit;
    std::size_t used = 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
      const auto low = read_hex4(text, i + 6);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
    i += used;
  }
  return out;
}

void FrameBuffer::append(const char* data, std::size_t size) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

FrameBuffer::Status FrameBuffer::next(std::string_view& payload) {
  if (buffered() < 4) return Status::NeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t size = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (size > kMaxFrameSize) {
    announced_ = size;
    return Status::TooLarge;
  }
  if (buffered() < 4 + std::size_t{size}) return Status::NeedMore;
  payload = std::string_view(buffer_.data() + start_ + 4, size);
  start_ += 4 + size;
  return Status::Frame;
}

}  // namespace kestrova_platform::tws::wire
