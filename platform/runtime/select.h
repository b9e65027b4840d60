// Waiting on a shutdown signal, a queue and an interval with a fixed priority.
//
// When several sources are ready at once they are taken in this order: the shutdown
// signal, then the queue, then the interval. So a queued item always wins over a due tick,
// and a tick waits until the queue is momentarily empty. The waits in between take
// nothing; each source is polled (and consumed) only in priority order, so nothing is lost
// whichever source wakes the task.
//
//   auto executor = co_await asio::this_coro::executor;
//   Interval tick(executor, 100ms);
//   for (;;) {
//     auto event = co_await next_event(shutdown, depth_rx, tick);
//     switch (event.kind) { ... }
//   }
#pragma once

#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "platform/runtime/wait_list.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace kestrova_platform::runtime {

enum class EventKind {
  Shutdown,  // the signal reads true, or its sender is gone
  Item,      // `item` holds the next queue item
  Closed,    // every sender of the queue is gone and it is drained
  Tick,      // the interval ticked
};

template <class T>
struct Event {
  EventKind kind;
  std::optional<T> item;
};

namespace detail {

// A task whose sources are always ready would never let its executor run its abort: every
// so many events it yields once.
inline constexpr int kEventBudget = 64;

inline int& event_budget() {
  thread_local int budget = kEventBudget;
  return budget;
}

inline boost::asio::awaitable<void> yield_if_over_budget() {
  namespace asio = boost::asio;
  if (--event_budget() > 0) co_return;
  event_budget() = kEventBudget;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
}

inline bool poll_shutdown(ShutdownReceiver& shutdown) {
  const bool value = shutdown.borrow_and_update();
  return value || shutdown.sender_gone();
}

// Runs a readiness wait; a cancelled task always leaves with operation_aborted, even when
// the awaitable operators wrapped the cancellation in another exception.
template <class Wait>
boost::asio::awaitable<void> await_readiness(Wait wait) {
  std::exception_ptr error;
  try {
    co_await std::move(wait);
  } catch (...) {
    error = std::current_exception();
  }
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  if (error) std::rethrow_exception(error);
}

template <class T>
boost::asio::awaitable<Event<T>> next_event_impl(ShutdownReceiver& shutdown, QueueReceiver<T>& queue,
                                                 Interval* interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await yield_if_over_budget();
  for (;;) {
    if (poll_shutdown(shutdown)) co_return Event<T>{EventKind::Shutdown, std::nullopt};
    auto item = queue.try_recv();
    if (item) co_return Event<T>{EventKind::Item, std::move(*item)};
    if (item.error() == QueueError::Closed) co_return Event<T>{EventKind::Closed, std::nullopt};
    if (interval != nullptr && interval->try_tick()) co_return Event<T>{EventKind::Tick, std::nullopt};
    if (interval != nullptr) {
      co_await await_readiness(shutdown.wait_ready() || queue.wait_ready() || interval->wait_ready());
    } else {
      co_await await_readiness(shutdown.wait_ready() || queue.wait_ready());
    }
  }
}

}  // namespace detail

// Next of: shutdown, queue item, queue closed. Cancelled: throws operation_aborted.
template <class T>
boost::asio::awaitable<Event<T>> next_event(ShutdownReceiver& shutdown, QueueReceiver<T>& queue) {
  return detail::next_event_impl<T>(shutdown, queue, nullptr);
}

// Next of: shutdown, queue item, queue closed, tick. Cancelled: throws operation_aborted.
template <class T>
boost::asio::awaitable<Event<T>> next_event(ShutdownReceiver& shutdown, QueueReceiver<T>& queue,
                                            Interval& interval) {
  return detail::next_event_impl<T>(shutdown, queue, &interval);
}

// Next of: shutdown (Shutdown) or tick (Tick). Cancelled: throws operation_aborted.
inline boost::asio::awaitable<EventKind> next_event(ShutdownReceiver& shutdown, Interval& interval) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await detail::yield_if_over_budget();
  for (;;) {
    if (detail::poll_shutdown(shutdown)) co_return EventKind::Shutdown;
    if (interval.try_tick()) co_return EventKind::Tick;
    co_await detail::await_readiness(shutdown.wait_ready() || interval.wait_ready());
  }
}

}  // namespace kestrova_platform::runtime
