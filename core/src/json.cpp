/*
 * Parses JSON text while refusing an object that repeats a key, names value kinds for error texts,
 * and implements the member readers of ObjectReader. Each reader looks a member up with `get` or
 * `find`, then `as<T>` checks its kind and range and throws ReadError worded by the reader's
 * Wording. The templates are instantiated here for exactly eight member types, so only those link.
 * The two lenient readers at the end never throw.
 */
#include "core/src/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace kestrova_core::json {

namespace {

// Thrown from inside the parse callback to stop parsing at once; only parse_strict catches it.
struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) {
  // One key set per open object; arrays push nothing.
  std::vector<std::unordered_set<std::string>> open_objects;
  // The set stack follows object nesting, so a key is checked only against its own object:
  // {"a":1,"b":{"a":2}} passes because the inner "a" goes into a fresh set, while {"a":1,"a":2}
  // throws on the second "a". Returning true keeps every parsed value.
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
  // DuplicateKey is caught before the library's exceptions, and each failure becomes a JsonError
  // instead of escaping.
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(JsonError{fmt::format("duplicate field `{}`", dup.key)});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

std::string dump_compact(const Json& value) {
  // An indent of -1 gives compact text. With ensure_ascii false, UTF-8 bytes are kept as they are.
  // The replace handler writes invalid UTF-8 as the replacement character instead of throwing.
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
    // Signed and unsigned storage are one kind to a reader, so both read as "integer".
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

namespace {

std::string record_not_object(std::string_view record, const Json& found) {
  return fmt::format("invalid type: {}, expected an object for {}", kind_name(found), record);
}
std::string record_missing(std::string_view record, std::string_view key) {
  return fmt::format("missing field `{}` of {}", key, record);
}
std::string record_wrong_kind(std::string_view record, std::string_view key, std::string_view expected,
                              const Json& found) {
  return fmt::format("invalid value for `{}` of {}: expected {}, found {}", key, record, expected, kind_name(found));
}
// The `problem` text is not used, so every value that does not fit is worded as out of range.
std::string record_bad_value(std::string_view record, std::string_view key, std::string_view /*problem*/,
                             std::string_view expected, const Json& found) {
  return fmt::format("invalid value for `{}` of {}: expected {} (out of range), found {}", key, record, expected,
                     kind_name(found));
}

}  // namespace

const Wording kRecordWording{
    .kinds = kPlainKindNames,
    .not_object = record_not_object,
    .missing = record_missing,
    .wrong_kind = record_wrong_kind,
    .bad_value = record_bad_value,
};

// Only references and a view are stored, so the object, the record name and the wording must
// outlive the reader. Checking the kind here lets every later lookup call `find` on an object.
ObjectReader::ObjectReader(const Json& value, std::string_view record, const Wording& wording)
    : object_(value), record_(record), wording_(wording) {
  if (!value.is_object()) throw ReadError(wording.not_object(record, value));
}

const Json* ObjectReader::get(const char* key) const {
  auto it = object_.find(key);
  // Null counts as missing here, unlike in `find`.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* ObjectReader::find(const char* key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// fail, missing and out_of_range never return, so the code after a check in `as` runs only when
// the check passed.
void ObjectReader::fail(const char* key, std::string_view expected, const Json& found) const {
  throw ReadError(wording_.wrong_kind(record_, key, expected, found));
}

void ObjectReader::missing(const char* key) const { throw ReadError(wording_.missing(record_, key)); }

void ObjectReader::out_of_range(const char* key, std::string_view problem, std::string_view expected,
                                const Json& found) const {
  throw ReadError(wording_.bad_value(record_, key, problem, expected, found));
}

// The kind checks of every reader: `v` is the member, present and (for the optional
// readers) not null.
template <class T>
T ObjectReader::as(const char* key, const Json& v) const {
  constexpr const char* kOutOfRange = "integer out of range";
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) fail(key, wording_.kinds.text, v);
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) fail(key, wording_.kinds.number, v);
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail(key, wording_.kinds.flag, v);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // An unsigned value above INT64_MAX (9223372036854775808, say) is out of range. A float is not
    // an integer and fails as the wrong kind.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out_of_range(key, kOutOfRange, wording_.kinds.int64, v);
      }
      return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) fail(key, wording_.kinds.int64, v);
    return v.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    // is_number_integer is true for unsigned values too, so the unsigned branch below still runs.
    // 3000000000 exceeds 2147483647, and -3000000000 is below the minimum: both are out of range.
    if (!v.is_number_integer()) fail(key, wording_.kinds.int32, v);
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        out_of_range(key, kOutOfRange, wording_.kinds.int32, v);
      }
      return static_cast<std::int32_t>(v.get<std::uint64_t>());
    }
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      out_of_range(key, kOutOfRange, wording_.kinds.int32, v);
    }
    return static_cast<std::int32_t>(i);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // -1 is stored signed and is reported as a negative integer. 1.5 or a string fails as the
    // wrong kind. Neither call returns, so no return is needed.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) out_of_range(key, "negative integer", wording_.kinds.uint64, v);
    fail(key, wording_.kinds.uint64, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) fail(key, wording_.kinds.list, v);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      // A bad element is reported under the member's key with the element's own kind.
      if (!item.is_string()) fail(key, wording_.kinds.list_item, item);
      out.push_back(item.get<std::string>());
    }
    return out;
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>);
    if (!v.is_object()) fail(key, wording_.kinds.map, v);
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
      if (!item.is_string()) fail(key, wording_.kinds.map_item, item);
      // std::map sorts the keys, so the object's member order is not kept.
      out.emplace(k, item.template get<std::string>());
    }
    return out;
  }
}

template <class T>
std::optional<T> ObjectReader::optional(const char* key) const {
  // Missing and null are both absent; any other value must still pass `as`.
  const Json* v = get(key);
  if (!v) return std::nullopt;
  return as<T>(key, *v);
}

template <class T>
T ObjectReader::required(const char* key) const {
  // `find` keeps null, so a null member reaches `as` and fails as the wrong kind instead of
  // reading as missing.
  const Json* v = find(key);
  if (!v) missing(key);
  return as<T>(key, *v);
}

template <class T>
T ObjectReader::value_or(const char* key, T fallback) const {
  // Only a missing member takes the fallback; null fails in `as`.
  const Json* v = find(key);
  if (!v) return fallback;
  return as<T>(key, *v);
}

// Explicit instantiations, so the template bodies can stay in this file.
#define KESTROVA_JSON_MEMBER_KIND(T)                                   \
  template std::optional<T> ObjectReader::optional<T>(const char*) const; \
  template T ObjectReader::required<T>(const char*) const;             \
  template T ObjectReader::value_or<T>(const char*, T) const;
KESTROVA_JSON_MEMBER_KIND(std::string)
KESTROVA_JSON_MEMBER_KIND(double)
KESTROVA_JSON_MEMBER_KIND(bool)
KESTROVA_JSON_MEMBER_KIND(std::int32_t)
KESTROVA_JSON_MEMBER_KIND(std::int64_t)
KESTROVA_JSON_MEMBER_KIND(std::uint64_t)
KESTROVA_JSON_MEMBER_KIND(std::vector<std::string>)
using TextMap = std::map<std::string, std::string>;  // a comma would split the macro argument
KESTROVA_JSON_MEMBER_KIND(TextMap)
#undef KESTROVA_JSON_MEMBER_KIND

std::optional<Json> ObjectReader::value(const char* key) const {
  // The member's value is returned, not a pointer into the tree.
  const Json* v = get(key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> read_string_or_number(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  // Anything other than a string becomes its compact text: 42 gives "42", true gives "true".
  if (value->is_string()) return value->get<std::string>();
  // Numbers, booleans, arrays and objects: their compact JSON text.
  return dump_compact(*value);
}

std::optional<double> read_nan_as_none(const Json* value) {
  // An integer member is converted to double. A string such as "NaN" is absent, not parsed.
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace kestrova_core::json
