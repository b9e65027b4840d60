// Bounded first-in-first-out queue: many senders (copy a sender to add one), one receiver.
//
// - A send waits while the queue is full; nothing is ever dropped to make room.
// - Sends fail (Closed, value handed back) once the receiver is gone.
// - The receiver sees Closed only after every sender is gone AND every queued item was
//   taken, so nothing a producer sent before it ended is lost.
// - Awaitable send/recv commit only if their task was not cancelled (see wait_list.h):
//   a cancelled or race-losing send queued nothing, a cancelled or race-losing recv took
//   nothing. Both then throw operation_aborted.
// - blocking_send / blocking_recv are for plain and blocking-pool threads only.
#pragma once

#include "platform/runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrova_platform::runtime {

enum class QueueError {
  Closed,  // send: the receiver is gone; recv: every sender is gone and the queue is drained
  Full,    // try_send: no room right now
  Empty,   // try_recv: nothing queued right now, senders remain
};

// A value that could not be queued comes back to the caller.
template <class T>
struct Rejected {
  QueueError reason;
  T value;
};

template <class T>
using SendResult = std::expected<void, Rejected<T>>;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;

  WaitList receivers;  // at most the one receiver task
  WaitList senders_waiting;
  std::condition_variable receiver_cv;
  std::condition_variable sender_cv;
  std::size_t blocked_receivers = 0;
  std::size_t blocked_senders = 0;

  [[nodiscard]] bool has_room() const { return items.size() < capacity; }

  // Called with the mutex held.
  void wake_receiver() {
    receivers.notify_all();
    if (blocked_receivers > 0) receiver_cv.notify_one();
  }
  void wake_one_sender() {
    senders_waiting.notify_one();
    if (blocked_senders > 0) sender_cv.notify_one();
  }
  void wake_all_senders() {
    senders_waiting.notify_all();
    sender_cv.notify_all();
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) *this = QueueSender(other);
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits for room, then queues the value. Closed (value handed back) when the receiver is
  // gone. Cancelled while waiting: throws operation_aborted and nothing was queued.
  boost::asio::awaitable<SendResult<T>> send(T value) { return send_on(state_, std::move(value)); }

  // Queues the value only if there is room now.
  SendResult<T> try_send(T value) {
    if (!state_) return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
    if (!state_->has_room()) return std::unexpected(Rejected<T>{QueueError::Full, std::move(value)});
    state_->items.push_back(std::move(value));
    state_->wake_receiver();
    return {};
  }

  // Waits for room by blocking the calling thread (never a runtime worker).
  SendResult<T> blocking_send(T value) {
    if (!state_) return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
    std::unique_lock lock(state_->mutex);
    ++state_->blocked_senders;
    state_->sender_cv.wait(lock, [&] { return !state_->receiver_alive || state_->has_room(); });
    --state_->blocked_senders;
    if (!state_->receiver_alive) return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
    state_->items.push_back(std::move(value));
    state_->wake_receiver();
    // Room may remain for another blocked sender woken together with this one.
    return {};
  }

  // True once the receiver is gone (or for an empty sender).
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  [[nodiscard]] std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  [[nodiscard]] std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Tasks and threads currently waiting for room.
  [[nodiscard]] std::size_t waiting() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting.size() + state_->blocked_senders;
  }

 private:
  static boost::asio::awaitable<SendResult<T>> send_on(std::shared_ptr<detail::QueueState<T>> state, T value) {
    if (!state) co_return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
    using State = detail::QueueState<T>;
    for (;;) {
      co_await detail::wait_until(
          state, &State::senders_waiting, [](State& s) { return !s.receiver_alive || s.has_room(); },
          [](State& s) {
            if (s.has_room()) s.wake_one_sender();
          });
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) co_return std::unexpected(Rejected<T>{QueueError::Closed, std::move(value)});
      if (state->has_room()) {
        state->items.push_back(std::move(value));
        state->wake_receiver();
        co_return SendResult<T>{};
      }
      // Another sender took the room first: wait again.
    }
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receiver();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Closes the queue for its senders; items still queued are dropped.
  ~QueueReceiver() { release(); }

  // Next item, or Closed once every sender is gone and the queue is drained.
  // Cancelled while waiting: throws operation_aborted and took nothing.
  boost::asio::awaitable<std::expected<T, QueueError>> recv() { return recv_on(state_); }

  // Waits until an item is queued or the queue is closed; takes nothing. Safe in any
  // `||` race; follow it with try_recv.
  boost::asio::awaitable<void> wait_ready() {
    using State = detail::QueueState<T>;
    if (!state_) co_return;
    co_await detail::wait_until(state_, &State::receivers, ready, detail::NoHandOn{});
  }

  // Empty when nothing is queued and senders remain; Closed as for recv.
  std::expected<T, QueueError> try_recv() {
    if (!state_) return std::unexpected(QueueError::Closed);
    std::lock_guard lock(state_->mutex);
    return take(*state_, QueueError::Empty);
  }

  // Waits by blocking the calling thread (never a runtime worker).
  std::expected<T, QueueError> blocking_recv() {
    if (!state_) return std::unexpected(QueueError::Closed);
    std::unique_lock lock(state_->mutex);
    ++state_->blocked_receivers;
    state_->receiver_cv.wait(lock, [&] { return ready(*state_); });
    --state_->blocked_receivers;
    return take(*state_, QueueError::Closed);
  }

  [[nodiscard]] std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Every sender is gone (items may still be queued).
  [[nodiscard]] bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }
  // 1 while the receiver waits in recv or wait_ready.
  [[nodiscard]] std::size_t waiting() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size() + state_->blocked_receivers;
  }

 private:
  static bool ready(detail::QueueState<T>& s) { return !s.items.empty() || s.senders == 0; }

  // Called with the mutex held.
  static std::expected<T, QueueError> take(detail::QueueState<T>& s, QueueError when_empty) {
    if (s.items.empty()) return std::unexpected(s.senders == 0 ? QueueError::Closed : when_empty);
    T value = std::move(s.items.front());
    s.items.pop_front();
    s.wake_one_sender();
    return value;
  }

  static boost::asio::awaitable<std::expected<T, QueueError>> recv_on(std::shared_ptr<detail::QueueState<T>> state) {
    if (!state) co_return std::unexpected(QueueError::Closed);
    using State = detail::QueueState<T>;
    for (;;) {
      co_await detail::wait_until(state, &State::receivers, ready, detail::NoHandOn{});
      std::lock_guard lock(state->mutex);
      if (ready(*state)) co_return take(*state, QueueError::Closed);
    }
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);  // destroyed outside the lock
      state_->wake_all_senders();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace kestrova_platform::runtime
