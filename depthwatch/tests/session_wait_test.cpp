// What both relay feeds share, without a network: the sequence check and the link reports.
#include "depthwatch/src/relay/session_wait.h"

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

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

// The control queue may close between the session loop's first look and the watcher's
// start, while the loop still counts it open: the watcher wakes the loop to see it closed,
// instead of leaving that to the relay's next message.
TEST(WatchSources, WakesTheLoopForAControlQueueThatClosedBeforeItStarted) {
  rt::Runtime runtime;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  auto [control_tx, control_rx] = rt::make_queue<l2_types::ControlCommand>(16);
  FeedSources sources{std::move(shutdown), std::move(control_rx)};
  { auto gone = std::move(control_tx); }
  spdlog::logger log("session-wait-test");
  auto done = runtime.block_on([&]() -> rt::Task<void> {
    SourceLooks looks;
    auto [out, in] = rt::make_queue<int>(4);
    auto watcher = rt::spawn(watch_sources(sources, 10ms, looks.receiver(), std::move(out), [] { return 1; }));
    const bool woken = co_await rt::with_timeout(in.wait_ready(), 10s);
    EXPECT_TRUE(woken) << "the loop was never told the control queue closed";
    EXPECT_EQ(in.try_recv().value_or(0), 1);
    looks.woken();
    EXPECT_EQ(look_at_sources(sources, log, "WS", "TEST").news, SourceNews::Handled);
    EXPECT_FALSE(sources.control_open);
    looks.looked();
    watcher.abort();
    (void)co_await watcher.join();
  });
  EXPECT_TRUE(done.has_value());
  stop.send(true);
}

}  // namespace
}  // namespace depthwatch::relay
