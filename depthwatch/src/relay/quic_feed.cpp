#include "depthwatch/src/relay/quic_feed.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/src/relay/feed_loop.h"
#include "depthwatch/src/relay/session_wait.h"
#include "depthwatch/src/relay/tunnel.h"
#include "platform/runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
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
// A connection that ended cleanly, with the session's reason when it ended to be made again
// at once (a resynchronisation); or the error that ended it.
using Outcome = std::expected<std::optional<std::string>, std::string>;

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

using relay::Allowance;
using relay::Inbound;
constexpr std::size_t kInboundCapacity = 256;

// One envelope, decoded where it was read, as the routing loop takes it; none when it
// cannot be decoded (the line names `what`).
std::optional<Inbound> decoded(std::span<const std::uint8_t> bytes, const char* what, Allowance::Lease lease,
                               bool stream) {
  auto envelope = l2_types::decode_envelope(as_text(bytes));
  if (!envelope) {
    log().debug("Failed to decode QUIC {}: {}", what, envelope.error());
    return std::nullopt;
  }
  envelope->stream = stream;
  Inbound item{Inbound::Kind::Envelopes};
  item.envelopes.push_back(std::move(*envelope));
  item.lease = std::move(lease);
  return item;
}

Inbound lost(std::string reason) {
  Inbound item{Inbound::Kind::Lost};
  item.text = std::move(reason);
  return item;
}

// Reads datagrams as they come (see session_wait.h); the queue and the read-ahead are
// bounded, so a slow consumer still slows the reading.
asio::awaitable<void> read_datagrams(quic::Connection connection, rt::QueueSender<Inbound> out,
                                     std::shared_ptr<Allowance> read_ahead) {
  for (;;) {
    auto reading = connection.read_datagram();
    auto datagram = co_await std::move(reading);
    std::optional<Inbound> item;
    if (datagram) {
      auto taking = read_ahead->take(std::min(datagram->size(), kReadAheadBytes));
      Allowance::Lease lease = co_await std::move(taking);
      item = decoded(*datagram, "datagram", std::move(lease), false);
      if (!item) continue;
    } else {
      item = lost("QUIC datagram read error: " + datagram.error().text);
    }
    const bool is_lost = item->kind == Inbound::Kind::Lost;
    auto sending = out.send(std::move(*item));
    auto sent = co_await std::move(sending);
    if (!sent || is_lost) co_return;
  }
}

enum class StreamRead { Done, Failed, Stalled };

// Fills `into` from the stream; Stalled when no byte came for `stall`.
asio::awaitable<StreamRead> read_fully(quic::Stream& stream, std::span<std::uint8_t> into,
                                       std::chrono::milliseconds stall) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  std::size_t done = 0;
  while (done < into.size()) {
    timer.expires_after(stall);
    auto race = stream.read_some(into.subspan(done)) || timer.async_wait(asio::use_awaitable);
    auto woke = co_await std::move(race);
    if (woke.index() == 1) co_return StreamRead::Stalled;
    const auto& got = std::get<0>(woke);
    if (!got || *got == 0) co_return StreamRead::Failed;
    done += *got;
  }
  co_return StreamRead::Done;
}

// The first unidirectional stream a server opens, and the step between its streams.
constexpr std::int64_t kFirstRelayStream = 3;
constexpr std::int64_t kStreamIdStep = 4;

// The relay's unidirectional streams in the order it opened them (by stream id). They are
// read side by side, and what each brought is handed to the routing in that order: a
// message never overtakes one the relay sent before it on another stream (a row would
// otherwise reach the book before the snapshot it follows, and be wiped by it).
//
// A stream the relay reset is done as soon as its reader hears of it, with nothing (also
// one whose reset was the first the transport heard of it: it is accepted all the same).
// A stream that brings nothing for the stall time is given up, and the streams behind it
// go on. So is a stream the relay opened whose first bytes never came, once the streams
// after it have waited that long. A second stream given up within twice the stall time
// of the first is a relay holding its streams open: the connection counts as broken.
//
// Used on the connection's executor only (the acceptor, the readers and the hand-over are
// tasks of that one thread), so nothing here is locked.
class StreamOrder {
 public:
  StreamOrder(std::chrono::milliseconds stall, std::shared_ptr<Allowance> read_ahead)
      : stall_(stall), read_ahead_(std::move(read_ahead)) {
    auto [changes, unused] = rt::make_watch<std::uint64_t>(0);
    changes_ = std::move(changes);
  }

  // A stream the relay opened; false when its turn is over already (given up waiting for).
  bool opened(std::int64_t id) {
    if (id < head_) return false;
    entries_.emplace(id, Entry{});
    changed();
    return true;
  }
  // What of the read-ahead counts as free for the stream: for the next one to hand over,
  // what the streams after it hold while they wait for it (else it could wait for them in
  // turn); for the others nothing.
  [[nodiscard]] std::size_t free_for(std::int64_t id) const {
    if (id != head_) return 0;
    std::size_t held = 0;
    for (const auto& [other, entry] : entries_) {
      if (entry.item) held += entry.item->lease.amount();
    }
    return held;
  }
  // What the stream brought: its envelope, or none (failed, undecodable, too large).
  void done(std::int64_t id, std::optional<Inbound> item) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.done) return;
    it->second.done = true;
    it->second.item = std::move(item);
    changed();
    read_ahead_->wake();  // the next stream to hand over may read in its place
  }
  // The stream brought nothing for the stall time and is given up.
  void stalled(std::int64_t id) {
    log().warn("QUIC uni stream dropped: nothing arrived for {}", relay::delay_text(stall_));
    const auto now = std::chrono::steady_clock::now();
    stalls_ = last_stall_ && now - *last_stall_ < 2 * stall_ ? stalls_ + 1 : 1;
    last_stall_ = now;
    if (stalls_ >= 2 && !broken_) {
      broken_ = fmt::format("QUIC relay holds its streams open: {} streams brought nothing for {}", stalls_,
                            relay::delay_text(stall_));
    }
    done(id, std::nullopt);
  }
  // The connection is lost (the streams can no longer be accepted).
  void fail(std::string reason) {
    if (!broken_) broken_ = std::move(reason);
    changed();
  }

  // The next envelope in stream order, waiting for it; or the loss of the connection.
  asio::awaitable<Inbound> next() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      auto changes = changes_.subscribe();  // has seen every change so far: none is missed
      if (broken_) co_return lost(*broken_);
      auto head = entries_.find(head_);
      if (head != entries_.end()) {
        gap_since_.reset();
        if (head->second.done) {
          std::optional<Inbound> item = std::move(head->second.item);
          entries_.erase(head);
          advance(head_ + kStreamIdStep);
          if (item) co_return std::move(*item);
          continue;
        }
      } else if (!entries_.empty()) {
        // Later streams came, this one did not (yet: their first packets may overtake).
        const auto now = std::chrono::steady_clock::now();
        if (!gap_since_) gap_since_ = now;
        if (now - *gap_since_ >= stall_) {
          log().warn("QUIC uni stream {} never arrived: given up after {}", head_, relay::delay_text(stall_));
          advance(entries_.begin()->first);
          continue;
        }
        timer.expires_at(*gap_since_ + stall_);
        auto race = changes.wait_ready() || timer.async_wait(asio::use_awaitable);
        co_await std::move(race);
        continue;
      }
      auto waiting = changes.wait_ready();
      co_await std::move(waiting);
    }
  }

 private:
  struct Entry {
    bool done = false;
    std::optional<Inbound> item;
  };

  void changed() {
    changes_.send_modify([](std::uint64_t& n) { ++n; });
  }
  void advance(std::int64_t to) {
    head_ = to;
    gap_since_.reset();
    read_ahead_->wake();  // the next stream to hand over may read in the place of those after it
  }

  const std::chrono::milliseconds stall_;
  std::shared_ptr<Allowance> read_ahead_;
  std::map<std::int64_t, Entry> entries_;  // accepted and not yet handed over, by id
  std::int64_t head_ = kFirstRelayStream;
  std::optional<std::chrono::steady_clock::time_point> gap_since_;  // the head missing since
  std::optional<std::chrono::steady_clock::time_point> last_stall_;
  int stalls_ = 0;  // streams given up close together, up to the last one
  std::optional<std::string> broken_;
  rt::WatchSender<std::uint64_t> changes_;
};

// The least a stream counts against the read-ahead, whatever its size: what keeping it
// costs besides its payload. Bounds how many small envelopes may wait behind a stalled one.
constexpr std::size_t kStreamKeeping = 512;

// One unidirectional stream of the relay: a 4-byte big-endian length, then one envelope of
// that length. The stream is dropped after it, or at any failure, without reading further;
// its envelope goes to the stream order once it is complete.
asio::awaitable<void> read_stream(quic::Stream stream, std::shared_ptr<StreamOrder> order,
                                  std::shared_ptr<Allowance> read_ahead, std::chrono::milliseconds stall) {
  const std::int64_t id = stream.id();
  std::array<std::uint8_t, 4> prefix{};
  auto reading_prefix = read_fully(stream, prefix, stall);
  const StreamRead got_prefix = co_await std::move(reading_prefix);
  if (got_prefix == StreamRead::Stalled) order->stalled(id);
  if (got_prefix != StreamRead::Done) {
    order->done(id, std::nullopt);
    co_return;
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxStreamPayload) {
    log().warn("QUIC reliable stream payload too large: {} bytes", length);
    order->done(id, std::nullopt);
    co_return;
  }
  auto taking = read_ahead->take(std::max<std::size_t>(length, kStreamKeeping),
                                 [order, id] { return order->free_for(id); });
  Allowance::Lease lease = co_await std::move(taking);
  std::vector<std::uint8_t> payload(length);
  auto reading = read_fully(stream, payload, stall);
  const StreamRead got = co_await std::move(reading);
  if (got == StreamRead::Stalled) order->stalled(id);
  if (got != StreamRead::Done) {
    order->done(id, std::nullopt);
    co_return;
  }
  // Done with the stream: the relay may open the next one while this envelope waits.
  { auto finished = std::move(stream); }
  order->done(id, decoded(payload, "stream payload", std::move(lease), true));
}

// Accepts the relay's unidirectional streams (as many as the transport lets it open at
// once) and starts a reader for each on this task's executor.
asio::awaitable<void> accept_streams(quic::Connection connection, std::shared_ptr<StreamOrder> order,
                                     std::shared_ptr<Allowance> read_ahead, std::chrono::milliseconds stall,
                                     std::function<void(asio::awaitable<void>)> start) {
  for (;;) {
    auto accepting = connection.accept_uni_stream();
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
      order->fail("QUIC uni stream accept error: " + accepted.error().text);
      co_return;
    }
    const std::int64_t id = accepted->id();
    if (!order->opened(id)) {
      log().debug("QUIC uni stream {} came after its turn: dropped", id);
      continue;  // dropping it stops it
    }
    start(read_stream(std::move(*accepted), order, read_ahead, stall));
  }
}

// Reads the relay's unidirectional streams and hands their envelopes over in the order the
// relay opened them. The acceptor and the readers end with this task.
asio::awaitable<void> read_streams(quic::Connection connection, rt::QueueSender<Inbound> out,
                                   std::shared_ptr<Allowance> read_ahead, std::chrono::milliseconds stall) {
  // The helpers' cancellation signals; each helper takes its own out when it ends.
  using Signals = std::list<std::shared_ptr<asio::cancellation_signal>>;
  auto helpers = std::make_shared<Signals>();
  struct StopHelpers {
    std::shared_ptr<Signals> helpers;
    ~StopHelpers() {
      for (auto& signal : Signals(*helpers)) signal->emit(asio::cancellation_type::all);
    }
  } stop_helpers{helpers};
  auto executor = co_await asio::this_coro::executor;
  std::function<void(asio::awaitable<void>)> start = [helpers, executor](asio::awaitable<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const auto entry = helpers->insert(helpers->end(), signal);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [helpers, entry, signal](std::exception_ptr) {
                     helpers->erase(entry);
                   }));
  };
  auto order = std::make_shared<StreamOrder>(stall, read_ahead);
  start(accept_streams(std::move(connection), order, read_ahead, stall, start));
  for (;;) {
    auto taking = order->next();
    Inbound item = co_await std::move(taking);
    const bool is_lost = item.kind == Inbound::Kind::Lost;
    auto sending = out.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent || is_lost) co_return;
  }
}

// Watches the request stream: one that can no longer send (the relay asked it to stop, or
// reset it) would swallow every later depth change, so the connection ends and the next
// one sends the depth again. A closed connection is the readers' to tell.
asio::awaitable<void> watch_requests(quic::Stream& requests, quic::Connection connection,
                                     rt::QueueSender<Inbound> out) {
  auto waiting = requests.send_stopped();
  const quic::QuicError why = co_await std::move(waiting);
  if (connection.is_closed()) co_return;
  auto sending = out.send(lost("QUIC request stream can no longer send: " + why.text));
  (void)co_await std::move(sending);
}

// The set-depth line on the request stream.
asio::awaitable<std::expected<void, std::string>> write_depth(const Feed& feed, quic::Stream& requests,
                                                              std::int32_t depth) {
  // (The stream takes a view: the line must outlive the awaited write.)
  const std::string line = relay::set_depth_request(feed.symbol, depth, relay::Transport::Quic);
  auto write = requests.write_all(line);
  auto wrote = co_await std::move(write);
  if (!wrote) co_return std::unexpected(wrote.error().text);
  co_return std::expected<void, std::string>{};
}

// Routes the envelopes of datagrams and streams (feed_loop.h) until the connection or the
// feed is to end; success when it ended cleanly.
asio::awaitable<Outcome> receive(Feed& feed, relay::FeedSenders& senders, const quic::Connection& connection,
                                 quic::Stream& requests) {
  relay::LoopHooks hooks;
  hooks.transport = "QUIC";
  // A stream that can no longer send ends the connection (watch_requests).
  hooks.send_depth = [&](std::int32_t depth) { return write_depth(feed, requests, depth); };
  hooks.track_sequence = &track_sequence;
  hooks.finish = [&](const relay::LoopResult& result) -> asio::awaitable<void> {
    if (result.how == relay::LoopEnd::Stop) {
      log().info("L2 QUIC: shutdown signal for {}", feed.symbol);
      connection.close(0, "shutdown");
    } else if (result.how == relay::LoopEnd::Resync) {
      // Its envelopes still on the way are left behind with it.
      connection.close(0, "resync");
    }
    co_return;  // otherwise the connection is released without an explicit close
  };
  auto read_ahead = std::make_shared<Allowance>(kReadAheadBytes);
  const std::chrono::milliseconds stall = feed.options.timings.stream_stall;
  auto running = relay::run_connection(
      feed.sources, senders, log(), feed.symbol, hooks, kInboundCapacity,
      [&](rt::QueueSender<Inbound> out, relay::SessionTasks& helpers) {
        helpers.add(rt::spawn(read_datagrams(connection, out, read_ahead)));
        helpers.add(rt::spawn(watch_requests(requests, connection, out)));
        helpers.add(rt::spawn(read_streams(connection, std::move(out), read_ahead, stall)));
      });
  const relay::LoopResult result = co_await std::move(running);
  if (result.how == relay::LoopEnd::Lost) co_return std::unexpected(result.reason);
  if (result.how == relay::LoopEnd::Resync) co_return Outcome{result.reason};
  co_return Outcome{};
}

// One connection: address, handshake (given up at any change of the shutdown signal),
// authentication, subscription, then the receive loop. Success when it ended cleanly.
asio::awaitable<Outcome> connect_and_run(Feed& feed, relay::FeedSenders& senders, relay::LinkReporter& link) {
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
  if (reply->find("\"ok\"") == std::string::npos) {
    co_return std::unexpected("QUIC auth failed: " + relay::without_key(std::move(*reply), key.value_or("")));
  }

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
  relay::DepthSender send_depth = [&](std::int32_t depth) { return write_depth(feed, *requests, depth); };
  auto telling_depth = relay::tell_new_connection_depth(feed.sources, log(), "QUIC", feed.symbol, send_depth);
  auto told_depth = co_await std::move(telling_depth);
  if (!told_depth) co_return std::unexpected(told_depth.error());
  feed.connected->store(true);
  log().info("{} QUIC: authenticated and subscribed to {}{}", feed.l1_only ? "L1" : "L2", feed.symbol,
             feed.with_luld ? " (with LULD)" : "");
  auto telling = link.up();
  co_await std::move(telling);

  auto receiving = receive(feed, senders, connection, *requests);
  co_return co_await std::move(receiving);
}

// One attempt for the reconnect loop: the connection, its outcome line, the flag.
asio::awaitable<relay::Attempt> attempt(Feed& feed, relay::FeedSenders& senders, relay::LinkReporter& link) {
  auto connection = connect_and_run(feed, senders, link);
  const Outcome outcome = co_await std::move(connection);
  std::string line;
  if (outcome && outcome->has_value() && !relay::stop_requested(feed.sources.shutdown)) {
    log().info("L2 QUIC: connecting again for {} to resynchronise ({})", feed.symbol, **outcome);
    feed.connected->store(false);
    co_return relay::Attempt{relay::Attempt::How::Again, std::move(**outcome)};
  }
  if (outcome) {
    line = fmt::format("L2 QUIC: clean disconnect for {}", feed.symbol);
    log().info("{}", line);
  } else {
    line = fmt::format("L2 QUIC connection error for {}: {}", feed.symbol, outcome.error());
    log().warn("{}", line);
  }
  feed.connected->store(false);
  if (relay::stop_requested(feed.sources.shutdown)) co_return relay::Attempt{};
  co_return relay::Attempt{relay::Attempt::How::Lost, std::move(line)};
}

asio::awaitable<void> run_feed(Feed feed, relay::FeedSenders senders) {
  auto running = relay::keep_connecting(
      feed.sources, senders, log(), "QUIC", feed.symbol, feed.options.timings.reconnect_delay,
      feed.options.turns.get(),
      [&](relay::LinkReporter& link) { return attempt(feed, senders, link); });
  co_await std::move(running);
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
                               bool with_luld, bool l1_only, std::optional<std::int32_t> depth,
                               rt::ShutdownReceiver shutdown, FeedOptions options) {
  auto queues = relay::make_feed_queues();
  Feed feed{std::move(address),
            std::move(symbol),
            std::move(api_key),
            with_luld,
            l1_only,
            relay::FeedSources{std::move(shutdown), std::move(queues.control_rx), true, depth},
            queues.channels.feed_connected,
            std::move(options)};
  // The coroutine keeps its own copies of what it is given.
  rt::spawn_detached(run_feed(std::move(feed), std::move(queues.senders)));
  return std::move(queues.channels);
}

}  // namespace depthwatch::quic_client
