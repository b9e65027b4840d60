/*
 * Tests the bounded queue from make_queue with task producers (co_await send), plain-thread
 * producers (blocking_send) and receivers of both kinds. They check exactly-once delivery in
 * per-producer order, and that Closed comes only after every sender is gone and the queue is
 * drained. They also check that a failed send hands its value back, and that an aborted or
 * race-losing send or recv changes nothing in the queue. The race tests capture the racing task's
 * executor and hold it with ExecutorBlocker, so both `||` branches are woken in a chosen order
 * before the task can run.
 */
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/test_support.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
using rt::QueueError;
using rt::Runtime;
using rt::Task;
using rt::testing::eventually;
using rt::testing::ExecutorBlocker;
using rt::testing::test_options;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  Runtime runtime{test_options()};
};

// Returns whether the join error reports an abort rather than a failure.
bool is_aborted(const rt::JoinError& e) { return e.is_aborted(); }

// A capacity of 8 against 12000 items keeps producers waiting for room for most of the test.
TEST_F(QueueTest, ManyProducersDeliverEveryItemExactlyOnceInPerProducerOrder) {
  constexpr int kTasks = 6;
  constexpr int kThreads = 2;
  constexpr int kPerProducer = 1500;
  constexpr int kProducers = kTasks + kThreads;
  auto [tx, rx] = rt::make_queue<int>(8);

  // The consumer owns the only receiver and stops at the first error, which has to be Closed once
  // every sender copy is dropped.
  auto consumer = runtime.spawn([rx = std::move(rx)]() mutable -> Task<std::vector<int>> {
    std::vector<int> per_producer(kProducers, 0);
    std::vector<int> seen(kProducers * kPerProducer, 0);
    bool ordered = true;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) break;
      int producer = *item / kPerProducer;
      // Each item's offset has to equal the count seen so far from its producer; for example,
      // producer 2's third item is 3002, and 3002 % 1500 = 2 matches per_producer[2] == 2.
      ordered = ordered && (*item % kPerProducer == per_producer[producer]);
      ++per_producer[producer];
      ++seen[*item];
    }
    // The task can only return the vector, so an order failure is signalled by emptying it, which
    // the size assertion then reports.
    if (!ordered) seen.clear();
    co_return seen;
  });

  std::vector<rt::JoinHandle<void>> tasks;
  for (int p = 0; p < kTasks; ++p) {
    tasks.push_back(runtime.spawn([p, sender = tx]() mutable -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto sent = co_await sender.send(p * kPerProducer + i);
        // Throwing turns a failed send into a Failed join, which the EXPECT on has_value catches.
        if (!sent) throw std::runtime_error("send failed");
      }
    }));
  }
  std::vector<std::thread> threads;
  for (int p = kTasks; p < kProducers; ++p) {
    threads.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.blocking_send(p * kPerProducer + i).has_value());
    });
  }
  { auto drop = std::move(tx); }

  for (auto& task : tasks) EXPECT_TRUE(task.blocking_join().has_value());
  for (auto& thread : threads) thread.join();
  auto seen = consumer.blocking_join();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), static_cast<std::size_t>(kProducers * kPerProducer)) << "per-producer order broken";
  // Every slot has to be exactly 1: 0 would mean a lost item and 2 a duplicate.
  for (std::size_t i = 0; i < seen->size(); ++i) ASSERT_EQ((*seen)[i], 1) << "item " << i;
}

// With one sender left, an empty queue reports Empty, not Closed, even after another sender was
// dropped.
TEST_F(QueueTest, ClosedOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = rt::make_queue<std::string>(4);
  auto second = tx;
  ASSERT_TRUE(tx.try_send("a").has_value());
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), QueueError::Empty);  // a sender remains
  ASSERT_TRUE(second.try_send("b").has_value());
  ASSERT_TRUE(second.try_send("c").has_value());
  { auto drop = std::move(second); }

  // block_on runs the coroutine to its end on the runtime and returns its result to this thread.
  auto drained = runtime.block_on([&rx]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        out.push_back(item.error() == QueueError::Closed ? "<closed>" : "<other>");
        break;
      }
      out.push_back(*item);
    }
    co_return out;
  });
  EXPECT_EQ(drained.value(), (std::vector<std::string>{"b", "c", "<closed>"}));
  // Once reported, Closed stays: a later try_recv and blocking_recv give it again.
  EXPECT_EQ(rx.try_recv().error(), QueueError::Closed);
  EXPECT_EQ(rx.blocking_recv().error(), QueueError::Closed);
}

// Dropping the last sender has to wake a receiver already suspended in recv, which then reports
// Closed.
TEST_F(QueueTest, LastSenderLeavingWakesAWaitingReceiver) {
  auto [tx, rx] = rt::make_queue<int>(2);
  auto receiver = runtime.spawn([&rx]() -> Task<bool> {
    auto item = co_await rx.recv();
    co_return !item && item.error() == QueueError::Closed;
  });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1; }));
  { auto drop = std::move(tx); }
  EXPECT_TRUE(receiver.blocking_join().value());
}

enum class SendKind { Try, Blocking, Awaited };

// For each of the three send forms, after the receiver is dropped the send reports Closed and
// returns the unsent string in error().value.
TEST_F(QueueTest, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
  for (auto kind : {SendKind::Try, SendKind::Blocking, SendKind::Awaited}) {
    auto [tx, rx] = rt::make_queue<std::string>(4);
    ASSERT_TRUE(tx.try_send("queued").has_value());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    rt::SendResult<std::string> result;
    switch (kind) {
      case SendKind::Try: result = tx.try_send("late"); break;
      case SendKind::Blocking: result = tx.blocking_send("late"); break;
      case SendKind::Awaited:
        result = runtime
                     .block_on([&tx]() -> Task<rt::SendResult<std::string>> {
                       auto sent = co_await tx.send("late");
                       co_return sent;
                     })
                     .value();
        break;
    }
    ASSERT_FALSE(result.has_value()) << static_cast<int>(kind);
    EXPECT_EQ(result.error().reason, QueueError::Closed);
    EXPECT_EQ(result.error().value, "late");
  }
}

// The queue of 1 is full, so both the task's send and the thread's blocking_send wait for room.
TEST_F(QueueTest, SendersWaitingForRoomFailWhenTheReceiverGoes) {
  auto [tx, rx] = rt::make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error().reason, QueueError::Full);
  auto task_sender = runtime.spawn([&tx]() -> Task<bool> {
    auto sent = co_await tx.send(3);
    co_return !sent && sent.error().reason == QueueError::Closed && sent.error().value == 3;
  });
  // The thread gets its own sender copy, so the test's tx stays usable for the waiting() check.
  auto thread_result = std::async(std::launch::async, [sender = tx]() mutable { return sender.blocking_send(4); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 2; }));
  { auto drop = std::move(rx); }
  EXPECT_TRUE(task_sender.blocking_join().value());
  auto blocked = thread_result.get();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().reason, QueueError::Closed);
}

// Aborting a send that waits for room drops it from the wait list without queueing 2, and the
// queue keeps working.
TEST_F(QueueTest, AbortedSendQueuesNothingAndLeavesTheQueueUsable) {
  auto [tx, rx] = rt::make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto blocked = runtime.spawn([&tx]() -> Task<void> { (void)co_await tx.send(2); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  blocked.abort();
  EXPECT_TRUE(is_aborted(blocked.blocking_join().error()));
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), QueueError::Empty);  // 2 was never queued
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.try_recv().value(), 3);
}

// An aborted recv takes nothing, so an item sent afterwards is still there for try_recv.
TEST_F(QueueTest, AbortedRecvTakesNothing) {
  auto [tx, rx] = rt::make_queue<int>(2);
  auto blocked = runtime.spawn([&rx]() -> Task<int> {
    auto item = co_await rx.recv();
    co_return item.value_or(-1);
  });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1; }));
  blocked.abort();
  EXPECT_TRUE(is_aborted(blocked.blocking_join().error()));
  ASSERT_TRUE(tx.try_send(8).has_value());
  EXPECT_EQ(rx.try_recv().value(), 8);
}

// The receiving task's executor is held while both of its `||` branches are woken, the other
// branch first: recv then loses although an item was already there for it.
TEST_F(QueueTest, RecvLosingAnOrRaceLeavesTheItemQueued) {
  // A capacity of 4 lets try_send succeed right away while the receiver is parked.
  auto [tx, rx] = rt::make_queue<int>(4);
  auto [signal_tx, signal_rx] = rt::make_watch<int>(0);
  std::promise<asio::any_io_executor> executor_promise;
  auto task = runtime.spawn([&]() -> Task<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    executor_promise.set_value(executor);
    auto winner = co_await (signal_rx.changed() || rx.recv());
    co_return winner.index();
  });
  auto executor = executor_promise.get_future().get();
  // Both branches have to be registered as waiters before the test wakes them.
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1 && signal_tx.waiting() == 1; }));
  {
    ExecutorBlocker hold(executor);
    signal_tx.send(1);                        // wakes branch 0 first
    ASSERT_TRUE(tx.try_send(42).has_value());  // then branch 1
  }
  // The watch branch won, so the recv branch was cancelled after its wake-up and 42 stays queued.
  EXPECT_EQ(task.blocking_join().value(), 0u);
  EXPECT_EQ(rx.try_recv().value(), 42);
}

// A sender woken for room loses its race: nothing is queued and the room goes to the next
// waiting sender.
TEST_F(QueueTest, SendLosingAnOrRaceQueuesNothingAndHandsTheRoomOn) {
  // The queue is filled to its capacity of 1, so send(2) has to wait for room.
  auto [tx, rx] = rt::make_queue<int>(1);
  auto [signal_tx, signal_rx] = rt::make_watch<int>(0);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::promise<asio::any_io_executor> executor_promise;
  auto racing = runtime.spawn([&]() -> Task<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    executor_promise.set_value(executor);
    auto winner = co_await (signal_rx.changed() || tx.send(2));
    co_return winner.index();
  });
  auto executor = executor_promise.get_future().get();
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1 && signal_tx.waiting() == 1; }));
  auto patient = runtime.spawn([&tx]() -> Task<bool> {
    auto sent = co_await tx.send(3);
    co_return sent.has_value();
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 2; }));
  {
    ExecutorBlocker hold(executor);
    signal_tx.send(1);                     // wakes the racing task's watch branch first
    // Freeing the only slot wakes the racing sender first, because it queued before the patient
    // one.
    EXPECT_EQ(rx.try_recv().value(), 1);   // room: wakes the racing sender (first in line)
  }
  EXPECT_EQ(racing.blocking_join().value(), 0u);
  EXPECT_TRUE(patient.blocking_join().value());
  // Only 3 reaches the queue: the racing send queued nothing and the freed room passed to the
  // patient sender.
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), QueueError::Empty);
}

// Random 0–30 µs sleeps race each recv; the fixed seed makes the timings repeatable between runs.
TEST_F(QueueTest, RecvRacingATimerNeverLosesOrDuplicatesItems) {
  constexpr int kItems = 1500;
  auto [tx, rx] = rt::make_queue<int>(16);
  auto producer = runtime.spawn([sender = std::move(tx)]() mutable -> Task<void> {
    for (int i = 0; i < kItems; ++i) (void)co_await sender.send(i);
  });
  auto consumer = runtime.spawn([&rx]() -> Task<std::vector<int>> {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> micros(0, 30);
    std::vector<int> got;
    for (;;) {
      auto raced = co_await (rx.recv() || rt::sleep_for(std::chrono::microseconds(micros(random))));
      // The timer won and the recv was cancelled, so the loop retries; a cancelled recv must not
      // consume an item.
      if (raced.index() == 1) continue;
      auto& item = std::get<0>(raced);
      // Any error ends the loop; the size check below catches an early stop.
      if (!item) break;
      got.push_back(*item);
    }
    co_return got;
  });
  ASSERT_TRUE(producer.blocking_join().has_value());
  auto got = consumer.blocking_join();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kItems));
  // The items have to arrive as exactly 0..1499 in order, so a cancelled recv neither dropped nor
  // repeated one.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ((*got)[i], i);
}

// A plain thread's blocking_recv drains a task producer; capacity 2 makes the producer wait for
// the thread again and again.
TEST_F(QueueTest, PlainThreadReceivesFromATaskProducer) {
  auto [tx, rx] = rt::make_queue<int>(2);
  auto producer = runtime.spawn([sender = std::move(tx)]() mutable -> Task<void> {
    for (int i = 0; i < 100; ++i) (void)co_await sender.send(i);
  });
  int expected = 0;
  for (;;) {
    auto item = rx.blocking_recv();
    if (!item) {
      EXPECT_EQ(item.error(), QueueError::Closed);
      break;
    }
    EXPECT_EQ(*item, expected++);
  }
  EXPECT_EQ(expected, 100);
  EXPECT_TRUE(producer.blocking_join().has_value());
}

}  // namespace
