// The fake relay WebSocket server (relay_ws.py) as a child process on 127.0.0.1, with its
// log. Targets that include this define KESTROVA_PYTHON (Debian's python3, which has
// python3-websockets and python3-msgpack) and KESTROVA_RELAY_WS (the script).
//
//   kestrova_test::FakeRelayWs relay({certs.server_cert(), certs.server_key()});
//   relay.run({{"cmd", "binary"}, {"envelope", {{"seq", 1}, {"type", "trade"}, ...}}});
//   relay.wait_for([](const auto& e) { return e["event"] == "recv"; });
#pragma once

#include "tests/fakes/child_process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova_test {

class FakeRelayWs {
 public:
  using Json = nlohmann::json;

  // tls: {} for plain ws, else {cert, key}.
  explicit FakeRelayWs(std::vector<std::string> tls = {}) : tls_(!tls.empty()) {
    log_ = unique_temp_path("relay-ws", ".jsonl");
    std::vector<std::string> args{KESTROVA_PYTHON, KESTROVA_RELAY_WS, "--log", log_.string()};
    if (tls_) {
      args.push_back("--tls");
      args.insert(args.end(), tls.begin(), tls.end());
    }
    process_ = std::make_unique<ChildProcess>(std::move(args));
  }
  ~FakeRelayWs() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  FakeRelayWs(const FakeRelayWs&) = delete;
  FakeRelayWs& operator=(const FakeRelayWs&) = delete;

  std::string url(const std::string& path = "/api/ws/l2", const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(process_->port()) + path;
  }

  // Sends a command without waiting for it.
  void command(const Json& cmd) { process_->command(cmd.dump()); }

  // A signal to the relay's process: SIGSTOP freezes it with its connections up, SIGCONT
  // lets it go on.
  void signal(int sig) const { process_->signal(sig); }

  // Sends a command and waits until the relay has run it.
  void run(Json cmd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int id = ++next_id_;
    cmd["id"] = id;
    command(cmd);
    if (!wait_for([id](const Json& e) { return e["event"] == "done" && e["id"] == id; }, limit)) {
      throw std::runtime_error("relay_ws: command not run: " + cmd.dump());
    }
  }

  std::vector<Json> events() const { return read_json_lines(log_); }

  // The relay's own market (relay_ws.py's "live"): starts it, or changes the settings given
  // (null clears one).
  void live(Json settings) {
    settings["cmd"] = "live";
    run(settings);
  }
  // The market's book as it stands: {"seq":n,"run":r,"bids":[[price,size],...],"asks":[...]}.
  Json live_book() {
    run({{"cmd", "live_book"}});
    Json book;
    for (const auto& e : events()) {
      if (e["event"] == "live_book") book = e;
    }
    return book;
  }

  // The texts the relay received, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e["event"] == "recv" && e["type"] == "text") out.push_back(e["data"].get<std::string>());
    }
    return out;
  }

  std::size_t count(const std::function<bool(const Json&)>& match) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += match(e) ? 1 : 0;
    return n;
  }

  // Waits (up to `limit`) for an event satisfying `match`; returns it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& e : events()) {
        if (match(e)) return e;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits for the n-th received text (counting from 1) and returns it.
  std::optional<std::string> wait_for_text(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = texts();
      if (got.size() >= n) return got[n - 1];
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool tls_;
  int next_id_ = 0;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrova_test
