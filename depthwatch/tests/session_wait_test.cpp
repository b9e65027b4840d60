// What both relay feeds share, without a network: the sequence check and the link reports.
#include "depthwatch/src/relay/session_wait.h"

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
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

// The link reports of a feed whose session paces it also go to its turns, one per connection
// that reaches the relay, also when the link stayed up for the session.
TEST(LinkReporter, ToldTheTurnsOfEveryConnectionThatReachedTheRelay) {
  rt::Runtime runtime;
  auto queues = make_feed_queues();
  auto turns = std::make_shared<ConnectionTurns>();
  const auto pacing = turns->pace();
  LinkReporter link(queues.senders, turns.get());
  const auto run = [&](auto step) {
    ASSERT_TRUE(runtime.block_on([&]() -> rt::Task<void> {
      auto telling = step();
      co_await std::move(telling);
    }).has_value());
  };
  link.attempt();
  EXPECT_FALSE(link.reached());
  run([&] { return link.up(); });
  EXPECT_TRUE(link.reached());
  link.attempt();
  EXPECT_FALSE(link.reached()) << "a new attempt starts unreached";
  run([&] { return link.up(); });
  const auto reports = turns->take_reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) EXPECT_EQ(report.event, ConnectionTurns::Event::Reached);
  EXPECT_TRUE(turns->take_reports().empty()) << "each report is read once";
}

// A feed waits for the turn its session gives, given before it asks or while it waits, and for
// its own delay while (or once) no session paces it: a depth task that ended never leaves it
// waiting. A shutdown ends the wait.
TEST(ConnectionTurns, AFeedWaitsForItsTurnOrItsOwnDelay) {
  rt::Runtime runtime;
  auto [stop, shutdown] = rt::make_shutdown_signal();
  const auto wait = [&](ConnectionTurns& turns, std::chrono::milliseconds delay) {
    const auto start = std::chrono::steady_clock::now();
    auto waited = runtime.block_on([&]() -> rt::Task<bool> {
      auto waiting = turns.wait_turn(shutdown, delay);
      co_return co_await std::move(waiting);
    });
    EXPECT_TRUE(waited.has_value());
    return std::make_pair(waited.value_or(false), std::chrono::steady_clock::now() - start);
  };
  {
    SCOPED_TRACE("not paced: its own delay; nothing it reports is kept");
    auto turns = std::make_shared<ConnectionTurns>();
    turns->report(ConnectionTurns::Event::Lost, std::chrono::steady_clock::now(), 50ms);
    const auto [turn, took] = wait(*turns, 50ms);
    EXPECT_TRUE(turn);
    EXPECT_GE(took, 50ms);
    const auto pacing = turns->pace();
    EXPECT_TRUE(turns->take_reports().empty());
  }
  {
    SCOPED_TRACE("paced: a turn given before it waits is taken at once, and only once");
    auto turns = std::make_shared<ConnectionTurns>();
    const auto pacing = turns->pace();
    const auto ended = std::chrono::steady_clock::now();
    turns->report(ConnectionTurns::Event::Failed, ended, 3s);
    const std::vector<ConnectionTurns::Report> told{{ConnectionTurns::Event::Failed, ended, 3s}};
    EXPECT_EQ(turns->take_reports(), told);
    turns->give_turn();
    EXPECT_TRUE(wait(*turns, std::chrono::hours(1)).first);
    // A turn given while it waits wakes it.
    std::thread session([&] {
      std::this_thread::sleep_for(20ms);
      turns->give_turn();
    });
    const auto [turn, took] = wait(*turns, std::chrono::hours(1));
    session.join();
    EXPECT_TRUE(turn);
    EXPECT_LT(took, std::chrono::hours(1));
  }
  {
    SCOPED_TRACE("the session stops pacing while the feed waits: its own delay from then on");
    auto turns = std::make_shared<ConnectionTurns>();
    auto pacing = turns->pace();
    std::thread session([&] {
      std::this_thread::sleep_for(20ms);
      pacing.reset();
    });
    const auto [turn, took] = wait(*turns, 30ms);
    session.join();
    EXPECT_TRUE(turn);
    EXPECT_GE(took, 30ms);
    EXPECT_LT(took, 10s);
  }
  {
    SCOPED_TRACE("a shutdown ends the wait, without a turn");
    auto turns = std::make_shared<ConnectionTurns>();
    const auto pacing = turns->pace();
    std::thread owner([&] {
      std::this_thread::sleep_for(20ms);
      stop.send(true);
    });
    const auto [turn, took] = wait(*turns, std::chrono::hours(1));
    owner.join();
    EXPECT_FALSE(turn);
  }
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
