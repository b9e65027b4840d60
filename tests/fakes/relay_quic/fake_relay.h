// The quinn test relay (relay_quic) as a child process on a loopback address, and the test
// PKI it serves. Targets that include this define KESTROVA_RELAY_QUIC and KESTROVA_OPENSSL
// (see relay_quic.cmake).
//
//   const auto& pki = kestrova_test::TestPki::get();
//   kestrova_test::FakeRelay relay({.services = {"echo=echo"}});
//   relay.command({{"cmd", "datagram"}, {"envelope", {{"seq", 1}, {"type", "trade"}}}});
//   relay.wait_for_line("{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}");
#pragma once

#include "tests/fakes/child_process.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova_test {

// A test CA made at test time, with server certificates signed by it, and a second CA that
// signed nothing (a client trusting only that one must refuse the relay).
struct TestPki {
  std::filesystem::path dir;
  std::string ca;           // the test CA (PEM)
  std::string other_ca;     // an unrelated CA
  std::string cert, key;    // localhost, 127.0.0.1 and ::1
  std::string wrong_cert, wrong_key;  // only "relay.invalid": no IP entries, another name

  static const TestPki& get() {
    static const TestPki pki = make();
    return pki;
  }

 private:
  static TestPki make() {
    TestPki p;
    p.dir = std::filesystem::temp_directory_path() / ("kestrova-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p.dir);
    auto path = [&](const std::string& name) { return (p.dir / name).string(); };
    const std::string openssl = KESTROVA_OPENSSL;
    auto make_ca = [&](const std::string& name, const std::string& cn) {
      if (run_to_end({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2",
                             "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}) != 0) {
        throw std::runtime_error("openssl: could not make " + name);
      }
    };
    auto make_leaf = [&](const std::string& name, const std::string& san) {
      std::ofstream(path(name + ".ext")) << "subjectAltName=" << san
                                         << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      if (run_to_end({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                             "/CN=relay"}) != 0 ||
          run_to_end({openssl, "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                             path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
                             "-extfile", path(name + ".ext")}) != 0) {
        throw std::runtime_error("openssl: could not make " + name);
      }
    };
    make_ca("ca", "Kestrova Test CA");
    make_ca("other-ca", "Kestrova Other CA");
    make_leaf("relay", "DNS:localhost,IP:127.0.0.1,IP:::1");
    make_leaf("wrong", "DNS:relay.invalid");
    p.ca = path("ca.pem");
    p.other_ca = path("other-ca.pem");
    p.cert = path("relay.pem");
    p.key = path("relay.key");
    p.wrong_cert = path("wrong.pem");
    p.wrong_key = path("wrong.key");
    // Removed at exit (after the static's own destructor, so the path is kept apart).
    static const auto* cleanup_dir = new std::filesystem::path(p.dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*cleanup_dir, ec);
    });
    return p;
  }
};

// One relay process; only this process is stopped when the object goes.
class FakeRelay {
 public:
  using Json = nlohmann::json;

  struct Options {
    std::string api_key = "test-key";
    std::vector<std::string> services;  // "echo=echo", "ibkr=tcp:127.0.0.1:4002"
    std::string listen = "127.0.0.1";   // or "::1"
    std::string cert;                   // empty: the test PKI's good certificate
    std::string key;
    int idle_ms = 30'000;
  };

  FakeRelay() : FakeRelay(Options{}) {}
  explicit FakeRelay(Options options) : options_(std::move(options)) {
    const auto& pki = TestPki::get();
    if (options_.cert.empty()) {
      options_.cert = pki.cert;
      options_.key = pki.key;
    }
    start(0);
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  ~FakeRelay() { stop(SIGTERM); }

  std::uint16_t port() const { return port_; }
  std::string url() const {
    return options_.listen.find(':') != std::string::npos
               ? "quic://[" + options_.listen + "]:" + std::to_string(port_)
               : "quic://" + options_.listen + ":" + std::to_string(port_);
  }

  // One control command and its answer (see relay_quic's main.rs).
  Json command(const Json& cmd) {
    std::lock_guard lock(control_mutex_);
    const std::string line = cmd.dump() + "\n";
    if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("relay control: send failed");
    }
    for (;;) {
      const auto nl = control_buffer_.find('\n');
      if (nl != std::string::npos) {
        Json answer = Json::parse(control_buffer_.substr(0, nl));
        control_buffer_.erase(0, nl + 1);
        return answer;
      }
      char buf[65536];
      pollfd pfd{control_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10'000) <= 0) throw std::runtime_error("relay control: no answer");
      const auto n = ::recv(control_fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("relay control: closed");
      control_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<Json> records() { return command({{"cmd", "records"}})["records"].get<std::vector<Json>>(); }

  // Request lines received on the given application protocol, in order.
  std::vector<std::string> lines(const std::string& alpn = "brisklane-l2") {
    std::vector<std::string> out;
    for (auto& r : records()) {
      if (r.contains("line") && r.value("alpn", "") == alpn) out.push_back(r["line"].get<std::string>());
    }
    return out;
  }

  // Waits (up to `limit`) until a record satisfies `match`; returns it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& r : records()) {
        if (match(r)) return r;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const Json& r) { return r.contains("line") && r["line"] == line; }, limit).has_value();
  }

  // The record of a connection's end ({"event":"closed", ...}).
  std::optional<Json> wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([](const Json& r) { return r.value("event", "") == "closed"; }, limit);
  }

  std::size_t connection_count() { return command({{"cmd", "connections"}})["connections"].size(); }

  // The relay's own market (live.rs): starts it, or changes the settings given (null clears
  // one).
  void live(Json settings) {
    settings["cmd"] = "live";
    const Json answer = command(settings);
    if (answer.value("ok", false) != true) throw std::runtime_error("relay live: " + answer.dump());
  }
  // The market's book as it stands: {"seq":n,"run":r,"bids":[[price,size],...],"asks":[...]}.
  Json live_book() { return command({{"cmd", "live_book"}}); }

  // PING frames the relay received on its open connections (a client's keep-alive).
  std::uint64_t pings() {
    const Json answer = command({{"cmd", "stats"}});
    std::uint64_t n = 0;
    for (const auto& c : answer["stats"]) n += c["pings"].get<std::uint64_t>();
    return n;
  }

  // Bytes waiting unread in the relay's UDP socket: what a client sent a frozen relay.
  std::size_t udp_queued() const {
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port_));
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
        const auto split = queues.find(':');
        if (split == std::string::npos) continue;
        return static_cast<std::size_t>(std::stoul(queues.substr(split + 1), nullptr, 16));
      }
    }
    return 0;
  }

  // The relay vanishes without a word (no CONNECTION_CLOSE): a dead peer. The kernel may
  // still answer with "port unreachable".
  void kill() { stop(SIGKILL); }
  // The relay stops answering but its socket stays: packets vanish without any error, as
  // with a peer whose network went away. Undone only by kill(), restart() or destruction.
  void freeze() {
    if (process_) process_->signal(SIGSTOP);
  }
  // A fresh relay process on the same port (records start empty).
  void restart() {
    stop(SIGKILL);
    start(port_);
  }

 private:
  void start(std::uint16_t port) {
    std::vector<std::string> args{KESTROVA_RELAY_QUIC, "--cert",    options_.cert,          "--key",
                                  options_.key,        "--listen",  options_.listen,        "--port",
                                  std::to_string(port), "--api-key", options_.api_key,      "--idle-ms",
                                  std::to_string(options_.idle_ms)};
    for (const auto& s : options_.services) {
      args.push_back("--service");
      args.push_back(s);
    }
    // "PORT <udp> CONTROL <tcp>" once it listens.
    process_ = std::make_unique<ChildProcess>(
        std::move(args), ChildProcess::Options{.with_stdin = false, .start_limit = std::chrono::seconds(15)});
    const std::string& line = process_->first_line();
    unsigned udp = 0;
    unsigned control = 0;
    if (std::sscanf(line.c_str(), "PORT %u CONTROL %u", &udp, &control) != 2) {
      stop(SIGKILL);
      throw std::runtime_error("relay did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(udp);
    control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(control));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      stop(SIGKILL);
      throw std::runtime_error("relay control: connect failed");
    }
  }

  void stop(int signal) {
    if (control_fd_ >= 0) {
      ::close(control_fd_);
      control_fd_ = -1;
      control_buffer_.clear();
    }
    if (process_) process_->stop(signal);
  }

  Options options_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  int control_fd_ = -1;
  std::string control_buffer_;
  std::mutex control_mutex_;
};

}  // namespace kestrova_test
