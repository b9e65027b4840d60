// Decode rate of the TWS API order messages on one core: the frame files under
// bench/data/tws (what a gateway at server version 176 sends on the socket) go through
// the frame buffer and the decoder, whole. bench/tws_decode_vs_peer.sh runs the same
// files through @stoqey/ib's decoder and reports the ratio.
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace kestrova_platform::tws;

std::string read_frames(const char* name) {
  std::ifstream in(std::string(KESTROVA_TWS_FRAMES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every frame must decode completely, or the figure means nothing.
std::int64_t count_clean_frames(const std::string& stream) {
  wire::FrameBuffer buffer;
  buffer.append(stream.data(), stream.size());
  std::string_view frame;
  std::int64_t frames = 0;
  while (buffer.next(frame) == wire::FrameBuffer::Status::Frame) {
    const auto decoded = codec::decode(kMaxServerVersion, frame);
    if (!decoded || decoded->unread_fields != 0 || std::holds_alternative<Unhandled>(decoded->message)) return -1;
    ++frames;
  }
  return buffer.buffered() == 0 ? frames : -1;
}

void BM_DecodeFrames(benchmark::State& state, const char* file) {
  const std::string stream = read_frames(file);
  const auto frames = count_clean_frames(stream);
  if (stream.empty() || frames <= 0) {
    state.SkipWithError("frame file missing or does not decode cleanly");
    return;
  }
  for (auto _ : state) {
    wire::FrameBuffer buffer;
    buffer.append(stream.data(), stream.size());
    std::string_view frame;
    while (buffer.next(frame) == wire::FrameBuffer::Status::Frame) {
      auto decoded = codec::decode(kMaxServerVersion, frame);
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// OPEN_ORDER each followed by its ORDER_STATUS, as the answer to "all open orders".
BENCHMARK_CAPTURE(BM_DecodeFrames, open_orders_v176, "open_orders_v176.frames");
// ORDER_STATUS only: fills and state changes.
BENCHMARK_CAPTURE(BM_DecodeFrames, order_status_v176, "order_status_v176.frames");

}  // namespace

BENCHMARK_MAIN();
