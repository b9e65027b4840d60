// The fake TWS gateway (tws_gateway.py) as a child process on 127.0.0.1, for tests.
// Targets that include this define KESTROVA_PYTHON and KESTROVA_TWS_GATEWAY.
#pragma once

#include "tests/fakes/child_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace kestrova_test {

// One gateway process with its scenario and the log of every message it received; only
// this process is stopped when the object goes.
class FakeTwsGateway {
 public:
  using Json = nlohmann::json;

  // `port`: listen there, as a gateway restarted where an earlier one listened (0: any).
  FakeTwsGateway(int version, const Json& scenario, int port = 0) {
    dir_ = unique_temp_path("tws-fake");
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    log_ = dir_ / "received.jsonl";

    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KESTROVA_PYTHON, KESTROVA_TWS_GATEWAY, "--version", std::to_string(version),
                                 "--scenario", (dir_ / "scenario.json").string(), "--log", log_.string(),
                                 "--port", std::to_string(port)},
        ChildProcess::Options{.with_stdin = false, .start_limit = std::chrono::seconds(15)});
  }
  FakeTwsGateway(const FakeTwsGateway&) = delete;
  FakeTwsGateway& operator=(const FakeTwsGateway&) = delete;
  ~FakeTwsGateway() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return process_->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // Every record the gateway logged so far, in order.
  std::vector<Json> records() const { return read_json_lines(log_); }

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
  void hang_up() const { process_->signal(SIGUSR1); }
  // Makes the gateway reset every open connection: a TCP RST instead of the orderly FIN
  // (the gateway logs {"reset": true}).
  void reset_connections() const { process_->signal(SIGUSR2); }

  // Releases what the place scripts' "hold" items hold back.
  void release_held() const { std::ofstream(dir_ / "release").flush(); }

  // Freezes the whole gateway process, as a gateway that hangs (ChildProcess::freeze).
  void freeze() const { process_->freeze(); }
  void thaw() const { process_->thaw(); }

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
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrova_test
