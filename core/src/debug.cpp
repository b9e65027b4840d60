/*
 * Implements the debug log: the on/off switch, the write-once log path and the line writer. Each
 * line is stamped by format_line and written whole to standard error under the stream's lock. When
 * LOG_PATH has been set, the same line is then appended to that file, which is opened, written and
 * closed for every line.
 */
#include "core/src/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace kestrova_core::debug {

std::atomic<bool> DEBUG_ENABLED{false};
OnceText LOG_PATH;

bool toggle_enabled() {
  bool old = DEBUG_ENABLED.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads old with the value another thread just stored, so the
  // loop retries from it; two concurrent toggles therefore cancel out instead of both returning
  // the same state.
  while (!DEBUG_ENABLED.compare_exchange_weak(old, !old, std::memory_order_relaxed)) {
  }
  return !old;
}

OnceText::~OnceText() { delete value_.load(std::memory_order_acquire); }

bool OnceText::set(std::string value) {
  auto* fresh = new std::string(std::move(value));
  const std::string* expected = nullptr;
  // Only the first set swaps null for its string; a later caller frees its own copy, and the
  // published string is never replaced.
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  // Floor, so a time just before a second boundary never shows the next second.
  const auto secs = floor<seconds>(when);
  // For 12:00:05.9996 the floor is 12:00:05 and millis is 999, so the line shows .999.
  auto millis = duration_cast<milliseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 30);
  line += '[';
  line += stamp;
  line += fmt::format(".{:03}] ", millis);
  line += message;
  line += '\n';
  return line;
}

namespace {

void append_to_file(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // dropped: standard error has the line already
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

namespace detail {

void write_line(std::string_view message) {
  const std::string line = format_line(std::chrono::system_clock::now(), message);
  std::FILE* err = stderr;
  ::flockfile(err);
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  ::funlockfile(err);
  if (const std::string* path = LOG_PATH.get()) append_to_file(*path, line);
}

}  // namespace detail

void log_always(std::string_view message) { detail::write_line(message); }

}  // namespace kestrova_core::debug
