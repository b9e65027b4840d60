// Relay tunnel throughput (100 MiB each way through the quinn relay's echo) against a direct
// loopback TCP echo measured the same way in the same run, and the rate at which datagrams
// from the relay are received.
#include "depthwatch/src/relay/tunnel.h"
#include "platform/quic/connection.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/fakes/relay_quic/fake_relay.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;
namespace quic = kestrova_platform::quic;

constexpr std::size_t kTransfer = 100u << 20;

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

// Sends `bytes` and reads the echo until the peer ends it; seconds taken, or -1.
double echo_seconds(std::uint16_t port, std::size_t bytes) {
  const int fd = tcp_connect(port);
  if (fd < 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([fd, bytes] {
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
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
  return received == bytes ? took.count() : -1;
}

// A plain loopback TCP echo server for one connection.
class TcpEcho {
 public:
  TcpEcho() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buf(256 * 1024);
      for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto w = ::send(fd, buf.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) break;
          at += w;
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  ~TcpEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_TunnelEcho100MiB(benchmark::State& state) {
  rt::Runtime runtime;
  kestrova_test::FakeRelay relay({.api_key = "bench-key", .services = {"echo=echo"}});
  auto [stop, shutdown] = rt::make_shutdown_signal();
  depthwatch::tunnel_client::TunnelOptions options;
  options.extra_ca_file = kestrova_test::TestPki::get().ca;
  auto local = runtime.block_on(depthwatch::tunnel_client::start_tunnel(relay.url(), "bench-key", "echo",
                                                                          std::move(shutdown), options));
  if (!local || !*local) {
    state.SkipWithError("tunnel did not start");
    return;
  }
  double tunnel_seconds = 0;
  double tcp_seconds = 0;
  for (auto _ : state) {
    tunnel_seconds = echo_seconds((*local)->port, kTransfer);
    TcpEcho direct;
    tcp_seconds = echo_seconds(direct.port(), kTransfer);
    state.SetIterationTime(tunnel_seconds);
  }
  if (tunnel_seconds <= 0 || tcp_seconds <= 0) {
    state.SkipWithError("transfer incomplete");
    return;
  }
  const double mib = static_cast<double>(kTransfer) / (1 << 20);
  state.counters["tunnel_MiB_per_s"] = mib / tunnel_seconds;
  state.counters["tcp_MiB_per_s"] = mib / tcp_seconds;
  state.counters["tunnel_to_tcp"] = tcp_seconds / tunnel_seconds;
}
BENCHMARK(BM_TunnelEcho100MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RelayDatagramReceive(benchmark::State& state) {
  rt::Runtime runtime;
  kestrova_test::FakeRelay relay;
  constexpr int kCount = 100'000;
  double seconds = 0;
  int received = 0;
  for (auto _ : state) {
    auto result = runtime.block_on([&]() -> rt::Task<std::pair<int, double>> {
      auto parsed = quic::parse_quic_url(relay.url());
      quic::ConnectOptions options;
      options.target = quic::QuicTarget{*parsed->literal, parsed->port, parsed->host};
      options.alpn = {"brisklane-l2"};
      options.extra_ca_file = kestrova_test::TestPki::get().ca;
      options.datagram_queue = kCount;
      auto conn = co_await quic::Connection::connect(options);
      if (!conn) co_return std::pair<int, double>{0, 0.0};
      auto stream = co_await conn->open_bidi_stream();
      (void)co_await stream->write_all(std::string_view("{\"action\":\"auth\",\"api_key\":\"test-key\"}\n"));
      std::thread sender([&] {
        relay.wait_for([](const nlohmann::json& r) { return r.contains("line"); });
        relay.command({{"cmd", "datagram"},
                       {"envelope",
                        {{"seq", 1}, {"type", "depth"}, {"symbol", "AAPL"}, {"position", 0}, {"operation", 1},
                         {"side", "bid"}, {"price", 190.25}, {"size", 300}, {"exchange", "NSDQ"}}},
                       {"count", kCount}});
      });
      int got = 0;
      std::chrono::steady_clock::time_point first;
      std::chrono::steady_clock::time_point last;
      while (got < kCount) {
        // Datagrams may be lost: stop once nothing came for a while.
        auto next = co_await rt::with_timeout(conn->read_datagram(), 1s);
        if (!next || !*next) break;
        last = std::chrono::steady_clock::now();
        if (got++ == 0) first = last;
      }
      sender.join();
      const std::chrono::duration<double> took = last - first;
      co_return std::pair<int, double>{got, took.count()};
    });
    if (result) std::tie(received, seconds) = *result;
    state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
  }
  state.counters["received"] = received;
  state.counters["datagrams_per_s"] = seconds > 0 ? received / seconds : 0;
}
BENCHMARK(BM_RelayDatagramReceive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
