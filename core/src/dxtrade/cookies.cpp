#include "core/src/dxtrade/cookies.h"

#include "core/src/debug.h"

#include <fmt/format.h>

namespace kestrova_core::dxtrade::auth {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A name as a quoted, escaped text, so a strange name cannot break the log line.
void append_quoted(std::string& out, std::string_view name) {
  out += '"';
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string quoted(std::string_view name) {
  std::string out;
  append_quoted(out, name);
  return out;
}

// Bytes no header line may hold: one such cookie would make every later request unsendable.
bool breaks_header(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

bool CookieJar::merge_set_cookie(std::string_view header_value) {
  const std::string_view pair = header_value.substr(0, header_value.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = trim(pair.substr(0, eq));
  const std::string_view value = trim(pair.substr(eq + 1));
  if (breaks_header(name) || breaks_header(value)) {
    debug::log(fmt::format("[auth] Cookie {} dropped: it holds a CR, LF or NUL byte", quoted(name)));
    return false;
  }
  auto found = cookies_.find(name);
  if (found == cookies_.end()) {
    cookies_.emplace(std::string(name), std::string(value));
  } else {
    found->second.assign(value);
  }
  return true;
}

std::size_t CookieJar::merge_from_response(const kestrova_platform::http::Response& reply) {
  std::size_t seen = 0;
  for (const auto value : reply.header_values("set-cookie")) {
    ++seen;
    merge_set_cookie(value);
  }
  return seen;
}

std::optional<std::string> CookieJar::value(std::string_view name) const {
  const auto found = cookies_.find(name);
  if (found == cookies_.end()) return std::nullopt;
  return found->second;
}

std::string cookie_name_list(std::string_view header_text) {
  std::string out = "[";
  std::size_t start = 0;
  for (;;) {
    const auto end = header_text.find("; ", start);
    const std::string_view piece = header_text.substr(start, end == std::string_view::npos ? end : end - start);
    if (start != 0) out += ", ";
    append_quoted(out, piece.substr(0, piece.find('=')));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  out += ']';
  return out;
}

std::string cookie_keys_line(const CookieJar& jar) {
  const std::string text = jar.to_header_string();
  return fmt::format("[sls] Cookie keys: {} (len={})", cookie_name_list(text), text.size());
}

void log_cookie_keys(const CookieJar& jar) { debug::log_always(cookie_keys_line(jar)); }

}  // namespace kestrova_core::dxtrade::auth
