// Fuzz entry point for what the gateway sends: framing, then each frame's decoder and
// the handshake answer's. The first byte picks the server version the decoder is gated
// on; the rest is the byte stream as it would arrive on the socket.
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int span = kestrova_platform::tws::kMaxServerVersion - kestrova_platform::tws::kMinServerVersion + 1;
  const int version = kestrova_platform::tws::kMinServerVersion + data[0] % span;
  kestrova_platform::tws::wire::FrameBuffer frames;
  frames.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view payload;
  while (frames.next(payload) == kestrova_platform::tws::wire::FrameBuffer::Status::Frame) {
    auto decoded = kestrova_platform::tws::codec::decode(version, payload);
    (void)decoded;
    auto hello = kestrova_platform::tws::codec::decode_server_hello(payload, kestrova_platform::tws::kMinServerVersion,
                                                                    kestrova_platform::tws::kMaxServerVersion);
    (void)hello;
  }
  return 0;
}
