// What both relay feeds share, without a network: the sequence check and the link reports.
#include "depthwatch/src/relay/session_wait.h"

#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace depthwatch::relay {
namespace {

using namespace std::chrono_literals;
using book::DepthUpdate;
using l2_types::FeedLink;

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

// Each change of the link goes to the session once; a link that was up and goes down
// also empties the book through the depth queue.
TEST(LinkReporter, TellsEveryChangeOnceAndEmptiesTheBookOfALostConnection) {
  rt::Runtime runtime;
  auto queues = make_feed_queues();
  LinkReporter link(queues.senders);
  const auto run = [&](auto step) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto telling = step();
      co_await std::move(telling);
    }).has_value());
  };
  run([&] { return link.down("refused"); });
  run([&] { return link.down("refused again"); });
  EXPECT_FALSE(queues.channels.depth_rx.try_recv()) << "no book to empty before the first connection";
  run([&] { return link.up(); });
  run([&] { return link.up(); });
  run([&] { return link.down("lost"); });
  run([&] { return link.up(); });

  std::vector<FeedLink> told;
  while (auto item = queues.channels.link_rx.try_recv()) told.push_back(*item);
  EXPECT_EQ(told, (std::vector<FeedLink>{{false, "refused"}, {true, ""}, {false, "lost"}, {true, ""}}));
  auto begin = queues.channels.depth_rx.try_recv();
  auto end = queues.channels.depth_rx.try_recv();
  ASSERT_TRUE(begin && end);
  EXPECT_EQ(begin->kind, DepthUpdate::Kind::SnapshotBegin);
  EXPECT_EQ(end->kind, DepthUpdate::Kind::SnapshotEnd);
  EXPECT_FALSE(queues.channels.depth_rx.try_recv());

  // A session that reads no more: the reports are dropped, the feed goes on.
  { auto gone = std::move(queues.channels.link_rx); }
  { auto gone = std::move(queues.channels.depth_rx); }
  run([&] { return link.down("lost again"); });
}

}  // namespace
}  // namespace depthwatch::relay
