// Fuzz entry point for the RT Volume text of the gateway's string tick 48.
#include "depthwatch/src/tws/convert.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tick = depthwatch::ibkr::parse_rt_volume(text);
  (void)tick;
  return 0;
}
