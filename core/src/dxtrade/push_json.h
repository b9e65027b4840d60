// JSON reading and writing for the push channel.
//
// The push channel is the adapter's one high-volume input (an ORDERS message can hold
// hundreds of orders), so its text is read by this reader rather than the general one:
// it builds the same value trees several times faster. Its rules are those of the
// server's wire records: strict JSON, well-formed UTF-8 in strings, nesting at most 128
// deep, and an object that repeats a key keeps the key's last value (at the place of its
// first). Callers that must refuse a repeated key (the envelope) walk the top level
// themselves with `JsonCursor`. The web API's replies are read here too, refusing repeated
// keys, so that a reply of many keys costs no more than its size.
#pragma once

#include "core/src/json.h"
#include "core/src/text.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_core::dxtrade::types {

using Json = kestrova_core::json::Json;
using JsonError = kestrova_core::json::JsonError;

// What an object that names a key twice gives: the key's last value (at the place of its
// first), as the push channel's records read it, or a failure, as the web API's replies
// are read.
enum class RepeatedKeys { KeepLast, Refuse };

// Reads one JSON text (nothing but blanks around it) into a value tree, in time linear in
// its size (repeated keys are found with a hash table, however many keys an object has).
std::expected<Json, JsonError> parse_json(std::string_view text, RepeatedKeys repeated = RepeatedKeys::KeepLast);

// A reader positioned in one JSON text. Every failure throws json::ReadError with the
// problem and its line and column.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, RepeatedKeys repeated = RepeatedKeys::KeepLast);

  // Skips blanks; the next character, or '\0' at the end of the text.
  char peek();
  // Skips blanks and takes `c` when it is next.
  bool take(char c);
  // Skips blanks and takes `c`; anything else fails with "expected {what}".
  void expect(char c, std::string_view what);
  // A JSON string (the next value must be one).
  std::string string();
  // An object's key (the next value must be a string) and the ":" after it. The text
  // itself when it holds no escape, else its unescaped form in `scratch`.
  std::string_view key(std::string& scratch);
  // Any value, as a tree.
  Json value();
  // Any value, checked as strictly as `value` (numbers in range, repeated keys as the
  // cursor treats them) but not kept.
  void check();
  // Any value, checked only as JSON text (a number out of range passes).
  void skip();
  // Only blanks may follow.
  void finish();
  [[noreturn]] void fail(std::string_view problem) const;

  // A number, read as `value` reads it: integers that fit 64 bits keep their kind.
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
  };
  Number number();
  // true, false or null, whichever is next.
  bool boolean();
  void null();
  // The kind of the next value, as failure texts name it ("string", "integer", "floating
  // point number", "object" ...), without taking it.
  std::string_view next_kind();

  // Where the cursor is, to read a value again from there.
  struct Mark {
    const char* at;
    int depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void rewind(Mark mark) {
    p_ = mark.at;
    depth_ = mark.depth;
  }
  // The text from `mark` to the cursor.
  std::string_view text_since(Mark mark) const {
    return std::string_view(mark.at, static_cast<std::size_t>(p_ - mark.at));
  }

 private:
  enum class Pass { Build, Check, Skip };
  void skip_blanks();
  void enter();
  template <Pass P>
  void value_into(Json* out);
  template <Pass P>
  void object_into(Json* out);
  template <Pass P>
  void array_into(Json* out);
  void build_object(std::size_t base, Json& out);
  // A key read for a check that refuses repeats: the text itself when it holds no escape.
  std::string_view checked_key();
  bool next_or_close(char close, std::string_view eof_problem, std::string_view expected);
  void number_into(Json& out);
  void check_number();
  struct NumberSpan {
    const char* end;
    bool integral;
    bool exponent;
  };
  NumberSpan scan_number();
  void literal(std::string_view word);
  void skip_plain_bytes();
  template <bool Keep>
  void read_string(std::string* out);
  void read_escape(std::string* out);
  unsigned read_hex4();
  [[noreturn]] void fail_at(const char* where, std::string_view problem) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  RepeatedKeys repeated_;
  int depth_ = 0;
  // Members and items of the containers being read, innermost last; each container
  // moves its own run into a vector of the exact size when it closes.
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<std::uint64_t> hashes_;
  std::vector<Json> items_;
  // The keys of the objects being checked, innermost last, and their hashes; keys with
  // escapes are unescaped into `unescaped_` (a deque: its texts stay where they are).
  std::vector<std::string_view> checked_keys_;
  std::vector<std::uint64_t> checked_hashes_;
  std::deque<std::string> unescaped_;
};

// A key's hash for the tables that find repeated keys: every byte counts, mixed with a seed
// drawn once per process, so a server cannot choose keys that all land in one slot.
std::uint64_t key_hash(std::string_view key);
// The same as a hasher for unordered containers keyed by text.
struct KeyHash {
  std::size_t operator()(std::string_view key) const { return static_cast<std::size_t>(key_hash(key)); }
};

// Compact JSON text with object members in ascending byte order of their names and
// numbers in plain notation (no exponent). Strings are escaped as JSON requires; bytes
// that are not UTF-8 become U+FFFD.
std::string compact_text(const Json& value);
void append_compact_text(std::string& out, const Json& value);

// The shortest text that reads back to the same double, in plain notation: "1.5",
// "10.0", "0.0001", "100000000000000000000.0". Non-finite values give "null".
std::string number_text(double value);

// For a decimal number text (an optional "-", digits with an optional point, an optional
// exponent) that a float reader found out of range: whether it is too large rather than
// too small (which reads as zero).
bool decimal_overflows(std::string_view number);

using kestrova_core::text::utf8_sequence_length;

// The first `max_chars` characters of `text` for a log line; bytes that are not UTF-8
// count as one character each and are shown as U+FFFD.
std::string log_excerpt(std::string_view text, std::size_t max_chars);

}  // namespace kestrova_core::dxtrade::types
