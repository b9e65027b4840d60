// The public face: Connection and Stream over the connection's core.
#include "platform/quic/core.h"

#include "platform/runtime/runtime.h"

namespace kestrova_platform::quic {

namespace asio = boost::asio;
using runtime::detail::NoHandOn;
using runtime::detail::wait_until;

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
    bool credit_due = false;
    {
      std::lock_guard lock(core->mutex);
      if (state->rx_bytes > 0 && !buffer.empty()) {
        copied = core->read_locked(*state, buffer);
        credit_due = core->credit_due();
      } else if (state->rx_bytes == 0 && state->rx_fin) {
        co_return std::size_t{0};
      } else if (state->rx_error) {
        co_return std::unexpected(*state->rx_error);
      } else if (buffer.empty()) {
        co_return std::size_t{0};
      }
    }
    if (copied > 0) {
      // Window updates: receive turns carry them anyway; a write turn of their own only
      // once enough was read that the peer may be waiting for them.
      if (credit_due) core->kick();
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

asio::awaitable<QuicError> Stream::send_stopped() {
  if (!state_) co_return QuicError::make(QuicErrorKind::Protocol, "no stream");
  auto core = owner_->core;
  auto state = state_;
  // Woken by every acknowledgement too: only a recorded error ends the wait.
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (state->tx_error) co_return *state->tx_error;
      core->watch_send_locked(*state);
    }
    co_await wait_until(
        state, &StreamState::writable, [](StreamState& s) { return s.tx_error.has_value(); }, NoHandOn{});
  }
}

std::shared_ptr<Core> Connection::core() const { return owner_ ? owner_->core : nullptr; }

asio::awaitable<std::expected<Connection, QuicError>> Connection::connect(ConnectOptions options) {
  // The driver runs on the calling task's executor (the runtime's executor of this worker),
  // beside the tasks that will use the connection.
  auto core = std::make_shared<Core>(runtime::Runtime::current_or_global().executor(), std::move(options));
  auto ready = core->setup();
  if (!ready) co_return std::unexpected(ready.error());
  // From here the handle owns the connection: if this wait is cancelled, it closes it.
  Connection connection(std::make_shared<Owner>(core));
  core->start();
  // The waiters' list also hears of new stream credit, which ngtcp2 announces when the
  // handshake completes, a round trip before the server confirms it: a wake-up is only a
  // reason to look again.
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (core->closed_error()) co_return std::unexpected(*core->closed_error());
      if (core->handshake_done()) co_return connection;
    }
    co_await wait_until(
        core, &Core::state_waiters, [](Core& c) { return c.handshake_done() || c.closed_error().has_value(); },
        NoHandOn{});
  }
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
  // Woken also by the handshake and by stream credit: only a recorded error ends the wait.
  for (;;) {
    {
      std::lock_guard lock(c->mutex);
      if (c->closed_error()) co_return *c->closed_error();
    }
    co_await wait_until(
        c, &Core::state_waiters, [](Core& s) { return s.closed_error().has_value(); }, NoHandOn{});
  }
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
