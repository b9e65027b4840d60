// The connection's driver, on its executor: receive turns (every datagram queued, through
// ngtcp2), write turns (packets batched into as few socket calls as the kernel allows),
// the expiry timer, and the end of the connection.
#include "platform/quic/core.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrova_platform::quic::detail {

namespace asio = boost::asio;

namespace {

constexpr int kPacketsPerTurn = 128;  // packets written before reads get a turn
constexpr int kReceivesPerTurn = 4;   // receive batches before packets are written
constexpr std::size_t kMaxVecs = 16;

}  // namespace

// ---- kicks and receive turns -------------------------------------------------------------

void Core::kick() {
  if (kick_posted_.exchange(true)) return;
  // Never inline, even on the executor's own thread: the caller may hold the lock, and the
  // turn then also serves the kicks that follow in the same step.
  runtime::detail::resume_on(executor_, [self = shared_from_this()] { self->on_kick(); });
}

void Core::on_kick() {
  kick_posted_.store(false);
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  write_pending_locked();
  arm_timer_locked();
}

void Core::start_receive() {
  udp_.wait_readable([self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void Core::on_readable(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  bool more = false;
  {
    std::lock_guard lock(mutex);
    if (closed_error_) return;
    // Everything queued is read before anything is written, so acknowledgements go out in bulk.
    for (int batch = 0; batch < kReceivesPerTurn; ++batch) {
      const auto outcome = udp_.receive([this](std::span<const std::uint8_t> packet) { return feed_packet(packet); });
      if (closed_error_) return;
      if (outcome == ReceiveOutcome::Refused) {
        terminate_locked(QuicError::make(QuicErrorKind::Socket, "QUIC peer unreachable: Connection refused"));
        return;
      }
      more = outcome == ReceiveOutcome::More;
      if (!more) break;
    }
    if (!send_watched_.empty()) look_at_watched_sends_locked();
    write_pending_locked();
    arm_timer_locked();
  }
  if (more) {
    // Still more queued: read on after whatever else waits on this executor.
    asio::post(executor_, [self = shared_from_this()] { self->on_readable({}); });
  } else {
    start_receive();
  }
}

bool Core::feed_packet(std::span<const std::uint8_t> packet) {
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, packet.data(), packet.size(), now_ns());
  if (rv == 0) return true;
  fail_read(rv);
  return false;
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

// ---- write turns -------------------------------------------------------------------------

// Packets are laid end to end in tx_buffer_ and go to the socket in batches of one size
// (the kernel's segmentation needs that; a shorter packet may end a batch). A batch holds
// at most what ngtcp2 allows in one burst (its send quantum; it paces the bursts).
void Core::write_pending_locked() {
  if (closed_error_ || send_blocked_) return;
  credit_since_write_ = 0;
  const ngtcp2_tstamp ts = now_ns();
  // Room for the largest packet: ngtcp2 keeps ordinary ones to the path's size and writes
  // a path MTU probe only where it fits.
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t quantum =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), max_size, UdpSocket::max_batch_bytes());
  std::size_t used = 0;
  std::size_t segment = 0;
  std::size_t in_batch = 0;
  auto flush = [&](std::size_t length) {
    const bool sent = send_packets_locked(std::span(tx_buffer_.data(), length), segment);
    in_batch = 0;
    return sent;
  };
  bool socket_took_all = true;
  for (int packets = 0;; ++packets) {
    if (packets == kPacketsPerTurn) {
      // More may be waiting: the next turn is queued behind the executor's I/O poll, so
      // the acknowledgements that arrived meanwhile are read first.
      if (!kick_posted_.exchange(true)) asio::post(executor_, [self = shared_from_this()] { self->on_kick(); });
      break;
    }
    const ngtcp2_ssize nwrite = write_packet_locked(tx_buffer_.data() + used, max_size, ts);
    if (nwrite < 0) {
      close_with_liberr_locked(static_cast<int>(nwrite),
                               QuicError::make(QuicErrorKind::Protocol, std::string("QUIC connection failed: ") +
                                                                            ngtcp2_strerror(static_cast<int>(nwrite))));
      return;
    }
    if (nwrite == 0) break;  // nothing more, or congestion- or pacing-limited until the timer
    const auto size = static_cast<std::size_t>(nwrite);
    if (in_batch > 0 && size > segment) {
      // Larger than the batch's packets (a path MTU probe): the batch goes first.
      socket_took_all = flush(used);
      if (!socket_took_all) break;  // the probe is dropped: to QUIC, a lost probe
      std::memmove(tx_buffer_.data(), tx_buffer_.data() + used, size);
      used = 0;
    }
    if (in_batch == 0) segment = size;
    used += size;
    ++in_batch;
    if (size < segment || in_batch == UdpSocket::max_segments() || used + max_size > quantum) {
      socket_took_all = flush(used);
      used = 0;
      if (!socket_took_all) break;
    }
  }
  if (socket_took_all && used > 0) flush(used);
  if (!closed_error_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// One packet: a queued datagram first, else stream data (or only what ngtcp2 wants to
// send: acknowledgements, credit, pings). Its size, 0 for nothing, or a fatal ngtcp2 error.
ngtcp2_ssize Core::write_packet_locked(std::uint8_t* dest, std::size_t size, ngtcp2_tstamp ts) {
  for (;;) {
    if (datagrams_out_.empty() || !handshake_done_) return write_stream_packet_locked(dest, size, ts);
    ngtcp2_pkt_info pi{};
    auto& dgram = datagrams_out_.front();
    ngtcp2_vec vec{dgram.data(), dgram.size()};
    int accepted = 0;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, dest, size, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                    next_datagram_id_, &vec, 1, ts);
    if (accepted != 0) {
      datagrams_out_.pop_front();
      ++next_datagram_id_;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
      if (accepted == 0 && !datagrams_out_.empty()) datagrams_out_.pop_front();
      continue;
    }
    return nwrite;
  }
}

ngtcp2_ssize Core::write_stream_packet_locked(std::uint8_t* dest, std::size_t size, ngtcp2_tstamp ts) {
  for (;;) {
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
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, dest, size, &accepted, flags,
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
    return nwrite;
  }
}

// False when the socket took only part (the rest waits for it to be writable, and nothing
// else is written meanwhile) or the peer turned out unreachable.
bool Core::send_packets_locked(std::span<const std::uint8_t> packets, std::size_t segment) {
  const SendResult result = udp_.send(packets, segment);
  switch (result.outcome) {
    case SendOutcome::Sent:
      return true;
    case SendOutcome::Refused:
      terminate_locked(QuicError::make(QuicErrorKind::Socket, "QUIC peer unreachable: Connection refused"));
      return false;
    case SendOutcome::WouldBlock:
      // ngtcp2 counts these packets as sent: they are kept until the socket takes them.
      blocked_packets_.assign(packets.begin() + static_cast<std::ptrdiff_t>(result.sent), packets.end());
      blocked_segment_ = segment;
      send_blocked_ = true;
      udp_.wait_writable([self = shared_from_this()](const boost::system::error_code& ec) { self->on_writable(ec); });
      return false;
  }
  return true;
}

void Core::on_writable(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  send_blocked_ = false;
  std::vector<std::uint8_t> packets;
  packets.swap(blocked_packets_);
  if (!send_packets_locked(packets, blocked_segment_)) return;
  write_pending_locked();
  arm_timer_locked();
}

// ---- timer -------------------------------------------------------------------------------

// Re-armed only when ngtcp2's expiry moved earlier than the armed one: a timer that fires
// before the expiry finds nothing due, and is armed for the real one then. (Re-arming at
// every later expiry would cost a cancel, a completion and a timerfd update each turn.)
void Core::arm_timer_locked() {
  if (closed_error_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX || (timer_armed_ && expiry >= armed_expiry_)) return;
  armed_expiry_ = expiry;
  timer_armed_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void Core::on_timer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or stopped
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  timer_armed_ = false;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate_locked(QuicError::make(
        QuicErrorKind::TimedOut, "QUIC connection timed out: no answer from the peer for " +
                                     std::to_string(effective_idle_.count() != 0 ? effective_idle_.count()
                                                                                 : options_.timings.idle_timeout.count()) +
                                     " ms"));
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

// ---- the end -----------------------------------------------------------------------------

void Core::close_with_liberr_locked(int rv, QuicError error) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  std::vector<std::uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, packet.data(), packet.size(), &ccerr, now_ns());
  if (n > 0) (void)udp_.send(std::span(packet.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
  terminate_locked(std::move(error));
}

void Core::request_close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mutex);
  if (closed_error_) return;
  close_request_.emplace(code, std::string(reason));
  terminate_locked(QuicError::make(QuicErrorKind::ClosedLocally, "connection closed locally", code));
}

void Core::send_close_packet(std::uint64_t code, const std::string& reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  std::vector<std::uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, packet.data(), packet.size(), &ccerr, now_ns());
  if (n > 0) (void)udp_.send(std::span(packet.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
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
  asio::post(executor_, [self = shared_from_this()] { self->stop_io(); });
}

void Core::stop_io() {
  std::lock_guard lock(mutex);
  if (io_stopped_) return;
  io_stopped_ = true;
  // A close we asked for goes out once (the peer may be gone; nothing waits for it), unless
  // the peer already closed or the connection never got a packet out.
  if (close_request_ && conn_ != nullptr && !ngtcp2_conn_is_in_draining_period(conn_)) {
    send_close_packet(close_request_->first, close_request_->second);
  }
  timer_.cancel();
  udp_.close();
}

}  // namespace kestrova_platform::quic::detail
