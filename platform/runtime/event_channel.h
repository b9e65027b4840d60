// Unbounded many-to-one channel for plain threads.
//
// Senders never block and never drop: a send fails only once the receiver is gone.
// The receiver is told the channel is closed only after every sender is gone *and*
// every queued item has been taken, so nothing a worker sent before it ended is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrova_platform::runtime {

enum class RecvError {
  Timeout,  // nothing arrived in time; senders are still there
  Closed,   // every sender is gone and the queue is drained
};

namespace detail {
template <class T>
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool woken = false;  // a wake not yet taken by a wait of the receiver
};
}  // namespace detail

template <class T>
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  EventSender(const EventSender& other) : EventSender(other.state_) {}
  EventSender(EventSender&& other) noexcept = default;
  EventSender& operator=(const EventSender& other) {
    if (this != &other) {
      EventSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  EventSender& operator=(EventSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~EventSender() { release(); }

  // Queues the value. Returns false (and drops the value) when the receiver is gone
  // or this sender was moved from.
  [[nodiscard]] bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // True while the receiving end exists.
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::EventChannelState<T>> state_;
};

template <class T>
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState<T>> state) : state_(std::move(state)) {}
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  EventReceiver(EventReceiver&& other) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~EventReceiver() { release(); }

  // Waits for the next item; Closed once all senders are gone and the queue is empty.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Waits at most `timeout` for the next item. A wake (Waker) cuts the wait short: it then
  // answers Timeout at once, also when the wake came before the wait began.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] {
          return !state_->queue.empty() || state_->senders == 0 || state_->woken;
        })) {
      return std::unexpected(RecvError::Timeout);
    }
    if (state_->queue.empty() && state_->senders != 0) {
      state_->woken = false;
      return std::unexpected(RecvError::Timeout);
    }
    return take(lock);
  }

  // Cuts the receiver's wait short from another thread (a thread that has something else for
  // the receiver to look at); holds the channel, not the receiver.
  class Waker {
   public:
    explicit Waker(std::shared_ptr<detail::EventChannelState<T>> state) : state_(std::move(state)) {}
    void wake() const {
      {
        std::lock_guard lock(state_->mutex);
        state_->woken = true;
      }
      state_->ready.notify_all();
    }

   private:
    std::shared_ptr<detail::EventChannelState<T>> state_;
  };
  Waker waker() const { return Waker(state_); }

  // Takes an item if one is queued, without waiting.
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty() && state_->senders != 0) return std::unexpected(RecvError::Timeout);
    return take(lock);
  }

 private:
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::unexpected(RecvError::Closed);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // destroyed outside the lock
    }
    state_.reset();
  }

  std::shared_ptr<detail::EventChannelState<T>> state_;
};

template <class T>
std::pair<EventSender<T>, EventReceiver<T>> event_channel() {
  auto state = std::make_shared<detail::EventChannelState<T>>();
  return {EventSender<T>(state), EventReceiver<T>(state)};
}

}  // namespace kestrova_platform::runtime
