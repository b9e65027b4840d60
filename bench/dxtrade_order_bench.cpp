// DXtrade order latency: from DxTradeHandle::place_order being called to the order request
// ("/api/orders/single") arriving at the server's socket, after the pre-check round trip
// that comes first; 10,000 orders, p50 and p99 reported as counters (µs).
//  - Loopback: a minimal HTTP/1.1 peer in this process on 127.0.0.1 that answers at once
//    and notes the moment each order request's first bytes are read: the adapter's own
//    share of the road (body, headers, the two requests over the kept connection).
//  - FakeServer: the same against the fake DXtrade server (Python, logging every request),
//    its log's arrival times compared with the call times; a reference, since most of it
//    is the fake's own answer time.
// The adapter's "[order]" lines go to /dev/null while orders are timed.
#include "core/src/dxtrade/handle.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dx = kestrova_core::dxtrade;
namespace broker = kestrova_core::broker;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// HTTP/1.1 with keep-alive; every request answered at once with a small JSON body.
class LoopbackApi {
 public:
  LoopbackApi() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LoopbackApi(const LoopbackApi&) = delete;
  LoopbackApi& operator=(const LoopbackApi&) = delete;
  ~LoopbackApi() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : servers_) t.join();
    for (int fd : connections_) ::close(fd);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // When the last order request began to arrive (steady clock, ns).
  std::int64_t last_order_arrival() const { return last_order_.load(std::memory_order_acquire); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    std::int64_t first_bytes = 0;
    for (;;) {
      std::size_t head_end = buffer.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        if (buffer.empty()) first_bytes = now_ns();
        buffer.append(chunk, static_cast<std::size_t>(n));
        head_end = buffer.find("\r\n\r\n");
      }
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (const auto at = buffer.find(name); at != std::string::npos && at < head_end) {
          length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        }
      }
      while (buffer.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const bool order = buffer.starts_with("POST /api/orders/single ");
      if (order) last_order_.store(first_bytes, std::memory_order_release);
      const std::string body = order ? R"({"orderId":900001})"
                                     : R"({"resultingBP":98500.0,"estimatedBPEffect":-1502.5,"metrics":{"potentialDayTrader":false}})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      buffer.erase(0, head_end + 4 + length);
      if (!buffer.empty()) first_bytes = now_ns();
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<int> connections_;  // only the acceptor adds, before its server starts
  std::vector<std::thread> servers_;
  std::atomic<std::int64_t> last_order_{0};
};

// Standard error to /dev/null while alive.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

dx::DxTradeHandle handle_for(const std::string& base_url, const std::string& csrf) {
  auto jar = std::make_shared<dx::auth::SharedCookieJar>();
  jar->with_lock([](dx::auth::CookieJar& cookies) {
    cookies.merge_set_cookie("JSESSIONID=js-0123456789ab");
    cookies.merge_set_cookie("DXSESSION=s-0123456789abcdef0123456789abcdef");
    cookies.merge_set_cookie("AWSALB=alb-0123456789abcdef");
  });
  return dx::DxTradeHandle(dx::DxTradeHandle::Session{.base_url = base_url,
                                                      .csrf_token = csrf,
                                                      .tracking_id = "7b0e7c3a-1d2e-4f5a-8b9c-0d1e2f3a4b5c",
                                                      .default_route = std::string("SMART"),
                                                      .agent = dx::rest::make_agent(std::chrono::seconds(30), ""),
                                                      .cookies = jar,
                                                      .current_account_id = std::string("default:FAKE0001")});
}

void report(benchmark::State& st, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  st.counters["p50_us"] = at(0.50);
  st.counters["p99_us"] = at(0.99);
  st.counters["max_us"] = micros.back();
}

bool place(const dx::DxTradeHandle& handle) {
  return handle
      .place_order({.symbol = "AAPL", .type = broker::OrderType::Limit, .quantity = 100, .limit_price = 150.25, .instrument_id = "265598"})
      .has_value();
}

void BM_PlaceOrderToSocket_Loopback(benchmark::State& st) {
  LoopbackApi api;
  const dx::DxTradeHandle handle = handle_for(api.base_url(), "csrf-token");
  std::vector<double> micros;
  micros.reserve(10'000);
  QuietStderr quiet;
  for (auto _ : st) {
    const std::int64_t start = now_ns();
    if (!place(handle)) {
      st.SkipWithError("order failed");
      break;
    }
    const double seconds = static_cast<double>(api.last_order_arrival() - start) / 1e9;
    st.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  report(st, micros);
}
BENCHMARK(BM_PlaceOrderToSocket_Loopback)->Iterations(10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PlaceOrderToSocket_FakeServer(benchmark::State& st) {
  kestrova_test::FakeDxtradeServer fake(nlohmann::json{{"require_session", false}, {"check_csrf", false}});
  const dx::DxTradeHandle handle = handle_for(fake.base_url(), "csrf-fake-token");
  std::vector<double> starts;
  starts.reserve(10'000);
  {
    QuietStderr quiet;
    for (auto _ : st) {
      starts.push_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      const std::int64_t start = now_ns();
      if (!place(handle)) {
        st.SkipWithError("order failed");
        break;
      }
      // The time column: the whole call; the counters: to the fake's socket, from its log.
      st.SetIterationTime(static_cast<double>(now_ns() - start) / 1e9);
    }
  }
  const auto orders = fake.requests("POST", "/api/orders/single");
  std::vector<double> micros;
  for (std::size_t i = 0; i < orders.size() && i < starts.size(); ++i) {
    micros.push_back((orders[i]["t"].get<double>() - starts[i]) * 1e6);
  }
  report(st, micros);
}
BENCHMARK(BM_PlaceOrderToSocket_FakeServer)->Iterations(10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
