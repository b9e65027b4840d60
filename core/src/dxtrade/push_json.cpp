#include "core/src/dxtrade/push_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kestrova_core::dxtrade::types {

using json::ReadError;
using text::append_utf8;

namespace {

constexpr int kMaxDepth = 128;

// Bytes a string can hold as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Repeated keys in a run of `count` keys with their hashes, found with a hash table (linear
// in the run, however many keys it has). For each key that an earlier one repeats,
// `on_repeat(later, earlier)` decides: true ends the search at `later`.
template <class KeyAt, class OnRepeat>
std::optional<std::size_t> find_repeat(const std::uint64_t* hashes, std::size_t count, KeyAt&& key_at,
                                       OnRepeat&& on_repeat) {
  if (count < 2) return std::nullopt;
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::array<std::uint32_t, 64> small;
  std::vector<std::uint32_t> large;
  std::uint32_t* table = small.data();
  if (slots > small.size()) {
    large.resize(slots);
    table = large.data();
  }
  std::fill_n(table, slots, 0u);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t h = hashes[i];
    std::size_t slot = h & mask;
    bool found = false;
    while (table[slot] != 0) {
      const std::size_t j = table[slot] - 1;
      if (hashes[j] == h && key_at(j) == key_at(i)) {
        if (on_repeat(i, j)) return i;
        found = true;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (!found) table[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

// Seeded per process, so that no fixed set of keys makes an object's reading quadratic.
std::uint64_t key_hash(std::string_view key) {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  std::uint64_t h = seed ^ (key.size() * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  if (i < key.size()) std::memcpy(&tail, key.data() + i, key.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

bool decimal_overflows(std::string_view number) {
  const char* s = number.data();
  const char* e = s + number.size();
  if (s < e && *s == '-') ++s;
  long long int_digits = 0;
  long long leading_fraction_zeros = 0;
  bool significant = false;
  for (; s < e && is_digit(*s); ++s) {
    if (*s != '0' || significant) {
      significant = true;
      ++int_digits;
    }
  }
  if (s < e && *s == '.') {
    for (++s; s < e && is_digit(*s); ++s) {
      if (significant) continue;
      if (*s == '0') {
        ++leading_fraction_zeros;
      } else {
        significant = true;
      }
    }
  }
  long long exponent = 0;
  if (s < e && (*s == 'e' || *s == 'E')) {
    ++s;
    bool negative = false;
    if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
    for (; s < e && is_digit(*s); ++s) exponent = std::min(exponent * 10 + (*s - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const long long magnitude = int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
  return magnitude > 0;
}

// ---- reading ----------------------------------------------------------------------

JsonCursor::JsonCursor(std::string_view text, RepeatedKeys repeated)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), repeated_(repeated) {}

void JsonCursor::fail_at(const char* where, std::string_view problem) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* s = begin_; s < where; ++s) {
    if (*s == '\n') {
      ++line;
      line_start = s + 1;
    }
  }
  throw ReadError(fmt::format("{} at line {} column {}", problem, line, where - line_start + 1));
}

void JsonCursor::fail(std::string_view problem) const { fail_at(p_, problem); }

void JsonCursor::skip_blanks() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

void JsonCursor::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

char JsonCursor::peek() {
  skip_blanks();
  return p_ == end_ ? '\0' : *p_;
}

bool JsonCursor::take(char c) {
  skip_blanks();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

void JsonCursor::expect(char c, std::string_view what) {
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing a value");
  if (*p_ != c) fail(fmt::format("expected {}", what));
  ++p_;
}

void JsonCursor::finish() {
  skip_blanks();
  if (p_ != end_) fail("trailing characters");
}

std::string JsonCursor::string() {
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing a value");
  if (*p_ != '"') fail("expected a string");
  ++p_;
  std::string out;
  read_string<true>(&out);
  return out;
}

std::string_view JsonCursor::key(std::string& scratch) {
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ != '"') fail("key must be a string");
  ++p_;
  const char* start = p_;
  read_string<false>(nullptr);
  std::string_view raw(start, static_cast<std::size_t>(p_ - 1 - start));
  if (raw.find('\\') != std::string_view::npos) {
    p_ = start;
    scratch.clear();
    read_string<true>(&scratch);
    raw = scratch;
  }
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ != ':') fail("expected `:`");
  ++p_;
  return raw;
}

Json JsonCursor::value() {
  Json out;
  value_into<Pass::Build>(&out);
  return out;
}

bool JsonCursor::boolean() {
  skip_blanks();
  if (p_ < end_ && *p_ == 't') {
    literal("true");
    return true;
  }
  if (p_ < end_ && *p_ == 'f') {
    literal("false");
    return false;
  }
  fail("expected value");
}

void JsonCursor::null() {
  skip_blanks();
  literal("null");
}

std::string_view JsonCursor::next_kind() {
  switch (peek()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default: {
      const Mark at = mark();
      const Number n = number();
      rewind(at);
      return n.kind == Number::Float ? "floating point number" : "integer";
    }
  }
}

unsigned JsonCursor::read_hex4() {
  if (end_ - p_ < 4) fail_at(end_, "EOF while parsing a string");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("invalid escape");
    }
    v = v * 16 + digit;
    ++p_;
  }
  return v;
}

// After the backslash.
void JsonCursor::read_escape(std::string* out) {
  if (p_ == end_) fail("EOF while parsing a string");
  const char e = *p_++;
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      unsigned cp = read_hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone leading surrogate in hex escape");
        p_ += 2;
        const unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      return;
    }
    default:
      --p_;
      fail("invalid escape");
  }
  if (out) *out += plain;
}

// Past the bytes a string holds as they are, eight at a time while none of them is a
// quote, a backslash, a control character or a non-ASCII byte.
void JsonCursor::skip_plain_bytes() {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end_ - p_ >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p_, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte is flagged when it is zero (found), below 0x20, or has its high bit set.
    const std::uint64_t flagged =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
    if (flagged & kHighs) break;
    p_ += 8;
  }
  while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
}

// After the opening quote; leaves the cursor after the closing one.
template <bool Keep>
void JsonCursor::read_string(std::string* out) {
  const char* run = p_;
  const auto pending = [&] { return static_cast<std::size_t>(p_ - run); };
  for (;;) {
    skip_plain_bytes();
    if (p_ == end_) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if constexpr (Keep) out->append(run, pending());
      ++p_;
      return;
    }
    if (c == '\\') {
      if constexpr (Keep) out->append(run, pending());
      ++p_;
      read_escape(Keep ? out : nullptr);
      run = p_;
    } else if (c < 0x20) {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      const std::size_t n = utf8_sequence_length(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                                                 static_cast<std::size_t>(p_ - begin_));
      if (n == 0) fail("invalid UTF-8 in string");
      p_ += n;
    }
  }
}

void JsonCursor::literal(std::string_view word) {
  const auto left = static_cast<std::size_t>(end_ - p_);
  if (left >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
    return;
  }
  if (left < word.size() && std::memcmp(p_, word.data(), left) == 0) fail_at(end_, "EOF while parsing a value");
  fail("expected value");
}

JsonCursor::NumberSpan JsonCursor::scan_number() {
  const char* p = p_;
  bool integral = true;
  bool exponent = false;
  if (*p == '-') ++p;
  if (p == end_) fail_at(p, "EOF while parsing a value");
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end_ && is_digit(*p)) ++p;
  } else {
    fail_at(p, "invalid number");
  }
  if (p < end_ && *p == '.') {
    integral = false;
    ++p;
    if (p == end_ || !is_digit(*p)) fail_at(p, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    exponent = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) fail_at(p, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  return {p, integral, exponent};
}

// Integers that fit 64 bits keep their kind as the general reader gives it (unsigned
// when not negative, signed otherwise); larger ones and every other number are floats.
JsonCursor::Number JsonCursor::number() {
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing a value");
  if (*p_ != '-' && !is_digit(*p_)) fail("expected value");
  const char* start = p_;
  const NumberSpan span = scan_number();
  const bool negative = *start == '-';
  if (span.integral) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (const char* d = start + (negative ? 1 : 0); d < span.end; ++d) {
      const auto digit = static_cast<std::uint64_t>(*d - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + digit;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!overflow && !negative) {
      p_ = span.end;
      return Number{Number::Unsigned, v, 0, 0.0};
    }
    if (!overflow && v <= kMinMagnitude) {
      p_ = span.end;
      return Number{Number::Signed, 0,
                    v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v), 0.0};
    }
  }
  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(start, span.end, d);
  if (ec == std::errc::result_out_of_range) {
    if (decimal_overflows(std::string_view(start, static_cast<std::size_t>(span.end - start)))) fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != span.end) {
    fail("invalid number");
  }
  p_ = span.end;
  return Number{Number::Float, 0, 0, d};
}

void JsonCursor::number_into(Json& out) {
  const Number n = number();
  switch (n.kind) {
    case Number::Unsigned:
      out = Json(n.u);
      return;
    case Number::Signed:
      out = Json(n.i);
      return;
    case Number::Float:
      out = Json(n.d);
      return;
  }
}

// Only a number with an exponent, or with hundreds of digits, can be out of range: the
// others are stepped over without being read.
void JsonCursor::check_number() {
  const NumberSpan span = scan_number();
  if (span.exponent || span.end - p_ > 300) {
    (void)number();
    return;
  }
  p_ = span.end;
}

// `out` is null unless the value is built.
template <JsonCursor::Pass P>
void JsonCursor::value_into(Json* out) {
  skip_blanks();
  if (p_ == end_) fail("EOF while parsing a value");
  switch (*p_) {
    case '{':
      object_into<P>(out);
      return;
    case '[':
      array_into<P>(out);
      return;
    case '"':
      ++p_;
      if constexpr (P == Pass::Build) {
        std::string text;
        read_string<true>(&text);
        *out = Json(std::move(text));
      } else {
        read_string<false>(nullptr);
      }
      return;
    case 't':
      literal("true");
      if constexpr (P == Pass::Build) *out = true;
      return;
    case 'f':
      literal("false");
      if constexpr (P == Pass::Build) *out = false;
      return;
    case 'n':
      literal("null");
      if constexpr (P == Pass::Build) *out = nullptr;
      return;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if constexpr (P == Pass::Build) {
          number_into(*out);
        } else if constexpr (P == Pass::Check) {
          check_number();
        } else {
          p_ = scan_number().end;
        }
        return;
      }
      fail("expected value");
  }
}

bool JsonCursor::next_or_close(char close, std::string_view eof_problem, std::string_view expected) {
  skip_blanks();
  if (p_ == end_) fail(eof_problem);
  if (*p_ == ',') {
    ++p_;
    return true;
  }
  if (*p_ != close) fail(expected);
  ++p_;
  return false;
}

template <JsonCursor::Pass P>
void JsonCursor::object_into(Json* out) {
  ++p_;
  enter();
  const std::size_t base = P == Pass::Build ? members_.size() : checked_keys_.size();
  // A check that refuses repeated keys keeps the keys (not the values) to compare them.
  const bool check_keys = P == Pass::Check && repeated_ == RepeatedKeys::Refuse;
  if (!take('}')) {
    do {
      skip_blanks();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != '"') fail("key must be a string");
      ++p_;
      std::string key;
      if constexpr (P == Pass::Build) {
        read_string<true>(&key);
      } else if (check_keys) {
        const std::string_view checked = checked_key();
        checked_hashes_.push_back(key_hash(checked));
        checked_keys_.push_back(checked);
      } else {
        read_string<false>(nullptr);
      }
      skip_blanks();
      if (p_ == end_) fail("EOF while parsing an object");
      if (*p_ != ':') fail("expected `:`");
      ++p_;
      if constexpr (P == Pass::Build) {
        Json member;
        value_into<Pass::Build>(&member);
        hashes_.push_back(key_hash(key));
        members_.emplace_back(std::move(key), std::move(member));
      } else {
        value_into<P>(nullptr);
      }
    } while (next_or_close('}', "EOF while parsing an object", "expected `,` or `}`"));
  }
  --depth_;
  if constexpr (P == Pass::Build) {
    build_object(base, *out);
  } else if (check_keys) {
    const auto repeat = find_repeat(
        checked_hashes_.data() + base, checked_keys_.size() - base, [&](std::size_t i) { return checked_keys_[base + i]; },
        [](std::size_t, std::size_t) { return true; });
    if (repeat) fail(fmt::format("duplicate field `{}`", checked_keys_[base + *repeat]));
    checked_keys_.resize(base);
    checked_hashes_.resize(base);
    if (base == 0) unescaped_.clear();
  }
}

// After the key's opening quote.
std::string_view JsonCursor::checked_key() {
  const char* start = p_;
  read_string<false>(nullptr);
  const std::string_view raw(start, static_cast<std::size_t>(p_ - 1 - start));
  if (raw.find('\\') == std::string_view::npos) return raw;
  p_ = start;
  std::string& text = unescaped_.emplace_back();
  read_string<true>(&text);
  return text;
}

void JsonCursor::build_object(std::size_t base, Json& out) {
  // A repeated key keeps its first place and takes the later value, unless repeats are
  // refused.
  const std::size_t count = members_.size() - base;
  std::vector<std::size_t> repeated;
  const bool refuse = repeated_ == RepeatedKeys::Refuse;
  const auto repeat = find_repeat(
      hashes_.data() + base, count, [&](std::size_t i) -> const std::string& { return members_[base + i].first; },
      [&](std::size_t later, std::size_t earlier) {
        if (refuse) return true;
        members_[base + earlier].second = std::move(members_[base + later].second);
        repeated.push_back(later);
        return false;
      });
  if (repeat) fail(fmt::format("duplicate field `{}`", members_[base + *repeat].first));

  out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(count - repeated.size());
  std::size_t next_repeated = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (next_repeated < repeated.size() && repeated[next_repeated] == i) {
      ++next_repeated;
      continue;
    }
    auto& [key, member] = members_[base + i];
    object.emplace_back(std::move(key), std::move(member));
  }
  members_.resize(base);
  hashes_.resize(base);
}

template <JsonCursor::Pass P>
void JsonCursor::array_into(Json* out) {
  ++p_;
  enter();
  const std::size_t base = items_.size();
  if (!take(']')) {
    do {
      if constexpr (P == Pass::Build) {
        Json item;
        value_into<Pass::Build>(&item);
        items_.push_back(std::move(item));
      } else {
        value_into<P>(nullptr);
      }
    } while (next_or_close(']', "EOF while parsing a list", "expected `,` or `]`"));
  }
  --depth_;
  if constexpr (P == Pass::Build) {
    *out = Json::array();
    auto& array = out->get_ref<Json::array_t&>();
    array.reserve(items_.size() - base);
    for (std::size_t i = base; i < items_.size(); ++i) array.push_back(std::move(items_[i]));
    items_.resize(base);
  }
}

void JsonCursor::check() { value_into<Pass::Check>(nullptr); }
void JsonCursor::skip() { value_into<Pass::Skip>(nullptr); }

std::expected<Json, JsonError> parse_json(std::string_view text, RepeatedKeys repeated) {
  try {
    JsonCursor cursor(text, repeated);
    Json value = cursor.value();
    cursor.finish();
    return value;
  } catch (const ReadError& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

}  // namespace kestrova_core::dxtrade::types
