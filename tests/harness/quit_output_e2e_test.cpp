// The end keeps its bound whatever the process's output does. A live relay feed writes its
// events to a standard output that nobody reads until a thread of the harness is stuck in
// its write (holding the output's lock); then SIGTERM still ends the harness with status 0
// within the end's bound, also when its standard error is a full pipe as well.
#include "app/src/quit.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;

// The smallest pipe Linux makes (one page): a few lines fill it.
constexpr int kPipeSize = 4096;

struct OutputCase {
  const char* name;
  bool stderr_full;  // standard error is a full pipe too
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// A pipe the harness writes into: the test holds both ends.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, kPipeSize);
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Fills the pipe to its last byte, as a reader that stopped leaves it. The writes go
  // through a description of the pipe's own that does not block, so the harness's
  // descriptor keeps blocking.
  bool fill() const {
    const int fd = ::open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string bytes(kPipeSize, '#');
    for (std::size_t chunk = bytes.size(); chunk > 0; chunk /= 2) {
      while (::write(fd, bytes.data(), chunk) > 0) {
      }
    }
    ::close(fd);
    return true;
  }
};

// Reads a pipe into a text on a thread of its own until told to stop.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() { stop(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  // Once told to stop, it still takes what the pipe holds.
  void run() {
    char chunk[4096];
    for (;;) {
      const bool last = stopping_;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, last ? 0 : 20) <= 0) {
        if (last) return;
        continue;
      }
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// Whether a thread of the process is blocked in a write to its standard output.
bool writing_to_stdout(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // "<syscall number> <first argument> ...": write(2) is 1 on x86-64, its descriptor 0x1.
    if (read_file(task.path() / "syscall").rfind("1 0x1 ", 0) == 0) return true;
  }
  return false;
}

RelayJson trade(std::uint64_t seq) {
  return RelayJson{{"seq", seq},      {"type", "trade"}, {"symbol", "AAPL"},
                   {"time", "09:30:01.123"}, {"price", 10.02}, {"size", 100}, {"exchange", "NSDQ"}};
}

class FullOutput : public ::testing::TestWithParam<OutputCase> {
 protected:
  void TearDown() override {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (input >= 0) ::close(input);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::filesystem::path home = fresh_dir("quit-output-e2e");
  pid_t pid = -1;
  int input = -1;
};

TEST_P(FullOutput, TheEndKeepsItsBound) {
  const OutputCase& c = GetParam();
  kestrova_test::FakeRelayWs relay;  // plain ws on 127.0.0.1, without a key
  write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
  std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
      << "\n[l2]\nprotocol = \"ws\"\nremote = \"" << relay.url() << "\"\n";

  Pipe out;
  Pipe err;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  input = in[1];
  auto env = current_env();
  std::erase_if(env, [](const std::string& v) {
    return v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
           v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
  });
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  env.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KESTROVA_CMD_HARNESS;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ASSERT_EQ(spawned, 0);
  Drain errors(err.read_end);

  // Standard output is never read: the feed's events fill it.
  const std::string connect = std::string(R"({"cmd":"connect_l2","args":{"symbol":"aapl","depth":10}})") + "\n";
  ASSERT_EQ(::write(input, connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
  ASSERT_EQ(relay.wait_for_text(1), R"({"action":"subscribe","symbol":"AAPL"})") << errors.text();
  ASSERT_TRUE(relay.wait_for([](const RelayJson& e) { return e["event"] == "open"; }).has_value());
  std::uint64_t seq = 1;
  ASSERT_TRUE(eventually(
      [&] {
        relay.run({{"cmd", "binary"}, {"envelope", trade(seq)}, {"count", 20}, {"seq_from", seq}});
        seq += 20;
        return writing_to_stdout(pid);
      },
      30s))
      << "no thread of the harness waits on its full standard output\n" << errors.text();
  if (c.stderr_full) {
    errors.stop();
    ASSERT_TRUE(err.fill()) << "the standard error pipe could not be filled";
  }

  const auto told = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  bool ended = false;
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() - told < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::steady_clock::now() - told;
  if (ended) pid = -1;
  errors.stop();
  ASSERT_TRUE(ended) << "the harness was still running 30 s after SIGTERM\n" << errors.text();
  std::printf("[ figures  ] %s: ended %lld ms after SIGTERM\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const Ending how = ending_of(status);
  EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << errors.text();
  // The bound and the guard's half second past it, with room for the process's own way out on
  // a loaded two-core machine (11.4 s has been seen).
  EXPECT_LT(took, quit::Limits{}.whole + 2s) << errors.text();
  if (!c.stderr_full) {
    // The stuck writer held the end to its bound, which cut it short, and said so.
    EXPECT_NE(errors.text().find("[quit] ending without the exit-time clean-up"), std::string::npos)
        << errors.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullOutput,
                         ::testing::Values(OutputCase{"stdout_full", false},
                                           OutputCase{"stdout_and_stderr_full", true}),
                         [](const ::testing::TestParamInfo<OutputCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

}  // namespace
}  // namespace kestrova2::harness_support
