// Child processes for the end-to-end tests and the trading benchmark: the fake TWS gateway
// (tests/fakes/tws_gateway) and the command harness, both on 127.0.0.1 only.
#pragma once

#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrova2::harness_support {

using namespace std::chrono_literals;
// Ordered, so a payload compared as text shows its keys in the order the program wrote them.
using Json = nlohmann::ordered_json;

inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::filesystem::path fresh_dir(const char* what) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Spawns argv with stdin/stdout pipes (either may be skipped) and stderr into a file.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* in_fd, int* out_fd,
                   const std::filesystem::path& err_file) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (in_fd && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (out_fd && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (out_fd) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (in_fd) {
    ::close(in[0]);
    *in_fd = in[1];
  }
  if (out_fd) {
    ::close(out[1]);
    *out_fd = out[0];
  }
  if (rc != 0) throw std::runtime_error("spawn failed");
  return pid;
}

inline std::vector<std::string> current_env() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

using FakeGateway = kestrova_test::FakeTwsGateway;

// For a test whose subject is not the DXtrade connect: the harnesses it starts from now on
// wait 0.3 s at each of the connect's fixed waits (the drain after the accounts, the account
// switch's pause and drain, the pause after the stock route was written) rather than several
// seconds. The fake server sends what those waits are for at once.
inline void shorten_dxtrade_connect() { ::setenv("KESTROVA_HARNESS_DXTRADE_SETTLE_MS", "300", 1); }

// The settings file the harness reads: Interactive Brokers at the given gateway, with the
// client id given (none: the default).
inline void write_ibkr_settings(const std::filesystem::path& config_home, const std::string& gateway,
                                const std::string& account, std::optional<int> client_id = std::nullopt) {
  std::filesystem::create_directories(config_home / "kestrova2");
  std::ofstream out(config_home / "kestrova2" / "config.toml");
  out << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" << gateway << "\"\n";
  if (client_id) out << "client_id = " << *client_id << "\n";
  out << "\n[account]\nid = \"" << account << "\"\nallow_live = false\n";
}

// The ways the program is ended: its input (the window's) ends, SIGTERM, SIGINT, close_window.
enum class Quit { InputEnds, Sigterm, Sigint, CloseWindow };

// How a child process ended.
struct Ending {
  std::optional<int> code;    // its exit status, when it exited
  std::optional<int> signal;  // the signal that ended it
  bool killed = false;        // it did not end in time and was killed

  bool clean() const { return code == 0 && !killed; }
  std::string text() const {
    if (killed) return "did not end in time and was killed";
    if (signal) return "was ended by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
    if (code) return "exited with status " + std::to_string(*code);
    return "ended in an unknown way";
  }
};

inline Ending ending_of(int status) {
  Ending e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// The command harness as a child; every output line is collected as it arrives. However a
// test goes, the harness's end is checked: the destructor ends it as end() does, unless the
// test did, and fails the test unless it exited with status 0.
class Harness {
 public:
  // `session_bus`: keep the test's session bus (a test under scripts/with-keyring whose
  // harness reads the credential store); otherwise the harness gets none. `name`: the file in
  // `home` its standard error goes to is "<name>-stderr.txt" (two harnesses on one home).
  explicit Harness(const std::filesystem::path& home, bool session_bus = false, const std::string& name = "harness")
      : home_(home), stderr_path_(home / (name + "-stderr.txt")) {
    auto env = current_env();
    std::erase_if(env, [session_bus](const std::string& v) {
      return v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
             (!session_bus && v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0);
    });
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    if (!session_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
    env.push_back("NO_COLOR=1");
    // A harness that died must fail the test with an error, not end it with SIGPIPE (which
    // would leave the fake gateway running behind it).
    std::signal(SIGPIPE, SIG_IGN);
    pid_ = spawn({KESTROVA_CMD_HARNESS}, env, &in_, &out_, stderr_path_);
    reader_ = std::thread([this] { read_loop(); });
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    if (!ending_) {
      const Ending how = end();
      if (!how.clean()) {
        ADD_FAILURE() << "the command harness " << how.text() << "; its standard error:\n" << stderr_text();
      }
    }
    reader_.join();
    ::close(out_);
  }

  // Ends the harness: its input closes, or `signal` is sent to it; it is waited for up to
  // `limit` (its end waits for its sessions, a few seconds at most) and killed after that.
  // Returns how it ended; only the first call ends it.
  Ending end(int signal = 0, std::chrono::milliseconds limit = 30s) {
    if (ending_) return *ending_;
    if (signal == 0) {
      close_input();
    } else {
      ::kill(pid_, signal);
    }
    return await_end(limit);
  }

  // Ends the harness `how` a program is ended; returns how it ended.
  Ending end_as(Quit how) {
    switch (how) {
      case Quit::InputEnds:
        return end();
      case Quit::Sigterm:
        return end(SIGTERM);
      case Quit::Sigint:
        return end(SIGINT);
      case Quit::CloseWindow:
        // The input stays open: only the command ends it.
        send(Json{{"cmd", "close_window"}, {"id", "quit"}, {"nowait", true}});
        return await_end();
    }
    return {};
  }

  // Waits up to `limit` for the harness to end by itself (a command ended it), then kills
  // it; returns how it ended.
  Ending await_end(std::chrono::milliseconds limit = 30s) {
    if (ending_) return *ending_;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    Ending how = ending_of(status);
    how.killed = !ended;
    ending_ = how;
    close_input();
    return how;
  }

  void send(const Json& line) { send_text(line.dump()); }
  // One raw input line (the newline is added).
  void send_text(std::string text) {
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("harness input closed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Sends one command and waits for its reply.
  Json call(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds limit = 20s) {
    const int id = next_id_++;
    const std::size_t from = line_count();  // the reply comes after the command
    send(Json{{"cmd", cmd}, {"args", args}, {"id", id}, {"nowait", true}});
    auto reply = wait_line([&](const Json& l) { return l.contains("reply") && l["id"] == id; }, limit, from);
    if (!reply) throw std::runtime_error("no reply to " + cmd);
    return *reply;
  }

  // The first output line from line number `from` on that satisfies `match`.
  std::optional<Json> wait_line(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit = 10s, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  pid_t pid() const { return pid_; }

  std::vector<Json> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (auto& l : lines()) {
      if (l.contains("event") && l["event"] == name) out.push_back(l);
    }
    return out;
  }
  // The payloads of one event, in order.
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& l : events(name)) out.push_back(l["payload"]);
    return out;
  }
  // The last payload of the event as text; empty when there was none.
  std::string last_payload(const std::string& name) const {
    const auto all = payloads(name);
    return all.empty() ? std::string() : all.back().dump();
  }
  std::string stderr_text() const { return read_file(stderr_path_); }
  // Every line so far, then the harness's standard error: what a failed check prints.
  std::string transcript() const {
    std::string out;
    for (const auto& l : lines()) out += l.dump() + "\n";
    return out + stderr_text();
  }

  // The depth session's last "l2-connection-status" payload as compact JSON ("" before one).
  std::string last_l2_status() const {
    const auto statuses = events("l2-connection-status");
    return statuses.empty() ? std::string() : statuses.back()["payload"].dump();
  }
  // A "depth-update" whose best bid is `price` arrives.
  bool depth_with_best_bid(double price, std::chrono::milliseconds limit = 10s) {
    return wait_line(
               [&](const Json& l) {
                 return l.contains("event") && l["event"] == "depth-update" && l["payload"]["best_bid"] == price;
               },
               limit)
        .has_value();
  }
  // A "trades-batch" holding a trade at `price` arrives.
  bool trade_at(double price, std::chrono::milliseconds limit = 10s) {
    return wait_line(
               [&](const Json& l) {
                 if (!l.contains("event") || l["event"] != "trades-batch") return false;
                 for (const auto& t : l["payload"]) {
                   if (t["price"] == price) return true;
                 }
                 return false;
               },
               limit)
        .has_value();
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const auto n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        auto parsed = Json::parse(line, nullptr, false);
        std::lock_guard lock(mutex_);
        lines_.push_back(parsed.is_discarded() ? Json{{"unparsed", line}} : parsed);
        cv_.notify_all();
      }
    }
  }

  std::filesystem::path home_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<Ending> ending_;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
};

// The accounts, positions and orders the end-to-end sessions start from.
inline Json gateway_scenario() {
  return Json{
      {"accounts", {"DU111", "DU222"}},
      {"next_valid_id", 100},
      {"positions",
       {{{"account", "DU111"}, {"con_id", 42}, {"symbol", "XYZ"}, {"position", "-100"}, {"avg_cost", 12.5}},
        {{"account", "DU222"}, {"con_id", 7}, {"symbol", "ABC"}, {"position", "20"}, {"avg_cost", 3.0}}}},
      {"open_orders",
       {{{"type", "open_order"},
         {"order_id", 11},
         {"symbol", "AAPL"},
         {"action", "BUY"},
         {"total_quantity", "10"},
         {"order_type", "LMT"},
         {"lmt_price", "150.25"},
         {"tif", "DAY"},
         {"account", "DU111"},
         {"status", "Submitted"}}}},
      {"symbols",
       {{"AAP",
         {{{"con_id", 265598}, {"symbol", "AAPL"}, {"description", "APPLE INC"}},
          {{"con_id", 9999}, {"symbol", "AAP"}, {"description", "ADVANCE AUTO PARTS"}}}}}},
      {"place_replies", true},
  };
}

}  // namespace kestrova2::harness_support
