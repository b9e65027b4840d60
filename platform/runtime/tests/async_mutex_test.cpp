/*
 * Exercises AsyncMutex from runtime tasks, blocking-pool jobs and plain threads: mutual exclusion
 * across all three, what an aborted lock wait leaves behind, how a wake-up lost to an `||` race is
 * passed on, first-come service and guard move and unlock rules. Each test gets a fresh Runtime
 * through the fixture. Before acting, a test polls with eventually until the runtime has reached
 * the state it needs, such as a given number of waiters, so the following steps run in a known
 * order.
 */
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
using rt::AsyncMutex;
using rt::Runtime;
using rt::Task;
using rt::testing::eventually;
using rt::testing::ExecutorBlocker;
using rt::testing::test_options;

namespace {

class AsyncMutexTest : public ::testing::Test {
 protected:
  Runtime runtime{test_options()};
};

// Shared state guarded by the mutex under test: value counts finished critical sections, and
// inside counts holders present at once.
struct Counter {
  long value = 0;
  int inside = 0;  // holders at the same time; must never exceed 1
  bool overlapped = false;
};

// Any count other than 1 means another holder is inside; overlapped stays set afterwards, so a
// brief overlap is still caught at the end.
void enter(Counter& c) {
  if (++c.inside != 1) c.overlapped = true;
}
void leave(Counter& c) {
  ++c.value;
  --c.inside;
}

// Tasks, blocking jobs and plain threads lock the same mutex, so exclusion is checked across all
// three ways of locking.
TEST_F(AsyncMutexTest, TasksBlockingJobsAndPlainThreadsExcludeEachOther) {
  constexpr int kTasks = 6;
  constexpr int kThreads = 2;
  constexpr int kJobs = 2;
  // With 6 tasks, 2 threads, 2 jobs and 400 rounds each, the expected final value is (6 + 2 + 2) *
  // 400 = 4000.
  constexpr int kRounds = 400;
  AsyncMutex<Counter> counter;

  std::vector<rt::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime.spawn([&counter]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await counter.lock();
        enter(*guard);
        // Suspend while holding the lock so other lockers really queue up.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        leave(*guard);
      }
    }));
  }
  std::vector<rt::JoinHandle<void>> jobs;
  for (int j = 0; j < kJobs; ++j) {
    jobs.push_back(runtime.spawn_blocking([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.blocking_lock();
        enter(*guard);
        // The job gives up its time slice while holding the guard, so other lockers get to run and
        // contend.
        std::this_thread::yield();
        leave(*guard);
      }
    }));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.blocking_lock();
        enter(*guard);
        leave(*guard);
      }
    });
  }
  // blocking_join is called from the test's own plain thread, never from a runtime worker.
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join().has_value());
  for (auto& t : threads) t.join();

  // Every locker has finished and released its guard by now, so try_lock has to succeed and gives
  // read access to the counter.
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->value, static_cast<long>((kTasks + kThreads + kJobs) * kRounds));
  EXPECT_FALSE((*guard)->overlapped);
}

// The mutex is held from the test thread, so the spawned task can only wait for it.
TEST_F(AsyncMutexTest, AbortedLockWaitLeavesTheMutexFree) {
  AsyncMutex<int> mutex(1);
  auto held = mutex.blocking_lock();
  auto waiter = runtime.spawn([&mutex]() -> Task<void> {
    auto guard = co_await mutex.lock();
    *guard = 99;
  });
  // Waiting until the task is queued makes sure the abort hits a pending lock wait, not a task
  // that has not yet asked for the lock.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  waiter.abort();
  EXPECT_TRUE(waiter.blocking_join().error().is_aborted());
  // The aborted waiter is gone from the queue before the unlock, so the unlock has nobody to hand
  // the lock to.
  EXPECT_EQ(mutex.waiting(), 0u);
  held.unlock();
  EXPECT_FALSE(mutex.is_locked());
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // The value is still 1, so the aborted task never got the guard and never wrote 99.
  EXPECT_EQ(**again, 1);
}

// The first waiter is woken by the unlock but loses an `||` race on its executor: the
// wake-up must reach the second waiter, or it would sleep on a free mutex.
TEST_F(AsyncMutexTest, WakeUpOfACancelledWaiterIsHandedOn) {
  // A queue of capacity 1 gives the racing task a second branch that can complete at the same time
  // as its lock.
  AsyncMutex<int> mutex(0);
  auto [tx, rx] = rt::make_queue<int>(1);
  auto held = mutex.blocking_lock();
  // The racing task reports its executor so the test can hold that executor with ExecutorBlocker.
  std::promise<asio::any_io_executor> executor_promise;
  auto racing = runtime.spawn([&]() -> Task<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    executor_promise.set_value(executor);
    // Branch 0 is the recv and branch 1 is the lock; index 0 means the recv won.
    auto winner = co_await (rx.recv() || mutex.lock());
    co_return winner.index();
  });
  auto executor = executor_promise.get_future().get();
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1 && rx.waiting() == 1; }));
  auto second = runtime.spawn([&mutex]() -> Task<int> {
    auto guard = co_await mutex.lock();
    co_return ++*guard;
  });
  // The second task queues behind the racing task, so the unlock's wake-up goes to the racing task
  // first.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  {
    // While the executor is held, both completions are queued before the task runs, so the order
    // of the next two lines decides the race.
    ExecutorBlocker hold(executor);
    ASSERT_TRUE(tx.try_send(1).has_value());  // the recv branch is woken first
    held.unlock();                             // then the lock branch (first in line)
  }
  EXPECT_EQ(racing.blocking_join().value(), 0u);
  // The 2 s bound makes a lost wake-up fail the test instead of hanging it.
  ASSERT_TRUE(second.blocking_wait_for(2s)) << "wake-up lost";
  // The second task found the initial 0 and returned it incremented, so the racing task's lost
  // lock did not touch the value.
  EXPECT_EQ(second.blocking_join().value(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncMutexTest, WaitingTasksAreServedInArrivalOrder) {
  AsyncMutex<std::vector<int>> order;
  auto held = order.blocking_lock();
  std::vector<rt::JoinHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(runtime.spawn([&order, i]() -> Task<void> {
      auto guard = co_await order.lock();
      guard->push_back(i);
    }));
    // Each task is confirmed queued before the next is spawned, which fixes the arrival order to
    // 0..4.
    ASSERT_TRUE(eventually([&] { return order.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.unlock();
  for (auto& w : waiters) EXPECT_TRUE(w.blocking_join().has_value());
  EXPECT_EQ(*order.blocking_lock(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A guard can be moved; only the moved-to guard releases the lock, and only once.
TEST_F(AsyncMutexTest, GuardMovesAndReleasesOnce) {
  AsyncMutex<> gate;
  auto first = gate.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_lock().has_value());
  auto moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  // Destroying the moved-from guard leaves the mutex locked, so the lock went with the move.
  first.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(gate.is_locked());
  moved.unlock();
  EXPECT_FALSE(gate.is_locked());
  moved.unlock();  // a second unlock is a no-op
  EXPECT_FALSE(gate.is_locked());
}

}  // namespace
