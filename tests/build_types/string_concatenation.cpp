// Code of the kind g++ 12 takes at -O3 for an overlapping copy (-Wrestrict, a false positive:
// GCC bug 105329): a one-character literal put before a string made on the spot, as the QUIC
// and WebSocket addresses, the relay's envelopes and the tunnel write their texts.
#include <string>
#include <string_view>

std::string endpoint_text(std::string_view host, unsigned short port) {
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string request_target(std::string_view target) {
  return target.starts_with('/') ? std::string(target) : "/" + std::string(target);
}
