#include "platform/runtime/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_platform::runtime {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Runtime* tl_runtime = nullptr;
// The executor a worker thread runs; nullptr on every other thread.
thread_local asio::io_context* tl_lane = nullptr;

// Wake-ups of tasks on the calling worker's own executor (see resume_on). Only that worker
// touches it.
struct RunList {
  explicit RunList(asio::io_context& io) : context(&io) {}
  asio::io_context* context;
  std::deque<std::move_only_function<void()>> ready;
  bool drain_posted = false;
};
thread_local RunList* tl_run_list = nullptr;

// Wake-ups run per turn of the run list before the executor's I/O poll and its other
// handlers get a turn again: two tasks that keep waking each other cannot starve them.
constexpr int kRunListTurn = 64;

void drain(RunList& list) {
  // However a turn ends (a handler may throw), what remains gets another turn.
  struct NextTurn {
    RunList& list;
    ~NextTurn() {
      if (list.ready.empty()) {
        list.drain_posted = false;
      } else {
        asio::post(*list.context, [l = &list] { drain(*l); });
      }
    }
  } next_turn{list};
  for (int i = 0; i < kRunListTurn && !list.ready.empty(); ++i) {
    auto fn = std::move(list.ready.front());
    list.ready.pop_front();
    fn();
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps at most 15 characters.
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace

namespace detail {

void resume_on(const asio::any_io_executor& executor, std::move_only_function<void()> fn) {
  RunList* list = tl_run_list;
  if (list != nullptr && &asio::query(executor, asio::execution::context) == list->context) {
    list->ready.push_back(std::move(fn));
    if (!list->drain_posted) {
      list->drain_posted = true;
      asio::post(*list->context, [list] { drain(*list); });
    }
    return;
  }
  asio::post(executor, std::move(fn));
}

JoinError aborted_error() { return JoinError{JoinError::Kind::Aborted, "task was aborted"}; }

JoinError failure_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& many) {
    return failure_from(many.first_exception());
  } catch (const std::exception& e) {
    return JoinError{JoinError::Kind::Failed, std::string("task failed: ") + e.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::Failed, "task failed: unknown exception"};
  }
}

void TaskCore::request_abort() {
  std::optional<asio::io_context::executor_type> target;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    abort_requested.store(true);
    if (!started) return;  // mark_started emits it
    target = executor;
  }
  if (target) emit_abort(*target);
}

void TaskCore::mark_started() {
  std::optional<asio::io_context::executor_type> target;
  {
    std::lock_guard lock(mutex);
    started = true;
    if (finished || !abort_requested.load()) return;
    target = executor;
  }
  if (target) emit_abort(*target);
}

void TaskCore::emit_abort(const asio::io_context::executor_type& target) {
  // The signal belongs to the task's executor; emitting anywhere else would race with the
  // task installing and clearing its cancellation handlers. Queued even on that executor's
  // own thread: the task may be the caller itself, running.
  auto self = shared_from_this();
  asio::post(target, [self] {
    {
      std::lock_guard lock(self->mutex);
      if (self->finished) return;
    }
    if (self->signal) self->signal->emit(asio::cancellation_type::terminal);
  });
}

// Threads are started on demand up to a maximum and end after idling a while, so a few
// long-running blocking loops (broker event stream) do not starve short calls.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  using Job = std::move_only_function<void(bool run)>;

  BlockingPool(Runtime* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string name)
      : owner_(owner), max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive),
        name_(std::move(name)) {}

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    if (shutdown_) {
      lock.unlock();
      job(false);
      return;
    }
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_threads_) {
      // Started under the lock: the thread finds its handle in running_ when it leaves.
      const std::size_t index = next_index_++;
      running_.emplace(index, std::thread([self = shared_from_this(), index] { self->thread_main(index); }));
      ++threads_;
    } else {
      ready_.notify_one();
    }
    std::vector<std::thread> left = std::exchange(left_, {});
    lock.unlock();
    join_all(left);
  }

  // Drops jobs that have not started; waits up to `timeout` for running ones. True when
  // no thread of the pool runs a job any more.
  bool shutdown(std::chrono::milliseconds timeout) {
    std::deque<Job> dropped;
    std::unique_lock lock(mutex_);
    shutdown_ = true;
    dropped.swap(jobs_);
    ready_.notify_all();
    lock.unlock();
    for (auto& job : dropped) job(false);
    lock.lock();
    const bool ended = exited_.wait_for(lock, timeout, [&] { return threads_ == 0; });
    // A thread that has left its loop is still ending: the libraries it used (TLS, GLib)
    // free their thread data as it exits. Joined, so that none of it runs while the
    // process ends and those libraries clean up behind it.
    std::vector<std::thread> left = std::exchange(left_, {});
    lock.unlock();
    join_all(left);
    return ended;
  }

  // A thread still running a job past the shutdown is left to end with the process.
  ~BlockingPool() {
    for (auto& [index, thread] : running_) thread.detach();
    for (auto& thread : left_) thread.detach();  // the last holder may be one of them
  }

 private:
  void thread_main(std::size_t index) {
    name_this_thread(name_ + "-b" + std::to_string(index));
    tl_runtime = owner_;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !shutdown_) {
        ++idle_;
        bool woken = ready_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (!woken) break;
      }
      if (jobs_.empty()) break;  // shut down
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(true);
      job = nullptr;
      lock.lock();
    }
    --threads_;
    if (auto own = running_.find(index); own != running_.end()) {
      left_.push_back(std::move(own->second));
      running_.erase(own);
    }
    exited_.notify_all();
    lock.unlock();
    tl_runtime = nullptr;
  }

  static void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  Runtime* owner_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::string name_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable exited_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::unordered_map<std::size_t, std::thread> running_;  // by index: the threads in their loop
  std::vector<std::thread> left_;  // threads that left their loop, to be joined
  std::size_t idle_ = 0;
  std::size_t next_index_ = 0;
  bool shutdown_ = false;
};

}  // namespace detail

// One executor: a single-threaded io_context (concurrency hint 1: handlers queued from its
// own thread go to a thread-private queue, and no other thread is ever signalled) and the
// thread that runs it.
struct Runtime::Lane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // After io: what it still holds goes before the io_context (it may post on the way).
  RunList run_list{io};
  std::thread thread;
  // Set as the thread leaves, so a shutdown with a deadline can wait for it in bounded time.
  std::mutex exit_mutex;
  std::condition_variable exited;
  bool left = false;
};

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  std::size_t count = options_.worker_threads;
  if (count == 0) count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  pool_ = std::make_shared<detail::BlockingPool>(this, options_.max_blocking_threads, options_.blocking_keep_alive,
                                                 options_.thread_name);
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (std::size_t i = 0; i < count; ++i) {
    Lane& lane = *lanes_[i];
    lane.thread = std::thread([this, &lane, i] { lane_main(lane, i); });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks_mutex_);
  return tasks_done_.wait_for(lock, limit, [&] { return tasks_.empty(); });
}

bool Runtime::shutdown() { return shutdown_by(std::nullopt); }

bool Runtime::shutdown(std::chrono::steady_clock::time_point deadline) { return shutdown_by(deadline); }

bool Runtime::join_lanes(std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool all = true;
  for (auto& lane : lanes_) {
    if (deadline) {
      std::unique_lock lock(lane->exit_mutex);
      if (!lane->exited.wait_until(lock, *deadline, [&] { return lane->left; })) {
        // Still in a handler that does not return: left running with its executor (the
        // process ends without its exit-time clean-up).
        lane->thread.detach();
        all = false;
        continue;
      }
    }
    lane->thread.join();
  }
  return all;
}

bool Runtime::shutdown_by(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (shut_down_.exchange(true)) {
    std::unique_lock lock(outcome_mutex_);
    outcome_ready_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
    for (auto& [raw, weak] : tasks_) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
  }
  for (auto& task : live) task->request_abort();
  live.clear();
  {
    auto wait = options_.shutdown_timeout;
    if (deadline) {
      const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()) / 2;
      wait = std::clamp(half, std::chrono::milliseconds::zero(), wait);
    }
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait_for(lock, wait, [&] { return tasks_.empty(); });
    lanes_stopped_ = true;
  }
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->io.stop();
  }
  const bool lanes_ended = join_lanes(deadline);
  // What is still registered outlived the limit (a task that kept waiting past its abort):
  // it will never run again, and its frame goes with its executor. Whoever waits on its
  // join is told it was aborted rather than left waiting for good.
  std::vector<std::shared_ptr<detail::TaskCore>> stranded;
  {
    std::lock_guard lock(tasks_mutex_);
    for (auto& [raw, weak] : tasks_) {
      if (auto task = weak.lock()) stranded.push_back(std::move(task));
    }
    tasks_.clear();
  }
  for (auto& task : stranded) task->abandon();
  stranded.clear();
  // A task stranded at the limit is gone with its executor; only a blocking job can still
  // be running now.
  auto job_wait = options_.shutdown_timeout;
  if (deadline) {
    job_wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()),
                        std::chrono::milliseconds::zero());
  }
  const bool ended = pool_->shutdown(job_wait) && lanes_ended;
  {
    std::lock_guard lock(outcome_mutex_);
    outcome_ = ended;
  }
  outcome_ready_.notify_all();
  return ended;
}

void Runtime::lane_main(Lane& lane, std::size_t index) {
  name_this_thread(options_.thread_name + "-w" + std::to_string(index));
  tl_runtime = this;
  tl_lane = &lane.io;
  tl_run_list = &lane.run_list;
  for (;;) {
    try {
      lane.io.run();
      break;
    } catch (const std::exception& e) {
      // A handler threw; the worker carries on rather than take the process down.
      std::fprintf(stderr, "[runtime] handler failed on a worker: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] handler failed on a worker\n");
    }
  }
  tl_run_list = nullptr;
  tl_lane = nullptr;
  tl_runtime = nullptr;
  {
    std::lock_guard lock(lane.exit_mutex);
    lane.left = true;
  }
  lane.exited.notify_all();
}

asio::io_context& Runtime::io_context() {
  if (tl_runtime == this && tl_lane != nullptr) return *tl_lane;
  return lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->io;
}

namespace {
std::atomic<Runtime*> g_global_runtime{nullptr};

void shut_down_global_runtime() {
  // exit() called from one of its own threads cannot join that thread: the process ends
  // with the runtime still running, as it would without this handler.
  Runtime* global = g_global_runtime.load();
  if (global != nullptr && tl_runtime != global) (void)global->shutdown();
}
}  // namespace

Runtime& Runtime::global() {
  static Runtime* runtime = [] {
    auto* made = new Runtime(RuntimeOptions{});
    g_global_runtime.store(made);
    std::atexit(shut_down_global_runtime);
    return made;
  }();
  return *runtime;
}

Runtime* Runtime::global_if_started() { return g_global_runtime.load(); }

Runtime* Runtime::current() { return tl_runtime; }

Runtime& Runtime::current_or_global() {
  if (tl_runtime != nullptr) return *tl_runtime;
  return global();
}

bool Runtime::is_worker_thread() const { return tl_lane != nullptr && tl_runtime == this; }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

bool Runtime::register_task(const std::shared_ptr<detail::TaskCore>& task) {
  bool abort_now = false;
  {
    std::lock_guard lock(tasks_mutex_);
    if (lanes_stopped_) return false;
    tasks_.emplace(task.get(), task);
    abort_now = stopping_;
  }
  if (abort_now) task->request_abort();
  return true;
}

void Runtime::unregister_task(detail::TaskCore* task) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(task);
  if (tasks_.empty()) tasks_done_.notify_all();
}

void Runtime::submit_blocking(std::move_only_function<void(bool run)> job) { pool_->submit(std::move(job)); }

namespace {
asio::awaitable<void> detached_body(asio::awaitable<void> task) {
  // Nobody joins a detached task: report a failure where a developer can see it.
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) std::fprintf(stderr, "[runtime] detached task failed: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] detached task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] detached task failed: unknown exception\n");
  }
}
}  // namespace

void Runtime::spawn_detached(asio::awaitable<void> task) { (void)spawn(detached_body(std::move(task))); }

}  // namespace kestrova_platform::runtime
