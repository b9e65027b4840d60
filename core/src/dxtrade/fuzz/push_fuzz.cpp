// Fuzz entry point for what the DXtrade server pushes: the input is a run of text frames,
// one a line, fed as they would arrive to one frame splitter; every decoded message
// becomes broker events applied to one trading state, whose published form is then
// written. The debug switch is on so the failure lines are formatted too.
#include "core/src/debug.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"
#include "core/src/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The debug lines go to standard error; a replay of many inputs would drown in them.
void quiet_stderr() {
  static const bool done = [] {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
    kestrova_core::debug::DEBUG_ENABLED.store(true);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_stderr();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small limit, so the carrying of unfinished messages is reached with small inputs.
  kestrova_core::dxtrade::types::PushFrameSplitter splitter(4096);
  kestrova_core::state::AppState state;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    const std::string_view frame = input.substr(0, newline);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    auto parts = splitter.feed(frame);
    for (auto& message : parts.messages) kestrova_core::dxtrade::ws::apply_message(state, std::move(message));
  }
  for (auto& message : splitter.flush().messages) kestrova_core::dxtrade::ws::apply_message(state, std::move(message));
  // The same input, every line a frame of its own.
  auto alone = kestrova_core::dxtrade::types::parse_atmosphere_frame(
      std::string_view(reinterpret_cast<const char*>(data), size));
  for (auto& message : alone.messages) kestrova_core::dxtrade::ws::apply_message(state, std::move(message));
  (void)state.to_json_text();
  return 0;
}
