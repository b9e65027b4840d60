#include "depthwatch/src/relay/tunnel.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/protocol.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace depthwatch::tunnel_client {

namespace asio = boost::asio;
namespace quic = kestrova_platform::quic;
namespace rt = kestrova_platform::runtime;
using asio::ip::tcp;

namespace {

constexpr const char* kAlpn = "brisklane-tunnel";
constexpr std::size_t kMaxLine = 4096;
// Per direction and session. Large enough that one socket read fills many QUIC packets and
// one stream read drains a whole receive turn; the transport sends window updates itself
// once enough was read, not at every read.
constexpr std::size_t kCopyBuffer = 64 * 1024;

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("depthwatch::tunnel_client");
  return logger;
}

// The tunnel's one connection (authenticated when present), shared by the accept loop and
// every session.
using Slot = rt::AsyncMutex<SharedConnection>;

// The last session failure, for the tunnel's owner (LocalEndpoint::last_failure).
struct FailureNote {
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex
};

struct Config {
  std::string relay_url;
  std::string api_key;
  std::string service;
  TunnelOptions options;
  std::shared_ptr<FailureNote> failures = std::make_shared<FailureNote>();
};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(endpoint.port())
                         : address.to_string() + ":" + std::to_string(endpoint.port());
}

// The request lines go through a JSON writer: a key or name holding quotes or backslashes
// stays a value.
std::string auth_line(const std::string& api_key) {
  nlohmann::ordered_json request;
  request["action"] = "auth";
  request["api_key"] = api_key;
  return request.dump() + "\n";
}

std::string service_line(const std::string& service) {
  nlohmann::ordered_json request;
  request["service"] = service;
  return request.dump() + "\n";
}

// Bytes 0-4095 and the first invalid position of a UTF-8 text, in the usual decoder's words.
std::optional<std::string> utf8_error(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff);
    }
    if (!ok) return "invalid utf-8 sequence from index " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

bool contains_quoted(const std::string& line, const char* word) {
  return line.find(std::string("\"") + word + "\"") != std::string::npos;
}

template <class T>
std::string outcome_text(const std::expected<T, std::string>& outcome) {
  return outcome ? "Ok(" + std::to_string(*outcome) + ")" : "Err(" + outcome.error() + ")";
}

// ---- forwarding ----------------------------------------------------------------------

std::unique_ptr<std::uint8_t[]> copy_buffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer); }

asio::awaitable<std::expected<std::uint64_t, std::string>> tcp_to_quic(tcp::socket& socket, quic::Stream& stream) {
  const auto buffer = copy_buffer();
  std::uint64_t copied = 0;
  std::expected<std::uint64_t, std::string> outcome;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), kCopyBuffer),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      outcome = std::unexpected(ec.message());
      break;
    }
    auto wrote = co_await stream.write_all(std::span<const std::uint8_t>(buffer.get(), n));
    if (!wrote) {
      outcome = std::unexpected(wrote.error().text);
      break;
    }
    copied += n;
  }
  (void)stream.finish();  // end of stream towards the relay; a failure changes nothing
  if (outcome) outcome = copied;
  co_return outcome;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> quic_to_tcp(quic::Stream& stream, tcp::socket& socket) {
  const auto buffer = copy_buffer();
  std::uint64_t copied = 0;
  std::expected<std::uint64_t, std::string> outcome;
  for (;;) {
    auto got = co_await stream.read_some(std::span<std::uint8_t>(buffer.get(), kCopyBuffer));
    if (!got) {
      outcome = std::unexpected(got.error().text);
      break;
    }
    if (*got == 0) break;  // the relay finished the stream
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buffer.get(), *got),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      outcome = std::unexpected(ec.message());
      break;
    }
    copied += n;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);  // the local client sees end of stream
  if (outcome) outcome = copied;
  co_return outcome;
}

// ---- one local client ----------------------------------------------------------------

// Reuses the slot's connection, or makes a new one; the lock is held throughout, so a
// tunnel never runs two connects at once.
asio::awaitable<std::expected<SharedConnection, TunnelError>> ensure_connection(Slot& slot, const Config& config) {
  auto guard = co_await slot.lock();
  SharedConnection& current = *guard;
  if (current && !current->connection.is_closed()) co_return current;
  if (current) log().info("Tunnel QUIC connection lost, reconnecting...");
  auto fresh = co_await connect_and_auth(config.relay_url, config.api_key, config.options);
  if (!fresh) co_return std::unexpected(fresh.error());
  current = *fresh;  // the old connection is released
  co_return current;
}

asio::awaitable<std::expected<void, TunnelError>> handle_tcp_connection(tcp::socket& socket, const std::string& peer,
                                                                        std::shared_ptr<Slot> slot,
                                                                        const Config& config) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = co_await ensure_connection(*slot, config);
  if (!shared) co_return std::unexpected(shared.error());

  auto stream = co_await (*shared)->connection.open_bidi_stream();
  if (!stream) co_return std::unexpected(TunnelError{"Failed to open tunnel stream", stream.error().text});
  auto sent = co_await stream->write_all(service_line(config.service));
  if (!sent) co_return std::unexpected(TunnelError{"Failed to send service request", sent.error().text});
  auto reply = co_await read_line(*stream);
  if (!reply) co_return std::unexpected(reply.error());
  if (!contains_quoted(*reply, "connected")) co_return std::unexpected(TunnelError{"Tunnel handshake failed: " + *reply, ""});
  log().debug("Tunnel established: {} -> {} (service: {})", peer, config.relay_url, config.service);

  auto up = tcp_to_quic(socket, *stream);
  auto down = quic_to_tcp(*stream, socket);
  auto [sent_bytes, received_bytes] = co_await (std::move(up) && std::move(down));
  log().debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer, outcome_text(sent_bytes),
              outcome_text(received_bytes));
  co_return std::expected<void, TunnelError>{};
}

asio::awaitable<void> run_session(tcp::socket socket, std::string peer, std::shared_ptr<Slot> slot, Config config) {
  auto result = co_await handle_tcp_connection(socket, peer, std::move(slot), config);
  if (!result) {
    // Noted while the socket is still open: the local client learns of the failure only
    // when it closes, and may then ask why.
    {
      std::lock_guard lock(config.failures->mutex);
      config.failures->text = result.error().full();
    }
    log().warn("Tunnel session from {} ended: {}", peer, result.error().text);
  }
}

// ---- the listener --------------------------------------------------------------------

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Slot> slot, Config config,
                                  rt::ShutdownReceiver shutdown) {
  // The signal is watched beside the accept on the same strand: it cancels the accept only
  // when the tunnel is to stop, so a change to false never costs a client its connection.
  auto executor = co_await asio::this_coro::executor;
  auto stopping = std::make_shared<bool>(false);
  // Owned by the watcher too, so that it outlives the watcher's use of its slot.
  auto watch_signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor,
      [acceptor, stopping, shutdown, watch_signal]() mutable -> asio::awaitable<void> {
        co_await rt::wait_shutdown(shutdown);
        *stopping = true;
        boost::system::error_code ignored;
        acceptor->cancel(ignored);
      },
      asio::bind_cancellation_slot(watch_signal->slot(), asio::detached));
  // However the loop ends (also when its task is aborted), the watcher goes with it.
  struct StopWatching {
    std::shared_ptr<asio::cancellation_signal> signal;
    ~StopWatching() { signal->emit(asio::cancellation_type::all); }
  } stop_watching{watch_signal};

  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (*stopping || rt::shutdown_requested(shutdown)) break;  // the signal first when both are ready
    if (ec) {
      log().warn("Tunnel accept error: {}", ec.message());
      co_return;  // the listener closes; sessions and the connection carry on
    }
    boost::system::error_code peer_error;
    const auto remote = socket.remote_endpoint(peer_error);
    std::string peer = peer_error ? std::string("unknown peer") : endpoint_text(remote);
    log().debug("Tunnel accepted TCP from {}", peer);
    rt::spawn_detached(run_session(std::move(socket), std::move(peer), slot, config));
  }
  log().info("Tunnel accept loop shutting down");
  auto guard = co_await slot->lock();
  SharedConnection current = std::exchange(*guard, nullptr);
  guard.unlock();
  if (current) current->connection.close(0, "shutdown");
}

}  // namespace

asio::awaitable<std::expected<std::string, TunnelError>> read_line(quic::Stream& stream) {
  std::string line;
  line.reserve(256);
  std::uint8_t byte = 0;
  for (;;) {
    auto got = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!got) co_return std::unexpected(TunnelError{"read_line failed: " + got.error().text, ""});
    if (*got == 0) co_return std::unexpected(TunnelError{"read_line failed: stream finished before a line feed", ""});
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
    if (line.size() > kMaxLine) co_return std::unexpected(TunnelError{"Response too large", ""});
  }
  if (auto bad = utf8_error(line)) co_return std::unexpected(TunnelError{*bad, ""});
  co_return line;
}

asio::awaitable<std::expected<SharedConnection, TunnelError>> connect_and_auth(const std::string& relay_url,
                                                                               const std::string& api_key,
                                                                               const TunnelOptions& options) {
  auto target = co_await quic::resolve_quic_url(relay_url);
  if (!target) co_return std::unexpected(TunnelError{target.error(), ""});

  quic::ConnectOptions connect_options;
  connect_options.target = *target;
  connect_options.alpn = {kAlpn};
  connect_options.timings = options.timings;
  connect_options.extra_ca_file = options.extra_ca_file;
  log().info("Tunnel connecting to {} ({})", relay_url, target->endpoint_text());
  auto connection = co_await quic::Connection::connect(std::move(connect_options));
  if (!connection) co_return std::unexpected(TunnelError{connection.error().text, ""});
  log().info("Tunnel QUIC connected to {}", target->endpoint_text());

  // From here a failure releases the connection, which closes it.
  auto stream = co_await connection->open_bidi_stream();
  if (!stream) co_return std::unexpected(TunnelError{stream.error().text, ""});
  auto sent = co_await stream->write_all(auth_line(api_key));
  if (!sent) co_return std::unexpected(TunnelError{sent.error().text, ""});
  auto reply = co_await read_line(*stream);
  if (!reply) co_return std::unexpected(reply.error());
  if (!contains_quoted(*reply, "ok")) {
    co_return std::unexpected(TunnelError{"Tunnel auth failed: " + relay::without_key(std::move(*reply), api_key), ""});
  }
  log().info("Tunnel authenticated with {}", relay_url);
  co_return std::make_shared<RelayConnection>(RelayConnection{std::move(*connection), std::move(*stream)});
}

asio::awaitable<std::expected<LocalEndpoint, std::string>> start_tunnel(std::string relay_url, std::string api_key,
                                                                        std::string service,
                                                                        rt::ShutdownReceiver shutdown,
                                                                        TunnelOptions options) {
  auto& io = rt::Runtime::current_or_global().io_context();
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  // Loopback only: the tunnel carries an authenticated relay session to whoever connects.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("Failed to bind tunnel listener: " + ec.message());
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());

  LocalEndpoint local{bound.address().to_string(), bound.port(), {}, {}};
  log().info("Tunnel listener bound on {}", local.to_string());
  auto slot = std::make_shared<Slot>();
  Config config{std::move(relay_url), std::move(api_key), std::move(service), std::move(options)};
  local.reach = [slot, config]() -> asio::awaitable<std::expected<void, TunnelError>> {
    // The coroutine takes copies: it may outlive this function object.
    return [](std::shared_ptr<Slot> held, Config copied) -> asio::awaitable<std::expected<void, TunnelError>> {
      auto reached = co_await ensure_connection(*held, copied);
      if (!reached) co_return std::unexpected(reached.error());
      co_return std::expected<void, TunnelError>{};
    }(slot, config);
  };
  local.last_failure = [failures = config.failures]() -> std::optional<std::string> {
    std::lock_guard lock(failures->mutex);
    return failures->text;
  };
  rt::spawn_detached(accept_loop(std::move(acceptor), std::move(slot), std::move(config), std::move(shutdown)));
  co_return local;
}

}  // namespace depthwatch::tunnel_client
