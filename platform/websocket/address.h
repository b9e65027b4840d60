// WebSocket addresses: their parts, a query value added, and the form fit for a log line.
#pragma once

#include "platform/websocket/error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova_platform::websocket {

// The parts of a WebSocket address.
struct Address {
  bool tls = false;
  std::string host;       // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string authority;  // host and port as written (the default Host value)
  std::string target;     // path and query, "/" at least
};

std::expected<Address, WsError> parse_address(std::string_view url);

// The address with "name=value" added as a query parameter ("?" or "&" as needed), the
// value percent-encoded (every byte but A-Z a-z 0-9 "-._~").
std::string append_query_value(std::string_view url, std::string_view name, std::string_view value);

// The origin ("scheme://host:port", lower case) a redirect's Location names, resolved
// against the connection's own address when it is relative. Only the origin is shown:
// the path and query of a location may carry what does not belong in a log line.
std::string location_origin(const Address& from, std::string_view location);

// The address as it may be shown in a log line: the value of every query parameter
// called `name` is left out ("?api_key=&x=1"); everything else stays.
std::string redact_query_value(std::string_view url, std::string_view name);

}  // namespace kestrova_platform::websocket
