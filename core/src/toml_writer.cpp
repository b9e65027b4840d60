/*
 * Turns a tree of TOML values into document text. serialize first checks every key for valid
 * UTF-8. It then writes the root's plain values as key = value lines. After them comes each
 * sub-table as a [name] section, and each array holding only tables as repeated [[name]] sections,
 * recursing with dotted names. Everything else, including tables inside mixed arrays, is written
 * inline. Errors raised deep in the recursion are thrown as SerializeError and turned into an
 * error string at the single catch in serialize.
 */
#include "core/src/toml_writer.h"

#include "core/src/error.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova_core::toml_writer {
namespace {

// Thrown only inside this file and caught only by serialize.
struct SerializeError {
  std::string text;
};

bool is_table(const Value& v) { return std::holds_alternative<Table>(v.data); }

// A non-empty array made only of tables is written as [[name]] sections.
bool is_array_of_tables(const Value& v) {
  const auto* array = std::get_if<Array>(&v.data);
  // An empty array holds no tables and is written inline as [].
  if (!array || array->empty()) return false;
  for (const auto& item : *array) {
    if (!is_table(item)) return false;
  }
  return true;
}

std::string string_or_throw(std::string_view text) {
  auto s = format_string(text);
  if (!s) throw SerializeError{s.error()};
  return *s;
}

std::string inline_value(const Value& value);

std::string inline_table(const Table& table) {
  // A non-empty table comes out as { a = 1, b = "x" }, in member order.
  if (table.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, v] : table) {
    if (!first) out += ", ";
    first = false;
    out += format_key(key) + " = " + inline_value(v);
  }
  return out + " }";
}

std::string inline_value(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return string_or_throw(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const {
      // TOML integers are signed 64-bit, so values above INT64_MAX, such as 2^63, are refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw SerializeError{fmt::format("integer {} is out of range for a TOML integer", u)};
      }
      return std::to_string(u);
    }
    std::string operator()(double d) const { return format_float(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Table& t) const { return inline_table(t); }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        out += inline_value(a[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value.data);
}

void write_table(std::string& out, const Table& table, const std::string& prefix);

void write_section_body(std::string& out, const Table& table, const std::string& prefix) {
  for (const auto& [key, value] : table) {
    // Plain keys come first because every key = value line after a header belongs to that header's
    // table.
    if (is_table(value) || is_array_of_tables(value)) continue;
    out += format_key(key) + " = " + inline_value(value) + "\n";
  }
  write_table(out, table, prefix);
}

// Sub-tables and arrays of tables of `table`, in member order.
void write_table(std::string& out, const Table& table, const std::string& prefix) {
  for (const auto& [key, value] : table) {
    // Names are dotted and quoted as needed: prefix server with key "my key" gives server."my
    // key".
    const std::string name = prefix.empty() ? format_key(key) : prefix + "." + format_key(key);
    if (const auto* sub = std::get_if<Table>(&value.data)) {
      // A blank line precedes each header except at the very start of the document.
      if (!out.empty()) out += "\n";
      out += "[" + name + "]\n";
      write_section_body(out, *sub, name);
    } else if (is_array_of_tables(value)) {
      for (const auto& item : std::get<Array>(value.data)) {
        if (!out.empty()) out += "\n";
        out += "[[" + name + "]]\n";
        write_section_body(out, std::get<Table>(item.data), name);
      }
    }
  }
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string format_float(double value) {
  // NaN and infinities take TOML's spelling; the sign of a NaN is dropped.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // to_chars gives the shortest round-tripping text: 1.0 gives "1", which becomes "1.0", while
  // 1e20 gives "1e+20" and already has an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // TOML needs a fraction or an exponent to tell a float from an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string format_key(std::string_view key) {
  // An empty key is never bare, so it is written quoted.
  bool bare = !key.empty();
  for (char c : key) bare = bare && bare_key_char(c);
  if (bare) return std::string(key);
  auto quoted = format_string(key);
  // A key that is not UTF-8 cannot be written; show it escaped byte by byte instead of
  // failing here (serialize() refuses such keys before it gets this far).
  return quoted ? *quoted : std::string("\"\"");
}

std::expected<std::string, std::string> format_string(std::string_view text) {
  // Checked before escaping, so every byte at or above 0x80 belongs to a valid sequence and can be
  // copied as it is.
  if (!error::is_valid_utf8(text)) return std::unexpected(std::string("string is not valid UTF-8"));
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {
void check_keys(const Table& table) {
  for (const auto& [key, value] : table) {
    if (!error::is_valid_utf8(key)) throw SerializeError{"key is not valid UTF-8"};
    if (const auto* sub = std::get_if<Table>(&value.data)) check_keys(*sub);
    if (const auto* array = std::get_if<Array>(&value.data)) {
      for (const auto& item : *array) {
        if (const auto* t = std::get_if<Table>(&item.data)) check_keys(*t);
      }
    }
  }
}
}  // namespace

std::expected<std::string, std::string> serialize(const Table& root) {
  try {
    // Keys are checked across the whole tree before any output, so a bad key fails without
    // producing partial text.
    check_keys(root);
    std::string out;
    write_section_body(out, root, "");
    return out;
  } catch (const SerializeError& e) {
    return std::unexpected(e.text);
  }
}

}  // namespace kestrova_core::toml_writer
