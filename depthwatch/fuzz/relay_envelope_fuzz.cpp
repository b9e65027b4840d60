// Fuzz entry point for what the relay sends: one QUIC datagram, stream payload or binary
// WebSocket message, read as one envelope.
#include "depthwatch/src/relay/envelope.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto envelope = depthwatch::l2_types::decode_envelope(bytes);
  (void)envelope;
  return 0;
}
