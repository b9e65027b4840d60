// A test peer (a Python script, the quinn relay) as a child process on 127.0.0.1: started
// with its arguments, it prints one line starting "PORT n" once it listens; lines written
// to its standard input reach it as commands. Only this process is stopped when the
// object goes. Test peers log what they receive as JSON lines; read_json_lines reads such
// a log.
#pragma once

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrova_test {

// A fresh path in the temporary folder for this process: "<prefix>-<pid>-<n><suffix>".
inline std::filesystem::path unique_temp_path(const std::string& prefix, const std::string& suffix = "") {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix);
}

// Every complete line of a JSON-lines log, in order (a line still being written is left out).
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '}') out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

namespace child_detail {

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace child_detail

// Runs a command to its end with its output thrown away; its exit code, or -1.
inline int run_to_end(std::vector<std::string> args) {
  auto argv = child_detail::argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ChildProcess {
 public:
  struct Options {
    // A pipe to the child's standard input (its commands; closing it ends most peers).
    // Without it the child shares this process's standard input.
    bool with_stdin = true;
    std::chrono::seconds start_limit{20};
  };

  explicit ChildProcess(std::vector<std::string> args) : ChildProcess(std::move(args), Options{}) {}
  ChildProcess(std::vector<std::string> args, Options options) {
    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.with_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.with_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    auto argv = child_detail::argv_of(args);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (options.with_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      stop();
      throw std::runtime_error("could not start " + args.at(0));
    }
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[128];
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("test peer " + args.at(0) + " did not start: " + line);
    }
    first_line_ = line.substr(0, line.find('\n'));
    port_ = std::stoi(first_line_.substr(5));
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The line the peer printed once it listened ("PORT n ..."), without its newline.
  const std::string& first_line() const { return first_line_; }

  // One command line to the peer's standard input.
  void command(std::string_view line) {
    if (stdin_ < 0) throw std::runtime_error("test peer has no command input");
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("test peer input closed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Sends a signal to the running peer (SIGSTOP freezes it, SIGUSR1 is a peer's own).
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Freezes the whole peer, as a peer that hangs: its sockets stay open and the kernel still
  // takes in what is sent, so keep-alive sees nothing wrong. Returns once the process has
  // stopped. `thaw` lets it go on where it stopped.
  void freeze() const {
    signal(SIGSTOP);
    siginfo_t info{};
    while (pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED) != 0 && errno == EINTR) {
    }
  }
  void thaw() const { signal(SIGCONT); }

  // Ends the peer with the signal and waits for it; a stopped peer is continued so that
  // the signal takes effect. Only the first call does anything.
  void stop(int sig = SIGTERM) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, sig);
      if (sig != SIGKILL) ::kill(pid_, SIGCONT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string first_line_;
};

}  // namespace kestrova_test
