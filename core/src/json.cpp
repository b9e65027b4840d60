#include "core/src/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace kestrova_core::json {

namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) {
  // One key set per open object; arrays push nothing.
  std::vector<std::unordered_set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(JsonError{fmt::format("duplicate field `{}`", dup.key)});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

ObjectReader::ObjectReader(const Json& value, std::string_view record) : object_(value), record_(record) {
  if (!value.is_object()) {
    throw ReadError(fmt::format("invalid type: {}, expected an object for {}", kind_name(value), record));
  }
}

const Json* ObjectReader::get(const char* key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::fail(const char* key, std::string_view expected, const Json& found) const {
  // The key and the kind only: the value may be huge, or a secret typed into the wrong field.
  throw ReadError(fmt::format("invalid value for `{}` of {}: expected {}, found {}", key, record_, expected,
                              kind_name(found)));
}

std::optional<std::string> ObjectReader::text(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "a string", *v);
  return v->get<std::string>();
}

std::optional<std::int64_t> ObjectReader::int64(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "a 64-bit signed integer (out of range)", *v);
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) fail(key, "a 64-bit signed integer", *v);
  return v->get<std::int64_t>();
}

std::optional<std::int32_t> ObjectReader::int32(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) fail(key, "a 32-bit signed integer", *v);
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      fail(key, "a 32-bit signed integer (out of range)", *v);
    }
    return static_cast<std::int32_t>(v->get<std::uint64_t>());
  }
  auto i = v->get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
    fail(key, "a 32-bit signed integer (out of range)", *v);
  }
  return static_cast<std::int32_t>(i);
}

std::optional<double> ObjectReader::number(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail(key, "a number", *v);
  return v->get<double>();
}

std::optional<bool> ObjectReader::flag(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "a boolean", *v);
  return v->get<bool>();
}

std::optional<std::vector<std::string>> ObjectReader::text_list(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) fail(key, "an array of strings", *v);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) fail(key, "an array of strings", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ObjectReader::text_map(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) fail(key, "a map of strings", *v);
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) fail(key, "a map of strings", item);
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

std::optional<Json> ObjectReader::value(const char* key) const {
  const Json* v = get(key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace kestrova_core::json
