// Helpers for the end-to-end tests: programs started and awaited with deadlines, and
// what X and the window manager say about the windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova_e2e {

using namespace std::chrono_literals;

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program started in the background with its output sent to files. The destructor
// ends it (SIGTERM, then SIGKILL) if it is still running. A child started as the program
// under test (start_program) has its end checked: the destructor fails the test unless it
// ended with exit status 0, however the test ended it (closing its window, a key, stop()).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // stdout_path / stderr_path empty: /dev/null. cwd empty: the caller's.
  static std::optional<Child> start(const std::vector<std::string>& argv, const EnvChanges& env = {},
                                    const std::string& cwd = {}, const std::string& stdout_path = {},
                                    const std::string& stderr_path = {});
  // start() for the program under test, whose end is checked (above).
  static std::optional<Child> start_program(const std::vector<std::string>& argv, const EnvChanges& env = {},
                                            const std::string& cwd = {}, const std::string& stdout_path = {},
                                            const std::string& stderr_path = {});

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once the program ended (128 + signal when a signal ended it).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL if it has not ended in time (the program under test gets 30 s:
  // its end waits for its sessions).
  void stop();

 private:
  bool reap(bool block);
  // The program under test: fails the test unless it ended with exit status 0.
  void check_end();
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool checked_ = false;
  bool killed_ = false;
  std::string stderr_path_;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program to its end with a deadline (killed when it passes), capturing both outputs.
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              std::chrono::milliseconds limit = 20s, const std::string& cwd = {});

// Polls `done` until it holds or `limit` has passed; the pause between polls is short
// and is no synchronisation in itself.
// Deadlines are generous: a loaded two-core machine starting several web engines at once
// is slow, and a passing test never waits for them.
inline constexpr std::chrono::milliseconds kPatience = 60s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds interval = 50ms);

std::string read_file(const std::string& path);
std::string first_line(const std::string& text);
// A fresh folder under $HOME (the test's private HOME).
std::string make_temp_dir(const std::string& prefix);

// ---- X11 through xdotool, xprop and ImageMagick ----------------------------------------

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Ids of the mapped windows whose name is exactly `title`.
std::vector<std::string> visible_windows_titled(const std::string& title);
// Waits until `app` shows a window named `title`, or ends: the ids of those shown (none when
// it ended first, or none came within the patience).
std::vector<std::string> shown_windows_of(Child& app, const std::string& title);
// Ids of all windows, mapped or not, whose name is exactly `title`.
std::vector<std::string> windows_titled(const std::string& title);
std::string window_name(const std::string& id);
// The client area: its place on the screen and its size.
std::optional<Geometry> window_geometry(const std::string& id);

// What the window manager's frame adds on each side (_NET_FRAME_EXTENTS).
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};
std::optional<FrameExtents> frame_extents(const std::string& id);
// The xprop output for one property of a window, e.g. "_NET_WM_STATE".
std::string window_property(const std::string& id, const std::string& property);

// Starts openbox with a configuration of our own (Alt+F4 closes the focused window) and
// waits until it manages the screen. The error says why not, with openbox's own output.
std::expected<Child, std::string> start_window_manager();
// The window manager the tests of one process share, started on first use and kept to the
// process's end. Fixtures call it from SetUp: an assertion that fails in SetUpTestSuite
// makes the suite's tests count as skipped, which would hide the failure.
std::expected<void, std::string> shared_window_manager();
// Focuses the window through the window manager and presses Alt+F4: the window manager
// sends the window its close request, as when the user closes it.
bool close_with_window_manager(const std::string& id);
// Focuses the window through the window manager, then presses each key combination in
// turn as xdotool names them ("shift+1", "alt+1", "Escape", "ctrl+w"), like a user at
// the keyboard.
bool press_keys(const std::string& id, const std::vector<std::string>& keys);
// One line per mapped window with a name: id, name and geometry, for failure messages.
std::string describe_windows();
// Saves the whole screen as a PNG; true when the file exists afterwards.
bool screenshot(const std::string& path);

}  // namespace kestrova_e2e
