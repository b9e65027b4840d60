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

// Access to the members of one JSON object. `get` answers nullptr for a key that is
// missing or null: both mean "absent".
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string_view record);
  const Json* get(const char* key) const;
  std::string_view record() const { return record_; }

  std::optional<std::string> text(const char* key) const;
  std::optional<std::int64_t> int64(const char* key) const;
  std::optional<std::int32_t> int32(const char* key) const;
  std::optional<double> number(const char* key) const;
  std::optional<bool> flag(const char* key) const;
  std::optional<std::vector<std::string>> text_list(const char* key) const;
  std::optional<std::map<std::string, std::string>> text_map(const char* key) const;
  std::optional<Json> value(const char* key) const;

  [[noreturn]] void fail(const char* key, std::string_view expected, const Json& found) const;

 private:
  const Json& object_;
  std::string_view record_;
};

// Name of a JSON value's kind for error texts ("string", "integer", ...).
std::string_view kind_name(const Json& value);

}  // namespace kestrova_core::json
