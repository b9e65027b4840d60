// How to reach a gateway and how long each step of a session may take.
#pragma once

#include <chrono>
#include <string>

namespace kestrova_platform::tws {

struct Timings {
  std::chrono::milliseconds connect{10'000};    // TCP connect to the gateway
  std::chrono::milliseconds handshake{10'000};  // server version, then the first next valid id
  std::chrono::milliseconds request{30'000};    // a one-shot request until its end marker
  // Keep-alive cannot see a gateway that hangs with its socket open. When nothing has
  // arrived for `liveness_idle`, the gateway is asked for its time (it answers at once);
  // when nothing at all arrives within `liveness_answer` of that, or a write stays stuck
  // that long, the connection ends as lost: "TWS/Gateway not responding". Zero: no probe.
  std::chrono::milliseconds liveness_idle{0};
  std::chrono::milliseconds liveness_answer{0};
};

struct ConnectOptions {
  std::string address;  // "host:port", "[v6]:port"
  int client_id = 0;
  std::string optional_capabilities;
  Timings timings{};
};

}  // namespace kestrova_platform::tws
