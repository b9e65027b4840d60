// How to reach a gateway and how long each step of a session may take.
#pragma once

#include <chrono>
#include <string>

namespace kestrova_platform::tws {

struct Timings {
  std::chrono::milliseconds connect{10'000};    // TCP connect to the gateway
  std::chrono::milliseconds handshake{10'000};  // server version, then the first next valid id
  std::chrono::milliseconds request{30'000};    // a one-shot request until its end marker
};

struct ConnectOptions {
  std::string address;  // "host:port", "[v6]:port"
  int client_id = 0;
  std::string optional_capabilities;
  Timings timings{};
};

}  // namespace kestrova_platform::tws
