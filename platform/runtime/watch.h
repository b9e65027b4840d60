// Single-value watch channel: one sender, any number of receivers (copy a receiver or
// subscribe() for another). send replaces the value and wakes every receiver; a receiver
// sees only the latest value, and learns when the sender is gone.
//
// The shutdown signal of background tasks is a watch of bool starting false: the owner
// sends true (or drops the sender) and every task waiting in wait_shutdown ends.
#pragma once

#include "platform/runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrova_platform::runtime {

enum class WatchError {
  Closed,  // the sender is gone and every change was seen
};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
  std::condition_variable changed_cv;

  void publish() {  // mutex held
    ++version;
    waiters.notify_all();
    changed_cv.notify_all();
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Receivers are woken and learn that the sender is gone.
  ~WatchSender() { release(); }

  // Replaces the value (also when nobody listens) and wakes every receiver.
  // Returns whether at least one receiver exists.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->publish();
    return state_->receivers > 0;
  }

  // Changes the value in place under the channel's lock and wakes every receiver.
  template <class F>
  void send_modify(F&& modify) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(modify)(state_->value);
    state_->publish();
  }

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  [[nodiscard]] std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Tasks currently waiting for a change.
  [[nodiscard]] std::size_t waiting() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.notify_all();
      state_->changed_cv.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // Has seen the current value.
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_.store(state_->version);
  }
  // The copy has seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_.load()) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_.load()) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_.store(other.seen_.load());
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // Waits for a value this receiver has not seen and marks it seen. Closed once the sender
  // is gone and nothing unseen remains. Cancelled: throws operation_aborted, marks nothing.
  boost::asio::awaitable<std::expected<void, WatchError>> changed() {
    if (!state_) co_return std::unexpected(WatchError::Closed);
    auto state = state_;
    for (;;) {
      co_await wait_ready();
      std::lock_guard lock(state->mutex);
      if (state->version != seen_.load()) {
        seen_.store(state->version);
        co_return std::expected<void, WatchError>{};
      }
      if (!state->sender_alive) co_return std::unexpected(WatchError::Closed);
    }
  }

  // Waits until there is an unseen value or the sender is gone; marks nothing. Safe in any
  // `||` race.
  boost::asio::awaitable<void> wait_ready() {
    using State = detail::WatchState<T>;
    if (!state_) co_return;
    std::uint64_t seen = seen_.load();
    co_await detail::wait_until(
        state_, &State::waiters, [seen](State& s) { return s.version != seen || !s.sender_alive; },
        detail::NoHandOn{});
  }

  // Blocks the calling thread (never a runtime worker) like changed().
  std::expected<void, WatchError> blocking_changed() {
    if (!state_) return std::unexpected(WatchError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->changed_cv.wait(lock, [&] { return state_->version != seen_.load() || !state_->sender_alive; });
    if (state_->version != seen_.load()) {
      seen_.store(state_->version);
      return {};
    }
    return std::unexpected(WatchError::Closed);
  }

  // The current value (copied under the lock); does not mark it seen.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_.store(state_->version);
    return state_->value;
  }
  [[nodiscard]] bool has_changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_.load();
  }
  [[nodiscard]] bool sender_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }
  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  // Atomic so another thread may ask has_changed() while the owning task waits.
  std::atomic<std::uint64_t> seen_{0};
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

// Shutdown signals.
using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

// A signal reading false.
inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal() { return make_watch<bool>(false); }

// True when the signal reads true or its sender is gone.
inline bool shutdown_requested(const ShutdownReceiver& signal) { return signal.borrow() || signal.sender_gone(); }

// Completes when the signal reads true or its sender is gone (at once if that is already
// so); a change to false keeps waiting. Cancelled: throws operation_aborted.
inline boost::asio::awaitable<void> wait_shutdown(ShutdownReceiver& signal) {
  for (;;) {
    if (signal.borrow_and_update() || signal.sender_gone()) co_return;
    co_await signal.wait_ready();
  }
}

}  // namespace kestrova_platform::runtime
