// The python3-websockets test server (ws_test_server.py) as a child process, with its log.
#pragma once

#include "tests/fakes/child_process.h"
#include "tests/fakes/dxtrade/test_certs.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrova_test {

// Starts the Python server as a child process on construction and stops it on destruction; url and
// port use the port that child reports.
class WsTestServer {
 public:
  using Json = nlohmann::json;

  // tls: {} for plain ws, else {cert, key}.
  explicit WsTestServer(std::vector<std::string> tls = {}) : tls_(!tls.empty()) {
    // Each instance gets its own log, so two servers running at once never share one.
    log_ = unique_temp_path("ws-test", ".jsonl");
    std::vector<std::string> args{KESTROVA_PYTHON, KESTROVA_WS_TEST_SERVER, "--log", log_.string()};
    if (tls_) {
      args.push_back("--tls");
      args.insert(args.end(), tls.begin(), tls.end());
    }
    process_ = std::make_unique<ChildProcess>(std::move(args));
  }
  ~WsTestServer() {
    // The child is stopped before its log is removed, so the file is deleted only after the server
    // is gone.
    process_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(log_, ec);
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(process_->port()) + path;
  }
  int port() const { return process_->port(); }

  // Reads the whole log again on each call, returning the events of every connection so far.
  std::vector<Json> events() const { return read_json_lines(log_); }

 private:
  bool tls_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrova_test
