// Small text helpers shared by the HTTP and WebSocket clients (header names, query
// values, addresses). Header-only so the WebSocket library can use them without linking
// the HTTP client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova_platform::http {

// ASCII comparison without regard to case, as header names are compared.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A character that may stand in a header name (an HTTP token).
inline bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Percent-encodes a query value: every byte other than A-Z, a-z, 0-9 and "-._~" becomes
// "%" and two upper-case hexadecimal digits. The result reads back to the same bytes
// under both the URL and the form decoding rules.
inline std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The address without its query and fragment: what the clients put in their own texts,
// since a query may carry values that must not reach a log line.
inline std::string without_query(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

}  // namespace kestrova_platform::http
