// How a record's JSON form differs from its member list.
//
// A record's members are listed once, with BOOST_DESCRIBE_STRUCT, in the order its JSON
// form has them and each named by its JSON key; the readers and writers of
// core/src/json_record.h are derived from that list. What the list alone cannot say is
// said by the record's wire form, declared beside it as
//   json::Form<"Order", json::StringOrNumber<&Order::orderId>, ...> wire_form(const Order*);
// (found by argument-dependent lookup, never called): the record's name in reading
// errors and the members that follow a rule of their own.
#pragma once

#include <boost/describe/class.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace kestrova_core::json {

template <auto A, auto B>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

template <auto... Members>
struct MemberSet {
  template <auto Member>
  static constexpr bool holds = (same_member<Member, Members>() || ...);
};

// Optional texts that take any JSON value: a string as is, a number or anything else as
// its compact JSON text (read_string_or_number of core/src/json.h).
template <auto... Members>
struct StringOrNumber : MemberSet<Members...> {};
// Optional floats for which a value that is not a JSON number is absent, not a failure.
template <auto... Members>
struct NanAsNone : MemberSet<Members...> {};
// Read but never written.
template <auto... Members>
struct ReadOnly : MemberSet<Members...> {};

template <class Rule, template <auto...> class Kind>
struct IsRule : std::false_type {};
template <template <auto...> class Kind, auto... Members>
struct IsRule<Kind<Members...>, Kind> : std::true_type {};

template <std::size_t N>
struct RecordName {
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

template <RecordName Name, class... Rules>
struct Form {
  static constexpr std::string_view name = Name.view();
  template <template <auto...> class Rule, auto Member>
  static constexpr bool holds = ((IsRule<Rules, Rule>::value && Rules::template holds<Member>) || ...);
};

// Records without a wire form of their own are written as their member list and have no
// reader (there is no name to word its errors with).
struct WriteOnlyForm {
  template <template <auto...> class Rule, auto Member>
  static constexpr bool holds = false;
};
WriteOnlyForm wire_form(const void*);

template <class T>
using WireForm = decltype(wire_form(static_cast<const T*>(nullptr)));

}  // namespace kestrova_core::json
