#include "depthwatch/src/relay/ws_feed.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/feed_loop.h"
#include "depthwatch/src/relay/session_wait.h"
#include "platform/runtime/runtime.h"
#include "platform/websocket/address.h"
#include "platform/websocket/async_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace depthwatch::ws_client {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
namespace ws = kestrova_platform::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kKeyParameter = "api_key";
constexpr const char* kClosedByRelay = "L2 WS: the relay closed the connection";

// "8 s", or "400 ms" for a limit of no whole seconds (tests).
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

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

using Attempt = relay::Attempt;
using How = Attempt::How;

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

// Bytes read ahead of the routing: the connection's own read-ahead and as much again
// decoded and waiting to be routed.
constexpr std::size_t kReadAheadBytes = 1u << 20;
constexpr std::size_t kInboundCapacity = 64;
// Envelopes per hand-over at most: about what one read of the connection brings, and a
// batch small enough to be made from memory the allocator has at hand.
constexpr std::size_t kBatchEnvelopes = 256;
// At the program's end the connection still gets its Close, but the answer is not awaited
// for longer than this.
constexpr std::chrono::milliseconds kFarewellLimit{500};

// Takes the relay's messages as they come, every message read ahead at once, decodes the
// binary ones and hands them over in batches (see feed_loop.h); the read-ahead allowance
// is bounded, so a slow consumer still slows the reading. Ends after the connection's end.
asio::awaitable<void> read_messages(std::shared_ptr<ws::AsyncWebSocket> socket, rt::QueueSender<relay::Inbound> out,
                                    std::shared_ptr<relay::Allowance> read_ahead, std::chrono::milliseconds give_up_after) {
  std::vector<ws::Message> messages;
  relay::Inbound batch{relay::Inbound::Kind::Envelopes};
  std::size_t batch_bytes = 0;
  // Hands over the envelopes decoded so far, then `item` if it is given. False when the
  // session no longer reads.
  const auto hand_over = [&](std::optional<relay::Inbound> item) -> asio::awaitable<bool> {
    if (!batch.envelopes.empty()) {
      auto taking = read_ahead->take(std::min(batch_bytes, read_ahead->total()));
      batch.lease = co_await std::move(taking);
      auto sending = out.send(std::exchange(batch, relay::Inbound{relay::Inbound::Kind::Envelopes}));
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    batch_bytes = 0;
    if (!item) co_return true;
    auto sending = out.send(std::move(*item));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  };
  const auto lost = [](std::string reason, bool log_loss) {
    relay::Inbound item{relay::Inbound::Kind::Lost};
    item.text = std::move(reason);
    item.log_loss = log_loss;
    return item;
  };
  for (;;) {
    auto waiting = socket->wait_ready();
    co_await std::move(waiting);
    messages.clear();
    const std::optional<ws::WsError> end = socket->try_receive_all(messages);
    for (ws::Message& message : messages) {
      if (message.type == ws::MessageType::Binary) {
        auto envelope = l2_types::decode_envelope(message.data);
        if (!envelope) {
          log().debug("Failed to decode msgpack L2 message: {}", envelope.error());
          continue;
        }
        if (batch.envelopes.empty()) batch.envelopes.reserve(kBatchEnvelopes);
        batch_bytes += message.data.size();
        batch.envelopes.push_back(std::move(*envelope));
        if (batch.envelopes.size() < kBatchEnvelopes) continue;
        auto handing = hand_over(std::nullopt);
        const bool taken = co_await std::move(handing);
        if (!taken) co_return;
        continue;
      }
      std::optional<relay::Inbound> item;
      if (message.type == ws::MessageType::Text) {
        item.emplace(relay::Inbound{relay::Inbound::Kind::Text});
        item->text = std::move(message.data);
      } else {
        item = lost(kClosedByRelay, false);
      }
      auto handing = hand_over(std::move(item));
      const bool taken = co_await std::move(handing);
      if (!taken || message.type == ws::MessageType::Close) co_return;
    }
    std::optional<relay::Inbound> ended;
    if (end) {
      // A Close the peer sent, or one of ours, is the ordinary end of a connection.
      if (end->kind == ws::WsErrorKind::Closed) {
        ended = lost(kClosedByRelay, false);
      } else if (end->kind == ws::WsErrorKind::Unanswered) {
        ended = lost("L2 WS: no answer from the relay for " + limit_text(give_up_after), true);
      } else {
        ended = lost("L2 WS error: " + end->text, true);
      }
    }
    auto handing = hand_over(std::move(ended));
    const bool taken = co_await std::move(handing);
    if (!taken || end) co_return;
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
asio::awaitable<void> finish(Feed& feed, ws::AsyncWebSocket& socket) {
  auto closing = socket.close();
  (void)co_await std::move(closing);
  feed.connected->store(false);
}

// The feed task is being stopped from outside (the program ends): the relay still gets a
// Close message, within a short limit, before the connection goes. Runs with the task's
// cancellation state reset.
asio::awaitable<void> farewell(Feed& feed, ws::AsyncWebSocket& socket) {
  feed.connected->store(false);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kFarewellLimit);
  auto race = socket.close() || limit.async_wait(asio::use_awaitable);
  (void)co_await std::move(race);
}

// One connected session: the subscription, then the routing of the relay's messages with
// the reader (feed_loop.h) until the connection goes or the feed is to end.
asio::awaitable<Attempt> run_session(Feed& feed, relay::FeedSenders& senders, relay::LinkReporter& link,
                                   const std::shared_ptr<ws::AsyncWebSocket>& socket) {
  auto subscribe_message =
      socket->send_text(relay::subscribe_request(feed.symbol, feed.l1_only, relay::Transport::WebSocket));
  auto subscribed = co_await std::move(subscribe_message);
  if (!subscribed) {
    std::string line = "L2 WS subscribe send failed: " + subscribed.error().text;
    log().warn("{}", line);
    socket->abort();
    co_return Attempt{How::BackOff, std::move(line)};
  }
  if (feed.with_luld) {
    auto luld_message = socket->send_text(relay::luld_request(feed.symbol, relay::Transport::WebSocket));
    auto luld = co_await std::move(luld_message);
    if (!luld) log().warn("L2 WS LULD subscribe send failed: {}", luld.error().text);
  }
  relay::DepthSender send_depth = [&](std::int32_t depth) -> asio::awaitable<std::expected<void, std::string>> {
    auto send = socket->send_text(relay::set_depth_request(feed.symbol, depth, relay::Transport::WebSocket));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().text);
    co_return std::expected<void, std::string>{};
  };
  auto telling_depth = relay::tell_new_connection_depth(feed.sources, log(), "WS", feed.symbol, send_depth);
  auto told_depth = co_await std::move(telling_depth);
  if (!told_depth) {
    // A relay that missed the rows would show its default ones: this connection is no use.
    std::string line = "L2 WS: failed to send set_depth: " + told_depth.error();
    log().warn("{}", line);
    socket->abort();
    co_return Attempt{How::BackOff, std::move(line)};
  }
  feed.connected->store(true);
  log().info("{} WS connected, subscribed to {}{}", feed.l1_only ? "L1" : "L2", feed.symbol,
             feed.with_luld ? " (with LULD)" : "");
  auto telling = link.up();
  co_await std::move(telling);

  relay::LoopHooks hooks;
  hooks.transport = "WS";
  hooks.send_depth = std::move(send_depth);
  hooks.take_text = [&](std::string text) -> asio::awaitable<void> {
    auto taking = take_text(*socket, text);
    co_await std::move(taking);
  };
  hooks.track_sequence = &track_sequence;
  hooks.finish = [&](const relay::LoopResult& result) -> asio::awaitable<void> {
    if (result.how == relay::LoopEnd::Lost) {
      // The connection is gone: dropped without a Close of our own.
      feed.connected->store(false);
      socket->abort();
      co_return;
    }
    if (result.how == relay::LoopEnd::Stop) {
      log().info("L2 WS task: shutdown signal for {}, closing", feed.symbol);
    } else if (result.how == relay::LoopEnd::Resync) {
      log().info("L2 WS: connecting again for {} to resynchronise ({})", feed.symbol, result.reason);
    } else {
      log().debug("Receiver dropped, closing WS");
    }
    auto closing = finish(feed, *socket);
    co_await std::move(closing);
  };
  // The relay's read wait: a quiet connection costs one wake-up per period, nothing more.
  hooks.idle_period = feed.options.timings.read_wait;
  auto read_ahead = std::make_shared<relay::Allowance>(kReadAheadBytes);
  auto running = relay::run_connection(feed.sources, senders, log(), feed.symbol, hooks, kInboundCapacity,
                                       [&](rt::QueueSender<relay::Inbound> out, relay::SessionTasks& helpers) {
                                         helpers.add(rt::spawn(read_messages(socket, std::move(out), read_ahead,
                                                                             feed.options.timings.liveness.give_up_after)));
                                       });
  const relay::LoopResult result = co_await std::move(running);
  if (result.how == relay::LoopEnd::Lost) co_return Attempt{How::Lost, result.reason};
  if (result.how == relay::LoopEnd::Resync && !relay::stop_requested(feed.sources.shutdown)) {
    co_return Attempt{How::Again, result.reason};
  }
  co_return Attempt{};
}

// One attempt: connect (given up at any change of the shutdown signal), then the session.
asio::awaitable<Attempt> connect_and_run(Feed& feed, relay::FeedSenders& senders, relay::LinkReporter& link) {
  ws::ConnectOptions options;
  options.url = feed.address;
  options.extra_ca_file = feed.options.extra_ca_file;
  options.connect_timeout = feed.options.timings.connect_timeout;
  options.read_ahead_bytes = kReadAheadBytes;
  options.liveness = feed.options.timings.liveness;
  auto connecting = ws::AsyncWebSocket::connect(std::move(options));
  auto race = feed.sources.shutdown.wait_ready() || std::move(connecting);
  auto connected = co_await std::move(race);
  if (connected.index() == 0) {
    log().info("L2 WS task: shutdown during connect for {}", feed.symbol);
    co_return Attempt{};
  }
  auto& opened = std::get<1>(connected);
  if (!opened) {
    std::string reason = fmt::format("L2 WS connect failed ({}): {}", feed.display, opened.error().text);
    log().warn("{}", reason);
    co_return Attempt{How::Lost, std::move(reason)};
  }
  // Shared with the session's reader task, which may outlive the session by a moment.
  const auto socket = std::make_shared<ws::AsyncWebSocket>(std::move(*opened));
  bool stopped = false;
  Attempt end;
  try {
    auto session = run_session(feed, senders, link, socket);
    end = co_await std::move(session);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  if (stopped) {
    // Asked to stop: the stop is set aside for the Close below, and the task ends after it.
    co_await asio::this_coro::reset_cancellation_state();
    auto leaving = farewell(feed, *socket);
    co_await std::move(leaving);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return end;
}

asio::awaitable<void> run_feed(Feed feed, relay::FeedSenders senders) {
  warn_if_key_unencrypted(feed);
  auto running = relay::keep_connecting(
      feed.sources, senders, log(), "WS", feed.symbol, feed.options.timings.reconnect_delay,
      feed.options.turns.get(),
      [&](relay::LinkReporter& link) { return connect_and_run(feed, senders, link); });
  co_await std::move(running);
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
                               bool with_luld, bool l1_only, std::optional<std::int32_t> depth,
                               rt::ShutdownReceiver shutdown, FeedOptions options) {
  auto queues = relay::make_feed_queues();
  std::string with_key = connection_address(address, api_key);
  std::string display = ws::redact_query_value(with_key, kKeyParameter);
  Feed feed{std::move(symbol),
            std::move(with_key),
            std::move(display),
            api_key.has_value(),
            relay::FeedSources{std::move(shutdown), std::move(queues.control_rx), true, depth},
            queues.channels.feed_connected,
            l1_only,
            with_luld,
            std::move(options)};
  // The coroutine keeps its own copies of what it is given.
  rt::spawn_detached(run_feed(std::move(feed), std::move(queues.senders)));
  return std::move(queues.channels);
}

}  // namespace depthwatch::ws_client
