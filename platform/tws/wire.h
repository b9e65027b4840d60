// Framing and field text of the TWS API: every message is a 4-byte big-endian length
// followed by that many bytes of NUL-terminated text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// Field text to values; an empty field reads as zero (or absent for the optional forms).
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);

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
