/*
 * Tests the synchronous side of event_channel, where plain threads send and the receiver calls
 * recv, recv_for and try_recv. They check that each item arrives once in per-sender order, that
 * Closed comes only after the last sender is gone and the queue is drained, and that Timeout is
 * reported while senders remain. They also check that sends fail once the receiver is dropped, and
 * how a receiver's waker cuts a wait short.
 */
#include "platform/runtime/event_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kestrova_platform::runtime::event_channel;
using kestrova_platform::runtime::RecvError;

// Each item is encoded as t * kPerThread + i, so the receiver finds its sender by division: thread
// 3's item 7 is 15007, and 15007 / 5000 = 3.
TEST(EventChannel, ManySendersEveryItemArrivesThenClosed) {
  auto [tx, rx] = event_channel<int>();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each worker owns a copy of the sender, so the channel closes only when the last worker ends.
    threads.emplace_back([t, sender = tx] mutable {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(sender.send(t * kPerThread + i));
    });
  }
  { auto drop = std::move(tx); }  // only the workers hold senders now

  std::vector<int> last_seen(kThreads, -1);
  std::set<int> seen;
  for (;;) {
    auto item = rx.recv();
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Closed);
      break;
    }
    int thread = *item / kPerThread;
    // Items from one sender must arrive strictly increasing, which also rules out duplicates.
    EXPECT_GT(*item, last_seen[thread]) << "per-sender order must hold";
    last_seen[thread] = *item;
    seen.insert(*item);
  }
  for (auto& th : threads) th.join();
  // Since the order check already rules out duplicates, 40000 distinct values mean every item
  // arrived exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  // Closed stays closed.
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Closed);
}

// Items sent before the last sender was dropped are still delivered, and Closed comes only after
// them.
TEST(EventChannel, QueuedItemsSurviveTheLastSender) {
  auto [tx, rx] = event_channel<std::string>();
  std::thread worker([sender = std::move(tx)] mutable {
    ASSERT_TRUE(sender.send("a"));
    ASSERT_TRUE(sender.send("b"));
  });  // the worker ends at once, dropping the only sender
  worker.join();
  EXPECT_EQ(rx.recv_for(1s).value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

// With the sender still alive, an empty channel reports Timeout from both recv_for and try_recv,
// never Closed.
TEST(EventChannel, TimeoutWhileSendersRemain) {
  auto [tx, rx] = event_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_for(50ms).value(), 7);
}

// The receiver holds two senders' worth of liveness; recv must keep blocking after the first drop
// and return Closed only after the second.
TEST(EventChannel, BlockedReceiverWakesWhenLastSenderGoes) {
  auto [tx, rx] = event_channel<int>();
  auto copy = tx;
  std::thread dropper([a = std::move(tx), b = std::move(copy)] mutable {
    std::this_thread::sleep_for(20ms);
    auto x = std::move(a);
    std::this_thread::sleep_for(20ms);
    auto y = std::move(b);
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  dropper.join();
}

// use_count shows that the queued copy is released when the receiver goes and that a failed send
// keeps no copy.
TEST(EventChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = event_channel<std::shared_ptr<int>>();
  auto counted = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(counted));
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(counted.use_count(), 1) << "queued items are released with the receiver";
  EXPECT_FALSE(tx.send(counted));
  EXPECT_EQ(counted.use_count(), 1);
}

// A wake cuts a waiting receiver's wait short, and one that came before the wait began is
// taken by the next wait; a wake is taken once, and queued items still come first.
TEST(EventChannel, AWakeCutsTheWaitShortOnce) {
  // A wake from another thread ends a 10 s recv_for with Timeout; the 5 s bound shows it was cut
  // short.
  auto [tx, rx] = event_channel<int>();
  const auto waker = rx.waker();
  std::thread later([&waker] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();
  waker.wake();
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Timeout) << "a wake before the wait is kept";
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - again, 50ms) << "each wake is taken once";
  ASSERT_TRUE(tx.send(3));
  waker.wake();
  // A pending wake does not hide a queued item: the item is returned first.
  EXPECT_EQ(rx.recv_for(10s).value(), 3);
}
