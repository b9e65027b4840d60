// JSON value tree, strict text parsing and the typed member readers shared by the
// record readers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::json {

// Ordered, so written objects keep their members in declaration order.
using Json = nlohmann::ordered_json;

// A JSON reading failure: malformed text, a value of the wrong kind, an integer out of
// range, a duplicate key.
struct JsonError {
  std::string message;
};

// Parses JSON text; an object that names the same key twice is refused.
std::expected<Json, JsonError> parse_strict(std::string_view text);

// Appends a member to an object being built. Writers name each key once, so the
// duplicate check of operator[] (a linear scan of an ordered object) is skipped.
inline void put(Json& object, const char* key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// Compact text (no spaces, no newlines). Non-finite floats are written as null.
std::string dump_compact(const Json& value);

// Thrown inside the readers and turned into a JsonError at their public boundary.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `read` (which throws `Failure`, ReadError unless told) and answers its value or
// the failure's text.
template <class Failure = ReadError, class F>
auto read_or_error(F&& read) -> std::expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (const Failure& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The kinds a reader expects, as its failure texts name them.
struct KindNames {
  std::string_view text;
  std::string_view number;
  std::string_view int32;
  std::string_view int64;
  std::string_view uint64;
  std::string_view flag;
  std::string_view list;       // a list of texts
  std::string_view list_item;  // one element of it
  std::string_view map;        // a map of texts
  std::string_view map_item;
};

// Plain words: "a string", "a 64-bit signed integer", "an array of strings" ...
inline constexpr KindNames kPlainKindNames{
    .text = "a string",
    .number = "a number",
    .int32 = "a 32-bit signed integer",
    .int64 = "a 64-bit signed integer",
    .uint64 = "a 64-bit unsigned integer",
    .flag = "a boolean",
    .list = "an array of strings",
    .list_item = "an array of strings",
    .map = "a map of strings",
    .map_item = "a map of strings",
};

// The value types' own names: "a string", "f64", "i32", "u64", "a sequence" ...
inline constexpr KindNames kTypeKindNames{
    .text = "a string",
    .number = "f64",
    .int32 = "i32",
    .int64 = "i64",
    .uint64 = "u64",
    .flag = "a boolean",
    .list = "a sequence",
    .list_item = "a string",
    .map = "a map",
    .map_item = "a string",
};

// How a reader words its failures. `record` names what is read (a record's type, a
// command); texts name the key and the kind of the value, never the value: it may be
// huge, or a secret typed into the wrong field.
struct Wording {
  KindNames kinds;
  std::string (*not_object)(std::string_view record, const Json& found);
  std::string (*missing)(std::string_view record, std::string_view key);
  std::string (*wrong_kind)(std::string_view record, std::string_view key, std::string_view expected,
                            const Json& found);
  // A number of the right kind that does not fit: `problem` is "integer out of range" or
  // "negative integer".
  std::string (*bad_value)(std::string_view record, std::string_view key, std::string_view problem,
                           std::string_view expected, const Json& found);
};

// The wording of the record readers of files and broker replies (plain kind names).
extern const Wording kRecordWording;

// Access to the members of one JSON object by key, each read as a kind: the one reader
// of JSON objects. Every failure throws ReadError worded by the reader's `Wording`.
//
// Three ways to read a member, for the types std::string, double, std::int32_t,
// std::int64_t, std::uint64_t, bool, std::vector<std::string> and
// std::map<std::string, std::string>:
//  - `optional<T>`: missing or null is absent;
//  - `required<T>`: missing fails; null is a value of the wrong kind;
//  - `value_or<T>`: missing takes the default; null is a value of the wrong kind.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string_view record, const Wording& wording = kRecordWording);
  // The member, or nullptr when it is missing or null.
  const Json* get(const char* key) const;
  // The member, null included; nullptr when it is missing.
  const Json* find(const char* key) const;
  std::string_view record() const { return record_; }

  template <class T>
  std::optional<T> optional(const char* key) const;
  template <class T>
  T required(const char* key) const;
  template <class T>
  T value_or(const char* key, T fallback) const;

  // The optional readers by kind.
  std::optional<std::string> text(const char* key) const { return optional<std::string>(key); }
  std::optional<std::int64_t> int64(const char* key) const { return optional<std::int64_t>(key); }
  std::optional<std::int32_t> int32(const char* key) const { return optional<std::int32_t>(key); }
  std::optional<double> number(const char* key) const { return optional<double>(key); }
  std::optional<bool> flag(const char* key) const { return optional<bool>(key); }
  std::optional<std::vector<std::string>> text_list(const char* key) const {
    return optional<std::vector<std::string>>(key);
  }
  std::optional<std::map<std::string, std::string>> text_map(const char* key) const {
    return optional<std::map<std::string, std::string>>(key);
  }
  std::optional<Json> value(const char* key) const;

  [[noreturn]] void fail(const char* key, std::string_view expected, const Json& found) const;
  [[noreturn]] void missing(const char* key) const;

 private:
  template <class T>
  T as(const char* key, const Json& v) const;
  [[noreturn]] void out_of_range(const char* key, std::string_view problem, std::string_view expected,
                                 const Json& found) const;

  const Json& object_;
  std::string_view record_;
  const Wording& wording_;
};

// Name of a JSON value's kind for error texts ("string", "integer", ...).
std::string_view kind_name(const Json& value);

// The two lenient member rules, for brokers that type their values loosely. Neither ever
// fails; `value` is nullptr when the member is missing.
//
// Any JSON value into optional text: a string as is, null/missing as absent, anything
// else as its compact JSON text.
std::optional<std::string> read_string_or_number(const Json* value);
// A JSON number into a float; anything else (strings, booleans, null, ...) is absent.
std::optional<double> read_nan_as_none(const Json* value);

}  // namespace kestrova_core::json
