// Fuzz entry point: the bytes a server sends after the upgrade, read as the connection
// reads them. The first byte chooses how the stream is cut into reads, so frames split at
// every place are tried. The texts and Close reasons read also go back out as the reason
// of a Close of ours, which a peer must be able to read again.
#include "platform/websocket/frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ws = kestrova_platform::websocket::detail;

namespace {

// A Close of ours with `reason` fits a control frame, carries a code a peer takes and a
// reason that is a whole-character prefix of the one asked for.
void check_close_payload(std::uint16_t code, const std::string& reason) {
  const std::string payload = ws::close_payload(code, reason);
  if (payload.size() > 125) std::abort();
  if (payload.empty()) {
    if (ws::valid_close_code(code)) std::abort();
    return;
  }
  std::string frame{'\x88', static_cast<char>(payload.size())};
  frame += payload;
  ws::FrameReader reader(125);
  auto step = reader.next(frame);
  if (!step || !step->event || step->event->kind != ws::Incoming::Kind::Close) std::abort();
  if (step->event->close_code != code) std::abort();
  const std::string& kept = step->event->data;
  if (reason.compare(0, kept.size(), kept) != 0) std::abort();
  if (kept.size() < reason.size() && payload.size() + 4 <= 125 && ws::valid_utf8(reason)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 4096;
  // A frame limit small enough for a fuzzer's inputs to pass it.
  constexpr std::size_t kFrames = 64;
  ws::FrameReader reader(kLimit, kFrames);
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
        if (event.kind == ws::Incoming::Kind::Text) check_close_payload(static_cast<std::uint16_t>(event.data.size()), event.data);
        if (event.kind == ws::Incoming::Kind::Close) {
          check_close_payload(event.close_code == 0 ? 1000 : event.close_code, event.data);
          return 0;  // nothing is read after a Close
        }
        continue;
      }
      if (step->consumed == 0) break;
    }
    // A reader that needs more bytes holds no more than a frame header or control frame.
    if (pending.size() > 127 + 14) std::abort();
  }
  return 0;
}
