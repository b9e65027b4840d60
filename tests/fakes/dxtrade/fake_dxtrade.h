// The fake DXtrade server (dxtrade_server.py) as a child process on 127.0.0.1, for tests:
// its scenario, its log of everything it received, and commands that push frames to the
// open push channels. Targets that include this define KESTROVA_PYTHON,
// KESTROVA_DXTRADE_SERVER and KESTROVA_TEST_CERTS_SCRIPT.
#pragma once

#include "tests/fakes/child_process.h"
#include "tests/fakes/dxtrade/test_certs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova_test {

class FakeDxtradeServer {
 public:
  using Json = nlohmann::json;

  // `tls`: serve https/wss with the test CA's server certificate (base_url() then names
  // 127.0.0.1, which the certificate covers; clients trust ca_file()).
  explicit FakeDxtradeServer(const Json& scenario = Json::object(), bool tls = false) : tls_(tls) {
    dir_ = unique_temp_path("dxtrade-fake");
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
    log_ = dir_ / "records.jsonl";
    std::vector<std::string> args{KESTROVA_PYTHON, KESTROVA_DXTRADE_SERVER, "--scenario",
                                  (dir_ / "scenario.json").string(), "--log", log_.string()};
    if (tls_) {
      const auto& certs = test_certs();
      args.insert(args.end(), {"--tls", certs.server_cert(), certs.server_key()});
    }
    process_ = std::make_unique<ChildProcess>(std::move(args));
  }
  FakeDxtradeServer(const FakeDxtradeServer&) = delete;
  FakeDxtradeServer& operator=(const FakeDxtradeServer&) = delete;
  ~FakeDxtradeServer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return process_->port(); }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without trailing "/".
  std::string base_url() const {
    return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port());
  }
  // The CA file a client must trust for the TLS server (empty for plain HTTP).
  std::string ca_file() const { return tls_ ? test_certs().ca() : std::string(); }

  // Everything logged so far, in order.
  std::vector<Json> records() const { return read_json_lines(log_); }

  // The HTTP requests with this method and path.
  std::vector<Json> requests(const std::string& method, const std::string& path) const {
    return matching([&](const Json& r) { return r["kind"] == "http" && r["method"] == method && r["path"] == path; });
  }
  // What the push channels received (text frames), in order.
  std::vector<std::string> push_texts() const {
    std::vector<std::string> out;
    for (const auto& r : matching([](const Json& r) { return r["kind"] == "ws_recv" && r["type"] == "text"; })) {
      out.push_back(r["data"]);
    }
    return out;
  }

  std::vector<Json> matching(const std::function<bool(const Json&)>& match) const {
    std::vector<Json> out;
    for (auto& r : records()) {
      if (match(r)) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits (up to `limit`) until `count` records match; returns those found.
  std::vector<Json> wait_for(const std::function<bool(const Json&)>& match, std::size_t count = 1,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto found = matching(match);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      found = matching(match);
    }
    return found;
  }

  // Sends push items (see dxtrade_server.py) to every open push channel.
  void push(const Json& items) { process_->command(Json{{"push", items}}.dump()); }
  // Replays a frame file (one text frame a line) on every open push channel.
  void push_file(const std::string& path) { push(Json::array({Json{{"file", path}}})); }
  // Closes every open push channel with a Close message.
  void close_push(int code, const std::string& reason = "") {
    process_->command(Json{{"close", code}, {"reason", reason}}.dump());
  }
  // Drops every push channel's connection without a Close message.
  void drop_push() { process_->command(R"({"drop":true})"); }
  // Resets every push channel's connection (TCP RST), without a Close message.
  void reset_push() { process_->command(R"({"reset":true})"); }
  // Every open push channel goes silent, its Pong answers included, with its connection up:
  // a hung server, or a network gone while the kernels keep the connection.
  void silence_push() { process_->command(R"({"silence":true})"); }
  // Answers the cancels a scenario's order_flow "hold_cancels" holds, and later ones at once.
  void answer_cancels() { process_->command(R"({"answer_cancels":true})"); }
  // Answers the orders the scenario's "hold_answers" holds back, and every later one at once.
  void release_answers() { process_->command(R"({"release_answers":true})"); }
  // Freezes the whole server process, as a server that hangs (ChildProcess::freeze).
  void freeze() const { process_->freeze(); }
  void thaw() const { process_->thaw(); }

  // The value of the first header with this name in a logged request (names compared
  // without regard to case), or nothing.
  static std::optional<std::string> header(const Json& record, const std::string& name) {
    for (const auto& h : record["headers"]) {
      const std::string key = h[0];
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                     })) {
        return h[1].get<std::string>();
      }
    }
    return std::nullopt;
  }

 private:
  bool tls_;
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrova_test
