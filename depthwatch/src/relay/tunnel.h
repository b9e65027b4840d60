// TCP-over-QUIC tunnel to the relay: a listener on 127.0.0.1 whose every accepted TCP
// connection becomes one bidirectional stream of one shared, authenticated QUIC
// connection ("brisklane-tunnel"); the relay joins that stream to the named service.
//
// The connection is made when the first local client arrives and is shared until it
// closes; the next client after that makes a new one. The tunnel sets no time-outs of its
// own: the QUIC transport's keep-alive and idle time-out (quic::Timings) notice a dead or
// hung relay within seconds, which ends every session on it. Nothing here logs or returns
// the API key.
#pragma once

#include "platform/quic/connection.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace depthwatch::tunnel_client {

// Transport settings; the defaults are the real ones, tests shrink them and add their CA.
struct TunnelOptions {
  kestrova_platform::quic::Timings timings{};
  std::string extra_ca_file;  // tests only: a CA trusted besides the system roots
};

// A failure of a tunnel step. `text` is what the session's warning shows; `cause` is the
// wrapped failure where there is one ("Failed to open tunnel stream" wraps the transport's).
struct TunnelError {
  std::string text;
  std::string cause;

  [[nodiscard]] std::string full() const { return cause.empty() ? text : text + ": " + cause; }
};

struct LocalEndpoint {
  std::string address;  // "127.0.0.1"
  std::uint16_t port = 0;
  [[nodiscard]] std::string to_string() const { return address + ":" + std::to_string(port); }

  // Reaches the relay now (connects and authenticates, or finds the connection up) rather
  // than at the first local client, so the caller learns at once why it cannot be reached.
  std::function<boost::asio::awaitable<std::expected<void, TunnelError>>()> reach;
  // The whole text (cause included) of the last session that failed before forwarding
  // anything; none while none has. Noted before that session's socket closes, so a local
  // client that finds its connection closed can read why.
  std::function<std::optional<std::string>()> last_failure;
};

// One authenticated connection with its authentication stream, which stays open (never
// finished) for as long as the connection is in use and goes with it.
struct RelayConnection {
  kestrova_platform::quic::Connection connection;
  kestrova_platform::quic::Stream auth_stream;
};
using SharedConnection = std::shared_ptr<RelayConnection>;

// Binds 127.0.0.1:0, starts the accept loop and returns the bound address; it does not
// contact the relay. The tunnel stops when `shutdown` reads true or its sender is gone.
// Fails with "Failed to bind tunnel listener: {system error}".
boost::asio::awaitable<std::expected<LocalEndpoint, std::string>> start_tunnel(
    std::string relay_url, std::string api_key, std::string service,
    kestrova_platform::runtime::ShutdownReceiver shutdown, TunnelOptions options = {});

// QUIC connect to "quic://host:port" and authentication with the API key.
boost::asio::awaitable<std::expected<SharedConnection, TunnelError>> connect_and_auth(
    const std::string& relay_url, const std::string& api_key, const TunnelOptions& options);

// One reply line: at most 4096 bytes before the line feed, valid UTF-8, no time-out.
// Fails with "Response too large", "read_line failed: {stream error}" or the UTF-8 error.
boost::asio::awaitable<std::expected<std::string, TunnelError>> read_line(kestrova_platform::quic::Stream& stream);

}  // namespace depthwatch::tunnel_client
