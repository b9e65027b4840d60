// Readers and writers of records, derived from each record's one member list (see
// core/src/wire_form.h): a described record is written as an object with one key per
// member in list order, and read member by member in the same order, so the first bad
// member is the one a reading error names.
#pragma once

#include "core/src/json.h"
#include "core/src/json_writer.h"
#include "core/src/wire_form.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova_core::json {

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value;

template <class T>
using MembersOf = boost::describe::describe_members<T, boost::describe::mod_public>;

// ---- writing, for either writer of core/src/json_writer.h ----

template <class W, DescribedRecord T>
void write_value(W& w, const T& record) {
  using Form = WireForm<T>;
  w.begin_object();
  boost::mp11::mp_for_each<MembersOf<T>>([&](auto member) {
    using M = decltype(member);
    if constexpr (!Form::template holds<ReadOnly, M::pointer>) {
      w.key(M::name);
      write_value(w, record.*M::pointer);
    }
  });
  w.end_object();
}

// A value as a value tree, or as compact text.
template <class T>
Json tree_of(const T& value) {
  TreeWriter w;
  write_value(w, value);
  return w.take();
}
template <class T>
std::string text_of(const T& value) {
  TextWriter w;
  write_value(w, value);
  return w.take();
}

// ---- reading (throws ReadError) ----

template <class T>
concept Optional = std::same_as<T, std::optional<typename T::value_type>>;

template <class T>
concept RecordList = std::same_as<T, std::vector<typename T::value_type>> && DescribedRecord<typename T::value_type>;

template <DescribedRecord T>
T read_record(const Json& value);

inline std::string not_a_list(const Json& found, std::string_view record) {
  return "invalid type: " + std::string(kind_name(found)) + ", expected a list of " + std::string(record);
}

template <DescribedRecord T>
std::vector<T> read_records(const Json& value) {
  if (!value.is_array()) throw ReadError(not_a_list(value, WireForm<T>::name));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(read_record<T>(item));
  return out;
}

// Optional records and lists of records: missing or null is absent.
template <DescribedRecord T>
std::optional<T> read_optional_record(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return read_record<T>(*value);
}
template <DescribedRecord T>
std::optional<std::vector<T>> read_optional_records(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return read_records<T>(*value);
}

// One member: `Member` points at it, `key` is its name.
template <class Form, auto Member, class V>
std::optional<V> read_member(const ObjectReader& r, const char* key, const std::optional<V>*) {
  if constexpr (Form::template holds<StringOrNumber, Member>) {
    static_assert(std::is_same_v<V, std::string>);
    return read_string_or_number(r.get(key));
  } else if constexpr (Form::template holds<NanAsNone, Member>) {
    static_assert(std::is_same_v<V, double>);
    return read_nan_as_none(r.get(key));
  } else if constexpr (std::is_same_v<V, Json>) {
    return r.value(key);
  } else if constexpr (DescribedRecord<V>) {
    return read_optional_record<V>(r.get(key));
  } else if constexpr (RecordList<V>) {
    return read_optional_records<typename V::value_type>(r.get(key));
  } else {
    return r.optional<V>(key);
  }
}

template <DescribedRecord T>
T read_record(const Json& value) {
  using Form = WireForm<T>;
  ObjectReader r(value, Form::name);
  T out{};
  boost::mp11::mp_for_each<MembersOf<T>>([&](auto member) {
    using M = decltype(member);
    using Type = std::remove_reference_t<decltype(out.*M::pointer)>;
    static_assert(Optional<Type>, "a member that may be missing from the JSON must be optional");
    out.*M::pointer = read_member<Form, M::pointer>(r, M::name, static_cast<const Type*>(nullptr));
  });
  return out;
}

}  // namespace kestrova_core::json
