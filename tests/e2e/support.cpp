#include "tests/e2e/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrova_e2e {

namespace {

// xdotool, xprop, xwininfo and import answer at once unless the machine is swamped.
constexpr std::chrono::milliseconds kToolLimit = 30s;

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The caller's environment with the changes applied, in the form execve takes.
struct EnvBlock {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit EnvBlock(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    for (auto& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

struct Argv {
  std::vector<std::string> args;
  std::vector<char*> pointers;
  explicit Argv(const std::vector<std::string>& a) : args(a) {
    for (auto& s : args) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// xdotool matches names as case-insensitive extended regular expressions: escape the
// title, then keep only the exact matches.
std::string regex_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> search_titled(const std::string& title, bool only_visible) {
  std::vector<std::string> argv{"xdotool", "search"};
  if (only_visible) argv.emplace_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", "^" + regex_escape(title) + "$"});
  std::vector<std::string> ids;
  for (const auto& id : lines_of(run(argv, {}, kToolLimit).out)) {
    if (window_name(id) == title) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// ---- Child ---------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      checked_(std::exchange(other.checked_, false)),
      killed_(std::exchange(other.killed_, false)),
      stderr_path_(std::move(other.stderr_path_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    check_end();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    checked_ = std::exchange(other.checked_, false);
    killed_ = std::exchange(other.killed_, false);
    stderr_path_ = std::move(other.stderr_path_);
  }
  return *this;
}

Child::~Child() {
  stop();
  check_end();
}

std::optional<Child> Child::start_program(const std::vector<std::string>& argv, const EnvChanges& env,
                                          const std::string& cwd, const std::string& stdout_path,
                                          const std::string& stderr_path) {
  auto child = start(argv, env, cwd, stdout_path, stderr_path);
  if (child) {
    child->checked_ = true;
    child->stderr_path_ = stderr_path;
  }
  return child;
}

void Child::check_end() {
  if (!checked_ || pid_ <= 0) return;
  checked_ = false;
  std::string how;
  if (killed_) {
    how = "did not end within 30 s of SIGTERM and was killed";
  } else if (!status_) {
    how = "ended in an unknown way";
  } else if (*status_ > 128) {
    how = "was ended by signal " + std::to_string(*status_ - 128) + " (" + strsignal(*status_ - 128) + ")";
  } else if (*status_ != 0) {
    how = "exited with status " + std::to_string(*status_);
  } else {
    return;
  }
  ADD_FAILURE() << "the program " << how << "; its standard error:\n"
                << (stderr_path_.empty() ? std::string("(not kept)") : read_file(stderr_path_));
}

std::optional<Child> Child::start(const std::vector<std::string>& argv, const EnvChanges& env,
                                  const std::string& cwd, const std::string& stdout_path,
                                  const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = stdout_path.empty() ? "/dev/null" : stdout_path;
  const std::string err = stderr_path.empty() ? "/dev/null" : stderr_path;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  EnvBlock block(env);
  Argv args(argv);
  Child child;
  const int rc = posix_spawnp(&child.pid_, args.pointers[0], &actions, nullptr, args.pointers.data(),
                              block.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    child.pid_ = -1;
    return std::nullopt;
  }
  return child;
}

bool Child::reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(status);
    return true;
  }
  return false;
}

bool Child::running() { return pid_ > 0 && !reap(false); }

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  wait_until([&] { return reap(false); }, limit, 20ms);
  return status_;
}

void Child::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for(checked_ ? 30s : 5s)) {
    ::kill(pid_, SIGKILL);
    reap(true);
    killed_ = true;
  }
}

// ---- run -----------------------------------------------------------------------------------

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env,
              std::chrono::milliseconds limit, const std::string& cwd) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  EnvBlock block(env);
  Argv args(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args.pointers[0], &actions, nullptr, args.pointers.data(),
                              block.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = decode_status(status);
  return result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string make_temp_dir(const std::string& prefix) {
  const char* home = std::getenv("HOME");
  std::string pattern = std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// ---- X11 -----------------------------------------------------------------------------------

std::vector<std::string> visible_windows_titled(const std::string& title) {
  return search_titled(title, true);
}

std::vector<std::string> shown_windows_of(Child& app, const std::string& title) {
  std::vector<std::string> ids;
  (void)wait_until([&] { return !app.running() || !(ids = visible_windows_titled(title)).empty(); });
  return ids;
}

std::vector<std::string> windows_titled(const std::string& title) { return search_titled(title, false); }

std::string window_name(const std::string& id) {
  std::string name = run({"xdotool", "getwindowname", id}, {}, kToolLimit).out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<Geometry> window_geometry(const std::string& id) {
  // xwininfo, not xdotool: under a reparenting window manager xdotool's position is off
  // by the frame.
  RunResult r = run({"xwininfo", "-id", id}, {}, kToolLimit);
  if (r.exit_code != 0) return std::nullopt;
  Geometry g;
  for (const auto& raw : lines_of(r.out)) {
    const std::string line = raw.substr(std::min(raw.find_first_not_of(' '), raw.size()));
    auto value = [&](const char* key) -> std::optional<int> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::atoi(line.c_str() + std::strlen(key));
    };
    if (auto v = value("Absolute upper-left X:")) g.x = *v;
    if (auto v = value("Absolute upper-left Y:")) g.y = *v;
    if (auto v = value("Width:")) g.width = *v;
    if (auto v = value("Height:")) g.height = *v;
  }
  return g;
}

std::optional<FrameExtents> frame_extents(const std::string& id) {
  const std::string out = window_property(id, "_NET_FRAME_EXTENTS");
  FrameExtents f;
  if (std::sscanf(out.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &f.left, &f.right, &f.top,
                  &f.bottom) != 4) {
    return std::nullopt;
  }
  return f;
}

std::string window_property(const std::string& id, const std::string& property) {
  return run({"xprop", "-id", id, property}, {}, kToolLimit).out;
}

std::expected<Child, std::string> start_window_manager() {
  const std::string dir = make_temp_dir("openbox");
  if (dir.empty()) return std::unexpected("openbox: no folder for its configuration");
  const std::string rc = dir + "/rc.xml";
  {
    std::ofstream out(rc);
    out << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
</openbox_config>
)";
  }
  const std::string log = dir + "/openbox.log";
  // On a loaded machine openbox has been seen to end at once without a word in its output:
  // such a start is tried again, a few times, and each attempt's exit code is kept.
  std::string ended;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto wm = Child::start({"openbox", "--sm-disable", "--config-file", rc}, {}, {}, {}, log);
    if (!wm) return std::unexpected("openbox could not be started (needs openbox, and xprop from x11-utils)");
    // openbox announces itself on the root window once it manages the screen.
    const bool up = wait_until([&] {
      if (!wm->running()) return true;
      auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {}, kToolLimit);
      return r.out.find("window id #") != std::string::npos;
    });
    if (wm->running()) {
      if (!up) return std::unexpected("openbox did not take the screen within its time: " + read_file(log));
      return std::move(*wm);
    }
    const auto code = wm->wait_for(0ms);
    ended += "\n  attempt " + std::to_string(attempt + 1) + ": exit code " +
             (code ? std::to_string(*code) : std::string("unknown")) + ", output: " + read_file(log);
    std::this_thread::sleep_for(200ms);
  }
  return std::unexpected("openbox ended at its start:" + ended);
}

std::expected<void, std::string> shared_window_manager() {
  static const auto wm = start_window_manager();
  if (!wm) return std::unexpected(wm.error());
  return {};
}

bool close_with_window_manager(const std::string& id) {
  if (run({"xdotool", "windowactivate", "--sync", id}, {}, kToolLimit).exit_code != 0) return false;
  return run({"xdotool", "key", "alt+F4"}, {}, kToolLimit).exit_code == 0;
}

bool press_keys(const std::string& id, const std::vector<std::string>& keys) {
  // Asked again until the window manager has given the window the focus: on a loaded
  // machine a single request can take longer than a --sync wait allows.
  const bool focused = wait_until(
      [&] {
        if (first_line(run({"xdotool", "getactivewindow"}, {}, kToolLimit).out) == id) return true;
        run({"xdotool", "windowactivate", id}, {}, kToolLimit);
        return false;
      },
      kPatience, 200ms);
  if (!focused) return false;
  for (const auto& k : keys) {
    if (run({"xdotool", "key", "--clearmodifiers", k}, {}, kToolLimit).exit_code != 0) return false;
  }
  return true;
}

std::string describe_windows() {
  std::string out;
  for (const auto& id : lines_of(run({"xdotool", "search", "--onlyvisible", "--name", "."}, {}, kToolLimit).out)) {
    auto g = window_geometry(id);
    out += id + " \"" + window_name(id) + "\"";
    if (g) out += " " + std::to_string(g->width) + "x" + std::to_string(g->height);
    out += "\n";
  }
  return out.empty() ? "(no mapped window with a name)\n" : out;
}

bool screenshot(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  run({"import", "-window", "root", path}, {}, kToolLimit);
  return std::filesystem::exists(path, ec);
}

}  // namespace kestrova_e2e
