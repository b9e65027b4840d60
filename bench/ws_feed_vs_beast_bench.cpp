// Relay WebSocket envelopes over TLS into depth rows, side by side in one run: our feed
// (WebSocket client, envelope reader, sequence check, routing into the depth queue, drained
// by a task as the program's depth task drains it) against a synchronous Boost.Beast
// client that reads the same stream and turns each envelope into the same row with the
// same reader. Rounds alternate between the two; each reports the median rate of its
// rounds, and the ratio ours / peer.
//
// The relay is an in-process Beast server on 127.0.0.1 that answers the subscribe request
// with a burst of depth envelopes written as prepared frames, so neither client waits
// for its sender.
#include "depthwatch/src/book.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/ws_feed.h"
#include "platform/runtime/runtime.h"
#include "tests/fakes/dxtrade/test_certs.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <msgpuck.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace rt = kestrova_platform::runtime;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

constexpr std::size_t kEnvelopes = 200'000;
constexpr int kRoundsEach = 5;

// One depth envelope as the relay packs it.
std::string depth_envelope(std::uint64_t seq) {
  char buffer[256];
  char* p = mp_encode_map(buffer, 9);
  const auto key = [&](const char* k) { p = mp_encode_str(p, k, static_cast<std::uint32_t>(std::strlen(k))); };
  key("seq");
  p = mp_encode_uint(p, seq);
  key("type");
  p = mp_encode_str(p, "depth", 5);
  key("symbol");
  p = mp_encode_str(p, "AAPL", 4);
  key("position");
  p = mp_encode_uint(p, seq % 20);
  key("operation");
  p = mp_encode_uint(p, 1);
  key("side");
  p = mp_encode_str(p, seq % 2 == 0 ? "bid" : "ask", 3);
  key("price");
  p = mp_encode_double(p, 190.25 + static_cast<double>(seq % 20) * 0.01);
  key("size");
  p = mp_encode_uint(p, 300 + seq % 7);
  key("exchange");
  p = mp_encode_str(p, "NSDQ", 4);
  return std::string(buffer, p);
}

// The burst as unmasked binary frames, as a server sends them.
std::string burst_frames(std::size_t count) {
  std::string frames;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string payload = depth_envelope(i);
    frames += '\x82';
    if (payload.size() < 126) {
      frames += static_cast<char>(payload.size());
    } else {
      frames += '\x7e';
      frames += static_cast<char>(payload.size() >> 8);
      frames += static_cast<char>(payload.size() & 0xff);
    }
    frames += payload;
  }
  return frames;
}

// Serves `connections` clients one after another: TLS, upgrade, the subscribe request,
// the burst, then reads until the client closes.
class BurstRelay {
 public:
  BurstRelay(const kestrova_test::TestCerts& certs, int connections)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        frames_(burst_frames(kEnvelopes)) {
    tls_.use_certificate_chain_file(certs.server_cert());
    tls_.use_private_key_file(certs.server_key(), asio::ssl::context::pem);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serve_one();
    });
  }
  ~BurstRelay() { thread_.join(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve_one() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    WsStream ws(std::move(socket), tls_);
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    beast::flat_buffer buffer;
    if (!ec) ws.read(buffer, ec);  // the subscribe request
    if (!ec) asio::write(ws.next_layer(), asio::buffer(frames_), ec);
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::string frames_;
  std::thread thread_;
};

// The row our routing makes of a depth envelope.
depthwatch::book::DepthUpdate row_of(depthwatch::l2_types::DepthMessage& depth) {
  const bool plain = depth.operation == 0 || depth.operation == 2;
  return depthwatch::book::DepthUpdate{std::move(depth.exchange), depth.price, depth.size, depth.position,
                                       static_cast<std::uint8_t>(depth.side == "bid" ? 0 : 1),
                                       static_cast<std::uint8_t>(plain ? depth.operation : 1)};
}

// Rows per second from the first row to the last; 0 when not all arrived.
double peer_round(const kestrova_test::TestCerts& certs, unsigned short port) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(certs.ca());
  tls.set_verify_mode(asio::ssl::verify_peer);
  WsStream ws(io, tls);
  tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(port)));
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // SNI (SSL_set_tlsext_host_name is a macro with an old-style cast).
  SSL_ctrl(ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>("localhost"));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost:" + std::to_string(port), "/api/ws/l2");
  ws.write(asio::buffer(std::string(R"({"action":"subscribe","symbol":"AAPL"})")));
  ws.binary(true);

  std::vector<depthwatch::book::DepthUpdate> rows;
  rows.reserve(kEnvelopes);
  beast::flat_buffer buffer;
  Clock::time_point first;
  std::uint64_t last_seq = 0;
  std::uint64_t gaps = 0;
  while (rows.size() < kEnvelopes) {
    buffer.clear();
    ws.read(buffer);
    const auto data = buffer.cdata();
    auto envelope = depthwatch::l2_types::decode_envelope(
        std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!envelope) continue;
    if (rows.empty()) first = Clock::now();
    gaps += last_seq != 0 && envelope->seq > last_seq + 1 ? 1 : 0;
    last_seq = envelope->seq;
    if (auto* depth = std::get_if<depthwatch::l2_types::DepthMessage>(&envelope->message.kind)) {
      rows.push_back(row_of(*depth));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  benchmark::DoNotOptimize(gaps);
  boost::system::error_code ignored;
  ws.close(beast::websocket::close_code::normal, ignored);
  return seconds > 0 ? static_cast<double>(rows.size()) / seconds : 0;
}

// The rows as the program's depth task takes them: a task on the feed's own executor
// (spawned, as there, from the task that subscribes) that waits for the queue and then
// drains what is there. Rows per second from the first row to the last; 0 when not all
// arrived.
double ours_round(rt::Runtime& runtime, const kestrova_test::TestCerts& certs, unsigned short port) {
  auto [stop, shutdown] = rt::make_shutdown_signal();
  depthwatch::ws_client::FeedOptions options;
  options.extra_ca_file = certs.ca();
  const std::string url = "wss://localhost:" + std::to_string(port) + "/api/ws/l2";
  auto rate = runtime.block_on([&, stop = std::move(stop)]() mutable -> rt::Task<double> {
    auto channels = depthwatch::ws_client::subscribe(url, "AAPL", std::nullopt, false, false, std::nullopt, shutdown,
                                                     options);
    // A round that stalls ends the feed (and so the round) once; a time limit on every
    // wait would cost a timer per wait in the measured loop.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer watchdog(executor, 20s);
    watchdog.async_wait([&stop](boost::system::error_code ec) {
      if (!ec) stop.send(true);
    });
    std::size_t received = 0;
    Clock::time_point first;
    Clock::time_point last;
    for (;;) {
      for (auto item = channels.depth_rx.try_recv(); item; item = channels.depth_rx.try_recv()) {
        last = Clock::now();
        if (received++ == 0) first = last;
      }
      if (received >= kEnvelopes || channels.depth_rx.senders_gone()) break;
      auto waiting = channels.depth_rx.wait_ready();
      co_await std::move(waiting);
    }
    watchdog.cancel();
    stop.send(true);
    // Until the feed has ended (its Close sent), so the relay is free for the next round.
    for (;;) {
      auto item = channels.depth_rx.try_recv();
      if (!item && item.error() == rt::QueueError::Closed) break;
      if (!item) {
        auto waiting = channels.depth_rx.wait_ready();
        co_await std::move(waiting);
      }
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    co_return received == kEnvelopes && seconds > 0 ? static_cast<double>(received) / seconds : 0;
  });
  return rate.value_or(0);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_WebSocketFeedVsBeastClient(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto& certs = kestrova_test::test_certs();
  rt::Runtime runtime;
  std::vector<double> ours;
  std::vector<double> peer;
  for (auto _ : state) {
    BurstRelay relay(certs, 2 * kRoundsEach);
    for (int round = 0; round < kRoundsEach; ++round) {
      ours.push_back(ours_round(runtime, certs, relay.port()));
      peer.push_back(peer_round(certs, relay.port()));
    }
  }
  const double ours_rate = median(ours);
  const double peer_rate = median(peer);
  state.counters["ours_per_s"] = ours_rate;
  state.counters["beast_per_s"] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? ours_rate / peer_rate : 0;
}
BENCHMARK(BM_WebSocketFeedVsBeastClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
