// The process-wide debug log: a time-stamped line to standard error and, once a path is
// set, appended to the debug log file. `log` writes only while DEBUG_ENABLED is on;
// `log_always` writes regardless. Any thread may call both; file failures are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_core::debug {

// Off at process start; start-up stores it once, toggle_debug flips it with toggle_enabled.
extern std::atomic<bool> DEBUG_ENABLED;

// Inverts DEBUG_ENABLED in one atomic read-modify-write and returns the new state.
bool toggle_enabled();

// A text that can be set once; later attempts are refused and the first value stays.
class OnceText {
 public:
  OnceText() = default;
  OnceText(const OnceText&) = delete;
  OnceText& operator=(const OnceText&) = delete;
  ~OnceText();

  // True when this call set the value; false when it was already set.
  bool set(std::string value);
  // The value, or nullptr while unset. The pointer stays valid for the process's life.
  const std::string* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::string*> value_{nullptr};
};

// The debug log file; unset at process start (lines then go to standard error only).
extern OnceText LOG_PATH;

namespace detail {
void write_line(std::string_view message);
}

// Writes the line only while DEBUG_ENABLED is on; with it off this is one relaxed load.
inline void log(std::string_view message) {
  if (!DEBUG_ENABLED.load(std::memory_order_relaxed)) return;
  detail::write_line(message);
}

// Writes the line whatever the switch says.
void log_always(std::string_view message);

// "[" + local time "%Y-%m-%d %H:%M:%S.mmm" (milliseconds cut, not rounded) + "] " +
// message + "\n".
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace kestrova_core::debug
