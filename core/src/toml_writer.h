// A small TOML emitter. toml++ (which we read with) sorts keys and prints floats with 17
// digits; our files keep members in declaration order and floats in their shortest form.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova_core::toml_writer {

struct Value;

// Keys in the order they are to be written.
using Table = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

struct Value {
  // Unsigned integers above the signed 64-bit range cannot be written: serializing fails.
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Table, Array> data;

  Value(std::string v) : data(std::move(v)) {}
  Value(std::string_view v) : data(std::string(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(std::int64_t v) : data(v) {}
  Value(std::int32_t v) : data(std::int64_t{v}) {}
  Value(std::uint64_t v) : data(v) {}
  Value(double v) : data(v) {}
  Value(bool v) : data(v) {}
  Value(Table v) : data(std::move(v)) {}
  Value(Array v) : data(std::move(v)) {}
};

// Adds `key = value` to `table` when `value` is present; absent values are left out.
template <class T, class U = T>
void put_optional(Table& table, std::string key, const std::optional<T>& value) {
  if (value) table.emplace_back(std::move(key), Value(U(*value)));
}

// The document text of `root`:
// - the plain key-value pairs of a table first (an empty array, and an array holding
//   anything but tables, inline), then its sub-tables as [a.b] sections and its non-empty
//   arrays of tables as [[a.b]] sections, each in member order;
// - floats in the shortest form that reads back as the same double, with ".0" added to a
//   whole number (1.0, 0.05, 1e+16, inf, nan);
// - strings as basic strings with escapes.
// Fails with a text for an unsigned integer above 2^63-1 or a string that is not UTF-8.
std::expected<std::string, std::string> serialize(const Table& root);

// Pieces of the above, for tests and for callers that write single values.
std::string format_float(double value);
std::string format_key(std::string_view key);
std::expected<std::string, std::string> format_string(std::string_view text);

}  // namespace kestrova_core::toml_writer
