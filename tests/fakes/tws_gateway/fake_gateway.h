// The fake TWS gateway (tws_gateway.py) as a child process on 127.0.0.1, for tests.
// Targets that include this define KESTROVA_PYTHON and KESTROVA_TWS_GATEWAY.
#pragma once

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova_test {

// One gateway process with its scenario and the log of every message it received; only
// this process is stopped when the object goes.
class FakeTwsGateway {
 public:
  using Json = nlohmann::json;

  FakeTwsGateway(int version, const Json& scenario) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tws-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    log_ = dir_ / "received.jsonl";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{KESTROVA_PYTHON, KESTROVA_TWS_GATEWAY, "--version", std::to_string(version),
                                  "--scenario", (dir_ / "scenario.json").string(), "--log", log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start the fake gateway");
    }
    // The gateway prints "PORT n" once it listens.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[64];
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("fake gateway did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  FakeTwsGateway(const FakeTwsGateway&) = delete;
  FakeTwsGateway& operator=(const FakeTwsGateway&) = delete;
  ~FakeTwsGateway() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every record the gateway logged so far, in order.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '}') out.push_back(Json::parse(line));
    }
    return out;
  }

  std::vector<Json> received(int msg_id) const {
    std::vector<Json> found;
    for (auto& r : records()) {
      if (r.contains("msg_id") && r["msg_id"] == msg_id) found.push_back(r);
    }
    return found;
  }

  // Waits (up to `limit`) until the gateway has logged `count` messages with this id.
  std::vector<Json> wait_for(int msg_id, std::size_t count = 1,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Json> found = received(msg_id);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      found = received(msg_id);
    }
    return found;
  }

  // Makes the gateway hang up every open connection (the gateway logs {"hang_up": true}).
  void hang_up() const {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
  }

  // Whether every connection the gateway accepted has ended.
  bool all_closed() const {
    std::size_t opened = 0;
    std::size_t closed = 0;
    for (auto& r : records()) {
      if (r.contains("handshake")) ++opened;
      if (r.contains("closed")) ++closed;
    }
    return opened > 0 && closed == opened;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrova_test
