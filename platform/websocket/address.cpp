#include "platform/websocket/address.h"

#include "platform/http/text.h"

#include <charconv>

namespace kestrova_platform::websocket {

namespace {

std::unexpected<WsError> invalid(std::string_view why) {
  return std::unexpected(WsError::make(WsErrorKind::InvalidRequest, "invalid WebSocket address: " + std::string(why)));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

}  // namespace

std::expected<Address, WsError> parse_address(std::string_view url) {
  Address out;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return invalid("the scheme must be ws or wss");
  }
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (authority.empty()) return invalid("no host");
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("text after the IPv6 address");
      port_text = after.substr(1);
    }
    for (const char c : host) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return invalid("bad IPv6 address");
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (const char c : host) {
      if (!plain_host_char(c)) return invalid("bad character in the host name");
    }
  }
  if (host.empty()) return invalid("no host");
  out.port = out.tls ? 443 : 80;
  if (!port_text.empty() || authority.back() == ':') {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return invalid("bad port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.authority = std::string(authority);
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  for (const char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return invalid("blank or control character in the path");
  }
  return out;
}

std::string location_origin(const Address& from, std::string_view location) {
  const auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  const auto scheme_end = location.find("://");
  const auto first_delimiter = location.find_first_of("/?#");
  if (scheme_end == std::string_view::npos || (first_delimiter != std::string_view::npos && first_delimiter < scheme_end)) {
    // Relative: the connection's own origin.
    const std::string host = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
    return lower(std::string(from.tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(from.port));
  }
  const std::string scheme = lower(std::string(location.substr(0, scheme_end)));
  std::string_view authority = location.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (has_port) return lower(scheme + "://" + std::string(authority));
  const bool secure = scheme == "https" || scheme == "wss";
  return lower(scheme + "://" + std::string(authority) + (secure ? ":443" : ":80"));
}

std::string append_query_value(std::string_view url, std::string_view name, std::string_view value) {
  std::string out(url);
  out.push_back(url.find('?') == std::string_view::npos ? '?' : '&');
  out.append(name);
  out.push_back('=');
  out.append(http::percent_encode(value));
  return out;
}

std::string redact_query_value(std::string_view url, std::string_view name) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const auto hash = url.find('#', question);
  const std::string_view query = url.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
  std::string out(url.substr(0, question + 1));
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view param = query.substr(start, amp - start);
    const auto eq = param.find('=');
    if (param.substr(0, eq) == name && eq != std::string_view::npos) {
      out.append(param.substr(0, eq + 1));
    } else {
      out.append(param);
    }
    if (amp < query.size()) out.push_back('&');
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace kestrova_platform::websocket
