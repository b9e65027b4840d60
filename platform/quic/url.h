// Relay addresses of the form "quic://HOST:PORT" ("quic://[v6]:PORT" for IPv6 literals).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_platform::quic {

struct QuicUrl {
  std::string authority;  // the text after "quic://"
  std::string host;       // name or address text (no brackets)
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::address> literal;  // set when the authority is a socket address
};

// Where to connect and the name the certificate must be valid for: the host name, or the
// address in its standard text form for a literal address.
struct QuicTarget {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::string server_name;

  [[nodiscard]] std::string endpoint_text() const;  // "1.2.3.4:443", "[::1]:443"
};

// Fails with "QUIC URL must start with quic://", "QUIC URL must include port: {authority}"
// or "Invalid port '{port}': {reason}".
std::expected<QuicUrl, std::string> parse_quic_url(std::string_view url);

// Parses and, for a host name, asks the system resolver (on the blocking pool) and takes
// the first address. Adds "DNS resolution failed for '{host}': {reason}" and
// "No addresses found for '{host}'".
boost::asio::awaitable<std::expected<QuicTarget, std::string>> resolve_quic_url(std::string url);

}  // namespace kestrova_platform::quic
