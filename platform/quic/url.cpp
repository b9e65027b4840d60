#include "platform/quic/url.h"

#include "platform/runtime/runtime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kestrova_platform::quic {

namespace {

constexpr std::string_view kScheme = "quic://";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port with an optional leading plus sign; the reasons are the usual integer
// parser's texts.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (!all_digits(digits)) return std::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" with a plain decimal port, else nothing.
std::optional<std::pair<boost::asio::ip::address, std::uint16_t>> literal_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (!all_digits(port_text)) return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return std::make_pair(boost::asio::ip::address(boost::asio::ip::address_v6(bytes)), *port);
  }
  const std::string v4text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, v4text.c_str(), &v4) != 1) return std::nullopt;
  return std::make_pair(boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(v4.s_addr))), *port);
}

}  // namespace

std::string QuicTarget::endpoint_text() const {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::expected<QuicUrl, std::string> parse_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::unexpected(std::string("QUIC URL must start with quic://"));
  QuicUrl out;
  out.authority = std::string(url.substr(kScheme.size()));
  if (auto literal = literal_socket_address(out.authority)) {
    out.literal = literal->first;
    out.host = literal->first.to_string();
    out.port = literal->second;
    return out;
  }
  const auto colon = out.authority.rfind(':');
  if (colon == std::string::npos) return std::unexpected("QUIC URL must include port: " + out.authority);
  const std::string port_text = out.authority.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return std::unexpected("Invalid port '" + port_text + "': " + port.error());
  out.host = out.authority.substr(0, colon);
  out.port = *port;
  return out;
}

boost::asio::awaitable<std::expected<QuicTarget, std::string>> resolve_quic_url(std::string url) {
  auto parsed = parse_quic_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->literal) co_return QuicTarget{*parsed->literal, parsed->port, parsed->host};

  const std::string host = parsed->host;
  const std::string service = std::to_string(parsed->port);
  // getaddrinfo blocks: it runs on the blocking pool.
  auto lookup = [host, service]() -> std::expected<std::optional<boost::asio::ip::address>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        return boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      }
      if (a->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
        return boost::asio::ip::address(boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id));
      }
    }
    return std::optional<boost::asio::ip::address>{};
  };
  auto joined = co_await runtime::run_blocking(std::move(lookup));
  if (!joined) co_return std::unexpected("DNS resolution failed for '" + host + "': " + joined.error().message);
  auto& result = *joined;
  if (!result) co_return std::unexpected("DNS resolution failed for '" + host + "': " + result.error());
  if (!*result) co_return std::unexpected("No addresses found for '" + host + "'");
  co_return QuicTarget{**result, parsed->port, host};
}

}  // namespace kestrova_platform::quic
