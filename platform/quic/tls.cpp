// TLS and ngtcp2 set-up of a connection, the handshake callbacks, and the texts of
// handshake and close failures.
#include "platform/quic/core.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdlib>

namespace kestrova_platform::quic::detail {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only, QUIC's cipher suites, and no middlebox compatibility mode (QUIC has none).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// ACK-eliciting packets received before an acknowledgement goes out at once (ngtcp2's
// default is 2). Every receive turn ends in a write turn, which acknowledges the whole
// batch; this keeps small turns from sending an ACK-only packet each. Fewer than this are
// acknowledged within the peer's max_ack_delay.
constexpr std::size_t kAckThreshold = 8;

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

Core::Core(asio::io_context::executor_type executor, ConnectOptions options)
    : options_(std::move(options)), executor_(executor), udp_(executor), timer_(executor) {}

Core::~Core() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

std::expected<void, QuicError> Core::setup_socket() {
  const asio::ip::udp::endpoint remote(options_.target.address, options_.target.port);
  if (auto failed = udp_.open(remote, options_.udp_offload); !failed.empty()) {
    return std::unexpected(QuicError::make(QuicErrorKind::Socket, "UDP socket: " + failed));
  }
  const auto local = udp_.local_endpoint();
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
  settings.ack_thresh = kAckThreshold;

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
  credit_threshold_ = std::max<std::uint64_t>(1, std::min(options_.stream_window, options_.connection_window) / 4);
  tx_buffer_.resize(UdpSocket::max_batch_bytes() + ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  return {};
}

void Core::start() {
  asio::post(executor_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex);
      if (self->closed_error_) return;
      self->write_pending_locked();
      self->arm_timer_locked();
    }
    self->start_receive();
  });
}

// ---- handshake callbacks (connection lock held by the caller of ngtcp2) ------------------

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
  self->adapt_keep_alive_locked();
  self->handshake_done_ = true;
  self->state_waiters.notify_all();
  return 0;
}

// The idle time-out in force is the shorter of both sides' (0: none). The keep-alive must
// come well within it, or a quiet but live peer would count as gone (a peer that closes
// quiet connections after a second would outrun a ping every 1.5 s): at most a third of it,
// so a lost ping still leaves room for its retransmission.
void Core::adapt_keep_alive_locked() {
  effective_idle_ = options_.timings.idle_timeout;
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  if (peer != nullptr && peer->max_idle_timeout != 0) {
    const auto peer_idle = std::chrono::milliseconds(peer->max_idle_timeout / NGTCP2_MILLISECONDS);
    if (effective_idle_.count() == 0 || peer_idle < effective_idle_) effective_idle_ = peer_idle;
  }
  if (options_.timings.keep_alive.count() <= 0 || effective_idle_.count() == 0) return;
  const auto keep_alive =
      std::max(std::chrono::milliseconds(1), std::min(options_.timings.keep_alive, effective_idle_ / 3));
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(keep_alive));
}

// ---- failure texts -----------------------------------------------------------------------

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

}  // namespace kestrova_platform::quic::detail
