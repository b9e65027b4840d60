#include "platform/runtime/runtime.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"
#include "platform/runtime/tests/test_support.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;
using rt::JoinError;
using rt::Runtime;
using rt::Task;
using rt::testing::eventually;
using rt::testing::test_options;

namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class TaskTest : public ::testing::Test {
 protected:
  Runtime runtime{test_options()};
};

TEST_F(TaskTest, JoinReturnsTheValueFromAPlainThreadAndFromAnotherTask) {
  auto inner = runtime.spawn([]() -> Task<std::string> {
    co_await rt::sleep_for(2ms);
    co_return std::string("depth");
  });
  auto outer = runtime.spawn([&inner]() -> Task<std::size_t> {
    auto result = co_await inner.join();
    co_return result ? result->size() : 0;
  });
  auto size = outer.blocking_join();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 5u);
  EXPECT_TRUE(inner.is_finished());
  EXPECT_TRUE(outer.is_finished());
  // The result is handed out once.
  auto again = inner.blocking_join();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, JoinError::Kind::Failed);
}

TEST_F(TaskTest, EscapingExceptionsAreReportedByJoinNotFatal) {
  auto task = runtime.spawn([]() -> Task<int> {
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("feed decode failed");
  });
  auto job = runtime.spawn_blocking([]() -> int { throw std::logic_error("database locked"); });

  auto task_result = task.blocking_join();
  ASSERT_FALSE(task_result.has_value());
  EXPECT_EQ(task_result.error().kind, JoinError::Kind::Failed);
  EXPECT_NE(task_result.error().message.find("feed decode failed"), std::string::npos);

  auto job_result = job.blocking_join();
  ASSERT_FALSE(job_result.has_value());
  EXPECT_EQ(job_result.error().kind, JoinError::Kind::Failed);
  EXPECT_NE(job_result.error().message.find("database locked"), std::string::npos);

  // The runtime still works afterwards.
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 3; }).value(), 3);
}

TEST_F(TaskTest, AbortStopsATaskAtItsWaitAndJoinReportsAborted) {
  std::atomic<bool> passed_wait{false};
  auto task = runtime.spawn([&]() -> Task<void> {
    co_await rt::sleep_for(10s);
    passed_wait = true;
  });
  task.abort();
  ASSERT_TRUE(task.blocking_wait_for(2s));
  auto result = task.blocking_join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
  EXPECT_FALSE(passed_wait);
  EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
}

TEST_F(TaskTest, AbortedTaskThatSwallowsTheCancellationStillReadsAborted) {
  auto task = runtime.spawn([]() -> Task<int> {
    try {
      co_await rt::sleep_for(10s);
    } catch (const boost::system::system_error&) {
    }
    co_return 7;
  });
  task.abort();
  auto result = task.blocking_join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
}

TEST_F(TaskTest, AbortAfterTheEndKeepsTheResult) {
  auto task = runtime.spawn([]() -> Task<int> { co_return 11; });
  ASSERT_TRUE(task.blocking_wait_for(2s));
  task.abort();
  EXPECT_EQ(task.blocking_join().value(), 11);
}

TEST_F(TaskTest, AbortingAJoinerLeavesTheJoinedTaskRunning) {
  auto [tx, rx] = rt::make_queue<int>(1);
  auto worker = runtime.spawn([rx = std::move(rx)]() mutable -> Task<int> {
    auto item = co_await rx.recv();
    co_return item.value_or(-1);
  });
  auto joiner = runtime.spawn([&worker]() -> Task<void> { (void)co_await worker.join(); });
  joiner.abort();
  EXPECT_TRUE(joiner.blocking_join().error().is_aborted());
  EXPECT_FALSE(worker.is_finished());
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(worker.blocking_join().value(), 5);
}

TEST_F(TaskTest, AwaitingABlockingJobDoesNotBlockTheWorker) {
  // One worker: if the waiting task held it, the task that releases the job could not run.
  Runtime single(test_options(1));
  auto released = std::make_shared<std::promise<void>>();
  auto waiter = single.spawn([&single, released]() -> Task<std::string> {
    auto job = single.spawn_blocking([released] {
      released->get_future().wait();
      return thread_name();
    });
    auto name = co_await job.join();
    co_return name.value_or("failed");
  });
  auto releaser = single.spawn([released]() -> Task<void> {
    released->set_value();
    co_return;
  });
  ASSERT_TRUE(releaser.blocking_join().has_value());
  auto name = waiter.blocking_join();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("rt-test-b", 0), 0u) << *name;
}

TEST_F(TaskTest, RunBlockingFromATaskUsesTheTasksRuntime) {
  auto result = runtime.block_on([this]() -> Task<bool> {
    auto on_blocking = co_await rt::run_blocking([this] { return !runtime.is_worker_thread() && Runtime::current() == &runtime; });
    co_return on_blocking.value_or(false);
  });
  EXPECT_TRUE(result.value());
}

TEST_F(TaskTest, WorkersAreNamedAndBlockOnRefusesOnAWorker) {
  auto result = runtime.block_on([this]() -> Task<std::string> {
    auto nested = runtime.block_on([]() -> Task<int> { co_return 1; });
    co_return thread_name() + (nested ? " nested-ran" : " " + nested.error().message);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rfind("rt-test-w", 0), 0u) << *result;
  EXPECT_NE(result->find("runtime worker"), std::string::npos) << *result;
}

TEST_F(TaskTest, BlockOnFromABlockingJobWorks) {
  auto job = runtime.spawn_blocking([this] {
    return runtime.block_on([]() -> Task<int> {
      co_await rt::sleep_for(1ms);
      co_return 9;
    });
  });
  auto outer = job.blocking_join();
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->value(), 9);
}

TEST_F(TaskTest, AbortDropsABlockingJobThatHasNotStarted) {
  auto options = test_options();
  options.max_blocking_threads = 1;
  Runtime narrow(options);
  auto gate = std::make_shared<std::promise<void>>();
  std::atomic<bool> second_ran{false};
  auto first = narrow.spawn_blocking([gate] { gate->get_future().wait(); });
  auto second = narrow.spawn_blocking([&second_ran] { second_ran = true; });
  second.abort();
  gate->set_value();
  EXPECT_TRUE(first.blocking_join().has_value());
  EXPECT_TRUE(second.blocking_join().error().is_aborted());
  EXPECT_FALSE(second_ran);
}

TEST_F(TaskTest, FactorySpawnKeepsLambdaCapturesAlive) {
  auto handle = runtime.spawn([text = std::string(100, 'x')]() -> Task<std::size_t> {
    co_await rt::sleep_for(1ms);  // the temporary lambda is long gone by now
    co_return text.size();
  });
  EXPECT_EQ(handle.blocking_join().value(), 100u);
}

TEST_F(TaskTest, DetachedTasksRunToTheirEnd) {
  auto done = std::make_shared<std::promise<int>>();
  runtime.spawn_detached([done]() -> Task<void> {
    co_await rt::sleep_for(1ms);
    done->set_value(4);
  });
  runtime.spawn_detached([]() -> Task<void> {
    throw std::runtime_error("detached failure is only reported");
    co_return;
  });
  EXPECT_EQ(done->get_future().get(), 4);
}

// A task and everything it spawns share one thread; wake-ups between them stay on it.
TEST_F(TaskTest, TasksSpawnedFromATaskShareItsThreadAndItsIoContext) {
  auto result = runtime.block_on([this]() -> Task<bool> {
    const auto parent = std::this_thread::get_id();
    auto* parent_context = &runtime.io_context();
    auto [tx, rx] = rt::make_queue<std::thread::id>(1);
    auto [back_tx, back_rx] = rt::make_queue<std::thread::id>(1);
    auto child = runtime.spawn([rx = std::move(rx), back_tx = std::move(back_tx)]() mutable -> Task<bool> {
      bool same = true;
      for (int i = 0; i < 100; ++i) {
        auto got = co_await rx.recv();
        same = same && got && *got == std::this_thread::get_id();
        (void)co_await back_tx.send(std::this_thread::get_id());
      }
      co_return same;
    });
    bool same = true;
    for (int i = 0; i < 100; ++i) {
      (void)co_await tx.send(std::this_thread::get_id());
      auto got = co_await back_rx.recv();
      same = same && got && *got == parent;
      co_await rt::sleep_for(std::chrono::microseconds(i % 3));  // timers too
      same = same && std::this_thread::get_id() == parent;
    }
    auto child_same = co_await child.join();
    co_return same && child_same.value_or(false) && &runtime.io_context() == parent_context;
  });
  EXPECT_TRUE(result.value());
}

// Two tasks waking each other without end run from the worker's run list; the executor's
// timers and I/O still get their turns.
TEST_F(TaskTest, TasksWakingEachOtherForeverLeaveTheTimersOfTheirExecutorATurn) {
  // A runtime of its own, with one worker: should the pair ever keep that worker for good,
  // the worker could not be stopped either, and the runtime is left behind so the test
  // fails instead of hanging in a shutdown.
  auto single = std::make_unique<Runtime>(test_options(1));
  auto slept = single->spawn([]() -> Task<bool> {
    auto [ping_tx, ping_rx] = rt::make_queue<int>(1);
    auto [pong_tx, pong_rx] = rt::make_queue<int>(1);
    auto ping = rt::spawn([tx = ping_tx, rx = std::move(pong_rx)]() mutable -> Task<void> {
      for (;;) {
        (void)co_await tx.send(1);
        (void)co_await rx.recv();
      }
    });
    auto pong = rt::spawn([tx = std::move(pong_tx), rx = std::move(ping_rx)]() mutable -> Task<void> {
      for (;;) {
        (void)co_await rx.recv();
        (void)co_await tx.send(1);
      }
    });
    co_await rt::sleep_for(5ms);  // never completes if the pair keeps the worker to itself
    ping.abort();
    pong.abort();
    co_return true;
  });
  if (!slept.blocking_wait_for(30s)) {
    (void)single.release();
    FAIL() << "the timer never fired: the pair kept the worker to itself";
  }
  EXPECT_TRUE(slept.blocking_join().value());
}

TEST_F(TaskTest, TopLevelTasksGoToTheExecutorsInTurn) {
  std::vector<rt::JoinHandle<std::thread::id>> tasks;
  for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
    tasks.push_back(runtime.spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }));
  }
  std::set<std::thread::id> threads;
  for (auto& task : tasks) threads.insert(task.blocking_join().value());
  EXPECT_EQ(threads.size(), runtime.worker_count());
}

// The new task's first step is queued: the spawning task goes on first, and a spawn made
// while the caller holds a plain mutex the new task takes finds it free (run inside the
// caller, the new task would deadlock on it).
TEST_F(TaskTest, SpawnOnTheSameExecutorDoesNotRunTheTaskInsideTheCaller) {
  auto result = runtime.block_on([this]() -> Task<std::string> {
    auto order = std::make_shared<std::string>();
    auto guard = std::make_shared<std::mutex>();
    rt::JoinHandle<void> child;
    {
      std::lock_guard lock(*guard);
      child = runtime.spawn([order, guard]() -> Task<void> {
        std::unique_lock child_lock(*guard, std::try_to_lock);
        *order += child_lock.owns_lock() ? "child " : "child-inside-the-caller ";
        co_return;
      });
      *order += "parent ";
    }
    (void)co_await child.join();
    co_return *order;
  });
  EXPECT_EQ(result.value(), "parent child ");
}

TEST(RuntimeShutdown, ATaskSpawnedAfterShutdownIsAbortedAtOnce) {
  Runtime local(test_options(2));
  local.shutdown();
  auto late = local.spawn([]() -> Task<int> { co_return 1; });
  ASSERT_TRUE(late.blocking_wait_for(2s)) << "the join of a task spawned after shutdown never ends";
  EXPECT_TRUE(late.blocking_join().error().is_aborted());
}

// Waits in short sleeps and shrugs off every abort until `release` is set, so a shutdown
// stays in its wait for the live tasks meanwhile. Counts itself in `started` first.
Task<void> ignore_aborts_until(std::atomic<bool>& release, std::atomic<int>& aborts, std::atomic<int>& started) {
  ++started;
  while (!release) {
    bool aborted = false;
    try {
      co_await rt::sleep_for(1ms);
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
    // An abort that came as the sleep was ending is only recorded in the state.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (aborted || state.cancelled() != boost::asio::cancellation_type::none) ++aborts;
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
}

// Tasks spawned from a plain thread while a shutdown waits for the live ones: each is
// aborted before the shutdown's limit, whichever thread wins the race between the abort
// and the spawn handing the task over.
TEST(RuntimeShutdown, TasksSpawnedDuringTheShutdownAreAborted) {
  auto options = test_options(2);
  options.shutdown_timeout = 120s;  // far beyond the checks below: only real aborts end the late tasks
  Runtime local(options);
  std::atomic<bool> release{false};
  std::atomic<int> aborts{0};
  std::atomic<int> started{0};
  auto holdout = local.spawn([&]() { return ignore_aborts_until(release, aborts, started); });
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }, 10s));
  std::thread shutting([&] { local.shutdown(); });
  struct Release {
    std::atomic<bool>& release;
    std::thread& shutting;
    ~Release() {
      release = true;
      shutting.join();
    }
  } release_at_end{release, shutting};
  ASSERT_TRUE(eventually([&] { return aborts.load() > 0; }, 10s)) << "the shutdown never aborted the holdout";

  constexpr int kLate = 300;
  std::vector<rt::JoinHandle<void>> late;
  late.reserve(kLate);
  for (int i = 0; i < kLate; ++i) late.push_back(local.spawn([]() -> Task<void> { co_await rt::sleep_for(1h); }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int ended = 0;
  for (auto& task : late) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    ended += task.blocking_wait_for(left) ? 1 : 0;
  }
  EXPECT_EQ(ended, kLate) << "tasks spawned during the shutdown kept running";
  for (auto& task : late) {
    if (!task.is_finished()) continue;
    auto result = task.blocking_join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_aborted());
  }
}

// A task that keeps waiting past its abort outlives the shutdown's limit; whoever waits on
// its join is told it was aborted, from a plain thread and from a task of another runtime.
TEST(RuntimeShutdown, TheJoinOfATaskThatOutlivesTheShutdownLimitReturns) {
  Runtime other(test_options(1));
  std::atomic<bool> release{false};  // never set: only the shutdown's limit ends the task
  std::atomic<int> aborts{0};
  std::atomic<int> started{0};
  rt::JoinHandle<void> stubborn;
  rt::JoinHandle<bool> joiner;
  {
    auto options = test_options(2);
    options.shutdown_timeout = 50ms;
    Runtime local(options);
    stubborn = local.spawn([&]() { return ignore_aborts_until(release, aborts, started); });
    auto watched = local.spawn([&]() { return ignore_aborts_until(release, aborts, started); });
    joiner = other.spawn([watched = std::move(watched)]() mutable -> Task<bool> {
      auto result = co_await watched.join();
      co_return !result.has_value() && result.error().is_aborted();
    });
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }, 10s));
  }
  EXPECT_GT(aborts.load(), 0) << "the shutdown aborted them";
  ASSERT_TRUE(stubborn.blocking_wait_for(10s)) << "the join waits for good";
  auto result = stubborn.blocking_join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
  ASSERT_TRUE(joiner.blocking_wait_for(10s)) << "the joining task waits for good";
  EXPECT_TRUE(joiner.blocking_join().value());
}

// Tasks told to stop may end their own way before a shutdown aborts what is left: the wait
// ends as soon as the last one has, and at its limit while one keeps running.
TEST(RuntimeShutdown, WaitIdleWaitsForTasksToEndByThemselves) {
  Runtime local(test_options(2));
  EXPECT_TRUE(local.wait_idle(0ms)) << "nothing was spawned";
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto finishing = local.spawn([rx = stop_rx]() mutable -> Task<void> {
    co_await rt::wait_shutdown(rx);
    co_await rt::sleep_for(50ms);  // its own way out, after the signal
  });
  EXPECT_FALSE(local.wait_idle(100ms)) << "the task had not been told to stop";
  const auto start = std::chrono::steady_clock::now();
  (void)stop_tx.send(true);
  EXPECT_TRUE(local.wait_idle(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(finishing.blocking_join().has_value()) << "it ended by itself, not aborted";
  EXPECT_TRUE(local.shutdown());
}

// The shutdown says whether anything still runs: a blocking call past its limit does (the
// process must not run its exit-time clean-up under it), one that ended in time does not;
// a later call says the same.
TEST(RuntimeShutdown, SaysWhetherABlockingCallOutlivedItsLimit) {
  std::atomic<bool> release{false};
  {
    auto options = test_options(1);
    options.shutdown_timeout = 50ms;
    Runtime local(options);
    std::atomic<bool> running{false};
    auto stuck = local.spawn_blocking([&] {
      running = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }, 10s));
    EXPECT_FALSE(local.shutdown());
    EXPECT_FALSE(local.shutdown());
    release = true;
    EXPECT_TRUE(stuck.blocking_wait_for(10s));
  }
  Runtime healthy(test_options(1));
  auto quick = healthy.spawn_blocking([] { std::this_thread::sleep_for(10ms); });
  auto waiting = healthy.spawn([]() -> Task<void> { co_await rt::sleep_for(1h); });
  ASSERT_TRUE(quick.blocking_wait_for(10s));
  EXPECT_TRUE(healthy.shutdown()) << "an aborted task and a finished call leave nothing running";
  EXPECT_TRUE(waiting.blocking_join().error().is_aborted());
}

// A shutdown with a deadline is over by it, whatever still runs: a worker stuck in a handler
// (a task that blocked it, as none may) is left running with its executor, and the shutdown
// says so. With nothing stuck, the same shutdown ends everything and says so.
TEST(RuntimeShutdown, ADeadlineEndsTheShutdownWithAWorkerStillStuck) {
  // Never freed, as a runtime that left a worker running must not be; the flag the worker
  // waits on outlives the test with it.
  static std::atomic<bool> release{false};
  static Runtime* const stuck_runtime = new Runtime(test_options(1));
  std::atomic<bool> running{false};
  auto blocking = stuck_runtime->spawn([&running]() -> Task<void> {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return running.load(); }, 10s));
  auto outcome = std::async(std::launch::async,
                            [] { return stuck_runtime->shutdown(std::chrono::steady_clock::now() + 200ms); });
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "the shutdown waits for the stuck worker";
  EXPECT_FALSE(outcome.get()) << "a worker still runs";
  release = true;  // the worker goes on and its thread ends by itself

  Runtime healthy(test_options(2));
  auto waiting = healthy.spawn([]() -> Task<void> { co_await rt::sleep_for(1h); });
  auto quick = healthy.spawn_blocking([] { std::this_thread::sleep_for(10ms); });
  ASSERT_TRUE(quick.blocking_wait_for(10s));
  EXPECT_TRUE(healthy.shutdown(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(waiting.blocking_join().error().is_aborted());
}

// A thread's own object, destroyed (slowly, once used) as the thread exits.
std::atomic<int> exiting{0};
std::atomic<int> exited{0};
struct SlowExit {
  bool used = false;
  ~SlowExit() {
    if (!used) return;
    exiting.fetch_add(1);
    std::this_thread::sleep_for(300ms);
    exited.fetch_add(1);
  }
};
thread_local SlowExit slow_exit;

// What a library keeps for a thread (a TLS library's, GLib's) is freed as the thread exits,
// after the job and the pool's loop. The shutdown returns only once that is over, for a
// thread that left its loop idle before it and for one it woke, so none of it runs while
// the process ends and the libraries clean up behind it. The exits are made slow here.
TEST(RuntimeShutdown, ReturnsOnlyOnceEveryBlockingThreadHasExitedWhole) {
  auto options = test_options(1);
  options.blocking_keep_alive = 20ms;
  Runtime local(options);
  auto first = local.spawn_blocking([] { slow_exit.used = true; });
  ASSERT_TRUE(first.blocking_wait_for(10s));
  ASSERT_TRUE(eventually([] { return exiting.load() == 1; }, 10s)) << "the idle thread never left";
  EXPECT_EQ(exited.load(), 0);
  auto second = local.spawn_blocking([] { slow_exit.used = true; });
  ASSERT_TRUE(second.blocking_wait_for(10s));
  EXPECT_TRUE(local.shutdown());
  EXPECT_EQ(exited.load(), 2) << "the shutdown returned while a blocking thread was still exiting";
}

TEST(RuntimeShutdown, DestroyingTheRuntimeAbortsLiveTasks) {
  rt::JoinHandle<int> waiting;
  rt::JoinHandle<void> sleeping;
  auto [tx, rx] = rt::make_queue<int>(4);  // the sender outlives the runtime
  {
    Runtime local(test_options(2));
    waiting = local.spawn([rx = std::move(rx)]() mutable -> Task<int> {
      auto item = co_await rx.recv();
      co_return item.value_or(-1);
    });
    sleeping = local.spawn([]() -> Task<void> { co_await rt::sleep_for(1h); });
    EXPECT_EQ(local.live_tasks(), 2u);
  }
  EXPECT_TRUE(waiting.blocking_join().error().is_aborted());
  EXPECT_TRUE(sleeping.blocking_join().error().is_aborted());
}

TEST(RuntimeGlobal, GlobalRuntimeServesPlainThreads) {
  auto result = Runtime::global().block_on([]() -> Task<int> { co_return 21; });
  EXPECT_EQ(result.value(), 21);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(&Runtime::current_or_global(), &Runtime::global());
}

}  // namespace
