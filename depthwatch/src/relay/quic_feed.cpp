#include "depthwatch/src/relay/quic_feed.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/session_wait.h"
#include "depthwatch/src/relay/tunnel.h"
#include "platform/runtime/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace depthwatch::quic_client {

namespace asio = boost::asio;
namespace quic = kestrova_platform::quic;
namespace rt = kestrova_platform::runtime;
using namespace asio::experimental::awaitable_operators;
using Outcome = std::expected<void, std::string>;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("depthwatch::quic_client");
  return logger;
}

// What the feed task keeps for its whole life, across connections.
struct Feed {
  std::string address;
  std::string symbol;
  std::optional<std::string> api_key;
  bool with_luld = false;
  bool l1_only = false;
  relay::FeedSources sources;  // shutdown signal and control queue
  std::shared_ptr<std::atomic<bool>> connected;
  FeedOptions options;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the connection's readers hand to the receive loop (one envelope's bytes, or the loss
// of the connection), and the watcher's wake-up.
struct Inbound {
  enum class Kind { Datagram, StreamPayload, Lost, Wake };
  Kind kind = Kind::Lost;
  std::vector<std::uint8_t> bytes;
  std::string error;  // Lost: the line to log and the connection's error text
};
constexpr std::size_t kInboundCapacity = 256;

// Reads datagrams as they come (see session_wait.h); the queue is bounded, so a slow
// consumer still slows the reading.
asio::awaitable<void> read_datagrams(quic::Connection connection, rt::QueueSender<Inbound> out) {
  for (;;) {
    auto reading = connection.read_datagram();
    auto datagram = co_await std::move(reading);
    Inbound item;
    if (datagram) {
      item.kind = Inbound::Kind::Datagram;
      item.bytes = std::move(*datagram);
    } else {
      item.error = "QUIC datagram read error: " + datagram.error().text;
    }
    const bool lost = item.kind == Inbound::Kind::Lost;
    auto sending = out.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent || lost) co_return;
  }
}

// Reads the relay's unidirectional streams one after another: a 4-byte big-endian length,
// then one envelope of that length; the stream is dropped after it, or at any failure,
// without reading further.
asio::awaitable<void> read_streams(quic::Connection connection, rt::QueueSender<Inbound> out) {
  for (;;) {
    auto accepting = connection.accept_uni_stream();
    auto accepted = co_await std::move(accepting);
    Inbound item;
    if (!accepted) {
      item.error = "QUIC uni stream accept error: " + accepted.error().text;
      auto sending = out.send(std::move(item));
      (void)co_await std::move(sending);
      co_return;
    }
    quic::Stream stream = std::move(*accepted);
    std::array<std::uint8_t, 4> prefix{};
    auto read_prefix = stream.read_exact(prefix);
    auto got_prefix = co_await std::move(read_prefix);
    if (!got_prefix) continue;
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > kMaxStreamPayload) {
      log().warn("QUIC reliable stream payload too large: {} bytes", length);
      continue;
    }
    item.kind = Inbound::Kind::StreamPayload;
    item.bytes.resize(length);
    auto read_payload = stream.read_exact(item.bytes);
    auto got_payload = co_await std::move(read_payload);
    if (!got_payload) continue;
    auto sending = out.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

// Decodes and routes one envelope. True when the consumer is gone.
asio::awaitable<bool> take_envelope(std::span<const std::uint8_t> bytes, const char* what, std::uint64_t& last_seq,
                                    relay::FeedRouter& router) {
  auto envelope = l2_types::decode_envelope(as_text(bytes));
  if (!envelope) {
    log().debug("Failed to decode QUIC {}: {}", what, envelope.error());
    co_return false;
  }
  track_sequence(envelope->seq, last_seq);
  auto routed = router.route(envelope->message);
  co_return co_await std::move(routed);
}

// The receive loop of one subscribed connection; the sources in their priority order:
// shutdown signal, control queue, depth gate, then the envelopes of datagrams and streams in
// the order the readers took them.
asio::awaitable<Outcome> receive_loop(Feed& feed, relay::FeedRouter& router, const quic::Connection& connection,
                                      quic::Stream& requests, rt::QueueReceiver<Inbound>& inbound,
                                      relay::SourceLooks& looks) {
  std::uint64_t last_seq = 0;
  relay::DepthSender send_depth = [&](std::int32_t depth) -> asio::awaitable<std::expected<void, std::string>> {
    // (The stream takes a view: the line must outlive the awaited write.)
    const std::string line = relay::set_depth_request(feed.symbol, depth, relay::Transport::Quic);
    auto write = requests.write_all(line);
    auto wrote = co_await std::move(write);
    if (!wrote) co_return std::unexpected(wrote.error().text);
    co_return std::expected<void, std::string>{};
  };
  for (;;) {
    auto looking = relay::take_source_news(feed.sources, router, log(), "QUIC", feed.symbol, send_depth);
    const relay::SourceNews news = co_await std::move(looking);
    if (news == relay::SourceNews::Stop) {
      log().info("L2 QUIC: shutdown signal for {}", feed.symbol);
      connection.close(0, "shutdown");
      co_return Outcome{};
    }
    if (news == relay::SourceNews::Handled) continue;
    auto next = inbound.try_recv();
    if (!next) {
      looks.looked();
      auto waiting = inbound.wait_ready();
      co_await std::move(waiting);
      continue;
    }
    switch (next->kind) {
      case Inbound::Kind::Wake:
        looks.woken();
        continue;
      case Inbound::Kind::Lost:
        log().error("{}", next->error);
        co_return std::unexpected(next->error);
      case Inbound::Kind::Datagram:
      case Inbound::Kind::StreamPayload:
        break;
    }
    const bool datagram = next->kind == Inbound::Kind::Datagram;
    auto taken = take_envelope(next->bytes, datagram ? "datagram" : "stream payload", last_seq, router);
    const bool gone = co_await std::move(taken);
    if (gone) co_return Outcome{};  // the connection is released without an explicit close
  }
}

// Runs the receive loop with its helper tasks: the two readers and the watcher of the other
// sources (session_wait.h), all stopped before it returns.
asio::awaitable<Outcome> receive(Feed& feed, relay::FeedRouter& router, const quic::Connection& connection,
                                 quic::Stream& requests) {
  auto [inbound_tx, inbound] = rt::make_queue<Inbound>(kInboundCapacity);
  relay::SourceLooks looks;
  relay::SessionTasks helpers;
  helpers.add(rt::spawn(read_datagrams(connection, inbound_tx)));
  helpers.add(rt::spawn(read_streams(connection, inbound_tx)));
  Inbound wake;
  wake.kind = Inbound::Kind::Wake;
  helpers.add(rt::spawn(relay::watch_sources(feed.sources, router.gate_changes(), std::nullopt,
                                             looks.receiver(), std::move(inbound_tx), std::move(wake))));
  auto looping = receive_loop(feed, router, connection, requests, inbound, looks);
  Outcome outcome = co_await std::move(looping);
  auto stopping = helpers.stop();
  co_await std::move(stopping);
  co_return outcome;
}

// One connection: address, handshake (given up at any change of the shutdown signal),
// authentication, subscription, then the receive loop. Success when it ended cleanly.
asio::awaitable<Outcome> connect_and_run(Feed& feed, relay::FeedRouter& router) {
  auto resolving = quic::resolve_quic_url(feed.address);
  auto target = co_await std::move(resolving);
  if (!target) co_return std::unexpected(target.error());

  quic::ConnectOptions options;
  options.target = *target;
  options.alpn = {kAlpn};
  options.timings = feed.options.timings.transport;
  options.extra_ca_file = feed.options.extra_ca_file;
  auto connecting = quic::Connection::connect(std::move(options));
  auto handshake = feed.sources.shutdown.wait_ready() || std::move(connecting);
  auto shaken = co_await std::move(handshake);
  if (shaken.index() == 0) co_return Outcome{};  // the session is ending: no request goes out
  auto& opened = std::get<1>(shaken);
  if (!opened) co_return std::unexpected(opened.error().text);
  const quic::Connection connection = std::move(*opened);
  log().info("L2 QUIC: connected to {}", connection.remote_text());

  auto opening = connection.open_bidi_stream();
  auto requests = co_await std::move(opening);
  if (!requests) co_return std::unexpected(requests.error().text);
  std::optional<std::string_view> key;
  if (feed.api_key) key = *feed.api_key;
  // Each line lives in a named local: the stream's write takes a view of it.
  const std::string auth_line = relay::auth_request(key);
  auto auth = requests->write_all(auth_line);
  auto authed = co_await std::move(auth);
  if (!authed) co_return std::unexpected(authed.error().text);
  auto reading = read_line(*requests);
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->find("\"ok\"") == std::string::npos) co_return std::unexpected("QUIC auth failed: " + *reply);

  const std::string subscribe_line = relay::subscribe_request(feed.symbol, feed.l1_only, relay::Transport::Quic);
  auto subscribe_write = requests->write_all(subscribe_line);
  auto subscribed = co_await std::move(subscribe_write);
  if (!subscribed) co_return std::unexpected(subscribed.error().text);
  if (feed.with_luld) {
    const std::string luld_line = relay::luld_request(feed.symbol, relay::Transport::Quic);
    auto luld_write = requests->write_all(luld_line);
    auto luld = co_await std::move(luld_write);
    if (!luld) co_return std::unexpected(luld.error().text);
  }
  feed.connected->store(true);
  log().info("{} QUIC: authenticated and subscribed to {}{}", feed.l1_only ? "L1" : "L2", feed.symbol,
             feed.with_luld ? " (with LULD)" : "");

  auto receiving = receive(feed, router, connection, *requests);
  co_return co_await std::move(receiving);
}

asio::awaitable<void> run_feed(Feed feed, relay::FeedSenders senders) {
  relay::FeedRouter router(std::move(senders), feed.options.depth_gate);
  for (;;) {
    if (relay::stop_requested(feed.sources.shutdown)) {
      log().info("L2 QUIC task: shutdown before connect for {}", feed.symbol);
      co_return;
    }
    auto connection = connect_and_run(feed, router);
    const Outcome outcome = co_await std::move(connection);
    if (outcome) {
      log().info("L2 QUIC: clean disconnect for {}", feed.symbol);
    } else {
      log().warn("L2 QUIC connection error for {}: {}", feed.symbol, outcome.error());
    }
    feed.connected->store(false);
    if (relay::stop_requested(feed.sources.shutdown)) co_return;
    log().info("L2 QUIC disconnected for {}, reconnecting in {}...", feed.symbol,
               relay::delay_text(feed.options.timings.reconnect_delay));
    auto waiting = relay::wait_to_reconnect(feed.sources.shutdown, router, feed.options.timings.reconnect_delay);
    const bool again = co_await std::move(waiting);
    if (!again) co_return;
  }
}

}  // namespace

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = last_seq;
  const std::uint64_t missed = relay::track_gap(seq, last_seq);
  if (missed != 0) log().warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, last, seq);
}

asio::awaitable<std::expected<std::string, std::string>> read_line(quic::Stream& stream) {
  auto reading = tunnel_client::read_line(stream);
  auto line = co_await std::move(reading);
  if (!line) co_return std::unexpected(line.error().full());
  co_return std::move(*line);
}

SubscriptionChannels subscribe(std::string address, std::string symbol, std::optional<std::string> api_key,
                               bool with_luld, bool l1_only, rt::ShutdownReceiver shutdown, FeedOptions options) {
  auto queues = relay::make_feed_queues();
  Feed feed{std::move(address),
            std::move(symbol),
            std::move(api_key),
            with_luld,
            l1_only,
            relay::FeedSources{std::move(shutdown), std::move(queues.control_rx)},
            queues.channels.feed_connected,
            std::move(options)};
  // The coroutine keeps its own copies of what it is given.
  rt::spawn_detached(run_feed(std::move(feed), std::move(queues.senders)));
  return std::move(queues.channels);
}

}  // namespace depthwatch::quic_client
