#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/test_support.h"
#include "platform/runtime/watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
using rt::Runtime;
using rt::Task;
using rt::WatchError;
using rt::testing::eventually;
using rt::testing::ExecutorBlocker;
using rt::testing::test_options;

namespace {

class WatchTest : public ::testing::Test {
 protected:
  Runtime runtime{test_options()};
};

TEST_F(WatchTest, SendWakesEveryReceiverWithTheLatestValue) {
  auto [tx, rx] = rt::make_watch<std::string>("idle");
  std::vector<rt::JoinHandle<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(runtime.spawn([copy = rx]() mutable -> Task<std::string> {
      auto changed = co_await copy.changed();
      co_return changed ? copy.borrow() : std::string("closed");
    }));
  }
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 3; }));
  EXPECT_TRUE(tx.send("streaming"));
  for (auto& waiter : waiters) EXPECT_EQ(waiter.blocking_join().value(), "streaming");
  EXPECT_EQ(tx.receiver_count(), 1u);  // the copies went with their tasks
}

TEST_F(WatchTest, AReceiverSeesOnlyTheLatestOfSeveralSends) {
  auto [tx, rx] = rt::make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  auto result = runtime.block_on([&rx]() -> Task<int> {
    (void)co_await rx.changed();
    co_return rx.borrow();
  });
  EXPECT_EQ(result.value(), 3);
  EXPECT_FALSE(rx.has_changed());
  auto fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());  // a new receiver has seen the current value
  EXPECT_EQ(fresh.borrow(), 3);
}

TEST_F(WatchTest, DroppingTheSenderWakesReceiversAfterUnseenValues) {
  auto [tx, rx] = rt::make_watch<int>(0);
  auto waiter = runtime.spawn([&rx]() -> Task<std::vector<std::string>> {
    std::vector<std::string> log;
    for (;;) {
      auto changed = co_await rx.changed();
      if (!changed) {
        log.push_back("closed");
        break;
      }
      log.push_back(std::to_string(rx.borrow()));
    }
    co_return log;
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  tx.send(5);
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1 && !rx.has_changed(); }));
  { auto drop = std::move(tx); }
  EXPECT_EQ(waiter.blocking_join().value(), (std::vector<std::string>{"5", "closed"}));
  EXPECT_TRUE(rx.sender_gone());

  // An unseen value sent just before the drop is still reported once.
  auto [tx2, rx2] = rt::make_watch<int>(0);
  tx2.send(9);
  { auto drop = std::move(tx2); }
  EXPECT_TRUE(rx2.blocking_changed().has_value());
  EXPECT_EQ(rx2.borrow(), 9);
  EXPECT_EQ(rx2.blocking_changed().error(), WatchError::Closed);
}

TEST_F(WatchTest, PlainThreadWaitsForAChange) {
  auto [tx, rx] = rt::make_watch<int>(0);
  auto waiter = std::async(std::launch::async, [copy = rx]() mutable {
    auto changed = copy.blocking_changed();
    return changed ? copy.borrow() : -1;
  });
  auto sender = runtime.spawn([&tx]() -> Task<void> {
    tx.send(12);
    co_return;
  });
  EXPECT_TRUE(sender.blocking_join().has_value());
  EXPECT_EQ(waiter.get(), 12);
}

struct ShutdownCase {
  const char* name;
  void (*act)(rt::ShutdownSender&);
};

TEST_F(WatchTest, WaitShutdownEndsOnTrueOrOnTheSenderGoing) {
  const ShutdownCase cases[] = {
      {"true sent", [](rt::ShutdownSender& s) { s.send(true); }},
      {"sender dropped", [](rt::ShutdownSender& s) { auto drop = std::move(s); }},
      {"false then true", [](rt::ShutdownSender& s) {
         s.send(false);
         s.send(true);
       }},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = rt::make_shutdown_signal();
    auto waiter = runtime.spawn([&rx]() -> Task<void> { co_await rt::wait_shutdown(rx); });
    ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; })) << c.name;
    c.act(tx);
    EXPECT_TRUE(waiter.blocking_join().has_value()) << c.name;
    EXPECT_TRUE(rt::shutdown_requested(rx)) << c.name;
  }

  // Already true before anyone waits: returns at once.
  auto [tx, rx] = rt::make_shutdown_signal();
  tx.send(true);
  auto late = runtime.spawn([&rx]() -> Task<void> { co_await rt::wait_shutdown(rx); });
  EXPECT_TRUE(late.blocking_join().has_value());
}

TEST_F(WatchTest, FalseKeepsWaitShutdownWaiting) {
  auto [tx, rx] = rt::make_shutdown_signal();
  auto waiter = runtime.spawn([&rx]() -> Task<void> { co_await rt::wait_shutdown(rx); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  tx.send(false);
  // It wakes, reads false and waits again (without spinning).
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1 && !rx.has_changed(); }));
  EXPECT_FALSE(waiter.blocking_wait_for(20ms));
  tx.send(true);
  EXPECT_TRUE(waiter.blocking_join().has_value());
}

// A changed() that loses an `||` race after being woken must not mark the value seen.
TEST_F(WatchTest, ChangedLosingAnOrRaceMarksNothingSeen) {
  auto [tx, rx] = rt::make_watch<int>(0);
  auto [qtx, qrx] = rt::make_queue<int>(1);
  std::promise<asio::any_io_executor> executor_promise;
  auto task = runtime.spawn([&]() -> Task<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    executor_promise.set_value(executor);
    auto winner = co_await (qrx.recv() || rx.changed());
    co_return winner.index();
  });
  auto executor = executor_promise.get_future().get();
  ASSERT_TRUE(eventually([&] { return qrx.waiting() == 1 && tx.waiting() == 1; }));
  {
    ExecutorBlocker hold(executor);
    ASSERT_TRUE(qtx.try_send(1).has_value());  // branch 0 first
    tx.send(4);                                // then branch 1
  }
  EXPECT_EQ(task.blocking_join().value(), 0u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 4);
}

TEST_F(WatchTest, AbortedChangedWaitEnds) {
  auto [tx, rx] = rt::make_watch<int>(0);
  auto waiter = runtime.spawn([&rx]() -> Task<void> { (void)co_await rx.changed(); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  waiter.abort();
  EXPECT_TRUE(waiter.blocking_join().error().is_aborted());
  EXPECT_EQ(tx.waiting(), 0u);
}

}  // namespace
