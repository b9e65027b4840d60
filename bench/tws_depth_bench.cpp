// TWS depth feed throughput: depth rows per second from the gateway's socket, through the
// TWS client's reader thread and codec, the asynchronous face and the depth task, into the
// depth queue. The gateway is a small sender in this program: it answers the handshake and
// the depth request, then writes pre-built MARKET_DEPTH_L2 frames as fast as the socket
// takes them, one batch per benchmark iteration; a runtime task takes the rows out of the
// depth queue the way the depth session's task does (next_event).
#include "depthwatch/src/tws/ibkr.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = kestrova_platform::runtime;
using namespace depthwatch;

constexpr int kRowsPerBatch = 100'000;

// A frame of the TWS API text protocol: 4-byte big-endian length, NUL-ended fields.
std::string frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload += '\0';
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

class DepthSender {
 public:
  DepthSender() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DepthSender() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Waits until the client asked for depth.
  void wait_for_request() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return subscribed_ || stop_; });
  }

  void send_batch() {
    std::lock_guard lock(mutex_);
    ++batches_;
    wake_.notify_all();
  }

 private:
  bool read_exact(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const auto r = ::recv(conn_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  std::vector<std::string> read_frame() {
    unsigned char head[4];
    if (!read_exact(reinterpret_cast<char*>(head), 4)) return {};
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n)) return {};
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
      auto end = payload.find('\0', start);
      if (end == std::string::npos) end = payload.size();  // the version range has no NUL
      fields.push_back(payload.substr(start, end - start));
      start = end + 1;
    }
    return fields;
  }
  void write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    char prefix[4];
    if (!read_exact(prefix, 4)) return;
    (void)read_frame();  // the version range
    write_all(frame({"176", "20240102 09:30:00 EST"}));
    (void)read_frame();  // START_API
    write_all(frame({"15", "1", "DU1"}) + frame({"9", "1", "1"}));
    std::string req_id;
    while (req_id.empty()) {
      auto fields = read_frame();
      if (fields.empty()) return;
      if (fields[0] == "10" && fields.size() > 2) req_id = fields[2];
    }
    std::string batch;
    for (int i = 0; i < kRowsPerBatch; ++i) {
      batch += frame({"13", "1", req_id, std::to_string(i % 10), "NSDQ", std::to_string(i % 3 == 0 ? 0 : 1),
                      std::to_string(i % 2), "190.25", "300", "1"});
    }
    {
      std::lock_guard lock(mutex_);
      subscribed_ = true;
    }
    wake_.notify_all();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return batches_ > 0 || stop_; });
        if (stop_) return;
        --batches_;
      }
      write_all(batch);
    }
  }

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool subscribed_ = false;
  bool stop_ = false;
  int batches_ = 0;
};

void BM_TwsDepthRowsIntoDepthQueue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench"});
  DepthSender sender;
  auto args = config::Args::defaults();
  args.host = "127.0.0.1";
  args.port = sender.port();
  auto client = runtime.block_on([&]() -> rt::Task<std::expected<ibkr::SharedClient, std::string>> {
    auto connecting = ibkr::connect(args);
    co_return co_await std::move(connecting);
  });
  if (!client || !*client) {
    state.SkipWithError("connect failed");
    return;
  }
  auto feed = runtime.block_on([&]() -> rt::Task<std::expected<ibkr::DepthFeed, std::string>> {
    auto subscribing = ibkr::subscribe_depth(**client, "AAPL", 10);
    co_return co_await std::move(subscribing);
  });
  if (!feed || !*feed) {
    state.SkipWithError("depth subscription failed");
    return;
  }
  auto& depth_rx = (*feed)->depth_rx;
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  sender.wait_for_request();
  for (auto _ : state) {
    sender.send_batch();
    auto taken = runtime.block_on([&]() -> rt::Task<int> {
      int rows = 0;
      while (rows < kRowsPerBatch) {
        auto waiting = rt::next_event(shutdown_rx, depth_rx);
        auto event = co_await std::move(waiting);
        if (event.kind != rt::EventKind::Item) break;
        benchmark::DoNotOptimize(event.item);
        ++rows;
      }
      co_return rows;
    });
    if (!taken || *taken != kRowsPerBatch) {
      state.SkipWithError("depth queue closed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerBatch);
  (*feed)->depth_rx = {};
}
BENCHMARK(BM_TwsDepthRowsIntoDepthQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
