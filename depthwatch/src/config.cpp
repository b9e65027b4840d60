#include "depthwatch/src/config.h"

#include <algorithm>

#ifndef KESTROVA2_RELAY_HOST
#define KESTROVA2_RELAY_HOST "relay.brisklane.net"
#endif

namespace depthwatch::config {

std::string default_relay_host() { return KESTROVA2_RELAY_HOST; }
std::string default_remote() { return "wss://" + default_relay_host() + "/api/ws/l2"; }
std::string default_quic_url() { return "quic://" + default_relay_host() + ":4433"; }

std::int32_t clamp_depth_rows(std::uint64_t rows) {
  return static_cast<std::int32_t>(std::clamp<std::uint64_t>(rows, kMinDepthRows, kMaxDepthRows));
}

std::string Args::host_or_default() const { return host ? *host : std::string("127.0.0.1"); }

std::uint16_t Args::port_or_default() const { return port.value_or(4001); }

}  // namespace depthwatch::config
