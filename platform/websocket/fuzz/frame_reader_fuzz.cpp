// Fuzz entry point: the bytes a server sends after the upgrade, read as the connection
// reads them. The first byte chooses how the stream is cut into reads, so frames split at
// every place are tried.
#include "platform/websocket/frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ws = kestrova_platform::websocket::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 4096;
  ws::FrameReader reader(kLimit);
  std::string pending;  // received and not yet taken, as in the connection's buffer
  std::size_t offset = 0;
  while (offset < stream.size()) {
    pending.append(stream.substr(offset, cut));
    offset += cut;
    for (;;) {
      auto step = reader.next(pending);
      if (!step) return 0;  // a protocol error ends the stream
      if (step->consumed > pending.size()) std::abort();
      pending.erase(0, step->consumed);
      if (step->event) {
        const auto& event = *step->event;
        if (event.data.size() > kLimit) std::abort();
        if (event.kind == ws::Incoming::Kind::Text && !ws::valid_utf8(event.data)) std::abort();
        if (event.kind == ws::Incoming::Kind::Close) return 0;  // nothing is read after a Close
        continue;
      }
      if (step->consumed == 0) break;
    }
    // A reader that needs more bytes holds no more than a frame header or control frame.
    if (pending.size() > 127 + 14) std::abort();
  }
  return 0;
}
