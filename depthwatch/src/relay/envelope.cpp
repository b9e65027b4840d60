#include "depthwatch/src/relay/envelope.h"

#include "core/src/error.h"

#include <msgpuck.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depthwatch::l2_types {
namespace {

// Every name the envelope or one of its kinds declares.
enum class Field : std::uint8_t {
  Seq,
  Type,
  Symbol,
  Position,
  Operation,
  Side,
  Price,
  Size,
  Exchange,
  Time,
  TotalVolume,
  Vwap,
  LongName,
  Industry,
  Category,
  Bids,
  Asks,
  Message,
  LimitUp,
  LimitDown,
  Indicator,
  Unknown,
};
constexpr std::size_t kFieldCount = static_cast<std::size_t>(Field::Unknown);
static_assert(kFieldCount <= 32, "one bit per field");

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "seq",      "type",     "symbol",   "position",     "operation", "side",    "price",
    "size",     "exchange", "time",     "total_volume", "vwap",      "long_name", "industry",
    "category", "bids",     "asks",     "message",      "limit_up",  "limit_down", "indicator",
};

// Wire names of the message kinds, in the order of L2Message's alternatives.
constexpr std::array<std::string_view, 7> kKindNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld",
};

std::string_view name_of(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }

// Equal to the name `lit` (its length included); the fixed length lets the compiler
// compare in a word or two.
template <std::size_t N>
bool is(std::string_view key, const char (&lit)[N]) {
  return std::memcmp(key.data(), lit, N - 1) == 0;
}

[[gnu::always_inline]] inline Field field_of(std::string_view key) {
  // The length and the first letter leave at most two candidates.
  if (key.empty()) return Field::Unknown;
  switch (key.size()) {
    case 3:
      if (is(key, "seq")) return Field::Seq;
      break;
    case 4:
      switch (key[0]) {
        case 't':
          if (is(key, "type")) return Field::Type;
          if (is(key, "time")) return Field::Time;
          break;
        case 's':
          if (is(key, "side")) return Field::Side;
          if (is(key, "size")) return Field::Size;
          break;
        case 'v':
          if (is(key, "vwap")) return Field::Vwap;
          break;
        case 'b':
          if (is(key, "bids")) return Field::Bids;
          break;
        case 'a':
          if (is(key, "asks")) return Field::Asks;
          break;
        default:
          break;
      }
      break;
    case 5:
      if (is(key, "price")) return Field::Price;
      break;
    case 6:
      if (is(key, "symbol")) return Field::Symbol;
      break;
    case 7:
      if (is(key, "message")) return Field::Message;
      break;
    case 8:
      switch (key[0]) {
        case 'p':
          if (is(key, "position")) return Field::Position;
          break;
        case 'e':
          if (is(key, "exchange")) return Field::Exchange;
          break;
        case 'i':
          if (is(key, "industry")) return Field::Industry;
          break;
        case 'c':
          if (is(key, "category")) return Field::Category;
          break;
        case 'l':
          if (is(key, "limit_up")) return Field::LimitUp;
          break;
        default:
          break;
      }
      break;
    case 9:
      switch (key[0]) {
        case 'o':
          if (is(key, "operation")) return Field::Operation;
          break;
        case 'l':
          if (is(key, "long_name")) return Field::LongName;
          break;
        case 'i':
          if (is(key, "indicator")) return Field::Indicator;
          break;
        default:
          break;
      }
      break;
    case 10:
      if (is(key, "limit_down")) return Field::LimitDown;
      break;
    case 12:
      if (is(key, "total_volume")) return Field::TotalVolume;
      break;
    default:
      break;
  }
  return Field::Unknown;
}

std::string_view type_name(const char* p) {
  if (static_cast<unsigned char>(*p) == 0xc1) return "reserved byte";
  switch (mp_typeof(*p)) {
    case MP_NIL:
      return "nil";
    case MP_UINT:
    case MP_INT:
      return "integer";
    case MP_STR:
      return "string";
    case MP_BIN:
      return "binary";
    case MP_ARRAY:
      return "array";
    case MP_MAP:
      return "map";
    case MP_BOOL:
      return "boolean";
    case MP_FLOAT:
    case MP_DOUBLE:
      return "float";
    case MP_EXT:
      return "extension";
  }
  return "unknown";
}

// An integer read from the wire, of either MessagePack family.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // the value when not negative
  std::int64_t value = 0;       // the value when negative
};

// Every declared field as read, whatever the kind turns out to be. Texts are views into
// the input, checked for UTF-8; they become strings only for the fields the kind uses.
struct Values {
  std::uint64_t seq = 0;
  std::size_t kind = 0;
  std::string_view symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string_view side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view exchange;
  std::string_view time;
  double total_volume = 0.0;
  double vwap = 0.0;
  std::string_view long_name;
  std::string_view industry;
  std::string_view category;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  std::string_view message;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string_view> indicator;
};

constexpr std::uint32_t bit(Field f) { return std::uint32_t{1} << static_cast<unsigned>(f); }

// One pass over the map: each value is checked (bounds, nesting) and, when its name is
// declared, read into `values_` at once. A value that does not fit its field is only
// noted: it makes the envelope undecodable only if the kind turns out to declare the
// field. Bytes that are cut short or nest too deep fail at once.
class Decoder {
 public:
  Decoder(const char* begin, const char* end) : begin_(begin), end_(end) {}

  std::expected<L2Envelope, std::string> run() {
    std::expected<L2Envelope, std::string> result(std::in_place);
    if (!scan() || !build(*result)) result = std::unexpected(std::move(error_));
    return result;
  }

 private:
  bool scan() {
    const char* p = begin_;
    if (p >= end_) return fail("empty input");
    if (mp_typeof(*p) != MP_MAP || static_cast<unsigned char>(*p) == 0xc1) {
      return fail(std::string("envelope is not a map but ") + std::string(type_name(p)));
    }
    if (mp_check_map(p, end_) > 0) return truncated();
    const std::uint32_t entries = mp_decode_map(&p);
    for (std::uint32_t i = 0; i < entries; ++i) {
      Field field = Field::Unknown;
      if (!scan_key(p, field)) return false;
      const char* value = p;
      if (!skip_value(p)) return false;
      if (field == Field::Unknown) continue;
      const std::uint32_t b = bit(field);
      repeated_ |= seen_ & b;
      seen_ |= b;
      if (!read_field(field, value)) {
        troubled_ |= b;
        problems_.emplace_back(field, std::move(error_));
        error_.clear();
      }
    }
    return true;
  }

  // A text or binary key names a field (or none); any other key is skipped whole.
  bool scan_key(const char*& p, Field& field) {
    if (p >= end_) return truncated();
    const auto lead = static_cast<unsigned char>(*p);
    if (lead >= 0xa0 && lead <= 0xbf) {  // the usual short string
      const std::size_t len = lead & 0x1f;
      if (static_cast<std::size_t>(end_ - p) < len + 1) return truncated();
      field = field_of(std::string_view(p + 1, len));
      p += len + 1;
      return true;
    }
    const auto type = mp_typeof(*p);
    if (lead != 0xc1 && (type == MP_STR || type == MP_BIN)) {
      std::uint32_t len = 0;
      if (type == MP_STR) {
        if (mp_check_strl(p, end_) > 0) return truncated();
        len = mp_decode_strl(&p);
      } else {
        if (mp_check_binl(p, end_) > 0) return truncated();
        len = mp_decode_binl(&p);
      }
      if (static_cast<std::size_t>(end_ - p) < len) return truncated();
      field = field_of(std::string_view(p, len));
      p += len;
      return true;
    }
    field = Field::Unknown;
    return skip(p, 1);
  }

  // skip() of a value of the envelope map, with the usual small values handled here.
  [[gnu::always_inline]] bool skip_value(const char*& p) {
    if (p < end_) {
      const auto lead = static_cast<unsigned char>(*p);
      const int fixed = mp_parser_hint[lead];
      // Fixed-size numbers and short strings (not 0xc1, not containers: see skip()).
      if (fixed >= 0 && (lead < 0x80 || (lead >= 0xa0 && lead < 0xc0) || (lead >= 0xca && lead <= 0xd3))) {
        return advance(++p, static_cast<std::size_t>(fixed));
      }
    }
    return skip(p, 1);
  }

  // Checks the value at p and moves past it. `open` is the number of containers around
  // it; one more may be opened only below the nesting limit.
  bool skip(const char*& p, int open) {
    if (p >= end_) return truncated();
    const auto lead = static_cast<unsigned char>(*p);
    if (lead == 0xc1) return fail("reserved byte 0xc1 in input");
    const auto type = mp_typeof(*p);
    // Values whose size the lead byte tells (numbers, nil, booleans, short strings, fixed
    // extensions): msgpuck's parser table gives the bytes after the lead byte. Containers
    // go the long way, for the nesting count.
    if (const int fixed = mp_parser_hint[lead]; fixed >= 0 && type != MP_ARRAY && type != MP_MAP) {
      return advance(++p, static_cast<std::size_t>(fixed));
    }
    switch (type) {
      case MP_STR: {
        if (mp_check_strl(p, end_) > 0) return truncated();
        const std::uint32_t len = mp_decode_strl(&p);
        return advance(p, len);
      }
      case MP_BIN: {
        if (mp_check_binl(p, end_) > 0) return truncated();
        const std::uint32_t len = mp_decode_binl(&p);
        return advance(p, len);
      }
      case MP_ARRAY: {
        if (open >= kMaxEnvelopeNesting) return too_deep();
        if (mp_check_array(p, end_) > 0) return truncated();
        const std::uint32_t n = mp_decode_array(&p);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!skip(p, open + 1)) return false;
        }
        return true;
      }
      case MP_MAP: {
        if (open >= kMaxEnvelopeNesting) return too_deep();
        if (mp_check_map(p, end_) > 0) return truncated();
        const std::uint32_t n = mp_decode_map(&p);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (!skip(p, open + 1) || !skip(p, open + 1)) return false;
        }
        return true;
      }
      case MP_EXT:
        return skip_ext(p, lead);
      default:
        return fail("unknown MessagePack type");
    }
  }

  // Extension values of variable size: ext 8/16/32 carry a length of 1, 2 or 4 bytes, a
  // type byte and the data.
  bool skip_ext(const char*& p, unsigned char lead) {
    std::size_t header = 0;
    std::size_t len = 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(p[i])); };
    const auto available = static_cast<std::size_t>(end_ - p);
    switch (lead) {
      case 0xc7:
        if (available < 2) return truncated();
        header = 3;
        len = byte(1);
        break;
      case 0xc8:
        if (available < 3) return truncated();
        header = 4;
        len = byte(1) << 8 | byte(2);
        break;
      case 0xc9:
        if (available < 5) return truncated();
        header = 6;
        len = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        break;
      default:
        return fail("unknown MessagePack type");
    }
    if (available < header) return truncated();
    p += header;
    return advance(p, len);
  }

  bool advance(const char*& p, std::size_t len) {
    if (static_cast<std::size_t>(end_ - p) < len) return truncated();
    p += len;
    return true;
  }

  // ---- values (on bytes `skip` has checked) ----

  bool read_field(Field f, const char* p) {
    Values& v = values_;
    switch (f) {
      case Field::Seq:
        return read_u64(p, f, v.seq);
      case Field::Type:
        return read_kind(p, f, v.kind);
      case Field::Symbol:
        return read_text(p, f, v.symbol);
      case Field::Position:
        return read_i32(p, f, v.position);
      case Field::Operation:
        return read_i32(p, f, v.operation);
      case Field::Side:
        return read_text(p, f, v.side);
      case Field::Price:
        return read_f64(p, f, v.price);
      case Field::Size:
        return read_i64(p, f, v.size);
      case Field::Exchange:
        return read_text(p, f, v.exchange);
      case Field::Time:
        return read_text(p, f, v.time);
      case Field::TotalVolume:
        return read_f64(p, f, v.total_volume);
      case Field::Vwap:
        return read_f64(p, f, v.vwap);
      case Field::LongName:
        return read_text(p, f, v.long_name);
      case Field::Industry:
        return read_text(p, f, v.industry);
      case Field::Category:
        return read_text(p, f, v.category);
      case Field::Bids:
        return read_entries(p, f, v.bids);
      case Field::Asks:
        return read_entries(p, f, v.asks);
      case Field::Message:
        return read_text(p, f, v.message);
      case Field::LimitUp:
        return read_f64(p, f, v.limit_up);
      case Field::LimitDown:
        return read_f64(p, f, v.limit_down);
      case Field::Indicator:
        return read_optional_text(p, f, v.indicator);
      case Field::Unknown:
        break;
    }
    return true;
  }

  // Whether the kind can use its fields: every required one present once, the optional
  // one at most once, and none with a value that did not fit. Fails with the first
  // problem in declaration order.
  bool usable(std::initializer_list<Field> fields, Field optional = Field::Unknown) {
    std::uint32_t declared = 0;
    std::uint32_t required = 0;
    for (Field f : fields) required |= bit(f);
    declared = required | (optional == Field::Unknown ? 0 : bit(optional));
    if ((required & ~seen_) == 0 && (declared & (repeated_ | troubled_)) == 0) return true;
    for (Field f : fields) {
      if (!usable_one(f, true)) return false;
    }
    return optional == Field::Unknown || usable_one(optional, false);
  }

  bool usable_one(Field f, bool required) {
    const std::uint32_t b = bit(f);
    if ((seen_ & b) == 0) return !required || fail("missing field `" + std::string(name_of(f)) + "`");
    if ((repeated_ & b) != 0) return fail("duplicate field `" + std::string(name_of(f)) + "`");
    for (auto& [field, problem] : problems_) {
      if (field == f) return fail(std::move(problem));
    }
    return true;
  }

  static std::string text(std::string_view view) { return std::string(view); }

  bool build(L2Envelope& envelope) {
    if (!usable({Field::Seq, Field::Type})) return false;
    Values& v = values_;
    envelope.seq = v.seq;
    auto& kind = envelope.message.kind;
    switch (v.kind) {
      case 0:
        if (!usable({Field::Symbol, Field::Position, Field::Operation, Field::Side, Field::Price, Field::Size},
                    Field::Exchange)) {
          return false;
        }
        kind.emplace<DepthMessage>(
            DepthMessage{text(v.symbol), v.position, v.operation, text(v.side), v.price, v.size, text(v.exchange)});
        return true;
      case 1:
        if (!usable({Field::Symbol, Field::Time, Field::Price, Field::Size}, Field::Exchange)) return false;
        kind.emplace<TradeMessage>(TradeMessage{text(v.symbol), text(v.time), v.price, v.size, text(v.exchange)});
        return true;
      case 2:
        if (!usable({Field::Symbol, Field::TotalVolume, Field::Vwap})) return false;
        kind.emplace<RtVolumeMessage>(RtVolumeMessage{text(v.symbol), v.total_volume, v.vwap});
        return true;
      case 3:
        if (!usable({Field::Symbol, Field::LongName, Field::Industry, Field::Category})) return false;
        kind.emplace<ContractInfoMessage>(
            ContractInfoMessage{text(v.symbol), text(v.long_name), text(v.industry), text(v.category)});
        return true;
      case 4:
        if (!usable({Field::Symbol, Field::Bids, Field::Asks})) return false;
        kind.emplace<SnapshotMessage>(SnapshotMessage{text(v.symbol), std::move(v.bids), std::move(v.asks)});
        return true;
      case 5:
        if (!usable({Field::Symbol, Field::Message})) return false;
        kind.emplace<DepthStatusMessage>(DepthStatusMessage{text(v.symbol), text(v.message)});
        return true;
      default: {
        if (!usable({Field::Symbol, Field::LimitUp, Field::LimitDown}, Field::Indicator)) return false;
        std::optional<std::string> indicator;
        if (v.indicator) indicator.emplace(*v.indicator);
        kind.emplace<LuldMessage>(LuldMessage{text(v.symbol), v.limit_up, v.limit_down, std::move(indicator)});
        return true;
      }
    }
  }

  bool wrong_type(const char* at, Field f, std::string_view expected) {
    return fail("invalid type for `" + std::string(name_of(f)) + "`: expected " + std::string(expected) +
                ", found " + std::string(type_name(at)));
  }
  bool out_of_range(Field f, const Integer& v) {
    return fail("`" + std::string(name_of(f)) + "` out of range: " +
                (v.negative ? std::to_string(v.value) : std::to_string(v.magnitude)));
  }

  // Any integer of either family; false (nothing read) for other types.
  static bool integer(const char*& p, Integer& out) {
    const auto type = mp_typeof(*p);
    if (type == MP_UINT) {
      out.magnitude = mp_decode_uint(&p);
      return true;
    }
    if (type == MP_INT) {
      const std::int64_t v = mp_decode_int(&p);
      out.negative = v < 0;
      out.value = v;
      out.magnitude = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      return true;
    }
    return false;
  }

  bool read_u64(const char*& p, Field f, std::uint64_t& out) {
    Integer v;
    const char* at = p;
    if (!integer(p, v)) return wrong_type(at, f, "an unsigned 64-bit integer");
    if (v.negative) return out_of_range(f, v);
    out = v.magnitude;
    return true;
  }

  bool read_i64(const char*& p, Field f, std::int64_t& out) {
    Integer v;
    const char* at = p;
    if (!integer(p, v)) return wrong_type(at, f, "a 64-bit integer");
    if (v.negative) {
      out = v.value;
      return true;
    }
    if (v.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return out_of_range(f, v);
    }
    out = static_cast<std::int64_t>(v.magnitude);
    return true;
  }

  bool read_i32(const char*& p, Field f, std::int32_t& out) {
    Integer v;
    const char* at = p;
    if (!integer(p, v)) return wrong_type(at, f, "a 32-bit integer");
    if (v.negative ? v.value < std::numeric_limits<std::int32_t>::min()
                   : v.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return out_of_range(f, v);
    }
    out = static_cast<std::int32_t>(v.negative ? v.value : static_cast<std::int64_t>(v.magnitude));
    return true;
  }

  bool read_f64(const char*& p, Field f, double& out) {
    switch (mp_typeof(*p)) {
      case MP_DOUBLE:
        out = mp_decode_double(&p);
        return true;
      case MP_FLOAT:
        out = static_cast<double>(mp_decode_float(&p));
        return true;
      case MP_UINT:
        out = static_cast<double>(mp_decode_uint(&p));
        return true;
      case MP_INT:
        out = static_cast<double>(mp_decode_int(&p));
        return true;
      default:
        return wrong_type(p, f, "a number");
    }
  }

  static bool valid_text(std::string_view text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return kestrova_core::error::is_valid_utf8(text);
    }
    return true;
  }

  bool read_text(const char*& p, Field f, std::string& out) {
    std::string_view view;
    if (!read_text(p, f, view)) return false;
    out.assign(view);
    return true;
  }

  // A string, or binary bytes, holding valid UTF-8.
  bool read_text(const char*& p, Field f, std::string_view& out) {
    const char* at = p;
    std::uint32_t len = 0;
    const char* bytes = nullptr;
    const auto type = mp_typeof(*p);
    if (type == MP_STR) {
      bytes = mp_decode_str(&p, &len);
    } else if (type == MP_BIN) {
      bytes = mp_decode_bin(&p, &len);
    } else {
      return wrong_type(at, f, "text");
    }
    const std::string_view text(bytes, len);
    if (!valid_text(text)) return fail("`" + std::string(name_of(f)) + "` is not valid UTF-8");
    out = text;
    return true;
  }

  bool read_optional_text(const char*& p, Field f, std::optional<std::string_view>& out) {
    if (mp_typeof(*p) == MP_NIL) {
      ++p;
      out.reset();
      return true;
    }
    std::string_view text;
    if (!read_text(p, f, text)) return false;
    out = text;
    return true;
  }

  // The kind's name, or its number 0 to 6.
  bool read_kind(const char*& p, Field f, std::size_t& kind) {
    const char* at = p;
    const auto type = mp_typeof(*p);
    if (type == MP_STR || type == MP_BIN) {
      std::uint32_t len = 0;
      const char* bytes = type == MP_STR ? mp_decode_str(&p, &len) : mp_decode_bin(&p, &len);
      const std::string_view name(bytes, len);
      for (std::size_t k = 0; k < kKindNames.size(); ++k) {
        if (name.size() == kKindNames[k].size() && name == kKindNames[k]) {
          kind = k;
          return true;
        }
      }
      if (valid_text(name) && name.size() <= 64) return fail("unknown message type `" + std::string(name) + "`");
      return fail("unknown message type");
    }
    Integer v;
    if (!integer(p, v)) return wrong_type(at, f, "a message type");
    if (v.negative || v.magnitude >= kKindNames.size()) {
      return fail("unknown message type number " +
                  (v.negative ? std::to_string(v.value) : std::to_string(v.magnitude)));
    }
    kind = static_cast<std::size_t>(v.magnitude);
    return true;
  }

  bool read_entries(const char*& p, Field f, std::vector<SnapshotEntry>& out) {
    if (mp_typeof(*p) != MP_ARRAY) return wrong_type(p, f, "an array of snapshot entries");
    const std::uint32_t n = mp_decode_array(&p);
    out.clear();
    out.reserve(n);  // `skip` saw every entry, so n is bounded by the input
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!read_entry(p, out.emplace_back())) return false;
    }
    return true;
  }

  // A map with the entry's names (others ignored), or an array of its values in order
  // (position, side, price, size and, optionally, exchange).
  bool read_entry(const char*& p, SnapshotEntry& entry) {
    const auto type = mp_typeof(*p);
    if (type == MP_ARRAY) {
      const std::uint32_t n = mp_decode_array(&p);
      if (n < 4) return fail("snapshot entry array has " + std::to_string(n) + " elements, needs at least 4");
      if (n > 5) return fail("snapshot entry array has " + std::to_string(n) + " elements, at most 5 allowed");
      if (!read_i32(p, Field::Position, entry.position) || !read_text(p, Field::Side, entry.side) ||
          !read_f64(p, Field::Price, entry.price) || !read_i64(p, Field::Size, entry.size)) {
        return false;
      }
      return n < 5 || read_text(p, Field::Exchange, entry.exchange);
    }
    if (type != MP_MAP) {
      return fail("snapshot entry must be a map or an array, found " + std::string(type_name(p)));
    }
    const std::uint32_t n = mp_decode_map(&p);
    std::uint8_t seen = 0;  // one bit per entry field
    for (std::uint32_t i = 0; i < n; ++i) {
      Field field = Field::Unknown;
      const auto key_type = mp_typeof(*p);
      if (key_type == MP_STR || key_type == MP_BIN) {
        std::uint32_t len = 0;
        const char* bytes = key_type == MP_STR ? mp_decode_str(&p, &len) : mp_decode_bin(&p, &len);
        field = field_of(std::string_view(bytes, len));
      } else {
        mp_next(&p);  // checked by `skip`
      }
      int bit = -1;
      switch (field) {
        case Field::Position:
          bit = 0;
          break;
        case Field::Side:
          bit = 1;
          break;
        case Field::Price:
          bit = 2;
          break;
        case Field::Size:
          bit = 3;
          break;
        case Field::Exchange:
          bit = 4;
          break;
        default:
          break;
      }
      if (bit < 0) {
        mp_next(&p);
        continue;
      }
      if ((seen & (1u << bit)) != 0) {
        return fail("duplicate field `" + std::string(name_of(field)) + "` in snapshot entry");
      }
      seen = static_cast<std::uint8_t>(seen | (1u << bit));
      bool ok = false;
      switch (bit) {
        case 0:
          ok = read_i32(p, field, entry.position);
          break;
        case 1:
          ok = read_text(p, field, entry.side);
          break;
        case 2:
          ok = read_f64(p, field, entry.price);
          break;
        case 3:
          ok = read_i64(p, field, entry.size);
          break;
        default:
          ok = read_text(p, field, entry.exchange);
          break;
      }
      if (!ok) return false;
    }
    static constexpr std::array<Field, 4> kRequired = {Field::Position, Field::Side, Field::Price, Field::Size};
    for (std::size_t bit = 0; bit < kRequired.size(); ++bit) {
      if ((seen & (1u << bit)) == 0) {
        return fail("missing field `" + std::string(name_of(kRequired[bit])) + "` in snapshot entry");
      }
    }
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool truncated() { return fail("input ends inside a value"); }
  bool too_deep() {
    return fail("values nested more than " + std::to_string(kMaxEnvelopeNesting) + " levels deep");
  }

  const char* begin_;
  const char* end_;
  Values values_;
  // One bit per declared name: seen, seen more than once, value did not fit its field.
  std::uint32_t seen_ = 0;
  std::uint32_t repeated_ = 0;
  std::uint32_t troubled_ = 0;
  // Why each troubled value did not fit; it matters only if the kind declares the field.
  std::vector<std::pair<Field, std::string>> problems_;
  std::string error_;
};

}  // namespace

std::expected<L2Envelope, std::string> decode_envelope(std::string_view bytes) {
  return Decoder(bytes.data(), bytes.data() + bytes.size()).run();
}

}  // namespace depthwatch::l2_types
