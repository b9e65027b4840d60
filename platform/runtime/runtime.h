// The asynchronous task runtime: tasks as Asio C++20 coroutines with join handles and
// abort, run on a small pool of executors, and a pool of named threads for blocking calls
// (broker calls, SQLite, libsecret).
//
// Threading design
// - Executors: `worker_threads` single-threaded io_contexts, each run by one named worker
//   thread ("<name>-w<i>"). A task runs on one of them from its first step to its last.
// - Placement: a task spawned from a worker runs on that worker's executor; a task spawned
//   from any other thread (the window's main thread, a blocking-pool thread, a plain
//   thread) goes to the executors in turn. So a connection's driver, its timers, the tasks
//   reading its streams and the consumers they feed (spawned from one another) share one
//   thread without anyone naming it, while unrelated top-level work spreads out.
//   io_context() names the calling worker's executor the same way, for sockets and timers.
// - One thread per executor: a task needs no strand (its steps never overlap), and a
//   wake-up between tasks of one executor (Queue, Watch, AsyncMutex, join) wakes no thread
//   and touches no futex: it joins the worker's run list, which runs the woken tasks in
//   order right after the current step, without a trip through the executor's I/O poll
//   between one and the next (a chain of hand-offs costs no system call; the poll gets its
//   turn every so many wake-ups). Timer and socket completions stay on the thread too.
//   A wake-up never runs inside the waker's call: wakers hold the primitive's lock (and
//   maybe their own), which the woken task takes again.
// - Work crosses threads only where it must: a hand-off to another executor, to or from
//   the blocking pool, and from plain threads (the window). The primitives keep their
//   mutex for those; the same calls work from any thread.
// - A spawn never runs the new task inside the caller: its first step is queued, so the
//   caller goes on first whichever executor it is on.
// - Nothing that blocks may run on a worker: it would stall every task of its executor.
//   Use spawn_blocking / run_blocking for it.
#pragma once

#include "platform/runtime/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_platform::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

struct RuntimeOptions {
  std::size_t worker_threads = 0;         // executors, one thread each; 0: one per CPU, at least 2
  std::size_t max_blocking_threads = 64;  // blocking threads are started on demand up to this
  std::chrono::milliseconds blocking_keep_alive{10'000};  // an idle blocking thread then ends
  std::string thread_name = "kestrova";   // threads are "<name>-w<i>" and "<name>-b<i>"
  // On destruction: how long to wait for aborted tasks, then for running blocking jobs.
  std::chrono::milliseconds shutdown_timeout{2'000};
};

namespace detail {
class BlockingPool;
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};
template <class T>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
  using type = T;
};
}  // namespace detail

template <class F>
concept TaskFactory = std::invocable<F&> && detail::is_awaitable<std::invoke_result_t<F&>>::value;

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown(), then frees the runtime.
  ~Runtime();
  // Aborts every live task and waits for them (up to shutdown_timeout), stops the workers
  // and joins their threads, drops blocking jobs that have not started and waits for
  // running ones (same bound). Only the first call does anything; tasks spawned meanwhile
  // or later are aborted at once. A task still not ended at the limit reads as aborted to
  // its joins, so no join waits for good. Returns whether everything ended within the
  // limits: false leaves a blocking job running (a call that does not return), and the
  // process must then not run its exit-time clean-up under it. Later calls return what the
  // first one found once it is over. Must not run on one of this runtime's own threads.
  bool shutdown();
  // The same, over by `deadline` whatever is still running: aborted tasks are waited for
  // up to half the time left (at most shutdown_timeout), the workers and the blocking jobs
  // until the deadline. A worker still in a handler then (one that blocked) is left running
  // with its executor, as a blocking job is, and the result is false. For the end of a
  // process only: a runtime that left a worker is not to be freed.
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Waits up to `limit` for every live task to end by itself (nothing is aborted); true
  // when none is left. Lets tasks that were told to stop finish their way (a Close to the
  // peer) before a shutdown aborts what remains.
  bool wait_idle(std::chrono::milliseconds limit);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never freed. The program shuts it
  // down before `main` returns; an atexit handler does it otherwise, which is too late
  // for libraries whose own exit-time clean-up ran before (OpenSSL registers its clean-up
  // after the runtime's first use, so it runs first).
  static Runtime& global();
  // The process-wide runtime if anything has used it, else nullptr (never creates it).
  static Runtime* global_if_started();
  // The runtime owning the calling worker or blocking thread; nullptr on any other thread.
  static Runtime* current();
  // current() when called on a runtime thread, else global().
  static Runtime& current_or_global();

  [[nodiscard]] bool is_worker_thread() const;
  [[nodiscard]] std::size_t worker_count() const { return lanes_.size(); }
  // The calling worker's executor; on any other thread the next executor in turn (the
  // placement rule of spawn).
  asio::io_context& io_context();
  asio::io_context::executor_type executor() { return io_context().get_executor(); }

  // Starts a task on the executor io_context() names. Exceptions escaping it are reported
  // by join.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task);

  // Starts the task that `factory()` returns, keeping the factory (and so a lambda's
  // captures) alive inside the task: `spawn([x] () -> Task<void> { ... co_await ... })`
  // is safe, while `spawn(lambda())` of a capturing lambda would leave dangling captures.
  template <TaskFactory F>
  auto spawn(F factory) -> JoinHandle<typename detail::awaitable_value<std::invoke_result_t<F&>>::type>;

  // Starts a task nobody joins; an exception escaping it is written to standard error.
  void spawn_detached(asio::awaitable<void> task);
  template <TaskFactory F>
  void spawn_detached(F factory);

  // Runs fn on the blocking pool. Join from a task (the task suspends; no worker blocks)
  // or from a plain thread. Exceptions from fn are reported by join.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>>;

  // Runs a task to its end and returns its result. For plain and blocking-pool threads;
  // called on one of this runtime's workers it refuses (Failed) instead of deadlocking.
  template <class T>
  JoinResult<T> block_on(asio::awaitable<T> task);
  template <TaskFactory F>
  auto block_on(F factory) -> JoinResult<typename detail::awaitable_value<std::invoke_result_t<F&>>::type>;

  // Number of tasks that have been spawned and not yet finished.
  [[nodiscard]] std::size_t live_tasks() const;

 private:
  template <class T>
  static asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState<T>> state, asio::awaitable<T> task,
                                        bool queue_first);
  template <class F>
  static auto own_factory(F factory) -> std::invoke_result_t<F&>;

  // False once the executors have stopped.
  bool register_task(const std::shared_ptr<detail::TaskCore>& task);
  void unregister_task(detail::TaskCore* task);
  void submit_blocking(std::move_only_function<void(bool run)> job);

  struct Lane;
  void lane_main(Lane& lane, std::size_t index);
  bool shutdown_by(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Joins every worker (by the deadline, if there is one); false when one was left running.
  bool join_lanes(std::optional<std::chrono::steady_clock::time_point> deadline);

  RuntimeOptions options_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_lane_{0};
  std::shared_ptr<detail::BlockingPool> pool_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks_;
  bool stopping_ = false;
  bool lanes_stopped_ = false;
  std::atomic<bool> shut_down_{false};
  // Set once the first shutdown is over: what it found.
  std::mutex outcome_mutex_;
  std::condition_variable outcome_ready_;
  std::optional<bool> outcome_;
};

// Free helpers on the calling thread's runtime (Runtime::current_or_global()).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return Runtime::current_or_global().spawn(std::move(task));
}
template <TaskFactory F>
auto spawn(F factory) {
  return Runtime::current_or_global().spawn(std::move(factory));
}
inline void spawn_detached(asio::awaitable<void> task) {
  Runtime::current_or_global().spawn_detached(std::move(task));
}
template <class F>
auto spawn_blocking(F fn) {
  return Runtime::current_or_global().spawn_blocking(std::move(fn));
}

// From a task: runs fn on the blocking pool and waits for it without blocking the worker.
// If the waiting task is cancelled this throws operation_aborted; fn still runs to its end.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<JoinResult<std::invoke_result_t<F&>>> {
  auto handle = Runtime::current_or_global().spawn_blocking(std::move(fn));
  co_return co_await handle.join();
}

// ---------------------------------------------------------------------------------------

template <class T>
asio::awaitable<void> Runtime::run_task(std::shared_ptr<detail::TaskState<T>> state, asio::awaitable<T> task,
                                        bool queue_first) {
  // Spawned from its own executor, the task would otherwise run its first step inside the
  // caller's call; it goes through the executor's queue as it does from anywhere else.
  if (queue_first) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  // Aborted before its first step (spawned during shutdown, or aborted at once): it never
  // starts.
  if (state->abort_requested.load()) throw boost::system::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->finish(JoinResult<void>{}, true);
  } else {
    T value = co_await std::move(task);
    state->finish(JoinResult<T>(std::move(value)), true);
  }
}

template <class T>
JoinHandle<T> Runtime::spawn(asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  const auto executor = io_context().get_executor();
  state->executor.emplace(executor);
  state->signal = std::make_unique<asio::cancellation_signal>();
  if (!register_task(state)) {
    // The executors have stopped: nothing would ever run the task, nor its abort.
    state->finish(std::unexpected(detail::aborted_error()), false);
    return JoinHandle<T>(std::move(state));
  }
  asio::co_spawn(executor, run_task<T>(state, std::move(task), executor.running_in_this_thread()),
                 asio::bind_cancellation_slot(state->signal->slot(), [this, state, executor](std::exception_ptr error) {
                   if (error) {
                     state->finish(std::unexpected(detail::failure_from(error)), true);
                   } else {
                     // Normal ends were recorded inside the task already.
                     state->finish(std::unexpected(detail::aborted_error()), true);
                   }
                   // Asio keeps the finished coroutine's cancellation state inside the
                   // signal until the coroutine frame is gone: release it after that, on
                   // the executor, while the io_context is surely alive (the runtime waits
                   // for this before it stops).
                   asio::post(executor, [this, state] {
                     state->signal.reset();
                     unregister_task(state.get());
                   });
                 }));
  // The cancellation handler is in place now: an abort requested so far (by a shutdown
  // that began meanwhile) is emitted only from here on.
  state->mark_started();
  return JoinHandle<T>(std::move(state));
}

template <class F>
auto Runtime::own_factory(F factory) -> std::invoke_result_t<F&> {
  co_return co_await factory();
}

template <TaskFactory F>
auto Runtime::spawn(F factory) -> JoinHandle<typename detail::awaitable_value<std::invoke_result_t<F&>>::type> {
  return spawn(own_factory(std::move(factory)));
}

template <TaskFactory F>
void Runtime::spawn_detached(F factory) {
  spawn_detached(own_factory(std::move(factory)));
}

template <class F>
auto Runtime::spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<R>>();
  submit_blocking([state, fn = std::move(fn)](bool run) mutable {
    if (!run || state->abort_requested.load()) {
      state->finish(std::unexpected(detail::aborted_error()), false);
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state->finish(JoinResult<void>{}, false);
      } else {
        state->finish(JoinResult<R>(fn()), false);
      }
    } catch (...) {
      state->finish(std::unexpected(detail::failure_from(std::current_exception())), false);
    }
  });
  return JoinHandle<R>(std::move(state));
}

template <class T>
JoinResult<T> Runtime::block_on(asio::awaitable<T> task) {
  if (is_worker_thread()) {
    return std::unexpected(JoinError{JoinError::Kind::Failed, "block_on called on a runtime worker thread"});
  }
  return spawn(std::move(task)).blocking_join();
}

template <TaskFactory F>
auto Runtime::block_on(F factory) -> JoinResult<typename detail::awaitable_value<std::invoke_result_t<F&>>::type> {
  return block_on(own_factory(std::move(factory)));
}

}  // namespace kestrova_platform::runtime
