// Diagnostic lines of the push decoding. Debug lines are formatted only while debug
// logging is on: decoding runs on every push message and most of them log nothing.
#pragma once

#include "core/src/debug.h"
#include "core/src/diag.h"

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

namespace kestrova_core::dxtrade::types {

inline bool debug_on() { return debug::DEBUG_ENABLED.load(std::memory_order_relaxed); }

template <class... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
  if (!debug_on()) return;
  debug::log(fmt::format(format, std::forward<Args>(args)...));
}

// Always written, straight to standard error, without a time stamp.
template <class... Args>
void stderr_line(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  diag::write_stderr(line);
}

}  // namespace kestrova_core::dxtrade::types
