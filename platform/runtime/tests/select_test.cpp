#include "platform/runtime/select.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/test_support.h"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
using rt::Clock;
using rt::EventKind;
using rt::Interval;
using rt::Runtime;
using rt::Task;
using rt::testing::eventually;
using rt::testing::test_options;

namespace {

class SelectTest : public ::testing::Test {
 protected:
  Runtime runtime{test_options()};
};

std::string name(const rt::Event<int>& e) {
  switch (e.kind) {
    case EventKind::Shutdown: return "shutdown";
    case EventKind::Item: return "item " + std::to_string(*e.item);
    case EventKind::Closed: return "closed";
    case EventKind::Tick: return "tick";
  }
  return "?";
}

TEST_F(SelectTest, ReadySourcesAreTakenShutdownFirstThenQueueThenTick) {
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto [tx, rx] = rt::make_queue<int>(8);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto log = runtime.block_on([&]() -> Task<std::vector<std::string>> {
    // The first tick is due at once, yet both queued items come first.
    auto executor = co_await asio::this_coro::executor;
    Interval tick(executor, 1h);
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      if (i == 3) {
        (void)tx.try_send(3);
        stop_tx.send(true);
      }
      auto event = co_await rt::next_event(stop_rx, rx, tick);
      out.push_back(name(event));
    }
    co_return out;
  });
  EXPECT_EQ(log.value(), (std::vector<std::string>{"item 1", "item 2", "tick", "shutdown"}));
}

TEST_F(SelectTest, FalseOnTheSignalKeepsWaitingAndTheQueueEndIsReported) {
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto [tx, rx] = rt::make_queue<int>(8);
  auto task = runtime.spawn([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto event = co_await rt::next_event(stop_rx, rx);
      out.push_back(name(event));
      if (event.kind != EventKind::Item) break;
    }
    co_return out;
  });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1; }));
  stop_tx.send(false);
  ASSERT_TRUE(tx.try_send(7).has_value());
  { auto drop = std::move(tx); }
  EXPECT_EQ(task.blocking_join().value(), (std::vector<std::string>{"item 7", "closed"}));
}

TEST_F(SelectTest, DroppedShutdownSenderEndsTheWait) {
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto [tx, rx] = rt::make_queue<int>(8);
  auto task = runtime.spawn([&]() -> Task<EventKind> {
    auto event = co_await rt::next_event(stop_rx, rx);
    co_return event.kind;
  });
  ASSERT_TRUE(eventually([&] { return stop_tx.waiting() == 1; }));
  { auto drop = std::move(stop_tx); }
  EXPECT_EQ(task.blocking_join().value(), EventKind::Shutdown);
}

TEST_F(SelectTest, AbortEndsATaskWhoseQueueIsNeverEmpty) {
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto [tx, rx] = rt::make_queue<int>(4);
  std::atomic<long> handled{0};
  auto consumer = runtime.spawn([&]() -> Task<void> {
    for (;;) {
      auto event = co_await rt::next_event(stop_rx, rx);
      if (event.kind != EventKind::Item) co_return;
      ++handled;
    }
  });
  std::thread producer([sender = std::move(tx)]() mutable {
    while (sender.blocking_send(1).has_value()) {
    }
  });
  ASSERT_TRUE(eventually([&] { return handled.load() > 1000; }));
  consumer.abort();
  ASSERT_TRUE(consumer.blocking_wait_for(2s));
  EXPECT_TRUE(consumer.blocking_join().error().is_aborted());
  { auto drop = std::move(rx); }  // lets the producer's next send fail
  producer.join();
}

TEST_F(SelectTest, IntervalFiresFirstAtOnceAndSkipsMissedTicks) {
  constexpr auto kPeriod = 10ms;
  auto result = runtime.block_on([&]() -> Task<bool> {
    auto executor = co_await asio::this_coro::executor;
    Interval tick(executor, kPeriod);
    const auto start = tick.next_due();
    EXPECT_TRUE(tick.try_tick());  // first tick: at once
    EXPECT_FALSE(tick.try_tick());
    std::this_thread::sleep_for(3 * kPeriod + 5ms);  // the task is busy for 3+ periods
    EXPECT_TRUE(tick.try_tick());   // one late tick ...
    EXPECT_FALSE(tick.try_tick());  // ... and no burst of the missed ones
    const auto next = tick.next_due();
    EXPECT_GT(next, Clock::now());
    EXPECT_EQ((next - start) % kPeriod, Clock::duration::zero()) << "left the grid";
    const auto before = Clock::now();
    co_await tick.tick();
    EXPECT_GE(Clock::now(), next);
    EXPECT_LT(Clock::now() - before, 5 * kPeriod);
    co_return true;
  });
  EXPECT_TRUE(result.value());
}

TEST_F(SelectTest, ShutdownOrTickWithoutAQueue) {
  auto [stop_tx, stop_rx] = rt::make_shutdown_signal();
  auto task = runtime.spawn([&]() -> Task<std::vector<EventKind>> {
    auto executor = co_await asio::this_coro::executor;
    Interval tick(executor, 1h);
    std::vector<EventKind> out;
    for (int i = 0; i < 2; ++i) {  // first tick at once, then only shutdown can come
      auto kind = co_await rt::next_event(stop_rx, tick);
      out.push_back(kind);
    }
    co_return out;
  });
  ASSERT_TRUE(eventually([&] { return stop_tx.waiting() == 1; }));
  stop_tx.send(true);
  EXPECT_EQ(task.blocking_join().value(), (std::vector<EventKind>{EventKind::Tick, EventKind::Shutdown}));
}

TEST_F(SelectTest, WithTimeoutGivesTheValueOrNothingAndLeavesItemsQueued) {
  auto [tx, rx] = rt::make_queue<int>(4);
  auto result = runtime.block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto empty = co_await rt::with_timeout(rx.recv(), 5ms);
    out.push_back(empty ? "value" : "timeout");
    (void)tx.try_send(6);
    auto full = co_await rt::with_timeout(rx.recv(), 1s);
    out.push_back(full && *full ? std::to_string(**full) : "timeout");
    bool in_time = co_await rt::with_timeout(rt::sleep_for(1ms), 1s);
    out.push_back(in_time ? "done" : "timeout");
    co_return out;
  });
  EXPECT_EQ(result.value(), (std::vector<std::string>{"timeout", "6", "done"}));
  ASSERT_TRUE(tx.try_send(8).has_value());
  EXPECT_EQ(rx.try_recv().value(), 8);
}

}  // namespace
