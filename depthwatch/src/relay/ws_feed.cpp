#include "depthwatch/src/relay/ws_feed.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/session_wait.h"
#include "platform/runtime/runtime.h"
#include "platform/websocket/address.h"
#include "platform/websocket/async_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <utility>
#include <variant>

namespace depthwatch::ws_client {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
namespace ws = kestrova_platform::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kKeyParameter = "api_key";
constexpr const char* kClosedByRelay = "L2 WS: the relay closed the connection";

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("depthwatch::ws_client");
  return logger;
}

// What the feed task keeps for its whole life, across connections.
struct Feed {
  std::string symbol;
  std::string address;  // carries the API key: never logged
  std::string display;  // the address with the key's value left out
  bool key_in_address = false;
  relay::FeedSources sources;  // shutdown signal and control queue
  std::shared_ptr<std::atomic<bool>> connected;
  bool l1_only = false;
  bool with_luld = false;
  FeedOptions options;
};

// How a connected session ended.
enum class SessionEnd {
  Lost,      // closed, ended or failed: wait, then connect again
  BackOff,   // the subscribe request could not be sent: wait, then connect again (no loss line)
  Finished,  // the shutdown signal or a finished session: the task ends
};
struct Ended {
  SessionEnd how = SessionEnd::Finished;
  std::string reason;  // Lost and BackOff: why, for the session
};

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// A key in a plain ws:// address reaches anyone on the way; on this machine only, that is no
// risk. The key itself is never named.
void warn_if_key_unencrypted(const Feed& feed) {
  if (!feed.key_in_address) return;
  auto parsed = ws::parse_address(feed.address);
  if (!parsed || parsed->tls || is_loopback(parsed->host)) return;
  log().warn("L2 WS: the relay address {} is not encrypted (ws://): the API key travels in the clear to {}; "
             "use a wss:// address",
             feed.display, parsed->host);
}

using Received = std::expected<ws::Message, ws::WsError>;

// What the session loop takes from its queue: a message (or the connection's end) from the
// reader, or the watcher's wake-up.
struct Inbound {
  bool wake = false;
  Received received;
};
constexpr std::size_t kInboundCapacity = 64;

// Takes the relay's messages as they come (see session_wait.h); the queue is bounded, so a
// slow consumer still slows the reading. Ends after the connection's end.
asio::awaitable<void> read_messages(std::shared_ptr<ws::AsyncWebSocket> socket, rt::QueueSender<Inbound> out) {
  for (;;) {
    auto receiving = socket->receive();
    Received received = co_await std::move(receiving);
    Inbound next{false, std::move(received)};
    const bool end = !next.received || next.received->type == ws::MessageType::Close;
    auto sending = out.send(std::move(next));
    auto sent = co_await std::move(sending);
    if (!sent || end) co_return;
  }
}

// A relay text message: keep-alive pings are answered, status texts logged.
asio::awaitable<void> take_text(ws::AsyncWebSocket& socket, const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) co_return;  // not JSON: ignored
  const auto type = json.is_object() ? json.find("type") : json.end();
  if (json.is_object() && type != json.end() && type->is_string()) {
    if (*type == "Ping") {
      auto pong = socket.send_text(relay::pong_request());
      (void)co_await std::move(pong);
      co_return;
    }
    if (*type == "Status") {
      log().debug("L2 WS status message: {}", text);
      co_return;
    }
  }
  log().debug("L2 WS unknown text message: {}", text);
}

// Ends a session on this side: a Close message (its outcome does not matter), then the flag.
asio::awaitable<Ended> finish(Feed& feed, ws::AsyncWebSocket& socket) {
  auto closing = socket.close();
  (void)co_await std::move(closing);
  feed.connected->store(false);
  co_return Ended{};
}

// The connection is gone: dropped without a Close of our own.
Ended lost(Feed& feed, ws::AsyncWebSocket& socket, std::string reason) {
  feed.connected->store(false);
  socket.abort();
  return Ended{SessionEnd::Lost, std::move(reason)};
}

// The loop of one subscribed session, until the connection goes or the feed is to end.
// Sources in priority order: shutdown signal, control queue, the relay's messages.
asio::awaitable<Ended> session_loop(Feed& feed, relay::FeedSenders& senders, ws::AsyncWebSocket& socket,
                                    rt::QueueReceiver<Inbound>& inbound, relay::SourceLooks& looks) {
  std::uint64_t last_seq = 0;
  relay::DepthSender send_depth = [&](std::int32_t depth) -> asio::awaitable<std::expected<void, std::string>> {
    auto send = socket.send_text(relay::set_depth_request(feed.symbol, depth, relay::Transport::WebSocket));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().text);
    co_return std::expected<void, std::string>{};
  };
  for (;;) {
    auto looking = relay::take_source_news(feed.sources, log(), "WS", feed.symbol, send_depth);
    const relay::SourceNews news = co_await std::move(looking);
    if (news == relay::SourceNews::Stop) {
      log().info("L2 WS task: shutdown signal for {}, closing", feed.symbol);
      auto closing = finish(feed, socket);
      co_return co_await std::move(closing);
    }
    if (news == relay::SourceNews::Handled) continue;

    auto next = inbound.try_recv();
    if (!next) {
      looks.looked();
      auto waiting = inbound.wait_ready();
      co_await std::move(waiting);
      continue;
    }
    if (next->wake) {
      looks.woken();
      continue;
    }
    Received& received = next->received;
    if (!received) {
      // A Close the peer sent, or one of ours, is the ordinary end of a connection.
      if (received.error().kind == ws::WsErrorKind::Closed) co_return lost(feed, socket, kClosedByRelay);
      const std::string line = "L2 WS error: " + received.error().text;
      log().error("{}", line);
      co_return lost(feed, socket, line);
    }
    ws::Message& message = *received;
    if (message.type == ws::MessageType::Close) co_return lost(feed, socket, kClosedByRelay);
    if (message.type == ws::MessageType::Text) {
      auto text = take_text(socket, message.data);
      co_await std::move(text);
      continue;
    }
    auto envelope = l2_types::decode_envelope(message.data);
    if (!envelope) {
      log().debug("Failed to decode msgpack L2 message: {}", envelope.error());
      continue;
    }
    track_sequence(envelope->seq, last_seq);
    auto routed = quic_client::dispatch_l2_message(envelope->message, senders);
    const bool gone = co_await std::move(routed);
    if (gone) {
      log().debug("Receiver dropped, closing WS");
      auto closing = finish(feed, socket);
      co_return co_await std::move(closing);
    }
  }
}

// One connected session: the subscription, then the loop with its helper tasks (the reader
// and the watcher of the other sources, session_wait.h), all stopped before it returns.
asio::awaitable<Ended> run_session(Feed& feed, relay::FeedSenders& senders, relay::LinkReporter& link,
                                   const std::shared_ptr<ws::AsyncWebSocket>& socket) {
  auto subscribe_message =
      socket->send_text(relay::subscribe_request(feed.symbol, feed.l1_only, relay::Transport::WebSocket));
  auto subscribed = co_await std::move(subscribe_message);
  if (!subscribed) {
    std::string line = "L2 WS subscribe send failed: " + subscribed.error().text;
    log().warn("{}", line);
    socket->abort();
    co_return Ended{SessionEnd::BackOff, std::move(line)};
  }
  if (feed.with_luld) {
    auto luld_message = socket->send_text(relay::luld_request(feed.symbol, relay::Transport::WebSocket));
    auto luld = co_await std::move(luld_message);
    if (!luld) log().warn("L2 WS LULD subscribe send failed: {}", luld.error().text);
  }
  feed.connected->store(true);
  log().info("{} WS connected, subscribed to {}{}", feed.l1_only ? "L1" : "L2", feed.symbol,
             feed.with_luld ? " (with LULD)" : "");
  auto telling = link.up();
  co_await std::move(telling);

  auto [inbound_tx, inbound] = rt::make_queue<Inbound>(kInboundCapacity);
  relay::SourceLooks looks;
  relay::SessionTasks helpers;
  helpers.add(rt::spawn(read_messages(socket, inbound_tx)));
  // The relay's read wait: a quiet connection costs one wake-up per period, nothing more.
  const std::optional<std::chrono::steady_clock::duration> read_wait = feed.options.timings.read_wait;
  helpers.add(rt::spawn(relay::watch_sources(feed.sources, read_wait, looks.receiver(), std::move(inbound_tx),
                                             [] { return Inbound{true, Received{}}; })));
  auto looping = session_loop(feed, senders, *socket, inbound, looks);
  Ended end = co_await std::move(looping);
  auto stopping = helpers.stop();
  co_await std::move(stopping);
  co_return end;
}

asio::awaitable<void> run_feed(Feed feed, relay::FeedSenders senders) {
  relay::LinkReporter link(senders);
  warn_if_key_unencrypted(feed);
  for (;;) {
    if (relay::stop_requested(feed.sources.shutdown)) {
      log().info("L2 WS task: shutdown before connect for {}", feed.symbol);
      co_return;
    }
    ws::ConnectOptions options;
    options.url = feed.address;
    options.extra_ca_file = feed.options.extra_ca_file;
    options.connect_timeout = feed.options.timings.connect_timeout;
    auto connecting = ws::AsyncWebSocket::connect(std::move(options));
    auto race = feed.sources.shutdown.wait_ready() || std::move(connecting);
    auto connected = co_await std::move(race);
    if (connected.index() == 0) {
      log().info("L2 WS task: shutdown during connect for {}", feed.symbol);
      co_return;
    }
    auto& opened = std::get<1>(connected);
    Ended end{SessionEnd::Lost, std::string()};
    if (!opened) {
      end.reason = fmt::format("L2 WS connect failed ({}): {}", feed.display, opened.error().text);
      log().warn("{}", end.reason);
    } else {
      // Shared with the session's reader task, which may outlive the session by a moment.
      const auto socket = std::make_shared<ws::AsyncWebSocket>(std::move(*opened));
      auto session = run_session(feed, senders, link, socket);
      end = co_await std::move(session);
      if (end.how == SessionEnd::Finished) co_return;
    }
    // Told at once, before the wait: the session must not show a dead feed as live.
    auto telling = link.down(end.reason);
    co_await std::move(telling);
    if (end.how == SessionEnd::Lost) {
      log().info("L2 WS disconnected for {}, reconnecting in {}...", feed.symbol,
                 relay::delay_text(feed.options.timings.reconnect_delay));
    }
    auto waiting = relay::wait_to_reconnect(feed.sources.shutdown, feed.options.timings.reconnect_delay);
    const bool again = co_await std::move(waiting);
    if (!again) co_return;
  }
}

}  // namespace

std::string connection_address(std::string_view address, const std::optional<std::string>& api_key) {
  if (!api_key) return std::string(address);
  return ws::append_query_value(address, kKeyParameter, *api_key);
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq) {
  const std::uint64_t last = last_seq;
  const std::uint64_t missed = relay::track_gap(seq, last_seq);
  if (missed != 0) log().warn("L2 seq gap: {} messages missed (last={}, got={})", missed, last, seq);
}

SubscriptionChannels subscribe(std::string address, std::string symbol, std::optional<std::string> api_key,
                               bool with_luld, bool l1_only, rt::ShutdownReceiver shutdown, FeedOptions options) {
  auto queues = relay::make_feed_queues();
  std::string with_key = connection_address(address, api_key);
  std::string display = ws::redact_query_value(with_key, kKeyParameter);
  Feed feed{std::move(symbol),
            std::move(with_key),
            std::move(display),
            api_key.has_value(),
            relay::FeedSources{std::move(shutdown), std::move(queues.control_rx)},
            queues.channels.feed_connected,
            l1_only,
            with_luld,
            std::move(options)};
  // The coroutine keeps its own copies of what it is given.
  rt::spawn_detached(run_feed(std::move(feed), std::move(queues.senders)));
  return std::move(queues.channels);
}

}  // namespace depthwatch::ws_client
