// Diagnostic forms of values for log and trace lines: Some(x) / None, quoted texts with
// backslash escapes, floats with at least one digit after the point, [a, b], {k: v}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova_core::diag {

// Writes one diagnostic line (already ending in its newline) to standard error in a
// single write, so lines of concurrent writers never interleave. Every untimed line to
// standard error goes through here (the state trace too); time-stamped lines go through
// console::log or debug::log.
void write_stderr(std::string_view line);

std::string text(std::string_view s);  // "quoted", escaped
std::string number(double v);          // 1.0, 12.75, NaN, inf
inline std::string form(bool v) { return v ? "true" : "false"; }
inline std::string form(double v) { return number(v); }
inline std::string form(std::string_view v) { return text(v); }
inline std::string form(const std::string& v) { return text(v); }
inline std::string form(const char* v) { return text(v); }
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string form(T v) {
  return std::to_string(v);
}

template <class T>
std::string form(const std::optional<T>& v);
template <class T>
std::string form(const std::vector<T>& items);
template <class K, class V>
std::string form(const std::map<K, V>& items);

template <class T>
std::string form(const std::optional<T>& v) {
  return v ? "Some(" + form(*v) + ")" : std::string("None");
}

template <class T>
std::string form(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += form(items[i]);
  }
  return out + "]";
}

template <class K, class V>
std::string form(const std::map<K, V>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += ", ";
    first = false;
    out += form(k) + ": " + form(v);
  }
  return out + "}";
}

template <class T>
std::string optional(const std::optional<T>& v) {
  return form(v);
}

}  // namespace kestrova_core::diag
