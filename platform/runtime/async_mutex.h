// A mutex that owns its value. Tasks take it with `co_await m.lock()` (the worker is not
// blocked while they wait); plain and blocking-pool threads take it with blocking_lock().
// Waiting tasks are woken in arrival order, but a new locker may still get in first.
// A lock wait whose task is cancelled throws operation_aborted, never holds the mutex
// afterwards, and hands on a wake-up it had received.
#pragma once

#include "platform/runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kestrova_platform::runtime {

namespace detail {

struct MutexCore {
  std::mutex mutex;
  bool locked = false;
  WaitList waiters;
  std::condition_variable blocked_cv;
  std::size_t blocked = 0;

  void wake_one() {  // mutex held
    waiters.notify_one();
    if (blocked > 0) blocked_cv.notify_one();
  }
  void unlock() {
    std::lock_guard lock(mutex);
    locked = false;
    wake_one();
  }
};

}  // namespace detail

template <class T = std::monostate>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() : value_() {}
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The mutex must outlive every lock call and guard.
  boost::asio::awaitable<Guard> lock() {
    auto core = core_;
    {
      // Uncontended: take it in this very step, without a hand-off through the executor.
      // The cancellation check and the take are one step, as on the waiting path.
      const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
      if (!detail::cancelled(state)) {
        std::lock_guard lock(core->mutex);
        if (!core->locked && core->waiters.empty()) {
          core->locked = true;
          co_return Guard(this);
        }
      }
    }
    for (;;) {
      co_await detail::wait_until(
          core, &detail::MutexCore::waiters, [](detail::MutexCore& c) { return !c.locked; },
          [](detail::MutexCore& c) {
            if (!c.locked) c.wake_one();
          });
      std::lock_guard lock(core->mutex);
      if (!core->locked) {
        core->locked = true;
        co_return Guard(this);
      }
    }
  }

  // Blocks the calling thread (never a runtime worker).
  Guard blocking_lock() {
    std::unique_lock lock(core_->mutex);
    ++core_->blocked;
    core_->blocked_cv.wait(lock, [&] { return !core_->locked; });
    --core_->blocked;
    core_->locked = true;
    return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(core_->mutex);
    if (core_->locked) return std::nullopt;
    core_->locked = true;
    return Guard(this);
  }

  [[nodiscard]] bool is_locked() const {
    std::lock_guard lock(core_->mutex);
    return core_->locked;
  }
  // Tasks and threads currently waiting for the lock.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiters.size() + core_->blocked;
  }

 private:
  T value_;
  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
};

}  // namespace kestrova_platform::runtime
