// The relay sequence check and the depth gate's routing, without a network.
#include "depthwatch/src/relay/feed_router.h"

#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace depthwatch::relay {
namespace {

using namespace std::chrono_literals;
using book::DepthUpdate;
using l2_types::L2Message;

TEST(TrackGap, CountsOnlyForwardJumps) {
  struct Step {
    std::uint64_t seq;
    std::uint64_t missed;
  };
  const std::vector<std::vector<Step>> runs{
      {{5, 0}, {6, 0}, {9, 2}},              // two missed between 6 and 9
      {{1000, 0}},                           // the first after connecting never warns
      {{10, 0}, {14, 3}, {15, 0}},           //
      {{9, 0}, {4, 0}, {6, 1}},              // an older number is taken as the new last
      {{10, 0}, {0, 0}, {50, 0}, {52, 1}},   // 0 turns the check off for one envelope
      {{UINT64_MAX - 1, 0}, {UINT64_MAX, 0}},  // no wrap at the top of the range
  };
  for (const auto& run : runs) {
    std::uint64_t last = 0;
    for (const auto& step : run) {
      EXPECT_EQ(track_gap(step.seq, last), step.missed) << step.seq;
      EXPECT_EQ(last, step.seq);
    }
  }
}

L2Message depth_row(std::int32_t position, double price) {
  return L2Message{l2_types::DepthMessage{"AAPL", position, 0, "bid", price, 100, "X"}};
}

class RouterTest : public ::testing::Test {
 protected:
  // Routes one message on the runtime; the consumer-gone flag.
  bool route(FeedRouter& router, L2Message message) {
    auto result = runtime.block_on([&]() -> rt::Task<bool> {
      auto routed = router.route(message);
      co_return co_await std::move(routed);
    });
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  enum class Move { None, Pause, Resume };

  // Fills the depth queue, then routes one more row, which waits for room; while it waits the
  // gate moves as told and the queue's receiver goes. The consumer-gone flag.
  bool dropped_while_waiting(Move move) {
    auto queues = make_feed_queues();
    auto gate = std::make_shared<DepthGate>();
    FeedRouter router(std::move(queues.senders), gate);
    for (int i = 0; i < static_cast<int>(l2_types::kDepthQueueCapacity); ++i) {
      EXPECT_FALSE(route(router, depth_row(i % 10, 1.0 + i)));
    }
    L2Message extra = depth_row(3, 99.0);
    auto waiting = runtime.spawn([&]() -> rt::Task<bool> {
      auto routed = router.route(extra);
      co_return co_await std::move(routed);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_finished());  // no room: it waits
    std::optional<rt::QueueReceiver<DepthUpdate>> resumed;
    if (move == Move::Pause) gate->pause();
    if (move == Move::Resume) resumed = gate->resume();
    queues.channels.depth_rx = {};
    auto gone = waiting.blocking_join();
    EXPECT_TRUE(gone.has_value());
    return gone.value_or(false);
  }

  rt::Runtime runtime;
};

TEST_F(RouterTest, ADepthQueueDroppedAsTheGateMovesIsNotTheEndOfTheSession) {
  EXPECT_FALSE(dropped_while_waiting(Move::Pause));
  EXPECT_FALSE(dropped_while_waiting(Move::Resume));
  EXPECT_TRUE(dropped_while_waiting(Move::None));
}

TEST_F(RouterTest, WithoutAGateRoutingIsTheSharedRouting) {
  auto queues = make_feed_queues();
  FeedRouter router(std::move(queues.senders), nullptr);
  EXPECT_FALSE(router.has_gate());
  EXPECT_FALSE(route(router, depth_row(0, 10.0)));
  auto row = queues.channels.depth_rx.try_recv();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->price, 10.0);
  queues.channels.depth_rx = {};
  EXPECT_TRUE(route(router, depth_row(0, 11.0)));
}

TEST_F(RouterTest, APauseAndResumeBeforeTheFeedFollowsStillStartsWithTheBook) {
  auto queues = make_feed_queues();
  auto gate = std::make_shared<DepthGate>();
  FeedRouter router(std::move(queues.senders), gate);
  EXPECT_FALSE(route(router, depth_row(0, 10.0)));
  gate->pause();
  queues.channels.depth_rx = {};
  EXPECT_FALSE(route(router, depth_row(1, 9.0)));
  auto resumed = gate->resume();
  EXPECT_TRUE(router.gate_changed());
  // The next change comes after the kept book, which the router sends first.
  EXPECT_FALSE(route(router, depth_row(2, 8.0)));
  std::vector<DepthUpdate> items;
  while (auto item = resumed.try_recv()) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, DepthUpdate::Kind::SnapshotBegin);
  EXPECT_EQ(items[1].price, 10.0);
  EXPECT_EQ(items[2].price, 9.0);
  EXPECT_EQ(items[3].kind, DepthUpdate::Kind::SnapshotEnd);
  EXPECT_EQ(items[4].price, 8.0);
  EXPECT_FALSE(router.gate_changed());
}

}  // namespace
}  // namespace depthwatch::relay
