// The depth library's options record. In this program only its TWS part is used: a depth
// session through the relay tunnel points host and port at the tunnel's local end and
// sets the rows to request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace depthwatch::config {

// Host of the relay server in the default addresses (a build setting).
std::string default_relay_host();
std::string default_remote();    // "wss://<relay host>/api/ws/l2"
std::string default_quic_url();  // "quic://<relay host>:4433"

// Book rows per side that a depth session may ask for: the page offers 10 to 30, and the
// feeds carry the count in 32-bit fields.
inline constexpr std::int32_t kMinDepthRows = 10;
inline constexpr std::int32_t kMaxDepthRows = 30;

// A requested or stored number of depth rows brought into [kMinDepthRows, kMaxDepthRows].
std::int32_t clamp_depth_rows(std::uint64_t rows);

struct Args {
  std::string remote = default_remote();
  std::string quic_url = default_quic_url();
  std::string protocol = "quic";
  std::string tunnel_quic_url = default_quic_url();
  std::string log_level = "info";
  std::string log_file = "/tmp/depthwatch-tui.log";
  std::optional<std::string> host;  // none: "127.0.0.1"
  std::optional<std::uint16_t> port;  // none: 4001
  std::int32_t client_id = 1100;      // first TWS API client id tried
  std::int32_t rows = 10;             // depth rows requested from TWS

  static Args defaults() { return {}; }

  // The host when one is set (also the empty text), else "127.0.0.1".
  std::string host_or_default() const;
  // The port when one is set, else 4001.
  std::uint16_t port_or_default() const;
};

}  // namespace depthwatch::config
