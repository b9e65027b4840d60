// The inside of one QUIC connection: ngtcp2 + GnuTLS glue, stream bookkeeping and the
// driver that moves packets between ngtcp2 and the UDP socket.
//
// Threading: the connection lives on one executor (single-threaded: the runtime's executor
// of the task that connected). Its socket, timer and every driver step run there, and so,
// normally, do the tasks using its streams: their wake-ups stay on that thread.
// Locking: one std::mutex per connection (Core::mutex) guards the ngtcp2 connection and
// every buffer, because the public calls may also come from other threads; every ngtcp2
// call runs with it held, so ngtcp2 callbacks (which run inside those calls) never lock.
// Callers change buffers under the lock and "kick" the driver, which writes packets on
// the executor at the end of the current step (many calls, one write turn).
//
// Files: tls.cpp (set-up, handshake, failure texts), streams.cpp (ngtcp2's stream and
// datagram callbacks, what the public calls do under the lock), driver.cpp (receive and
// write turns, timer, close), udp.cpp (the socket), connection.cpp (the public face).
#pragma once

#include "platform/quic/connection.h"
#include "platform/quic/udp.h"
#include "platform/runtime/wait_list.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_platform::quic::detail {

using runtime::detail::WaitList;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct StreamState {
  StreamState(std::mutex& m, std::int64_t stream_id) : mutex(m), id(stream_id) {}

  std::mutex& mutex;  // the connection's lock (wait_until locks `state->mutex`)
  const std::int64_t id;
  WaitList readable;
  WaitList writable;

  // Receiving side.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front = 0;  // bytes of rx.front() already read
  std::size_t rx_bytes = 0;  // bytes buffered, not yet read
  std::uint64_t rx_received = 0;
  bool rx_fin = false;
  std::optional<QuicError> rx_error;

  // Sending side: chunks holding [tx_base, tx_total); ngtcp2 holds pointers into
  // [tx_acked, tx_sent) until they are acknowledged.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_total = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool queued = false;   // in Core::send_queue
  bool blocked = false;  // stream flow control: waits for MAX_STREAM_DATA
  std::optional<QuicError> tx_error;

  bool released = false;  // the handle is gone: later data is discarded
  bool closed = false;    // ngtcp2 closed the stream
  bool peer_uni = false;
  bool credit_renewed = false;
  bool send_watched = false;  // someone waits in send_stopped(): looked at after every receive turn

  [[nodiscard]] bool has_unsent() const { return tx_sent < tx_total || (fin_requested && !fin_sent); }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::io_context::executor_type executor, ConnectOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  std::mutex mutex;
  WaitList state_waiters;  // handshake done, closed, stream credit
  WaitList datagram_waiters;
  WaitList uni_waiters;

  std::expected<void, QuicError> setup();
  void start();
  // Has the driver write what is pending, at the end of the current step on the
  // connection's executor. Cheap to call often: one write turn serves every kick before it.
  void kick();
  void request_close(std::uint64_t code, std::string_view reason);

  // Under the lock.
  [[nodiscard]] bool handshake_done() const { return handshake_done_; }
  [[nodiscard]] const std::optional<QuicError>& closed_error() const { return closed_error_; }
  [[nodiscard]] bool has_datagram() const { return !datagrams_in_.empty(); }
  [[nodiscard]] bool has_uni() const { return !uni_pending_.empty(); }
  [[nodiscard]] bool can_open_bidi() const { return ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }
  // Enough read since the last write turn that the peer may be waiting for the credit.
  [[nodiscard]] bool credit_due() const { return credit_since_write_ >= credit_threshold_; }

  std::expected<std::shared_ptr<StreamState>, QuicError> open_bidi_locked();
  std::shared_ptr<StreamState> take_uni_locked();
  std::vector<std::uint8_t> take_datagram_locked();
  std::expected<void, QuicError> queue_datagram_locked(std::span<const std::uint8_t> data);
  std::size_t read_locked(StreamState& s, std::span<std::uint8_t> buffer);
  std::size_t append_locked(StreamState& s, std::span<const std::uint8_t> data);
  void finish_locked(StreamState& s);
  void reset_locked(StreamState& s, std::uint64_t code);
  void release_locked(const std::shared_ptr<StreamState>& s);
  // From now on the stream's sending side is looked at after every receive turn.
  void watch_send_locked(StreamState& s);

  [[nodiscard]] const ConnectOptions& options() const { return options_; }
  [[nodiscard]] std::string alpn() const { return alpn_; }
  [[nodiscard]] std::string local_text() const { return local_text_; }

 private:
  // ngtcp2 callbacks (tls.cpp: connection-wide; streams.cpp: streams and datagrams).
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void*);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user);

  std::expected<void, QuicError> setup_tls();
  std::expected<void, QuicError> setup_socket();

  // Driver, on the executor (driver.cpp).
  void start_receive();
  void on_readable(const boost::system::error_code& ec);
  void on_timer(const boost::system::error_code& ec);
  void on_kick();
  void on_writable(const boost::system::error_code& ec);
  void send_close_packet(std::uint64_t code, const std::string& reason);
  void stop_io();

  // Under the lock.
  bool feed_packet(std::span<const std::uint8_t> packet);
  void fail_read(int rv);
  void write_pending_locked();
  ngtcp2_ssize write_packet_locked(std::uint8_t* dest, std::size_t size, ngtcp2_tstamp ts);
  ngtcp2_ssize write_stream_packet_locked(std::uint8_t* dest, std::size_t size, ngtcp2_tstamp ts);
  bool send_packets_locked(std::span<const std::uint8_t> packets, std::size_t segment);
  void arm_timer_locked();
  void enqueue_locked(StreamState& s);
  void terminate_locked(QuicError error);
  void close_with_liberr_locked(int rv, QuicError error);
  QuicError peer_close_error_locked();
  void adapt_keep_alive_locked();
  QuicError tls_failure_locked();
  void note_consumed_locked(std::int64_t id, std::uint64_t n);
  void renew_uni_credit_locked(StreamState& s);
  void accept_reset_unopened_locked(std::int64_t id, std::uint64_t code);
  void look_at_watched_sends_locked();
  StreamState* find_locked(std::int64_t id);

  ConnectOptions options_;
  boost::asio::io_context::executor_type executor_;
  UdpSocket udp_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp armed_expiry_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  std::string local_text_;
  std::string alpn_;

  bool handshake_done_ = false;
  std::chrono::milliseconds effective_idle_{0};  // the idle time-out in force, once the peer's is known
  std::optional<QuicError> closed_error_;
  std::optional<std::pair<std::uint64_t, std::string>> close_request_;
  bool io_stopped_ = false;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_queue_;
  std::vector<std::int64_t> send_watched_;  // streams whose waiters must hear of a stopped sending side
  std::deque<std::shared_ptr<StreamState>> uni_pending_;
  std::deque<std::vector<std::uint8_t>> datagrams_in_;
  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  std::uint64_t next_datagram_id_ = 0;

  // Flow-control credit handed back since the last write turn, and how much makes a turn
  // worth it on its own (ngtcp2 announces new credit once half a window was used).
  std::uint64_t credit_since_write_ = 0;
  std::uint64_t credit_threshold_ = 1;

  std::atomic<bool> kick_posted_{false};
  bool send_blocked_ = false;
  std::vector<std::uint8_t> blocked_packets_;  // written by ngtcp2, not yet taken by the socket
  std::size_t blocked_segment_ = 0;
  std::vector<std::uint8_t> tx_buffer_;  // one batch of packets for the socket
};

// The user's share of a connection: the last handle closes it.
struct Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { core->request_close(0, ""); }
  std::shared_ptr<Core> core;
};

}  // namespace kestrova_platform::quic::detail
