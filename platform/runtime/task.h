// Join handles of runtime tasks and blocking jobs.
#pragma once

#include "platform/runtime/wait_list.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrova_platform::runtime {

struct JoinError {
  enum class Kind {
    Aborted,  // abort() took effect, the runtime shut down, or the job never ran
    Failed,   // an exception escaped the task or job
  };
  Kind kind = Kind::Aborted;
  std::string message;  // "task was aborted" or the escaped exception's text

  [[nodiscard]] bool is_aborted() const { return kind == Kind::Aborted; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

class Runtime;

namespace detail {

JoinError aborted_error();
JoinError failure_from(std::exception_ptr error);

// The part of a task's shared state that does not depend on its result type.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
  std::mutex mutex;
  std::condition_variable done;
  WaitList joiners;
  bool finished = false;
  std::atomic<bool> abort_requested{false};
  // Set once the spawn has handed the task to Asio, which installs its cancellation
  // handler in `signal` then: an abort emitted before that would find nothing to cancel,
  // so until then an abort is only recorded and the spawn emits it.
  bool started = false;

  // Set for coroutine tasks only, until they finish: abort emits on the task's executor.
  std::optional<boost::asio::io_context::executor_type> executor;
  // Holds Asio's handler, which keeps a copy of the executor; released on the executor once
  // the coroutine is gone (see Runtime::spawn).
  std::unique_ptr<boost::asio::cancellation_signal> signal;

  virtual ~TaskCore() = default;
  void request_abort();
  // Called by the spawn once the task is handed over; emits an abort requested meanwhile.
  void mark_started();
  // Ends a task whose executor stopped before the task did: its join reports it aborted.
  virtual void abandon() = 0;

 private:
  void emit_abort(const boost::asio::io_context::executor_type& target);
};

template <class T>
struct TaskState : TaskCore {
  std::optional<JoinResult<T>> result;

  // Records the outcome once and wakes every joiner. An abort requested before the end
  // wins over whatever the task produced, so a task that swallowed its cancellation still
  // reads as aborted.
  void finish(JoinResult<T> outcome, bool abort_wins) {
    std::lock_guard lock(mutex);
    if (finished) return;
    if (abort_wins && abort_requested.load()) outcome = std::unexpected(aborted_error());
    result.emplace(std::move(outcome));
    finished = true;
    // A handle may outlive its runtime; it must then hold nothing of the io_context.
    executor.reset();
    joiners.notify_all();
    done.notify_all();
  }

  void abandon() override { finish(std::unexpected(aborted_error()), false); }
};

}  // namespace detail

// Owner's view of a spawned task or blocking job. Dropping the handle detaches the task.
// Move-only; join() hands the result out once (a second join reports Failed).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Cancels a task at its next suspension point; its join then reports Aborted. A blocking
  // job that has not started yet is dropped; one that is running completes normally.
  void abort() const {
    if (state_) state_->request_abort();
  }

  [[nodiscard]] bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  [[nodiscard]] bool valid() const { return static_cast<bool>(state_); }

  // Waits from another task. If the *waiting* task is cancelled this throws
  // operation_aborted and leaves the result in place.
  boost::asio::awaitable<JoinResult<T>> join() { return join_state(state_); }

  // Waits from a plain or blocking-pool thread (never from a runtime worker).
  JoinResult<T> blocking_join() {
    if (!state_) return std::unexpected(detail::aborted_error());
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
    return take(*state_);
  }

  // Waits at most `timeout` for the end, without taking the result; true when finished.
  template <class Rep, class Period>
  bool blocking_wait_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, timeout, [&] { return state_->finished; });
  }

 private:
  static JoinResult<T> take(detail::TaskState<T>& state) {
    if (!state.result) {
      return std::unexpected(JoinError{JoinError::Kind::Failed, "task result already taken"});
    }
    JoinResult<T> out = std::move(*state.result);
    state.result.reset();
    return out;
  }

  static boost::asio::awaitable<JoinResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    if (!state) co_return std::unexpected(detail::aborted_error());
    std::shared_ptr<detail::TaskCore> core = state;
    co_await detail::wait_until(
        core, &detail::TaskCore::joiners, [](detail::TaskCore& s) { return s.finished; }, detail::NoHandOn{});
    std::lock_guard lock(state->mutex);
    co_return take(*state);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace kestrova_platform::runtime
