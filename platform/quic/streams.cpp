// ngtcp2's stream and datagram callbacks, and what the public calls do under the lock:
// stream buffers, flow-control credit, the send queue.
#include "platform/quic/core.h"

#include <algorithm>
#include <cstring>

namespace kestrova_platform::quic::detail {

namespace {
constexpr std::size_t kChunk = 64 * 1024;  // stream buffer chunk (never reallocated)
constexpr std::size_t kFirstRxChunk = 4 * 1024;
}  // namespace

// ---- stream and datagram callbacks (connection lock held by the caller of ngtcp2) --------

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
  credit_since_write_ += n;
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
  // Packets are appended into chunks reserved once (reading takes from the front chunk
  // while the back one fills): an allocation per chunk, not per packet. Chunks start small
  // (a stream may carry one short message) and grow to kChunk on a busy stream.
  for (std::size_t done = 0; done < len;) {
    if (s->rx.empty() || s->rx.back().size() == s->rx.back().capacity()) {
      const std::size_t grown = s->rx.empty() ? kFirstRxChunk : std::min(kChunk, 2 * s->rx.back().capacity());
      s->rx.emplace_back();
      s->rx.back().reserve(std::max(grown, len - done));
    }
    auto& chunk = s->rx.back();
    const std::size_t n = std::min(len - done, chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), data + done, data + done + n);
    done += n;
  }
  s->rx_bytes += len;
  s->rx_received += len;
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
  if (s == nullptr) {
    self->accept_reset_unopened_locked(id, code);
    return 0;
  }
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

// A peer's unidirectional stream whose first frame is its reset: ngtcp2 0.12 makes no stream
// of it and calls no stream_open (it gives the stream credit and the flow control back
// itself), only stream_reset. The peer opened it all the same, so it is handed to the
// acceptor, already reset, in its place among the peer's streams: a reader that takes them
// in the order they were opened does not wait for it. A stream that ngtcp2 does know is
// one told of before (and released since): nothing new.
void Core::accept_reset_unopened_locked(std::int64_t id, std::uint64_t code) {
  if ((id & 0x3) != 0x3) return;
  // (ngtcp2 0.12 has no lookup of its own: this setter fails only for a stream it lacks;
  // no stream user data is used here.)
  if (ngtcp2_conn_set_stream_user_data(conn_, id, nullptr) != NGTCP2_ERR_STREAM_NOT_FOUND) return;
  auto state = std::make_shared<StreamState>(mutex, id);
  state->peer_uni = true;
  state->credit_renewed = true;
  state->closed = true;  // nothing left in ngtcp2 to stop or to count
  state->rx_error =
      QuicError::make(QuicErrorKind::StreamReset, "stream reset by peer (code " + std::to_string(code) + ")", code);
  uni_pending_.push_back(std::move(state));
  uni_waiters.notify_all();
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
      s.rx_front = 0;
      if (s.rx.size() == 1) {
        front.clear();  // the last chunk is kept, empty, for what arrives next
        break;
      }
      s.rx.pop_front();
    }
  }
  s.rx_bytes -= copied;
  if (!s.closed) {
    note_consumed_locked(s.id, copied);
  } else {
    ngtcp2_conn_extend_max_offset(conn_, copied);
    credit_since_write_ += copied;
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

void Core::watch_send_locked(StreamState& s) {
  if (s.send_watched) return;
  s.send_watched = true;
  send_watched_.push_back(s.id);
}

// ngtcp2 0.12 tells of a peer's STOP_SENDING only when the stream is next written to (it
// resets the sending side, and the write fails): a stream with nothing left to send would
// never hear of it. A write of nothing into no room at all asks without writing anything.
void Core::look_at_watched_sends_locked() {
  std::erase_if(send_watched_, [this](std::int64_t id) {
    StreamState* s = find_locked(id);
    if (s == nullptr || s->released || s->tx_error) return true;
    if (s->has_unsent()) return false;  // the write turn finds out
    std::uint8_t no_room[1];
    const ngtcp2_ssize rv = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, no_room, 0, nullptr,
                                                      NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, now_ns());
    if (rv != NGTCP2_ERR_STREAM_SHUT_WR) return false;
    s->tx_error = QuicError::make(QuicErrorKind::StreamReset, "stream can no longer send");
    s->writable.notify_all();
    return true;
  });
}

void Core::enqueue_locked(StreamState& s) {
  if (s.queued || s.blocked || s.tx_error || !s.has_unsent()) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

}  // namespace kestrova_platform::quic::detail
