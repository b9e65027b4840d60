// Decode throughput of the TWS API order messages on one core: OPEN_ORDER (the longest
// message the order stream carries) and ORDER_STATUS, each as whole frames through the
// frame buffer and the decoder, at the highest server version we speak.
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace kestrova_platform::tws;

std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

// An OPEN_ORDER of a plain limit order as a gateway at server version 176 sends it.
std::string open_order_payload() {
  const std::string kUnset = "1.7976931348623157E308";
  const std::vector<std::string> f{
      "5", "1234", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "BUY", "100",
      "LMT", "150.25", "", "DAY", "", "DU111", "", "0", "", "2001", "987654321", "0", "0", "0", "", "", "",
      "", "", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "", "0", "0", "0", "", "0",
      "0", "0", "", "0", "0", "", "", "", "", "0", "", "", "", "", "", "", "0", "0", "0", "", "", "", "",
      "0", "", "", "0", "0", "", "0", "0", "Submitted", "", "", "", "", "", "", "", "", "", kUnset, kUnset,
      kUnset, "", "", "0", "0", "0", "", kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, "0", "", "", "",
      kUnset, "0", "0", "0", "", "2147483647", "2147483647", "0", "2147483647", "2147483647", kUnset, kUnset,
      kUnset};
  return join(f);
}

std::string order_status_payload() {
  return join({"3", "1234", "Submitted", "0", "100", "0", "987654321", "0", "0", "2001", "", "0"});
}

void run_frames(benchmark::State& state, const std::string& payload) {
  // Sanity: the sample must decode completely, or the numbers mean nothing.
  const auto check = codec::decode(kMaxServerVersion, payload);
  if (!check || check->unread_fields != 0) {
    state.SkipWithError("sample frame does not decode cleanly");
    return;
  }
  constexpr int kBatch = 256;
  std::string stream;
  for (int i = 0; i < kBatch; ++i) wire::append_frame(stream, payload);
  for (auto _ : state) {
    wire::FrameBuffer buffer;
    buffer.append(stream.data(), stream.size());
    std::string_view frame;
    while (buffer.next(frame) == wire::FrameBuffer::Status::Frame) {
      auto decoded = codec::decode(kMaxServerVersion, frame);
      benchmark::DoNotOptimize(decoded);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_DecodeOpenOrder(benchmark::State& state) { run_frames(state, open_order_payload()); }
void BM_DecodeOrderStatus(benchmark::State& state) { run_frames(state, order_status_payload()); }

BENCHMARK(BM_DecodeOpenOrder);
BENCHMARK(BM_DecodeOrderStatus);

}  // namespace

BENCHMARK_MAIN();
