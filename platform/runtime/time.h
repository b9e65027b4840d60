// Timers for tasks: sleeps, a periodic Interval and a time limit for one awaitable.
#pragma once

#include "platform/runtime/wait_list.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace kestrova_platform::runtime {

using Clock = std::chrono::steady_clock;

// Cancelled: throws operation_aborted.
inline boost::asio::awaitable<void> sleep_until(Clock::time_point when) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(Clock::duration duration) { return sleep_until(Clock::now() + duration); }

// Periodic ticks for one task. The first tick is due at construction, so it fires at once.
// Ticks that fell due while the task was busy are skipped: a late task gets one tick and
// the next one is due on the same period grid that began with the first tick.
class Interval {
 public:
  Interval(const boost::asio::any_io_executor& executor, Clock::duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  // Waits for the next tick and takes it. Cancelled: throws operation_aborted and the tick
  // stays due.
  boost::asio::awaitable<void> tick() {
    for (;;) {
      co_await wait_ready();
      const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
      if (detail::cancelled(state)) detail::throw_aborted();
      if (try_tick()) co_return;
    }
  }

  // Takes the tick if one is due now.
  bool try_tick() {
    const auto now = Clock::now();
    if (now < next_) return false;
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }

  // Waits until a tick is due; takes nothing. Safe in any `||` race.
  boost::asio::awaitable<void> wait_ready() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }

  // Restarts the grid: the next tick is due one period from now.
  void reset() { next_ = Clock::now() + period_; }

  [[nodiscard]] Clock::time_point next_due() const { return next_; }
  [[nodiscard]] Clock::duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// Runs `op` for at most `limit`; nullopt when the time ran out (op was then cancelled).
// An exception from op is rethrown.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::wrap_optional(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(value);
  }
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::nullopt;
}

// void form: true when op finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op, Clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return false;
}

}  // namespace kestrova_platform::runtime
