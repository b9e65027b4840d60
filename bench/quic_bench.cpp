// Our QUIC client beside a quinn 0.9 client (bench/quinn_peer) doing the same work through
// the same quinn test relay, in alternating rounds of one run; each figure is the median of
// its side's rounds, and the ratios compare the two medians.
//
//  - Tunnel: 100 MiB echoed through the relay's TCP-over-QUIC tunnel (our tunnel listener
//    in this process; quinn's in a child). Throughput and CPU per MiB of the tunnel client
//    alone: this process's CPU less what the echo driver's own threads used, and the
//    child's CPU.
//  - Datagrams: 100,000 DATAGRAM frames from the relay, each taken by a plain read loop
//    (nothing wraps a read); CPU per datagram from the first datagram to the last.
//
// The quinn peer runs on tokio's multi-threaded runtime (benchmark argument 0, as a quinn
// client is usually written) or its one-thread runtime (argument 1).
#include "depthwatch/src/relay/tunnel.h"
#include "platform/quic/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/fakes/relay_quic/fake_relay.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;
namespace quic = kestrova_platform::quic;
using Json = nlohmann::json;

constexpr std::size_t kTransfer = 100u << 20;
constexpr int kTunnelRounds = 3;
constexpr std::uint64_t kDatagrams = 100'000;
constexpr int kDatagramRounds = 5;
constexpr const char* kApiKey = "bench-key";

double now_cpu_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU time of every thread of a process, in ns, from the scheduler's own accounting.
double process_cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(dir + "/" + entry->d_name + "/schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) total += on_cpu;
  }
  ::closedir(tasks);
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A quinn peer in a child process: its first line of output, then its standard input held
// open until the peer is to end.
class QuinnPeer {
 public:
  explicit QuinnPeer(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), KESTROVA_QUINN_PEER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("could not start the quinn peer");
  }
  QuinnPeer(const QuinnPeer&) = delete;
  QuinnPeer& operator=(const QuinnPeer&) = delete;
  ~QuinnPeer() {
    ::close(stdin_);
    ::close(stdout_);
    ::waitpid(pid_, nullptr, 0);
  }

  // The next line the peer prints; empty once it ended or after 30 s.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char chunk[256];
      const auto n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = buffer_.find('\n');
    if (nl == std::string::npos) return {};
    std::string out = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return out;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

std::vector<std::string> peer_args(const char* mode, const kestrova_test::FakeRelay& relay, bool one_thread) {
  return {mode,       "--relay",  "127.0.0.1:" + std::to_string(relay.port()),
          "--ca",     kestrova_test::TestPki::get().ca,
          "--api-key", kApiKey,   "--runtime", one_thread ? "current" : "multi"};
}

// ---- tunnel ----------------------------------------------------------------------------

int tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Echo {
  double seconds = -1;    // -1: incomplete
  double driver_cpu = 0;  // ns used by the echo driver's own two threads
};

// Sends `bytes` through the tunnel at `port` and reads the echo until the tunnel ends it.
Echo echo(std::uint16_t port, std::size_t bytes) {
  Echo result;
  const int fd = tcp_connect(port);
  if (fd < 0) return result;
  const auto start = std::chrono::steady_clock::now();
  const double reader_cpu = now_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  double writer_cpu = 0;
  std::thread writer([fd, bytes, &writer_cpu] {
    const double begin = now_cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    writer_cpu = now_cpu_ns(CLOCK_THREAD_CPUTIME_ID) - begin;
  });
  std::vector<char> buf(256 * 1024);
  std::size_t received = 0;
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(fd);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  result.driver_cpu = now_cpu_ns(CLOCK_THREAD_CPUTIME_ID) - reader_cpu + writer_cpu;
  if (received == bytes) result.seconds = took.count();
  return result;
}

struct Side {
  std::vector<double> rate;     // MiB/s, or datagrams/s
  std::vector<double> cpu;      // ns per MiB, or per datagram
  std::vector<double> received; // datagrams
};

void BM_TunnelEcho100MiB(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const bool one_thread = state.range(0) == 1;
  rt::Runtime runtime;
  kestrova_test::FakeRelay relay({.api_key = kApiKey, .services = {"echo=echo"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  depthwatch::tunnel_client::TunnelOptions options;
  options.extra_ca_file = kestrova_test::TestPki::get().ca;
  auto local = runtime.block_on(
      depthwatch::tunnel_client::start_tunnel(relay.url(), kApiKey, "echo", std::move(shutdown), options));
  QuinnPeer peer(peer_args("tunnel", relay, one_thread));
  unsigned peer_port = 0;
  if (!local || !*local || std::sscanf(peer.line().c_str(), "PORT %u", &peer_port) != 1) {
    state.SkipWithError("a tunnel did not start");
    return;
  }
  const auto ours_port = (*local)->port;
  // The first client of each makes its connection: not part of the rounds.
  if (echo(ours_port, 1 << 20).seconds < 0 || echo(static_cast<std::uint16_t>(peer_port), 1 << 20).seconds < 0) {
    state.SkipWithError("warm-up echo incomplete");
    return;
  }
  const double mib = static_cast<double>(kTransfer) / (1 << 20);
  Side ours;
  Side quinn;
  bool complete = true;
  for (auto _ : state) {
    for (int round = 0; round < kTunnelRounds && complete; ++round) {
      const double ours_before = now_cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      const Echo mine = echo(ours_port, kTransfer);
      const double ours_cpu = now_cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - ours_before - mine.driver_cpu;
      const double peer_before = process_cpu_ns(peer.pid());
      const Echo theirs = echo(static_cast<std::uint16_t>(peer_port), kTransfer);
      const double peer_cpu = process_cpu_ns(peer.pid()) - peer_before;
      complete = mine.seconds > 0 && theirs.seconds > 0;
      ours.rate.push_back(mib / mine.seconds);
      ours.cpu.push_back(ours_cpu / mib);
      quinn.rate.push_back(mib / theirs.seconds);
      quinn.cpu.push_back(peer_cpu / mib);
    }
    state.SetIterationTime(mib / median(ours.rate));
  }
  if (!complete) {
    state.SkipWithError("transfer incomplete");
    return;
  }
  state.counters["ours_MiB_per_s"] = median(ours.rate);
  state.counters["quinn_MiB_per_s"] = median(quinn.rate);
  state.counters["ratio_vs_quinn"] = median(ours.rate) / median(quinn.rate);
  state.counters["ours_cpu_ms_per_MiB"] = median(ours.cpu) / 1e6;
  state.counters["quinn_cpu_ms_per_MiB"] = median(quinn.cpu) / 1e6;
  state.counters["cpu_ratio_vs_quinn"] = median(ours.cpu) / median(quinn.cpu);
}
BENCHMARK(BM_TunnelEcho100MiB)->ArgName("quinn_one_thread")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- datagrams -------------------------------------------------------------------------

struct DatagramRound {
  double received = 0;
  double cpu_ns = 0;   // from the first datagram to the last
  double wall_ns = 0;
};

// The id of the newest connection at the relay: the one just made.
std::uint64_t newest_connection(kestrova_test::FakeRelay& relay) {
  auto ids = relay.command({{"cmd", "connections"}})["connections"];
  return ids.empty() ? 0 : ids.back().get<std::uint64_t>();
}

void send_datagrams(kestrova_test::FakeRelay& relay, std::uint64_t conn) {
  relay.command({{"cmd", "datagram"},
                 {"conn", conn},
                 {"envelope",
                  {{"seq", 1}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", 0}, {"operation", 1},
                   {"side", "bid"}, {"price", 190.25}, {"size", 300}, {"exchange", "NSDQ"}}},
                 {"count", kDatagrams}});
}

// One round of our client, all of it in one task (so on one executor): connect, authenticate,
// then take datagrams in a plain loop while a watchdog ends the connection once none came
// for a second.
rt::Task<DatagramRound> our_datagram_round(kestrova_test::FakeRelay& relay) {
  auto parsed = quic::parse_quic_url(relay.url());
  quic::ConnectOptions options;
  options.target = quic::QuicTarget{*parsed->literal, parsed->port, parsed->host};
  options.alpn = {"brisklane-l2"};
  options.extra_ca_file = kestrova_test::TestPki::get().ca;
  options.datagram_queue = kDatagrams;
  auto connecting = quic::Connection::connect(options);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return DatagramRound{};
  auto opening = conn->open_bidi_stream();
  auto stream = co_await std::move(opening);
  if (!stream) co_return DatagramRound{};
  const std::string auth = std::string("{\"action\":\"auth\",\"api_key\":\"") + kApiKey + "\"}\n";
  auto writing = stream->write_all(auth);
  (void)co_await std::move(writing);
  auto reading = depthwatch::tunnel_client::read_line(*stream);
  auto reply = co_await std::move(reading);
  if (!reply) co_return DatagramRound{};

  std::thread sender([&relay] { send_datagrams(relay, newest_connection(relay)); });
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto watchdog = rt::spawn([received, connection = *conn]() -> rt::Task<void> {
    std::uint64_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      co_await rt::sleep_for(50ms);
      const std::uint64_t now = received->load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since >= (now == 0 ? 10s : 1s)) {
        connection.close(0, "done");
        co_return;
      }
    }
  });
  DatagramRound round;
  double first_cpu = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  std::uint64_t count = 0;
  while (count < kDatagrams) {
    auto next = conn->read_datagram();
    auto datagram = co_await std::move(next);
    if (!datagram) break;
    last = std::chrono::steady_clock::now();
    if (count == 0) {
      first_cpu = now_cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      first = last;
    }
    received->store(++count, std::memory_order_relaxed);
  }
  if (count > 0) {
    round.received = static_cast<double>(count);
    round.cpu_ns = now_cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - first_cpu;
    round.wall_ns = std::chrono::duration<double, std::nano>(last - first).count();
  }
  watchdog.abort();
  sender.join();
  co_return round;
}

DatagramRound quinn_datagram_round(kestrova_test::FakeRelay& relay, bool one_thread) {
  auto args = peer_args("datagrams", relay, one_thread);
  args.insert(args.end(), {"--count", std::to_string(kDatagrams)});
  QuinnPeer peer(std::move(args));
  DatagramRound round;
  if (peer.line() != "READY") return round;
  send_datagrams(relay, newest_connection(relay));
  unsigned long long received = 0;
  double cpu = 0;
  double wall = 0;
  if (std::sscanf(peer.line().c_str(), "RECEIVED %llu CPU_NS %lf WALL_NS %lf", &received, &cpu, &wall) == 3) {
    round = DatagramRound{static_cast<double>(received), cpu, wall};
  }
  return round;
}

void BM_DatagramReceive(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const bool one_thread = state.range(0) == 1;
  rt::Runtime runtime;
  kestrova_test::FakeRelay relay({.api_key = kApiKey});
  Side ours;
  Side quinn;
  auto record = [](Side& side, const DatagramRound& round) {
    if (round.received <= 0) return false;
    side.received.push_back(round.received);
    side.cpu.push_back(round.cpu_ns / round.received);
    side.rate.push_back(round.wall_ns > 0 ? round.received / (round.wall_ns / 1e9) : 0);
    return true;
  };
  bool complete = true;
  for (auto _ : state) {
    for (int round = 0; round < kDatagramRounds && complete; ++round) {
      auto mine = runtime.block_on([&relay]() { return our_datagram_round(relay); });
      complete = mine && record(ours, *mine) && record(quinn, quinn_datagram_round(relay, one_thread));
    }
    state.SetIterationTime(median(ours.cpu) * static_cast<double>(kDatagrams) / 1e9);
  }
  if (!complete) {
    state.SkipWithError("a round received nothing");
    return;
  }
  state.counters["ours_received"] = median(ours.received);
  state.counters["quinn_received"] = median(quinn.received);
  state.counters["ours_cpu_ns_per_datagram"] = median(ours.cpu);
  state.counters["quinn_cpu_ns_per_datagram"] = median(quinn.cpu);
  state.counters["cpu_ratio_vs_quinn"] = median(ours.cpu) / median(quinn.cpu);
  state.counters["ours_datagrams_per_s"] = median(ours.rate);
  state.counters["quinn_datagrams_per_s"] = median(quinn.rate);
}
BENCHMARK(BM_DatagramReceive)->ArgName("quinn_one_thread")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
