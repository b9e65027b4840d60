// QUIC client on ngtcp2 + GnuTLS, driven by Asio.
//
// One `Connection` is one QUIC connection over its own UDP socket (bound to the target's
// address family). Its driver (socket reads, packet writes, the ngtcp2 timer) runs on the
// executor of the task that connected, so the tasks that use the connection from there
// (normally all of them: tasks inherit their spawner's executor) are woken without a
// thread hand-off. The calls below may still come from any task or thread; they take the
// connection's lock only briefly.
// - Packets go out in batches (one sendmsg with UDP_SEGMENT per batch) and come in by
//   recvmmsg, coalesced by UDP_GRO, where the kernel has those; plain sendmmsg and one
//   datagram per message otherwise.
//
// - TLS 1.3 verifies the server's chain against the system roots (plus an extra CA file
//   where the options name one: tests) and the certificate against the server name: a DNS
//   name (also sent as SNI) or, for an address, the certificate's IP address entries.
// - The connection stays up while any `Connection` or `Stream` handle refers to it; when
//   the last one goes it is closed with code 0.
// - A silent peer is noticed by the idle time-out (keep-alive pings keep a quiet but live
//   peer); every waiting call then fails with TimedOut instead of hanging. A peer that
//   hangs while its connection stays up is gone within keep_alive + idle_timeout; the
//   pings come often enough for the peer's own idle time-out too, when it is shorter.
// - Waiting calls are cancellation-safe: a call whose task is cancelled (or that loses an
//   `||` race) throws operation_aborted and took nothing (no bytes, no datagram, no
//   stream). A cancelled write_all may have queued a prefix of its data.
#pragma once

#include "platform/quic/error.h"
#include "platform/quic/url.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::quic {

// A peer that hangs is noticed keep_alive + idle_timeout after its last packet at the
// latest (the first ping after it restarts the idle clock): within 6.5 s by default.
struct Timings {
  std::chrono::milliseconds handshake{10'000};    // from the first packet to a finished handshake
  std::chrono::milliseconds idle_timeout{5'000};  // silence after which the peer counts as gone
  // Ping after this much quiet (or after a third of the peer's idle time-out, when that is
  // shorter); 0: never.
  std::chrono::milliseconds keep_alive{1'500};
};

struct ConnectOptions {
  QuicTarget target;               // address, port and the name the certificate must carry
  std::vector<std::string> alpn;   // offered application protocols (at least one)
  Timings timings{};
  std::string extra_ca_file;       // tests: a PEM CA trusted besides the system roots
  std::uint64_t stream_window = 4u << 20;       // receive window per stream
  std::uint64_t connection_window = 16u << 20;  // receive window of the connection
  std::size_t send_buffer = 4u << 20;           // per stream: written but not yet acknowledged
  std::size_t datagram_queue = 8192;            // received datagrams kept for the reader
  std::uint64_t peer_uni_streams = 100;         // peer-opened uni streams open at once
  bool udp_offload = true;  // GSO and GRO where the kernel has them; false: one datagram per message
};

namespace detail {
class Core;
struct StreamState;
struct Owner;
}  // namespace detail

// One stream: bidirectional (opened here) or unidirectional (opened by the peer; then the
// write calls fail). Move-only. Dropping it finishes the sending side if that is still
// open (data already written is still delivered); what arrives afterwards is discarded
// (a peer's unidirectional stream is asked to stop sending).
class Stream {
 public:
  Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }
  [[nodiscard]] std::int64_t id() const;

  // Reads what has arrived (at least one byte, at most buffer.size()); 0 once the peer
  // finished the stream and everything was read. Fails when the peer reset the stream or
  // the connection closed.
  boost::asio::awaitable<std::expected<std::size_t, QuicError>> read_some(std::span<std::uint8_t> buffer);
  // Exactly buffer.size() bytes; the stream ending first fails (Protocol, "stream ended early").
  boost::asio::awaitable<std::expected<void, QuicError>> read_exact(std::span<std::uint8_t> buffer);

  // Queues every byte (copied; kept until the peer acknowledged it), waiting while the
  // stream's send buffer is full. Fails when the stream or connection can no longer send.
  boost::asio::awaitable<std::expected<void, QuicError>> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<std::expected<void, QuicError>> write_all(std::string_view text);
  // Ends the sending side after the data written so far (end of stream for the peer).
  std::expected<void, QuicError> finish();
  // Abandons sending (RESET_STREAM with this code); data not yet delivered is dropped.
  void reset(std::uint64_t code);
  // Waits until the stream can no longer send (the peer asked it to stop, it was reset, or
  // the connection closed) and returns why; never completes while it still can. Data
  // written before may not have reached the peer.
  boost::asio::awaitable<QuicError> send_stopped();

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::Owner> owner, std::shared_ptr<detail::StreamState> state);
  void release();

  std::shared_ptr<detail::Owner> owner_;  // declared first: the state goes before the connection
  std::shared_ptr<detail::StreamState> state_;
};

class Connection {
 public:
  Connection() = default;

  // Opens the socket, runs the handshake and returns the connection once the handshake
  // (certificate and ALPN included) succeeded and the server confirmed it. Handshake
  // failures carry the TLS reason.
  static boost::asio::awaitable<std::expected<Connection, QuicError>> connect(ConnectOptions options);

  [[nodiscard]] bool valid() const { return static_cast<bool>(owner_); }

  // A new bidirectional stream; waits while the peer allows no more.
  boost::asio::awaitable<std::expected<Stream, QuicError>> open_bidi_stream() const;
  // The next unidirectional stream the peer opened; also one it reset before any of its
  // data came (its reads fail at once), so every stream the peer opened is told of.
  boost::asio::awaitable<std::expected<Stream, QuicError>> accept_uni_stream() const;
  // The next DATAGRAM frame the peer sent.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, QuicError>> read_datagram() const;
  // Queues one datagram (unreliable). Fails when the peer takes none or it is too large.
  std::expected<void, QuicError> send_datagram(std::span<const std::uint8_t> data) const;

  // Closes with an application error code and reason; every waiting call fails.
  void close(std::uint64_t code, std::string_view reason) const;
  [[nodiscard]] bool is_closed() const;
  // Why the connection closed; empty while it is open.
  [[nodiscard]] std::optional<QuicError> close_error() const;
  // Waits until the connection has closed and returns why.
  boost::asio::awaitable<QuicError> closed() const;

  [[nodiscard]] std::string alpn() const;         // the negotiated application protocol
  [[nodiscard]] std::string remote_text() const;  // "127.0.0.1:4433", "[::1]:4433"
  [[nodiscard]] std::string local_text() const;

  // The same connection (not just an equal one).
  bool operator==(const Connection& other) const { return owner_ == other.owner_; }

 private:
  explicit Connection(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::Core> core() const;

  std::shared_ptr<detail::Owner> owner_;
};

}  // namespace kestrova_platform::quic
