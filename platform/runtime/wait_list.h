// Building block shared by the task-side primitives (queue, watch, mutex, join).
//
// Every awaitable wait of this layer is split in two steps:
//   1. `wait_until` suspends until the primitive *may* be ready (or is ready already, in
//      which case it still suspends once, through resume_on). It takes nothing.
//   2. The caller then checks readiness again under the primitive's mutex and commits
//      (takes the item, queues the value, takes the lock) without suspending again.
// `wait_until` throws operation_aborted when the task was cancelled before or during the
// wait, and then commits nothing. Because the commit runs in the same executor step in which
// the operation completes, an operation that loses a race inside `a || b` either completed
// first (and won) or sees the cancellation and leaves the primitive untouched. A wake-up
// that reached a waiter which then turns out to be cancelled is handed on, so no other
// waiter is left asleep.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrova_platform::runtime::detail {

// Runs `fn` on `executor`, never inside the caller. Called on that executor's own worker
// thread (the usual case: a task woken by another task of its executor), `fn` joins the
// worker's run list, which runs after the current step, in order, without a trip through
// the executor's I/O poll between one wake-up and the next; anywhere else it is posted.
// (runtime.cpp)
void resume_on(const boost::asio::any_io_executor& executor, std::move_only_function<void()> fn);

// One suspended task. Guarded by the owning primitive's mutex.
struct Waiter {
  bool linked = false;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  std::move_only_function<void(bool)> complete;  // true: woken, false: cancelled
};

// FIFO list of suspended tasks. Every member is called with the owner's mutex held;
// completions go through resume_on, never run inline.
class WaitList {
 public:
  void push(const std::shared_ptr<Waiter>& waiter) {
    waiter->position = list_.insert(list_.end(), waiter);
    waiter->linked = true;
  }

  // Unlinks the waiter; returns its completion, empty when it was no longer waiting.
  std::move_only_function<void(bool)> unlink(const std::shared_ptr<Waiter>& waiter) {
    if (!waiter->linked) return {};
    list_.erase(waiter->position);
    waiter->linked = false;
    return std::move(waiter->complete);
  }

  bool notify_one() {
    if (list_.empty()) return false;
    auto waiter = list_.front();
    auto complete = unlink(waiter);
    complete(true);
    return true;
  }

  void notify_all() {
    while (notify_one()) {
    }
  }

  [[nodiscard]] bool empty() const { return list_.empty(); }
  [[nodiscard]] std::size_t size() const { return list_.size(); }

 private:
  std::list<std::shared_ptr<Waiter>> list_;
};

inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Suspends until `ready(state)` holds (checked under state.mutex when the wait starts)
// or the list is notified. On cancellation after a wake-up, `hand_on(state)` runs under
// the mutex so the wake-up reaches someone else. See the file comment.
template <class State, class Ready, class HandOn>
boost::asio::awaitable<void> wait_until(std::shared_ptr<State> state, WaitList State::*list, Ready ready,
                                        HandOn hand_on) {
  namespace asio = boost::asio;
  // g++ 12 miscompiles a co_await inside an if-condition: every result goes to a local first.
  const asio::cancellation_state before = co_await asio::this_coro::cancellation_state;
  if (cancelled(before)) throw_aborted();

  auto initiation = [state, list, ready](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (ready(*state)) {
      lock.unlock();
      resume_on(executor, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->complete = [h = std::move(handler), executor](bool woken) mutable {
      resume_on(executor, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
    };
    ((*state).*list).push(waiter);
    lock.unlock();
    // Cancellation is emitted on the waiting task's executor, which is running this very
    // initiation, so the handler cannot fire before it is installed.
    if (slot.is_connected()) {
      slot.assign([state, list, waiter](asio::cancellation_type_t) {
        std::unique_lock cancel_lock(state->mutex);
        auto complete = ((*state).*list).unlink(waiter);
        cancel_lock.unlock();
        if (complete) complete(false);
      });
    }
  };
  bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiation), asio::use_awaitable);

  const asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
  if (!woken || cancelled(after)) {
    if (woken) {
      std::lock_guard lock(state->mutex);
      hand_on(*state);
    }
    throw_aborted();
  }
}

struct NoHandOn {
  template <class State>
  void operator()(State&) const {}
};

}  // namespace kestrova_platform::runtime::detail
