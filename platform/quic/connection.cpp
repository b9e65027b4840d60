// ngtcp2 + GnuTLS glue and the per-connection driver.
//
// Locking: one std::mutex per connection (Core::mutex) guards the ngtcp2 connection and
// every buffer; every ngtcp2 call runs with it held, so ngtcp2 callbacks (which run inside
// those calls) never lock. The UDP socket and the timer are touched only on the
// connection's strand (the driver); callers on other threads change buffers under the lock
// and "kick" the driver to write packets.
#include "platform/quic/connection.h"

#include "platform/runtime/runtime.h"
#include "platform/runtime/wait_list.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace kestrova_platform::quic {

namespace asio = boost::asio;
using runtime::detail::NoHandOn;
using runtime::detail::WaitList;
using runtime::detail::wait_until;

namespace {

// TLS 1.3 only, QUIC's cipher suites, and no middlebox compatibility mode (QUIC has none).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

constexpr std::size_t kChunk = 64 * 1024;     // send buffer chunk (never reallocated)
constexpr int kPacketsPerTurn = 64;           // packets written before reads get a turn
constexpr int kReadsPerTurn = 64;             // datagrams read before packets are written
constexpr std::size_t kMaxVecs = 16;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  // GnuTLS's generator; a failure here means no randomness at all, which QUIC cannot do without.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

std::string reason_text(const std::uint8_t* reason, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = static_cast<char>(reason[i]);
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

}  // namespace

namespace detail {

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

  [[nodiscard]] bool has_unsent() const { return tx_sent < tx_total || (fin_requested && !fin_sent); }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::io_context& io, ConnectOptions options)
      : options_(std::move(options)), strand_(asio::make_strand(io)), socket_(strand_), timer_(strand_) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  std::mutex mutex;
  WaitList state_waiters;  // handshake done, closed, stream credit
  WaitList datagram_waiters;
  WaitList uni_waiters;

  std::expected<void, QuicError> setup();
  void start();
  void kick();
  void request_close(std::uint64_t code, std::string_view reason);

  // Under the lock.
  [[nodiscard]] bool handshake_done() const { return handshake_done_; }
  [[nodiscard]] const std::optional<QuicError>& closed_error() const { return closed_error_; }
  [[nodiscard]] bool has_datagram() const { return !datagrams_in_.empty(); }
  [[nodiscard]] bool has_uni() const { return !uni_pending_.empty(); }
  [[nodiscard]] bool can_open_bidi() const { return ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }

  std::expected<std::shared_ptr<StreamState>, QuicError> open_bidi_locked();
  std::shared_ptr<StreamState> take_uni_locked();
  std::vector<std::uint8_t> take_datagram_locked();
  std::expected<void, QuicError> queue_datagram_locked(std::span<const std::uint8_t> data);
  std::size_t read_locked(StreamState& s, std::span<std::uint8_t> buffer);
  std::size_t append_locked(StreamState& s, std::span<const std::uint8_t> data);
  void finish_locked(StreamState& s);
  void reset_locked(StreamState& s, std::uint64_t code);
  void release_locked(const std::shared_ptr<StreamState>& s);

  [[nodiscard]] const ConnectOptions& options() const { return options_; }
  [[nodiscard]] std::string alpn() const { return alpn_; }
  [[nodiscard]] std::string local_text() const { return local_text_; }

 private:
  // ngtcp2 callbacks.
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
  static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user);

  std::expected<void, QuicError> setup_tls();
  std::expected<void, QuicError> setup_socket();

  // Driver, on the strand.
  void start_receive();
  void on_receive(const boost::system::error_code& ec, std::size_t n);
  void on_timer(const boost::system::error_code& ec);
  void on_kick();
  void on_writable(const boost::system::error_code& ec);
  void send_close_packet(std::uint64_t code, const std::string& reason);
  void stop_io();

  // Under the lock.
  bool feed_packet(std::size_t n);
  void fail_read(int rv);
  void write_pending_locked();
  bool send_packet_locked(const std::uint8_t* data, std::size_t len);
  void arm_timer_locked();
  void enqueue_locked(StreamState& s);
  void terminate_locked(QuicError error);
  void close_with_liberr_locked(int rv, QuicError error);
  QuicError peer_close_error_locked();
  QuicError tls_failure_locked();
  void note_consumed_locked(std::int64_t id, std::uint64_t n);
  void renew_uni_credit_locked(StreamState& s);
  StreamState* find_locked(std::int64_t id);

  ConnectOptions options_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  std::string local_text_;
  std::string alpn_;

  bool handshake_done_ = false;
  std::optional<QuicError> closed_error_;
  std::optional<std::pair<std::uint64_t, std::string>> close_request_;
  bool io_stopped_ = false;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_queue_;
  std::deque<std::shared_ptr<StreamState>> uni_pending_;
  std::deque<std::vector<std::uint8_t>> datagrams_in_;
  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  std::uint64_t next_datagram_id_ = 0;

  std::atomic<bool> kick_posted_{false};
  bool send_blocked_ = false;
  std::vector<std::uint8_t> blocked_packet_;
  std::array<std::uint8_t, 65536> rx_buffer_{};
  std::array<std::uint8_t, 65536> tx_buffer_{};
};

// The user's share of a connection: the last handle closes it.
struct Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { core->request_close(0, ""); }
  std::shared_ptr<Core> core;
};

// ---- set-up ------------------------------------------------------------------------------

std::expected<void, QuicError> Core::setup_socket() {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint remote(options_.target.address, options_.target.port);
  socket_.open(remote.protocol(), ec);
  if (!ec) socket_.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket_.connect(remote, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(QuicError::make(QuicErrorKind::Socket, "UDP socket: " + ec.message()));
  // Larger kernel buffers keep bursts from being dropped; the kernel may cap them.
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  const auto local = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(QuicError::make(QuicErrorKind::Socket, "UDP socket: " + ec.message()));
  local_text_ = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                        : local.address().to_string() + ":" + std::to_string(local.port());
  ngtcp2_path_storage_init(&path_, local.data(), static_cast<ngtcp2_socklen>(local.size()), remote.data(),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  return {};
}

std::expected<void, QuicError> Core::setup_tls() {
  auto fail = [](const std::string& what, int rv) {
    return std::unexpected(QuicError::make(QuicErrorKind::Config, what + ": " + gnutls_strerror(rv)));
  };
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return fail("TLS credentials", rv);
  rv = gnutls_certificate_set_x509_system_trust(cred_);
  if (rv < 0) return fail("system trust store", rv);
  if (!options_.extra_ca_file.empty()) {
    rv = gnutls_certificate_set_x509_trust_file(cred_, options_.extra_ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv <= 0) {
      return std::unexpected(QuicError::make(QuicErrorKind::Config,
                                             "CA file " + options_.extra_ca_file + ": " +
                                                 (rv == 0 ? std::string("no certificate found") : gnutls_strerror(rv))));
    }
  }
  rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail("TLS session", rv);
  rv = ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return std::unexpected(QuicError::make(QuicErrorKind::Config, "TLS session: QUIC set-up failed"));
  conn_ref_.get_conn = &Core::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rv = gnutls_priority_set_direct(tls_, kPriority, nullptr);
  if (rv != 0) return fail("TLS priorities", rv);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return fail("TLS credentials", rv);

  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : options_.alpn) {
    protocols.push_back(gnutls_datum_t{
        reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  rv = gnutls_alpn_set_protocols(tls_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fail("ALPN", rv);

  const std::string& name = options_.target.server_name;
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  const bool literal = !ec;
  // SNI carries names only; an address is checked against the certificate's IP entries.
  if (!literal) {
    rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size());
    if (rv != 0) return fail("server name", rv);
  }
  gnutls_session_set_verify_cert(tls_, name.c_str(), 0);
  return {};
}

std::expected<void, QuicError> Core::setup() {
  if (options_.alpn.empty()) {
    return std::unexpected(QuicError::make(QuicErrorKind::Config, "no application protocol given"));
  }
  if (options_.target.server_name.empty()) {
    return std::unexpected(QuicError::make(QuicErrorKind::Config, "no server name given"));
  }
  if (auto s = setup_socket(); !s) return s;
  if (auto t = setup_tls(); !t) return t;

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = &Core::on_rand;
  callbacks.get_new_connection_id = &Core::on_new_cid;
  callbacks.handshake_completed = &Core::on_handshake_completed;
  callbacks.handshake_confirmed = &Core::on_handshake_confirmed;
  callbacks.recv_stream_data = &Core::on_recv_stream_data;
  callbacks.acked_stream_data_offset = &Core::on_acked;
  callbacks.stream_open = &Core::on_stream_open;
  callbacks.stream_close = &Core::on_stream_close;
  callbacks.stream_reset = &Core::on_stream_reset;
  callbacks.stream_stop_sending = &Core::on_stop_sending;
  callbacks.extend_max_local_streams_bidi = &Core::on_extend_streams;
  callbacks.extend_max_stream_data = &Core::on_extend_stream_data;
  callbacks.recv_datagram = &Core::on_recv_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.handshake_timeout = to_ns(options_.timings.handshake);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_stream_window = options_.stream_window * 4;
  settings.max_window = options_.connection_window * 4;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 0;  // the peer opens no bidirectional streams
  params.initial_max_streams_uni = options_.peer_uni_streams;
  params.initial_max_stream_data_bidi_local = options_.stream_window;
  params.initial_max_stream_data_bidi_remote = options_.stream_window;
  params.initial_max_stream_data_uni = options_.stream_window;
  params.initial_max_data = options_.connection_window;
  params.max_idle_timeout = to_ns(options_.timings.idle_timeout);
  params.max_datagram_frame_size = 65535;

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);

  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    return std::unexpected(QuicError::make(QuicErrorKind::Config, std::string("QUIC set-up: ") + ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (options_.timings.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(options_.timings.keep_alive));
  }
  return {};
}

void Core::start() {
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex);
      if (self->closed_error_) return;
      self->write_pending_locked();
      self->arm_timer_locked();
    }
    self->start_receive();
  });
}

// ---- ngtcp2 callbacks (connection lock held by the caller of ngtcp2) ---------------------

ngtcp2_conn* Core::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn_; }

void Core::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int Core::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int Core::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Core*>(user);
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &selected) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  self->alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  const auto& offered = self->options_.alpn;
  if (std::find(offered.begin(), offered.end(), self->alpn_) == offered.end()) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The connection counts as up once the server confirmed the handshake: before that a close
// could not carry its application code and reason (RFC 9000, 10.2.3).
int Core::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Core*>(user);
  self->handshake_done_ = true;
  self->state_waiters.notify_all();
  return 0;
}

StreamState* Core::find_locked(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ngtcp2 neither renews the credit for the peer's unidirectional streams nor (0.12) closes
// such a stream once its end has arrived: one more stream is allowed as each one ends.
void Core::renew_uni_credit_locked(StreamState& s) {
  if (!s.peer_uni || s.credit_renewed) return;
  s.credit_renewed = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
}

void Core::note_consumed_locked(std::int64_t id, std::uint64_t n) {
  if (n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Core::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<Core*>(user);
  StreamState* s = self->find_locked(id);
  if (s == nullptr || s->released || s->rx_error) {
    // Nobody reads this stream any more: count the bytes as consumed so flow control moves.
    self->note_consumed_locked(id, len);
    if (s != nullptr && (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) self->renew_uni_credit_locked(*s);
    return 0;
  }
  if (len > 0) {
    s->rx.emplace_back(data, data + len);
    s->rx_bytes += len;
    s->rx_received += len;
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    s->rx_fin = true;
    self->renew_uni_credit_locked(*s);
  }
  s->readable.notify_all();
  return 0;
}

int Core::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  auto* self = static_cast<Core*>(user);
  StreamState* s = self->find_locked(id);
  if (s == nullptr) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  s->writable.notify_all();
  return 0;
}

int Core::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Core*>(user);
  // Client-initiated streams are created by open_bidi_locked; here only the peer's.
  if ((id & 0x1) == 0) return 0;
  auto state = std::make_shared<StreamState>(self->mutex, id);
  state->peer_uni = (id & 0x2) != 0;
  self->streams_.emplace(id, state);
  if (state->peer_uni) {
    self->uni_pending_.push_back(state);
    self->uni_waiters.notify_all();
  }
  return 0;
}

int Core::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                          void*) {
  auto* self = static_cast<Core*>(user);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) {
    auto& s = *it->second;
    s.closed = true;
    if (!s.rx_fin && !s.rx_error && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 &&
        (id & 0x3) != 0x2) {
      s.rx_error = QuicError::make(QuicErrorKind::StreamReset,
                                   "stream closed by peer (code " + std::to_string(code) + ")", code);
    }
    if (s.has_unsent() && !s.tx_error) {
      s.tx_error = QuicError::make(QuicErrorKind::StreamReset, "stream closed before all data was sent", code);
    }
    s.tx.clear();
    s.readable.notify_all();
    s.writable.notify_all();
  }
  if ((id & 0x3) == 0x3 && it != self->streams_.end()) self->renew_uni_credit_locked(*it->second);
  if (it != self->streams_.end()) self->streams_.erase(it);
  return 0;
}

int Core::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                          void* user, void*) {
  auto* self = static_cast<Core*>(user);
  StreamState* s = self->find_locked(id);
  if (s == nullptr) return 0;
  // Unread and never-sent bytes still count against the connection window: give them back.
  const std::uint64_t read = s->rx_received - s->rx_bytes;
  if (!s->released && final_size > read) ngtcp2_conn_extend_max_offset(self->conn_, final_size - read);
  s->rx.clear();
  s->rx_front = 0;
  s->rx_bytes = 0;
  if (!s->rx_error) {
    s->rx_error = QuicError::make(QuicErrorKind::StreamReset,
                                  "stream reset by peer (code " + std::to_string(code) + ")", code);
  }
  self->renew_uni_credit_locked(*s);
  s->readable.notify_all();
  return 0;
}

int Core::on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<Core*>(user);
  StreamState* s = self->find_locked(id);
  if (s == nullptr) return 0;
  if (!s->tx_error) {
    s->tx_error = QuicError::make(QuicErrorKind::StreamReset,
                                  "peer stopped reading the stream (code " + std::to_string(code) + ")", code);
  }
  ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
  s->writable.notify_all();
  return 0;
}

int Core::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<Core*>(user)->state_waiters.notify_all();
  return 0;
}

int Core::on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<Core*>(user);
  StreamState* s = self->find_locked(id);
  if (s == nullptr) return 0;
  s->blocked = false;
  self->enqueue_locked(*s);
  return 0;
}

int Core::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Core*>(user);
  // Datagrams are unreliable by contract: past the queue's limit new ones are dropped.
  if (self->datagrams_in_.size() >= self->options_.datagram_queue) return 0;
  self->datagrams_in_.emplace_back(data, data + len);
  self->datagram_waiters.notify_all();
  return 0;
}

// ---- user operations (lock held) ---------------------------------------------------------

std::expected<std::shared_ptr<StreamState>, QuicError> Core::open_bidi_locked() {
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, ngtcp2_strerror(rv)));
  auto state = std::make_shared<StreamState>(mutex, id);
  streams_.emplace(id, state);
  return state;
}

std::shared_ptr<StreamState> Core::take_uni_locked() {
  auto state = std::move(uni_pending_.front());
  uni_pending_.pop_front();
  return state;
}

std::vector<std::uint8_t> Core::take_datagram_locked() {
  auto data = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return data;
}

std::expected<void, QuicError> Core::queue_datagram_locked(std::span<const std::uint8_t> data) {
  if (closed_error_) return std::unexpected(*closed_error_);
  if (!handshake_done_) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "handshake not finished"));
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer == nullptr || peer->max_datagram_frame_size == 0) {
    return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "the peer accepts no datagrams"));
  }
  // A DATAGRAM frame adds a type byte and a length of up to 8 bytes.
  if (data.size() + 9 > peer->max_datagram_frame_size) {
    return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "datagram too large"));
  }
  datagrams_out_.emplace_back(data.begin(), data.end());
  return {};
}

std::size_t Core::read_locked(StreamState& s, std::span<std::uint8_t> buffer) {
  std::size_t copied = 0;
  while (copied < buffer.size() && !s.rx.empty()) {
    auto& front = s.rx.front();
    const std::size_t n = std::min(buffer.size() - copied, front.size() - s.rx_front);
    std::memcpy(buffer.data() + copied, front.data() + s.rx_front, n);
    copied += n;
    s.rx_front += n;
    if (s.rx_front == front.size()) {
      s.rx.pop_front();
      s.rx_front = 0;
    }
  }
  s.rx_bytes -= copied;
  if (!s.closed) {
    note_consumed_locked(s.id, copied);
  } else {
    ngtcp2_conn_extend_max_offset(conn_, copied);
  }
  return copied;
}

std::size_t Core::append_locked(StreamState& s, std::span<const std::uint8_t> data) {
  const std::size_t limit = options_.send_buffer;
  const std::uint64_t buffered = s.tx_total - s.tx_acked;
  if (buffered >= limit) return 0;
  std::size_t todo = std::min<std::size_t>(data.size(), limit - static_cast<std::size_t>(buffered));
  std::size_t done = 0;
  while (done < todo) {
    // Chunks are reserved once and never grow past it: ngtcp2 keeps pointers into them.
    if (s.tx.empty() || s.tx.back().size() == kChunk) {
      s.tx.emplace_back();
      s.tx.back().reserve(kChunk);
    }
    auto& chunk = s.tx.back();
    const std::size_t n = std::min(todo - done, kChunk - chunk.size());
    chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  s.tx_total += done;
  enqueue_locked(s);
  return done;
}

void Core::finish_locked(StreamState& s) {
  s.fin_requested = true;
  enqueue_locked(s);
}

void Core::reset_locked(StreamState& s, std::uint64_t code) {
  if (s.closed) return;
  if (!s.tx_error) s.tx_error = QuicError::make(QuicErrorKind::StreamReset, "stream reset locally", code);
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  s.writable.notify_all();
}

void Core::release_locked(const std::shared_ptr<StreamState>& s) {
  s->released = true;
  if (closed_error_ || s->closed) return;
  // What was buffered and never read is given back to flow control.
  if (s->rx_bytes > 0) {
    note_consumed_locked(s->id, s->rx_bytes);
    s->rx.clear();
    s->rx_front = 0;
    s->rx_bytes = 0;
  }
  if (s->peer_uni) {
    // ngtcp2 0.12 resets the sending side too when it stops a stream's reading: only the
    // peer's unidirectional streams (nothing to send) are stopped; our bidirectional ones
    // are finished and whatever still arrives is discarded. A stopped stream gets no
    // further callbacks, so its credit is renewed here, and it is forgotten (ngtcp2 0.12
    // never closes it).
    if (!s->rx_fin && !s->rx_error) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
    renew_uni_credit_locked(*s);
    streams_.erase(s->id);
    return;
  }
  if (!s->fin_requested && !s->tx_error) finish_locked(*s);
}

void Core::enqueue_locked(StreamState& s) {
  if (s.queued || s.blocked || s.tx_error || !s.has_unsent()) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

// ---- driver ------------------------------------------------------------------------------

void Core::kick() {
  if (kick_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->on_kick(); });
}

void Core::on_kick() {
  kick_posted_.store(false);
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  write_pending_locked();
  arm_timer_locked();
}

void Core::start_receive() {
  socket_.async_receive(asio::buffer(rx_buffer_),
                        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 std::size_t n) {
                          self->on_receive(ec, n);
                        }));
}

void Core::on_receive(const boost::system::error_code& ec, std::size_t n) {
  if (ec == asio::error::operation_aborted) return;
  {
    std::lock_guard lock(mutex);
    if (closed_error_) return;
    auto unreachable = [this](const boost::system::error_code& e) {
      terminate_locked(QuicError::make(QuicErrorKind::Socket, "QUIC peer unreachable: " + e.message()));
    };
    if (ec == asio::error::connection_refused) {
      unreachable(ec);
      return;
    }
    bool alive = ec ? true : feed_packet(n);
    // Drain what else has arrived before writing, so acknowledgements go out in bulk.
    for (int i = 0; alive && i < kReadsPerTurn; ++i) {
      boost::system::error_code rec;
      const std::size_t got = socket_.receive(asio::buffer(rx_buffer_), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::connection_refused) {
        unreachable(rec);
        return;
      }
      if (rec) break;
      alive = feed_packet(got);
    }
    if (!alive || closed_error_) return;
    write_pending_locked();
    arm_timer_locked();
  }
  start_receive();
}

bool Core::feed_packet(std::size_t n) {
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, rx_buffer_.data(), n, now_ns());
  if (rv == 0) return true;
  fail_read(rv);
  return false;
}

QuicError Core::peer_close_error_locked() {
  const ngtcp2_connection_close_error* ccerr = nullptr;
  ngtcp2_connection_close_error received;
  ngtcp2_conn_get_connection_close_error(conn_, &received);
  ccerr = &received;
  const std::string reason = reason_text(ccerr->reason, ccerr->reasonlen);
  const std::uint64_t code = ccerr->error_code;
  if (ccerr->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    std::string text = "connection closed by peer (code " + std::to_string(code) + ")";
    if (!reason.empty()) text += ": " + reason;
    return QuicError::make(QuicErrorKind::ClosedByPeer, std::move(text), code);
  }
  if (code >= 0x100 && code <= 0x1ff) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
    std::string text = std::string("QUIC handshake failed: TLS alert from peer: ") + (alert ? alert : "unknown");
    if (!reason.empty()) text += " (" + reason + ")";
    return QuicError::make(handshake_done_ ? QuicErrorKind::ClosedByPeer : QuicErrorKind::Handshake, std::move(text),
                           code);
  }
  std::string text = "connection closed by peer (transport error " + std::to_string(code) + ")";
  if (!reason.empty()) text += ": " + reason;
  return QuicError::make(QuicErrorKind::ClosedByPeer, std::move(text), code);
}

QuicError Core::tls_failure_locked() {
  const unsigned status = gnutls_session_get_verify_cert_status(tls_);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string detail = "certificate rejected";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      detail += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return QuicError::make(QuicErrorKind::Handshake, "QUIC handshake failed: " + detail);
  }
  const int liberr = ngtcp2_conn_get_tls_error(conn_);
  std::string detail = liberr != 0 ? gnutls_strerror(liberr) : "TLS failure";
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    if (name != nullptr) detail += std::string(" (") + name + ")";
  }
  return QuicError::make(QuicErrorKind::Handshake, "QUIC handshake failed: " + detail);
}

void Core::fail_read(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      terminate_locked(peer_close_error_locked());
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate_locked(QuicError::make(QuicErrorKind::Protocol, "QUIC connection dropped"));
      return;
    case NGTCP2_ERR_CRYPTO:
      close_with_liberr_locked(rv, tls_failure_locked());
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (!handshake_done_ && !alpn_.empty() && !ngtcp2_conn_get_handshake_completed(conn_)) {
        close_with_liberr_locked(rv, QuicError::make(QuicErrorKind::Handshake,
                                                     "QUIC handshake failed: unexpected application protocol"));
        return;
      }
      [[fallthrough]];
    default:
      close_with_liberr_locked(
          rv, QuicError::make(QuicErrorKind::Protocol, std::string("QUIC connection failed: ") + ngtcp2_strerror(rv)));
      return;
  }
}

void Core::close_with_liberr_locked(int rv, QuicError error) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, tx_buffer_.data(),
                                                    ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &ccerr, now_ns());
  if (n > 0) send_packet_locked(tx_buffer_.data(), static_cast<std::size_t>(n));
  terminate_locked(std::move(error));
}

void Core::write_pending_locked() {
  if (closed_error_ || send_blocked_) return;
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  for (int packets = 0; packets < kPacketsPerTurn;) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;
    if (!datagrams_out_.empty() && handshake_done_) {
      auto& dgram = datagrams_out_.front();
      ngtcp2_vec vec{dgram.data(), dgram.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, tx_buffer_.data(), max_size, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &vec, 1, ts);
      if (accepted != 0) {
        datagrams_out_.pop_front();
        ++next_datagram_id_;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        if (accepted == 0 && !datagrams_out_.empty()) datagrams_out_.pop_front();
        continue;
      }
    } else {
      StreamState* s = nullptr;
      while (!send_queue_.empty() && s == nullptr) {
        s = find_locked(send_queue_.front());
        if (s == nullptr || !s->has_unsent() || s->blocked || s->tx_error) {
          if (s != nullptr) s->queued = false;
          send_queue_.pop_front();
          s = nullptr;
        }
      }
      std::array<ngtcp2_vec, kMaxVecs> vecs{};
      std::size_t nvecs = 0;
      std::int64_t stream_id = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s != nullptr) {
        stream_id = s->id;
        std::uint64_t chunk_start = s->tx_base;
        for (auto& chunk : s->tx) {
          const std::uint64_t chunk_end = chunk_start + chunk.size();
          if (s->tx_sent < chunk_end && nvecs < kMaxVecs) {
            const std::uint64_t from = std::max(s->tx_sent, chunk_start);
            vecs[nvecs++] = ngtcp2_vec{chunk.data() + (from - chunk_start), static_cast<std::size_t>(chunk_end - from)};
          }
          chunk_start = chunk_end;
        }
        std::uint64_t offered = 0;
        for (std::size_t i = 0; i < nvecs; ++i) offered += vecs[i].len;
        if (s->fin_requested && s->tx_sent + offered == s->tx_total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, tx_buffer_.data(), max_size, &accepted, flags,
                                         stream_id, nvecs > 0 ? vecs.data() : nullptr, nvecs, ts);
      if (s != nullptr && accepted >= 0) {
        s->tx_sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_total) s->fin_sent = true;
        if (!s->has_unsent()) {
          s->queued = false;
          send_queue_.pop_front();
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s != nullptr) {
        s->blocked = true;
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s != nullptr) {
        if (!s->tx_error) s->tx_error = QuicError::make(QuicErrorKind::StreamReset, "stream can no longer send");
        s->queued = false;
        send_queue_.pop_front();
        s->writable.notify_all();
        continue;
      }
    }
    if (nwrite < 0) {
      close_with_liberr_locked(static_cast<int>(nwrite),
                               QuicError::make(QuicErrorKind::Protocol, std::string("QUIC connection failed: ") +
                                                                            ngtcp2_strerror(static_cast<int>(nwrite))));
      return;
    }
    if (nwrite == 0) break;  // nothing more, or congestion-limited until the timer
    ++packets;
    if (!send_packet_locked(tx_buffer_.data(), static_cast<std::size_t>(nwrite))) break;
    if (packets == kPacketsPerTurn) kick();  // more may be waiting: continue after the reads
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

bool Core::send_packet_locked(const std::uint8_t* data, std::size_t len) {
  for (;;) {
    const auto sent = ::send(socket_.native_handle(), data, len, MSG_DONTWAIT);
    if (sent >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Keep the packet and wait until the socket takes it; nothing else is written meanwhile.
      blocked_packet_.assign(data, data + len);
      send_blocked_ = true;
      socket_.async_wait(asio::socket_base::wait_write,
                         asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->on_writable(ec);
                         }));
      return false;
    }
    if (errno == ECONNREFUSED) {
      terminate_locked(QuicError::make(QuicErrorKind::Socket, "QUIC peer unreachable: Connection refused"));
      return false;
    }
    return true;  // other send errors count as loss; QUIC retransmits
  }
}

void Core::on_writable(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  send_blocked_ = false;
  std::vector<std::uint8_t> packet;
  packet.swap(blocked_packet_);
  if (!send_packet_locked(packet.data(), packet.size())) return;
  write_pending_locked();
  arm_timer_locked();
}

void Core::arm_timer_locked() {
  if (closed_error_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = now_ns();
  const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(delay);
  timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); }));
}

void Core::on_timer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  armed_expiry_ = 0;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate_locked(QuicError::make(
        QuicErrorKind::TimedOut, "QUIC connection timed out: no answer from the peer for " +
                                     std::to_string(options_.timings.idle_timeout.count()) + " ms"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate_locked(QuicError::make(QuicErrorKind::TimedOut, "QUIC handshake timed out after " +
                                                                  std::to_string(options_.timings.handshake.count()) +
                                                                  " ms"));
    return;
  }
  if (rv != 0) {
    close_with_liberr_locked(rv, QuicError::make(QuicErrorKind::Protocol,
                                                 std::string("QUIC connection failed: ") + ngtcp2_strerror(rv)));
    return;
  }
  write_pending_locked();
  arm_timer_locked();
}

void Core::request_close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mutex);
    if (closed_error_) return;
    close_request_.emplace(code, std::string(reason));
    terminate_locked(QuicError::make(QuicErrorKind::ClosedLocally, "connection closed locally", code));
  }
}

void Core::send_close_packet(std::uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, tx_buffer_.data(),
                                                    ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &ccerr, now_ns());
  if (n > 0) (void)::send(socket_.native_handle(), tx_buffer_.data(), static_cast<std::size_t>(n), MSG_DONTWAIT);
}

void Core::terminate_locked(QuicError error) {
  if (closed_error_) return;
  closed_error_ = std::move(error);
  for (auto& [id, s] : streams_) {
    if (!s->rx_error) s->rx_error = *closed_error_;
    if (!s->tx_error) s->tx_error = *closed_error_;
    s->readable.notify_all();
    s->writable.notify_all();
  }
  for (auto& s : uni_pending_) {
    if (!s->rx_error && !s->rx_fin) s->rx_error = *closed_error_;
  }
  state_waiters.notify_all();
  datagram_waiters.notify_all();
  uni_waiters.notify_all();
  asio::post(strand_, [self = shared_from_this()] { self->stop_io(); });
}

void Core::stop_io() {
  std::optional<std::pair<std::uint64_t, std::string>> request;
  {
    std::lock_guard lock(mutex);
    if (io_stopped_) return;
    io_stopped_ = true;
    request = close_request_;
    // A close we asked for goes out once (the peer may be gone; nothing waits for it), unless
    // the peer already closed or the connection never got a packet out.
    if (request && conn_ != nullptr && !ngtcp2_conn_is_in_draining_period(conn_)) {
      send_close_packet(request->first, request->second);
    }
  }
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.cancel(ignored);
  socket_.close(ignored);
}

}  // namespace detail

// ---- public face -------------------------------------------------------------------------

using detail::Core;
using detail::Owner;
using detail::StreamState;

Stream::Stream() = default;
Stream::Stream(std::shared_ptr<Owner> owner, std::shared_ptr<StreamState> state)
    : owner_(std::move(owner)), state_(std::move(state)) {}
Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}
Stream::~Stream() { release(); }

void Stream::release() {
  if (!state_) return;
  auto& core = *owner_->core;
  {
    std::lock_guard lock(core.mutex);
    core.release_locked(state_);
  }
  core.kick();
  state_.reset();
  owner_.reset();
}

std::int64_t Stream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<std::expected<std::size_t, QuicError>> Stream::read_some(std::span<std::uint8_t> buffer) {
  if (!state_) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no stream"));
  auto core = owner_->core;
  auto state = state_;
  for (;;) {
    std::size_t copied = 0;
    {
      std::lock_guard lock(core->mutex);
      if (state->rx_bytes > 0 && !buffer.empty()) {
        copied = core->read_locked(*state, buffer);
      } else if (state->rx_bytes == 0 && state->rx_fin) {
        co_return std::size_t{0};
      } else if (state->rx_error) {
        co_return std::unexpected(*state->rx_error);
      } else if (buffer.empty()) {
        co_return std::size_t{0};
      }
    }
    if (copied > 0) {
      core->kick();  // window updates
      co_return copied;
    }
    co_await wait_until(
        state, &StreamState::readable,
        [](StreamState& s) { return s.rx_bytes > 0 || s.rx_fin || s.rx_error.has_value(); }, NoHandOn{});
  }
}

asio::awaitable<std::expected<void, QuicError>> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = co_await read_some(buffer.subspan(done));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "stream ended early"));
    done += *got;
  }
  co_return std::expected<void, QuicError>{};
}

asio::awaitable<std::expected<void, QuicError>> Stream::write_all(std::string_view text) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<std::expected<void, QuicError>> Stream::write_all(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no stream"));
  auto core = owner_->core;
  auto state = state_;
  const std::size_t limit = core->options().send_buffer;
  std::size_t done = 0;
  for (;;) {
    std::size_t appended = 0;
    {
      std::lock_guard lock(core->mutex);
      if (state->tx_error) co_return std::unexpected(*state->tx_error);
      if (state->peer_uni) {
        co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "the stream is receive-only"));
      }
      if (state->fin_requested) {
        co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "the stream was finished"));
      }
      appended = core->append_locked(*state, data.subspan(done));
    }
    done += appended;
    if (appended > 0) core->kick();
    if (done == data.size()) co_return std::expected<void, QuicError>{};
    co_await wait_until(
        state, &StreamState::writable,
        [limit](StreamState& s) { return s.tx_error.has_value() || s.tx_total - s.tx_acked < limit; }, NoHandOn{});
  }
}

std::expected<void, QuicError> Stream::finish() {
  if (!state_) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no stream"));
  auto& core = *owner_->core;
  {
    std::lock_guard lock(core.mutex);
    if (state_->tx_error) return std::unexpected(*state_->tx_error);
    if (state_->peer_uni) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "the stream is receive-only"));
    core.finish_locked(*state_);
  }
  core.kick();
  return {};
}

void Stream::reset(std::uint64_t code) {
  if (!state_) return;
  auto& core = *owner_->core;
  {
    std::lock_guard lock(core.mutex);
    if (core.closed_error()) return;
    core.reset_locked(*state_, code);
  }
  core.kick();
}

std::shared_ptr<Core> Connection::core() const { return owner_ ? owner_->core : nullptr; }

asio::awaitable<std::expected<Connection, QuicError>> Connection::connect(ConnectOptions options) {
  // The driver runs on the runtime of the calling task.
  auto core = std::make_shared<Core>(runtime::Runtime::current_or_global().io_context(), std::move(options));
  auto ready = core->setup();
  if (!ready) co_return std::unexpected(ready.error());
  // From here the handle owns the connection: if this wait is cancelled, it closes it.
  Connection connection(std::make_shared<Owner>(core));
  core->start();
  co_await wait_until(
      core, &Core::state_waiters, [](Core& c) { return c.handshake_done() || c.closed_error().has_value(); },
      NoHandOn{});
  std::lock_guard lock(core->mutex);
  if (core->closed_error()) co_return std::unexpected(*core->closed_error());
  co_return connection;
}

asio::awaitable<std::expected<Stream, QuicError>> Connection::open_bidi_stream() const {
  auto c = core();
  if (!c) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no connection"));
  for (;;) {
    {
      std::lock_guard lock(c->mutex);
      if (c->closed_error()) co_return std::unexpected(*c->closed_error());
      if (c->can_open_bidi()) {
        auto state = c->open_bidi_locked();
        if (!state) co_return std::unexpected(state.error());
        co_return Stream(owner_, std::move(*state));
      }
    }
    co_await wait_until(
        c, &Core::state_waiters, [](Core& s) { return s.closed_error().has_value() || s.can_open_bidi(); },
        NoHandOn{});
  }
}

asio::awaitable<std::expected<Stream, QuicError>> Connection::accept_uni_stream() const {
  auto c = core();
  if (!c) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no connection"));
  for (;;) {
    {
      std::lock_guard lock(c->mutex);
      if (c->has_uni()) co_return Stream(owner_, c->take_uni_locked());
      if (c->closed_error()) co_return std::unexpected(*c->closed_error());
    }
    co_await wait_until(
        c, &Core::uni_waiters, [](Core& s) { return s.has_uni() || s.closed_error().has_value(); }, NoHandOn{});
  }
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, QuicError>> Connection::read_datagram() const {
  auto c = core();
  if (!c) co_return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no connection"));
  for (;;) {
    {
      std::lock_guard lock(c->mutex);
      if (c->has_datagram()) co_return c->take_datagram_locked();
      if (c->closed_error()) co_return std::unexpected(*c->closed_error());
    }
    co_await wait_until(
        c, &Core::datagram_waiters, [](Core& s) { return s.has_datagram() || s.closed_error().has_value(); },
        NoHandOn{});
  }
}

std::expected<void, QuicError> Connection::send_datagram(std::span<const std::uint8_t> data) const {
  auto c = core();
  if (!c) return std::unexpected(QuicError::make(QuicErrorKind::Protocol, "no connection"));
  {
    std::lock_guard lock(c->mutex);
    auto queued = c->queue_datagram_locked(data);
    if (!queued) return queued;
  }
  c->kick();
  return {};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  if (auto c = core()) c->request_close(code, reason);
}

bool Connection::is_closed() const {
  auto c = core();
  if (!c) return true;
  std::lock_guard lock(c->mutex);
  return c->closed_error().has_value();
}

std::optional<QuicError> Connection::close_error() const {
  auto c = core();
  if (!c) return QuicError::make(QuicErrorKind::Protocol, "no connection");
  std::lock_guard lock(c->mutex);
  return c->closed_error();
}

asio::awaitable<QuicError> Connection::closed() const {
  auto c = core();
  if (!c) co_return QuicError::make(QuicErrorKind::Protocol, "no connection");
  co_await wait_until(
      c, &Core::state_waiters, [](Core& s) { return s.closed_error().has_value(); }, NoHandOn{});
  std::lock_guard lock(c->mutex);
  co_return *c->closed_error();
}

std::string Connection::alpn() const {
  auto c = core();
  if (!c) return {};
  std::lock_guard lock(c->mutex);
  return c->alpn();
}

std::string Connection::remote_text() const {
  auto c = core();
  return c ? c->options().target.endpoint_text() : std::string();
}

std::string Connection::local_text() const {
  auto c = core();
  return c ? c->local_text() : std::string();
}

}  // namespace kestrova_platform::quic
