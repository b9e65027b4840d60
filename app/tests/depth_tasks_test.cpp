// The depth session's background tasks, fed by hand through their queues, against a
// recording sink. The periods are shrunk where a test has to wait for ticks; where the
// exact grouping into events matters, the queue is filled before the task sees it (or
// while the test holds the book), so the outcome does not depend on the machine's speed.
#include "app/src/depth/tasks.h"

#include "core/src/console.h"
#include "platform/runtime/runtime.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <thread>
#include <vector>

namespace kestrova2::l2_tasks {
namespace {

using namespace std::chrono_literals;
using depthwatch::book::DepthUpdate;
using depthwatch::book::L2Book;
using depthwatch::l2_types::ControlCommand;
using depthwatch::l2_types::CompanyInfo;
using depthwatch::l2_types::CompanyInfoItem;
using depthwatch::l2_types::RtVolumeUpdate;
using depthwatch::l2_types::TradeUpdate;
using depthwatch::luld::LuldUpdate;
using kestrova_core::json::Json;
using kestrova_platform::webview::RecordedEvent;
using kestrova_platform::webview::RecordingSink;

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr Timings kFast{5ms, 5ms};
// Long enough that no tick but the first (which is due at once) falls inside a test.
constexpr Timings kNoSecondTick{std::chrono::hours(1), std::chrono::hours(1)};

class DepthTasks : public ::testing::Test {
 protected:
  rt::Runtime runtime{[] {
    rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.thread_name = "depth-test";
    return options;
  }()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  CombinedStatePtr state = state::make_combined_state(config::Kestrova2Config{});
  std::pair<rt::ShutdownSender, rt::ShutdownReceiver> signal = rt::make_shutdown_signal();

  rt::ShutdownSender& shutdown() { return signal.first; }
  rt::ShutdownReceiver receiver() { return signal.second; }

  std::vector<RecordedEvent> named(std::string_view event) const { return sink->named(event); }

  // Events seen so far stay the only ones for a while (several short periods).
  void expect_no_more(std::string_view event, std::size_t count) {
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(named(event).size(), count) << event;
  }

  template <class T>
  static void fill(rt::QueueSender<T>& tx, std::vector<T> items) {
    for (auto& item : items) ASSERT_TRUE(tx.try_send(std::move(item)).has_value());
  }

  static DepthUpdate row(std::uint8_t side, std::int32_t position, double price, std::int64_t size = 100) {
    return DepthUpdate{"ARCA", price, size, position, side, 0};
  }
  // The item numbered `seq` by the relay.
  static DepthUpdate numbered(DepthUpdate item, std::uint64_t seq) {
    item.seq = seq;
    return item;
  }
  // A run of the relay's numbering from its snapshot at 1 (bid 100.0, ask 100.5) to 1000.
  static void queue_a_run(rt::QueueSender<DepthUpdate>& tx) {
    fill(tx, {DepthUpdate::snapshot_begin(1), numbered(row(0, 0, 100.0), 1), numbered(row(1, 0, 100.5), 1),
              DepthUpdate::snapshot_end(1)});
    for (std::uint64_t seq = 2; seq <= 1000; ++seq) fill(tx, {numbered(row(0, 1, 99.0, 1 + seq), seq)});
  }
  // Then a restart whose snapshot never comes: its rows 2..40 (bid 50.0 at position 1).
  static void queue_a_restart_without_its_snapshot(rt::QueueSender<DepthUpdate>& tx) {
    for (std::uint64_t seq = 2; seq <= 40; ++seq) fill(tx, {numbered(row(0, 1, 50.0, 1 + seq), seq)});
  }
  // What a feed sends when it ends a connection for a new one: the empty book without a number.
  static void queue_a_new_connection(rt::QueueSender<DepthUpdate>& tx) {
    fill(tx, {DepthUpdate::snapshot_begin(), DepthUpdate::snapshot_end()});
  }
  // The session's control queue, as a relay feed holds its receiving end.
  rt::QueueReceiver<ControlCommand> control() {
    auto [control_tx, control_rx] = rt::make_queue<ControlCommand>(16);
    *state->l2_control.blocking_lock() = std::move(control_tx);
    return std::move(control_rx);
  }
  // The next command the depth task sent, within the test's patience.
  static std::optional<ControlCommand> next_command(rt::QueueReceiver<ControlCommand>& commands) {
    std::optional<ControlCommand> got;
    (void)eventually([&] {
      auto command = commands.try_recv();
      if (command) got = std::move(*command);
      return got.has_value();
    });
    return got;
  }
  static std::string doubt_line(std::string_view what) {
    return std::string(kDoubtPrefix) + " (" + std::string(what) + ")";
  }
};

// ---- depth ------------------------------------------------------------------------------

TEST_F(DepthTasks, OneDepthUpdatePerBurst) {
  {
    auto depth = state->l2_depth.blocking_lock();
    *depth = 10;
  }
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  std::vector<DepthUpdate> burst;
  for (int i = 0; i < 250; ++i) {
    burst.push_back(row(0, i, 100.0 - 0.01 * i));
    burst.push_back(row(1, i, 100.01 + 0.01 * i));
  }
  fill(tx, std::move(burst));
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));

  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));
  expect_no_more("depth-update", 1);  // an idle book sends nothing
  const auto first = named("depth-update").front();
  EXPECT_EQ(first.target, "main");
  EXPECT_EQ(first.payload["update_count"], 500);
  EXPECT_EQ(first.payload["bids"].size(), 10u);
  EXPECT_EQ(first.payload["asks"].size(), 10u);
  EXPECT_EQ(first.payload["best_bid"], 100.0);
  EXPECT_EQ(first.payload["best_ask"], 100.01);

  // A second burst arrives while the task is busy with its first row: still one picture.
  {
    auto held = state->l2_book.blocking_lock();
    std::vector<DepthUpdate> more;
    for (int i = 0; i < 400; ++i) more.push_back(row(0, i % 250, 99.0 + 0.001 * i, 1 + i));
    fill(tx, std::move(more));
  }
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 2; }));
  expect_no_more("depth-update", 2);
  EXPECT_EQ(named("depth-update").back().payload["update_count"], 900);

  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_TRUE(named("l2-connection-status").empty());
}

// The relay's trades, status lines and the like hand the book their numbers only: a busy tape
// over a still book publishes no new picture, and the next row is published at once.
TEST_F(DepthTasks, TheNumbersOfABusyTapeOverAStillBookPublishNothing) {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  DepthUpdate first = row(0, 0, 100.0);
  first.seq = 1;
  fill(tx, {first});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));

  for (std::uint64_t n = 2; n < 200; n += 3) fill(tx, {DepthUpdate::numbers(n, 3)});
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  expect_no_more("depth-update", 1);

  DepthUpdate next = row(0, 0, 100.5);
  next.seq = 200;
  fill(tx, {next});
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 2; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.5);
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// A relay that numbers again (its snapshot among the numbers this connection had): the book as
// it stands would mix two numberings' levels, so the last book that was sure stays on the
// ladder, marked, with what happened; the status line says it too, and a new connection is
// asked for at once.
TEST_F(DepthTasks, ARenumberingHoldsTheLastSureBookMarked) {
  auto commands = control();
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  fill(tx, {DepthUpdate::snapshot_begin(1000), numbered(row(0, 0, 100.0), 1000), DepthUpdate::snapshot_end(1000),
            DepthUpdate::numbers(1001, 100)});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.0);
  EXPECT_EQ(named("depth-update").back().payload["sure"], true);
  EXPECT_TRUE(named("depth-update").back().payload["doubt"].is_null());

  // The relay starts again at 1 with a book of its own.
  fill(tx, {DepthUpdate::snapshot_begin(1), numbered(row(0, 0, 50.0), 1), DepthUpdate::snapshot_end(1)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == false; }));
  const Json held = named("depth-update").back().payload;
  EXPECT_EQ(held["best_bid"], 100.0) << "the last sure book stays";
  EXPECT_EQ(held["bids"].size(), 1u);
  EXPECT_EQ(held["doubt"]["last_sure"], true);
  ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); }));
  EXPECT_EQ(named("depth-status").back().payload, doubt_line("the relay started its numbering again"));
  const auto asked = next_command(commands);
  ASSERT_TRUE(asked && std::holds_alternative<ControlCommand::Resync>(asked->kind)) << "no new connection asked for";
  EXPECT_EQ(std::get<ControlCommand::Resync>(asked->kind).reason, "the relay started its numbering again");
  // Asked: the mark says what the program does meanwhile.
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["doubt"]["doing"] == "fetching the relay's book"; }));
  EXPECT_EQ(named("depth-update").back().payload["doubt"]["what"], "the relay started its numbering again");
  EXPECT_EQ(named("depth-update").back().payload["doubt"]["next_try_ms"], 0) << "a new connection being made: now";
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.0);
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// A relay that starts its numbering again while the new run's snapshot never comes (its
// stream reset): its rows are numbers the book had. The ended run's book is never shown as
// sure once they come in a row; it stays marked, and the feed is asked for a new connection at
// once. A late snapshot of the new run does not end the doubt; the new connection's book does,
// and the line is cleared.
TEST_F(DepthTasks, ANewRunWithoutItsSnapshotIsFetchedAgainOnANewConnection) {
  auto commands = control();
  {
    auto book = state->l2_book.blocking_lock();
    book->numbered = true;
  }
  auto [tx, rx] = rt::make_queue<DepthUpdate>(4000);
  queue_a_run(tx);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty() && tx.size() == 0; }));
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["best_bid"] == 100.0; }));
  ASSERT_TRUE(named("depth-status").empty());
  ASSERT_FALSE(commands.try_recv()) << "a known book is fetched again";

  queue_a_restart_without_its_snapshot(tx);
  ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); })) << "the ended run's book is still shown as sure";
  EXPECT_EQ(named("depth-status").back().payload, doubt_line("the relay started its numbering again"));
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == false; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.0);
  EXPECT_EQ(named("depth-update").back().payload["bids"][1]["total_size"], 1001) << "not a row of the new run";
  const auto asked = next_command(commands);
  ASSERT_TRUE(asked && std::holds_alternative<ControlCommand::Resync>(asked->kind)) << "no new connection asked for";

  // The new run's snapshot comes late on the old connection: still not sure.
  fill(tx, {DepthUpdate::snapshot_begin(41, true), numbered(row(0, 0, 50.5), 41), DepthUpdate::snapshot_end(41)});
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  expect_no_more("depth-status", 1);
  EXPECT_EQ(named("depth-update").back().payload["sure"], false);
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.0);

  // The new connection: its empty book (never shown), then its snapshot and a row.
  const std::size_t pictures = named("depth-update").size();
  queue_a_new_connection(tx);
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  expect_no_more("depth-status", 1);
  for (const auto& picture : named("depth-update")) EXPECT_FALSE(picture.payload["bids"].empty()) << "a blank ladder";
  fill(tx, {DepthUpdate::snapshot_begin(1, true), numbered(row(0, 0, 60.0), 1), DepthUpdate::snapshot_end(1),
            numbered(row(1, 0, 61.0), 2)});
  ASSERT_TRUE(eventually([&] { return named("depth-status").size() == 2; }));
  EXPECT_EQ(named("depth-status").back().payload, "");
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["best_ask"] == 61.0; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 60.0);
  EXPECT_EQ(named("depth-update").back().payload["sure"], true);
  EXPECT_GT(named("depth-update").size(), pictures);
  EXPECT_FALSE(commands.try_recv()) << "asked again once the book was known";
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// Lost datagrams (QUIC): the book as it stands stays on the ladder and keeps changing, marked
// with the count and when the program fetches it; the relay's snapshot sent after the loss
// may still cover it for a while, and once it has not, a new connection is asked for.
TEST_F(DepthTasks, ABurstOfLossIsMarkedThenCoveredOrFetchedAgain) {
  for (const bool healed : {true, false}) {
    SCOPED_TRACE(healed ? "healed" : "not healed");
    sink = std::make_shared<RecordingSink>();
    auto commands = control();
    {
      auto book = state->l2_book.blocking_lock();
      *book = L2Book("AAPL");
      book->numbered = true;
      book->datagrams = true;
    }
    Timings timings = kFast;
    // Healed: never fetched again however slow the machine; not healed: soon.
    timings.heal_within = healed ? std::chrono::milliseconds(std::chrono::hours(1)) : 20ms;
    auto [tx, rx] = rt::make_queue<DepthUpdate>(4000);
    fill(tx, {DepthUpdate::snapshot_begin(1, true), numbered(row(0, 0, 100.0), 1), DepthUpdate::snapshot_end(1)});
    for (std::uint64_t seq = 2; seq <= 100; ++seq) fill(tx, {numbered(row(0, 1, 99.0, seq), seq)});
    for (std::uint64_t seq = 901; seq <= 1'000; ++seq) fill(tx, {numbered(row(0, 1, 99.0, seq), seq)});
    auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), timings));
    ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); }));
    EXPECT_EQ(named("depth-status").back().payload, doubt_line("updates lost"));
    ASSERT_TRUE(eventually([&] {
      const auto pictures = named("depth-update");
      return !pictures.empty() && pictures.back().payload["doubt"].is_object() &&
             pictures.back().payload["doubt"]["what"] == "800 updates lost";
    }));
    const Json marked = named("depth-update").back().payload;
    EXPECT_EQ(marked["sure"], false);
    EXPECT_EQ(marked["bids"][1]["total_size"], 1'000) << "the book as it stands";
    EXPECT_EQ(marked["doubt"]["last_sure"], false);
    EXPECT_EQ(marked["doubt"]["doing"], "fetching the relay's book again");
    if (healed) {
      EXPECT_GT(marked["doubt"]["next_try_ms"].get<std::uint64_t>(), 3'000'000u) << "a try planned, an hour out";
      // The snapshot the relay sent just after the burst, on its stream.
      fill(tx, {DepthUpdate::snapshot_begin(900, true), numbered(row(0, 0, 98.0), 900), DepthUpdate::snapshot_end(900)});
      ASSERT_TRUE(eventually([&] { return named("depth-status").size() == 2; }));
      EXPECT_EQ(named("depth-status").back().payload, "");
      ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == true; }));
      EXPECT_EQ(named("depth-update").back().payload["best_bid"], 99.0);
      EXPECT_FALSE(commands.try_recv());
    } else {
      const auto asked = next_command(commands);
      ASSERT_TRUE(asked && std::holds_alternative<ControlCommand::Resync>(asked->kind));
      EXPECT_EQ(std::get<ControlCommand::Resync>(asked->kind).reason, "800 updates lost");
    }
    shutdown().send(true);
    EXPECT_TRUE(task.blocking_join().has_value());
    signal = rt::make_shutdown_signal();
  }
}

// A fetch after a burst of loss during which the levels moved: the ladder keeps the newest book
// it showed, marked, until the new connection's book is in; never the book from before the
// loss, nor the new connection's rows ahead of its snapshot.
TEST_F(DepthTasks, AFetchAfterLossKeepsTheNewestBookNeverAnOlderOne) {
  auto commands = control();
  {
    auto book = state->l2_book.blocking_lock();
    book->numbered = true;
    book->datagrams = true;
  }
  Timings timings = kFast;
  timings.heal_within = 20ms;
  auto [tx, rx] = rt::make_queue<DepthUpdate>(4000);
  fill(tx, {DepthUpdate::snapshot_begin(1, true), numbered(row(0, 0, 100.0), 1), numbered(row(1, 0, 100.05), 1),
            DepthUpdate::snapshot_end(1)});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), timings));
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  ASSERT_EQ(named("depth-update").back().payload["sure"], true);
  ASSERT_EQ(named("depth-update").back().payload["best_bid"], 100.0);

  // 2 to 500 are lost; 501 to 600 move the book up to 100.93 / 100.95.
  {
    auto held = state->l2_book.blocking_lock();
    fill(tx, {numbered(row(1, 0, 100.95), 501)});
    for (std::uint64_t seq = 502; seq <= 600; ++seq) fill(tx, {numbered(row(0, 0, 100.93 - 0.001 * (600 - seq)), seq)});
  }
  const auto asked = next_command(commands);
  ASSERT_TRUE(asked && std::holds_alternative<ControlCommand::Resync>(asked->kind)) << "no new connection asked for";
  const std::size_t first_marked = [&] {
    const auto pictures = named("depth-update");
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].payload["sure"] == false) return i;
    }
    return pictures.size();
  }();
  ASSERT_LT(first_marked, named("depth-update").size());
  EXPECT_EQ(named("depth-update")[first_marked].payload["best_bid"], 100.93);

  // The new connection: its empty book, rows that overtook its snapshot, then the snapshot.
  queue_a_new_connection(tx);
  fill(tx, {numbered(row(0, 1, 100.99), 5001), numbered(row(1, 1, 101.03), 5002)});
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  state->depth_reset.store(true);  // the link is back: the whole book at the next tick
  ASSERT_TRUE(eventually([&] { return !state->depth_reset.load(); }));
  fill(tx, {DepthUpdate::snapshot_begin(5000, true), numbered(row(0, 0, 101.0), 5000),
            numbered(row(1, 0, 101.02), 5000), DepthUpdate::snapshot_end(5000)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == true; }));
  const auto pictures = named("depth-update");
  for (std::size_t i = first_marked; i + 1 < pictures.size(); ++i) {
    const Json& p = pictures[i].payload;
    EXPECT_EQ(p["sure"], false) << i;
    EXPECT_EQ(p["best_bid"], 100.93) << "picture " << i << " is not the newest book: " << p.dump();
    EXPECT_EQ(p["best_ask"], 100.95) << i;
  }
  EXPECT_EQ(pictures.back().payload["best_bid"], 101.0);
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// With the feed's turns, the depth task decides when the feed connects again: after a lost
// connection no sooner than the feed's reconnect delay, after a failed one the pause that
// doubles once it is the longer; meanwhile the ladder keeps the newest book, marked with when
// it tries next, also while the link is down. Once connected, the new connection's book is
// awaited, and said so.
TEST_F(DepthTasks, ALinkDownIsConnectedAgainAtThePacersTimeWithTheBookHeldAndWhen) {
  using depthwatch::relay::ConnectionTurns;
  {
    auto book = state->l2_book.blocking_lock();
    book->numbered = true;
    book->datagrams = true;
  }
  auto turns = std::make_shared<ConnectionTurns>();
  auto gate = std::make_shared<PublishGate>(std::nullopt);
  gate->set_live(true, [] {});
  Timings timings = kFast;
  timings.first_pause = 100ms;  // a pause of 100, 200, 400 ms against a delay of 300 ms
  constexpr auto kFloor = 300ms;
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  fill(tx, {DepthUpdate::snapshot_begin(1, true), numbered(row(0, 0, 100.0), 1), numbered(row(1, 0, 100.05), 1),
            DepthUpdate::snapshot_end(1)});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), timings, gate, turns));
  turns->report(ConnectionTurns::Event::Reached, std::chrono::steady_clock::now(), 0ms);
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  ASSERT_EQ(named("depth-update").back().payload["sure"], true);

  auto [feed_stop, feed_shutdown] = rt::make_shutdown_signal();
  const auto turn_after = [&](ConnectionTurns::Event how) {
    const auto ended = std::chrono::steady_clock::now();
    turns->report(how, ended, kFloor);
    const auto waited = runtime.block_on([&]() -> rt::Task<bool> {
      auto waiting = turns->wait_turn(feed_shutdown, std::chrono::hours(1));
      co_return co_await std::move(waiting);
    });
    EXPECT_TRUE(waited.has_value() && *waited) << "no turn";
    return std::chrono::steady_clock::now() - ended;
  };
  // The link is lost soon after its book came: the feed tells the session, and empties the book.
  gate->set_live(false, [] {});
  fill(tx, {DepthUpdate::snapshot_begin(), DepthUpdate::snapshot_end()});
  EXPECT_GE(turn_after(ConnectionTurns::Event::Lost), kFloor) << "the transport's delay, longer than the pause";
  const auto link_lost = [](const Json& p) {
    return p["doubt"].is_object() && p["doubt"]["what"] == "the link to the relay was lost";
  };
  ASSERT_TRUE(eventually([&] { return link_lost(named("depth-update").back().payload); }));
  {
    const Json held = named("depth-update").back().payload;
    EXPECT_EQ(held["sure"], false);
    EXPECT_EQ(held["best_bid"], 100.0) << "the newest book, held while the link is down";
    EXPECT_EQ(held["doubt"]["doing"], "reconnecting");
    EXPECT_TRUE(held["doubt"]["next_try_ms"].is_number()) << "no next try said";
  }
  // Then the new connections fail: the delay while it is longer, then the pause, doubled.
  EXPECT_GE(turn_after(ConnectionTurns::Event::Failed), kFloor);
  EXPECT_GE(turn_after(ConnectionTurns::Event::Failed), 400ms) << "three faults: the pause of 400 ms";
  EXPECT_GE(turn_after(ConnectionTurns::Event::Failed), 800ms) << "four faults: 800 ms";
  for (const auto& picture : named("depth-update")) EXPECT_EQ(picture.payload["best_bid"], 100.0);

  // The next one reaches the relay: its book is awaited, and fetched again if it does not come.
  turns->report(ConnectionTurns::Event::Reached, std::chrono::steady_clock::now(), 0ms);
  gate->set_live(true, [] {});
  state->depth_reset.store(true);
  ASSERT_TRUE(eventually([&] {
    const Json p = named("depth-update").back().payload;
    return p["doubt"].is_object() && p["doubt"]["what"] == "a new connection is bringing the relay's book";
  }));
  EXPECT_GT(named("depth-update").back().payload["doubt"]["next_try_ms"].get<std::uint64_t>(), 4'000u);
  fill(tx, {DepthUpdate::snapshot_begin(40, true), numbered(row(0, 0, 100.5), 40), DepthUpdate::snapshot_end(40)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == true; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.5);
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// A relay feed's book is known from its connection's first numbered snapshot on. Before the
// session's first one there is no book to show but the rows that came ahead of it, marked as
// not sure; after a new connection the newest book shown stays, marked, until the new one's
// snapshot.
TEST_F(DepthTasks, ARelayBookIsShownFromItsConnectionsSnapshotOn) {
  {
    auto book = state->l2_book.blocking_lock();
    book->numbered = true;
    book->datagrams = true;
  }
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  fill(tx, {DepthUpdate::snapshot_begin(), DepthUpdate::snapshot_end()});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  state->depth_reset.store(true);
  ASSERT_TRUE(eventually([&] { return tx.size() == 0 && !state->depth_reset.load(); }));
  expect_no_more("depth-update", 0);  // nothing to show: no empty ladder marked as a book
  // Rows that overtook the connection's snapshot.
  fill(tx, {numbered(row(0, 1, 99.0), 11), numbered(row(1, 0, 101.0), 12)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));
  EXPECT_EQ(named("depth-update").back().payload["sure"], false);
  EXPECT_EQ(named("depth-update").back().payload["best_ask"], 101.0);
  EXPECT_EQ(named("depth-update").back().payload["doubt"]["what"], "a new connection is bringing the relay's book");
  EXPECT_EQ(named("depth-update").back().payload["doubt"]["last_sure"], false);
  fill(tx, {DepthUpdate::snapshot_begin(10, true), numbered(row(0, 0, 100.0), 10), DepthUpdate::snapshot_end(10)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == true; }));
  EXPECT_EQ(named("depth-update").back().payload["best_ask"], 101.0);
  EXPECT_EQ(named("depth-update").back().payload["bids"].size(), 2u);
  const std::size_t pictures = named("depth-update").size();

  // The link drops and comes back: the new connection's empty book, a row ahead of its
  // snapshot, the whole book asked for.
  fill(tx, {DepthUpdate::snapshot_begin(), DepthUpdate::snapshot_end(), numbered(row(0, 0, 80.0), 31)});
  state->depth_reset.store(true);
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == pictures + 1; }));
  EXPECT_EQ(named("depth-update").back().payload["sure"], false);
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 100.0) << "the newest book, not the empty one";
  EXPECT_EQ(named("depth-update").back().payload["doubt"]["what"], "a new connection is bringing the relay's book");
  fill(tx, {DepthUpdate::snapshot_begin(30, true), numbered(row(0, 0, 81.0), 30), numbered(row(1, 0, 82.0), 30),
            DepthUpdate::snapshot_end(30)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["sure"] == true; }));
  EXPECT_EQ(named("depth-update").back().payload["best_bid"], 80.0);
  EXPECT_EQ(named("depth-update").back().payload["best_ask"], 82.0);
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

// The line is cleared once a book is known again, also by the depth task of a later session
// when the one that said it was stopped (as a new symbol stops it: without its end actions).
TEST_F(DepthTasks, ALaterSessionsKnownBookClearsTheLine) {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(4000);
  queue_a_run(tx);
  queue_a_restart_without_its_snapshot(tx);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return named("depth-status").size() == 1; }));
  ASSERT_NE(named("depth-status").back().payload, "");
  task.abort();
  (void)task.blocking_join();

  {
    auto book = state->l2_book.blocking_lock();
    *book = L2Book("MSFT");
  }
  auto [next_tx, next_rx] = rt::make_queue<DepthUpdate>(100);
  fill(next_tx, {DepthUpdate::snapshot_begin(7), numbered(row(0, 0, 60.0), 7), DepthUpdate::snapshot_end(7)});
  auto [next_shutdown, next_receiver] = rt::make_shutdown_signal();
  auto next = runtime.spawn(depth_background(sink, state, std::move(next_rx), next_receiver, kFast));
  ASSERT_TRUE(eventually([&] { return named("depth-status").size() == 2; }));
  EXPECT_EQ(named("depth-status").back().payload, "");
  ASSERT_TRUE(eventually([&] { return named("depth-update").back().payload["best_bid"] == 60.0; }));
  next_shutdown.send(true);
  EXPECT_TRUE(next.blocking_join().has_value());
}

// The pacer's tests give it points in time, in seconds from t0; no clock is read.
constexpr auto t0 = Resynchroniser::Clock::time_point{} + std::chrono::seconds(1000);
Resynchroniser::Clock::time_point at(double seconds) {
  return t0 + std::chrono::duration_cast<Resynchroniser::Clock::duration>(std::chrono::duration<double>(seconds));
}

// When a new connection is asked for, at given points in time (no clock is read): the pace
// fits the cause.
TEST(Resynchroniser, PacesItsRequestsByTheCause) {
  using Doubt = Resynchroniser::Doubt;
  Timings timings;
  timings.heal_within = 2s;
  timings.loss_spacing = 10s;
  timings.first_pause = 1s;
  timings.longest_pause = 4s;
  timings.calm = 10s;
  const auto in = [&](const Resynchroniser& r, double now) {
    const auto next = r.next_try(at(now));
    return next ? std::chrono::duration<double>(*next - at(now)).count() : -1.0;
  };
  {
    SCOPED_TRACE("restarts in a row: at once, then a pause that doubles up to the longest");
    Resynchroniser resync(timings);
    EXPECT_FALSE(resync.due(at(0), Doubt::None, 0));
    ASSERT_EQ(resync.due(at(0), Doubt::Renumbered, 0), "the relay started its numbering again");
    resync.asked(at(0));
    EXPECT_FALSE(resync.due(at(0.1), Doubt::Resyncing, 0));
    EXPECT_EQ(in(resync, 0.1), 0.0) << "a new connection being made: now";
    EXPECT_FALSE(resync.due(at(0.2), Doubt::None, 0));
    // Again right after the fetch: the relay is at fault.
    EXPECT_FALSE(resync.due(at(0.6), Doubt::Renumbered, 0));
    EXPECT_DOUBLE_EQ(in(resync, 0.6), 0.4);
    ASSERT_TRUE(resync.due(at(1.0), Doubt::Renumbered, 0));
    resync.asked(at(1.0));
    EXPECT_FALSE(resync.due(at(1.1), Doubt::None, 0));
    EXPECT_FALSE(resync.due(at(2.9), Doubt::Renumbered, 0));
    ASSERT_TRUE(resync.due(at(3.0), Doubt::Renumbered, 0));
    resync.asked(at(3.0));
    EXPECT_FALSE(resync.due(at(3.1), Doubt::None, 0));
    EXPECT_FALSE(resync.due(at(6.9), Doubt::Renumbered, 0));
    ASSERT_TRUE(resync.due(at(7.0), Doubt::Renumbered, 0));
    resync.asked(at(7.0));
    EXPECT_FALSE(resync.due(at(7.1), Doubt::None, 0));
    EXPECT_FALSE(resync.due(at(10.9), Doubt::Renumbered, 0)) << "the pause grew past the longest";
    ASSERT_TRUE(resync.due(at(11.0), Doubt::Renumbered, 0));
    resync.asked(at(11.0));
    // Known for the calm: the relay behaves again, and the next renumbering is fetched at once.
    EXPECT_FALSE(resync.due(at(11.1), Doubt::None, 0));
    EXPECT_FALSE(resync.due(at(21.1), Doubt::None, 0));
    EXPECT_TRUE(resync.due(at(21.2), Doubt::Renumbered, 0));
  }
  {
    SCOPED_TRACE("a renumbering long after the last fetch is no fault");
    Resynchroniser resync(timings);
    ASSERT_TRUE(resync.due(at(0), Doubt::Renumbered, 0));
    resync.asked(at(0));
    EXPECT_FALSE(resync.due(at(0.1), Doubt::None, 0));
    EXPECT_TRUE(resync.due(at(10.2), Doubt::Renumbered, 0));
  }
  {
    SCOPED_TRACE("loss: unless a snapshot covers it within heal_within, then at a steady pace");
    Resynchroniser lost(timings);
    EXPECT_FALSE(lost.due(at(0), Doubt::Lost, 800));
    EXPECT_DOUBLE_EQ(in(lost, 0), 2.0);
    EXPECT_FALSE(lost.due(at(1.9), Doubt::Lost, 800));
    ASSERT_EQ(lost.due(at(2.0), Doubt::Lost, 800), "800 updates lost");
    lost.asked(at(2.0));
    EXPECT_FALSE(lost.due(at(2.1), Doubt::None, 0));
    // Lost again at once (a steadily lossy link): the next fetch waits for the spacing.
    EXPECT_FALSE(lost.due(at(2.2), Doubt::Lost, 3));
    EXPECT_DOUBLE_EQ(in(lost, 2.2), 9.8);
    EXPECT_FALSE(lost.due(at(11.9), Doubt::Lost, 40));
    ASSERT_TRUE(lost.due(at(12.0), Doubt::Lost, 40));
    lost.asked(at(12.0));
    // A burst long after: 2 s after it, as the first; the fetches for loss grew no pause.
    EXPECT_FALSE(lost.due(at(12.1), Doubt::None, 0));
    EXPECT_FALSE(lost.due(at(30.0), Doubt::Lost, 50));
    EXPECT_FALSE(lost.due(at(31.9), Doubt::Lost, 50));
    EXPECT_TRUE(lost.due(at(32.0), Doubt::Lost, 50));
    // Covered meanwhile, then lost again: the wait starts afresh.
    Resynchroniser healed(timings);
    EXPECT_FALSE(healed.due(at(0), Doubt::Lost, 800));
    EXPECT_FALSE(healed.due(at(1.0), Doubt::None, 0));
    EXPECT_FALSE(healed.due(at(2.5), Doubt::Lost, 300));
    EXPECT_FALSE(healed.due(at(4.4), Doubt::Lost, 300));
    EXPECT_TRUE(healed.due(at(4.5), Doubt::Lost, 300));
  }
  {
    SCOPED_TRACE("a new connection that failed grows the pause, for every cause after it");
    Resynchroniser resync(timings);
    ASSERT_TRUE(resync.due(at(0), Doubt::Renumbered, 0));
    resync.asked(at(0));
    resync.failed(at(0.5), 200ms);
    EXPECT_TRUE(resync.link_down());
    EXPECT_DOUBLE_EQ(in(resync, 0.5), 1.0) << "the pause, longer than the transport's delay";
    EXPECT_FALSE(resync.due(at(1.4), Doubt::Resyncing, 0));
    ASSERT_EQ(resync.due(at(1.5), Doubt::Resyncing, 0), "a new connection to the relay failed");
    resync.asked(at(1.5));
    EXPECT_FALSE(resync.link_down());
    resync.failed(at(1.6), 200ms);
    EXPECT_DOUBLE_EQ(in(resync, 1.6), 2.0);
    ASSERT_TRUE(resync.due(at(3.6), Doubt::Resyncing, 0));
    resync.asked(at(3.6));
    resync.reached(at(3.7));
    EXPECT_FALSE(resync.due(at(3.8), Doubt::None, 0));
    EXPECT_FALSE(resync.due(at(4.0), Doubt::Renumbered, 0));
    EXPECT_DOUBLE_EQ(in(resync, 4.0), 3.6) << "a third fault: four seconds after the last new connection";
    EXPECT_TRUE(resync.due(at(7.6), Doubt::Renumbered, 0));
    Resynchroniser lost(timings);
    lost.failed(at(0.1), 200ms);
    ASSERT_TRUE(lost.due(at(1.1), Doubt::Resyncing, 0));
    lost.asked(at(1.1));
    lost.reached(at(1.2));
    EXPECT_FALSE(lost.due(at(1.3), Doubt::None, 0));
    EXPECT_FALSE(lost.due(at(1.5), Doubt::Lost, 5));
    EXPECT_DOUBLE_EQ(in(lost, 1.5), 2.0) << "two seconds after the loss, later than the pause";
    EXPECT_FALSE(lost.due(at(3.4), Doubt::Lost, 5));
    EXPECT_TRUE(lost.due(at(3.5), Doubt::Lost, 5));
  }
  // What the ladder and the status line say.
  EXPECT_EQ(Resynchroniser::what(Doubt::None, 0), "");
  EXPECT_EQ(Resynchroniser::what(Doubt::Lost, 800), "800 updates lost");
  EXPECT_EQ(Resynchroniser::what(Doubt::Lost, 1), "1 update lost");
  EXPECT_EQ(Resynchroniser::what(Doubt::Renumbered, 0), "the relay started its numbering again");
}

// Every new connection of a feed whose link is down waits for the pacer, at given points in
// time: the transport's reconnect delay after a connection that failed or was lost, or the
// pause while the relay is at fault, whichever is longer. A relay that refuses or drops every
// connection costs a new one every 30 s at most; one whose book was known for the calm
// before the link dropped is connected again after the delay alone.
TEST(Resynchroniser, PacesTheNewConnectionsOfALinkThatIsDown) {
  using Doubt = Resynchroniser::Doubt;
  const Timings timings;  // the program's: a pause of 1 s doubling to 30 s, a calm of 10 s
  // The connection made at `start` brings its book and is lost `lasts` seconds later; the
  // next one is not due a moment before `gap` after the loss, and due then.
  const auto connection = [&](Resynchroniser& r, double start, double lasts, double gap,
                              std::chrono::milliseconds floor) {
    r.reached(at(start + 0.05));
    EXPECT_FALSE(r.due(at(start + 0.06), Doubt::None, 0));
    if (lasts > 0.1) {
      EXPECT_FALSE(r.due(at(start + lasts - 0.01), Doubt::None, 0));
    }
    const double end = start + lasts;
    r.lost(at(end), floor);
    EXPECT_FALSE(r.due(at(end + gap - 0.01), Doubt::Resyncing, 0)) << "lost at " << end;
    EXPECT_EQ(r.due(at(end + gap), Doubt::Resyncing, 0), "the link to the relay was lost") << "lost at " << end;
    r.asked(at(end + gap));
    return end + gap;
  };
  struct Case {
    const char* what;
    std::chrono::milliseconds floor;  // the transport's reconnect delay
    double lasts;                     // how long each connection stays up; 0: refused
    std::vector<double> gaps;         // between the end of one connection and the next
  };
  const std::vector<Case> cases{
      {"refused over QUIC", 3s, 0, {3, 3, 4, 8, 16, 30, 30, 30}},
      {"refused over WebSocket", 5s, 0, {5, 5, 5, 8, 16, 30, 30}},
      {"dropped a second after each connection, QUIC", 3s, 1.0, {3, 3, 4, 8, 16, 30, 30}},
      {"dropped a second after each connection, WebSocket", 5s, 1.0, {5, 5, 5, 8, 16, 30, 30}},
      {"lost 9 s after each connection: still soon after its book came", 3s, 9.0, {3, 3, 4, 8, 16, 30}},
      {"lost after its book was known for the calm, each time: the delay alone", 3s, 60.0, {3, 3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Resynchroniser r(timings);
    double start = 0;
    for (const double gap : c.gaps) {
      if (c.lasts == 0) {
        r.failed(at(start), c.floor);
        EXPECT_TRUE(r.link_down());
        EXPECT_FALSE(r.due(at(start + gap - 0.01), Doubt::Resyncing, 0)) << "failed at " << start;
        EXPECT_EQ(r.due(at(start + gap), Doubt::Resyncing, 0), "a new connection to the relay failed");
        r.asked(at(start + gap));
        EXPECT_FALSE(r.link_down());
        start += gap;
      } else {
        start = connection(r, start, c.lasts, gap, c.floor);
      }
    }
  }
  {
    SCOPED_TRACE("a book known for the calm ends the pause of the faults before");
    Resynchroniser r(timings);
    double t = 0;
    for (const double gap : {3.0, 3.0, 4.0, 8.0}) {
      r.failed(at(t), 3s);
      ASSERT_TRUE(r.due(at(t + gap), Doubt::Resyncing, 0)) << "failed at " << t;
      r.asked(at(t + gap));
      t += gap;
    }
    EXPECT_DOUBLE_EQ(connection(r, t, 25.0, 3.0, 3s), 46.0) << "the delay alone once the book was known 25 s";
    r.failed(at(46.1), 3s);
    EXPECT_FALSE(r.due(at(49.09), Doubt::Resyncing, 0));
    EXPECT_TRUE(r.due(at(49.1), Doubt::Resyncing, 0)) << "a first fault again";
  }
  {
    SCOPED_TRACE("a new connection whose book does not come is made again, at a growing pause");
    Resynchroniser r(timings);
    r.reached(at(0.05));
    EXPECT_FALSE(r.due(at(5.0), Doubt::Resyncing, 0));
    ASSERT_EQ(r.due(at(5.05), Doubt::Resyncing, 0), "the relay's book did not come with the new connection");
    r.asked(at(5.05));
    // 5 s after it reached the relay, or the pause after the last new connection (2, 4, 8, 16
    // s), whichever is later.
    const std::vector<double> reached{5.1, 10.15, 15.2, 23.2};
    const std::vector<double> due{10.1, 15.15, 23.15, 39.15};
    for (std::size_t i = 0; i < reached.size(); ++i) {
      r.reached(at(reached[i]));
      EXPECT_FALSE(r.due(at(due[i] - 0.01), Doubt::Resyncing, 0)) << i;
      ASSERT_TRUE(r.due(at(due[i]), Doubt::Resyncing, 0)) << i;
      r.asked(at(due[i]));
    }
    // The other way: a book that comes within the bound ends the doubt, and nothing is planned.
    Resynchroniser greeted(timings);
    greeted.reached(at(0.05));
    EXPECT_FALSE(greeted.due(at(4.9), Doubt::Resyncing, 0));
    EXPECT_FALSE(greeted.due(at(4.95), Doubt::None, 0));
    EXPECT_FALSE(greeted.next_try(at(60)));
    EXPECT_FALSE(greeted.due(at(60), Doubt::None, 0));
  }
}

// What the ladder says while the book is not sure: what happened, what the program does, and
// when it next makes a new connection; there is always a next one while in doubt.
TEST(Resynchroniser, SaysOnTheLadderWhatItDoesAndWhenItTriesNext) {
  using Doubt = Resynchroniser::Doubt;
  const Timings timings;
  struct Said {
    std::string what;
    std::string doing;
    std::optional<double> next;  // seconds from t0
  };
  const auto said = [&](const Resynchroniser& r, std::uint64_t lost = 0) {
    const auto mark = r.mark(lost);
    std::optional<double> next;
    if (mark.next_try) next = std::chrono::duration<double>(*mark.next_try - t0).count();
    return Said{mark.what, mark.doing, next};
  };
  const auto expect = [](const Said& got, const Said& want) {
    EXPECT_EQ(got.what, want.what);
    EXPECT_EQ(got.doing, want.doing);
    ASSERT_EQ(got.next.has_value(), want.next.has_value()) << want.what;
    if (want.next) {
      EXPECT_NEAR(*got.next, *want.next, 1e-6) << want.what;
    }
  };
  Resynchroniser r(timings);
  EXPECT_FALSE(r.due(at(0), Doubt::Resyncing, 0));
  EXPECT_EQ(r.next_try(at(0)), at(0)) << "the session's first connection is being made: now";
  r.reached(at(0.1));
  EXPECT_FALSE(r.due(at(0.2), Doubt::Resyncing, 0));
  expect(said(r), {"a new connection is bringing the relay's book", "", 5.1});
  EXPECT_FALSE(r.due(at(0.3), Doubt::None, 0));
  EXPECT_EQ(said(r).what, "");
  EXPECT_FALSE(r.next_try(at(0.3))) << "a known book: nothing planned";
  EXPECT_FALSE(r.due(at(1.0), Doubt::Lost, 812));
  expect(said(r, 812), {"812 updates lost", "fetching the relay's book again", 3.0});
  ASSERT_TRUE(r.due(at(3.0), Doubt::Lost, 812));
  r.asked(at(3.0));
  EXPECT_EQ(r.fetching(), "812 updates lost");
  expect(said(r), {"812 updates lost", "fetching the relay's book", 3.0});
  r.failed(at(3.2), 3s);
  EXPECT_EQ(r.fetching(), "");
  EXPECT_FALSE(r.due(at(3.3), Doubt::Resyncing, 0));
  expect(said(r), {"the link to the relay was lost", "reconnecting", 6.2});
  ASSERT_TRUE(r.due(at(6.2), Doubt::Resyncing, 0));
  r.asked(at(6.2));
  expect(said(r), {"the link to the relay was lost", "reconnecting", 6.2});
  r.reached(at(6.3));
  EXPECT_FALSE(r.due(at(6.4), Doubt::Renumbered, 0));
  expect(said(r), {"the relay started its numbering again", "fetching the relay's book again", 8.2});
}

// A feed naming ever new positions cannot grow the book: each burst that drops rows says so
// in one debug line, and the book is still published.
TEST_F(DepthTasks, ABookAtItsRowLimitDropsTheFarthestRowsWithOneLinePerBurst) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto& logger = kestrova_core::console::log("kestrova2::l2_tasks");
  const auto level = logger.level();
  logger.sinks().push_back(lines);
  logger.set_level(spdlog::level::debug);
  {
    auto book = state->l2_book.blocking_lock();
    for (int i = 0; i < static_cast<int>(depthwatch::book::BookSide::kMaxRows); ++i) book->apply(row(0, i, 100.0 - 0.01 * i));
  }
  // Queued before the task looks: taken in bursts of 256, 256, 256 and 232 rows.
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  std::vector<DepthUpdate> far;
  for (int i = 0; i < 1000; ++i) far.push_back(row(0, 20'000 + i, 1.0));
  fill(tx, std::move(far));
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
  logger.set_level(level);
  logger.sinks().pop_back();

  std::vector<std::string> dropped;
  for (const auto& line : lines->last_formatted()) {
    if (line.find("rows dropped beyond 10000 a side") != std::string::npos) dropped.push_back(line);
  }
  ASSERT_EQ(dropped.size(), 4u);
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    EXPECT_NE(dropped[i].find(i < 3 ? "L2 book: 256 rows" : "L2 book: 232 rows"), std::string::npos) << dropped[i];
  }
  EXPECT_EQ(state->l2_book.blocking_lock()->bids.size(), depthwatch::book::BookSide::kMaxRows);
  EXPECT_EQ(named("depth-update").front().payload["best_bid"], 100.0);
}

TEST_F(DepthTasks, ResetPublishesEvenAnIdleEmptyBook) {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  expect_no_more("depth-update", 0);

  {
    auto metrics = state->metrics.blocking_lock();  // the statistics see the picture too
    EXPECT_EQ(metrics->pressure_history().size(), 0u);
  }
  *state->day_volume.blocking_lock() = 12345.0;
  *state->session_vwap.blocking_lock() = 190.5;
  state->depth_reset.store(true);
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));
  expect_no_more("depth-update", 1);
  EXPECT_FALSE(state->depth_reset.load());
  const auto payload = named("depth-update").front().payload;
  EXPECT_EQ(payload.dump(),
            R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
            R"("pressure":1.0,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,"downticks":0,)"
            R"("total_volume":12345.0,"vwap":190.5,"sure":true,"doubt":null})");
  EXPECT_EQ(state->metrics.blocking_lock()->pressure_history().size(), 1u);

  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

TEST_F(DepthTasks, SnapshotIsPublishedWhole) {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  // Rows from before a reconnect, published once.
  fill(tx, {row(0, 7, 50.0), row(1, 7, 60.0)});
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));

  // Half a snapshot is held back, even when a refresh is asked for.
  fill(tx, {DepthUpdate::snapshot_begin(), row(0, 0, 10.0), row(0, 1, 9.99)});
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  state->depth_reset.store(true);
  expect_no_more("depth-update", 1);

  fill(tx, {row(1, 0, 10.01), DepthUpdate::snapshot_end()});
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 2; }));
  const auto payload = named("depth-update").back().payload;
  EXPECT_EQ(payload["bids"].size(), 2u);  // the old rows at position 7 are gone
  EXPECT_EQ(payload["asks"].size(), 1u);
  EXPECT_EQ(payload["best_bid"], 10.0);
  EXPECT_EQ(payload["best_ask"], 10.01);

  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
}

TEST_F(DepthTasks, EndOfTheDepthQueueIsReported) {
  *state->l2_connected.blocking_lock() = true;
  *state->l2_symbol.blocking_lock() = "AAPL";
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  // The event names the symbol the state holds when the queue ends.
  *state->l2_symbol.blocking_lock() = "MSFT";
  { auto feed_gone = std::move(tx); }
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_FALSE(*state->l2_connected.blocking_lock());
  const auto status = named("l2-connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].target, std::nullopt);
  EXPECT_EQ(status[0].payload.dump(), R"({"connected":false,"symbol":"MSFT","protocol":null})");
}

TEST_F(DepthTasks, ShutdownSignal) {
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kFast));
  shutdown().send(false);  // a change to false is not an end
  fill(tx, {row(0, 0, 10.0)});
  ASSERT_TRUE(eventually([&] { return named("depth-update").size() == 1; }));
  EXPECT_FALSE(task.is_finished());

  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_TRUE(named("l2-connection-status").empty());

  // A signal whose sender is gone ends the task too, rather than leaving it spinning.
  auto [tx2, rx2] = rt::make_queue<DepthUpdate>(1000);
  auto [sender, signal_rx] = rt::make_shutdown_signal();
  auto second = runtime.spawn(depth_background(sink, state, std::move(rx2), std::move(signal_rx), kFast));
  { auto gone = std::move(sender); }
  EXPECT_TRUE(second.blocking_join().has_value());
}

TEST_F(DepthTasks, AbortStopsWithoutEndActions) {
  *state->l2_connected.blocking_lock() = true;
  auto [tx, rx] = rt::make_queue<DepthUpdate>(1000);
  auto task = runtime.spawn(depth_background(sink, state, std::move(rx), receiver(), kNoSecondTick));
  task.abort();
  auto joined = task.blocking_join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_TRUE(*state->l2_connected.blocking_lock());
  EXPECT_TRUE(named("l2-connection-status").empty());
}

// ---- trades -----------------------------------------------------------------------------

std::vector<TradeUpdate> trades(int count) {
  std::vector<TradeUpdate> out;
  for (int i = 0; i < count; ++i) out.push_back({"09:30:00." + std::to_string(i), 10.0 + i, i, "EDGX"});
  return out;
}

TEST_F(DepthTasks, TradesGoOutAt512AndAtTheTick) {
  auto [tx, rx] = rt::make_queue<TradeUpdate>(1000);
  fill(tx, trades(600));
  auto task = runtime.spawn(trades_background(sink, std::move(rx), receiver(), kNoSecondTick));
  ASSERT_TRUE(eventually([&] { return named("trades-batch").size() == 2; }));
  const auto batches = named("trades-batch");
  EXPECT_EQ(batches[0].target, "main");
  ASSERT_EQ(batches[0].payload.size(), 512u);
  ASSERT_EQ(batches[1].payload.size(), 88u);
  EXPECT_EQ(batches[0].payload[0].dump(), R"({"time":"09:30:00.0","price":10.0,"size":0.0,"exchange":"EDGX"})");
  EXPECT_EQ(batches[1].payload[87]["time"], "09:30:00.599");
  EXPECT_EQ(batches[1].payload[87]["size"], 599.0);

  // Trades still buffered at shutdown are never sent.
  fill(tx, trades(10));
  ASSERT_TRUE(eventually([&] { return tx.size() == 0; }));
  shutdown().send(true);
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_EQ(named("trades-batch").size(), 2u);
}

TEST_F(DepthTasks, QuietTradesSendNothing) {
  auto [tx, rx] = rt::make_queue<TradeUpdate>(1000);
  auto task = runtime.spawn(trades_background(sink, std::move(rx), receiver(), kFast));
  expect_no_more("trades-batch", 0);
  // A few trades go out at a tick (in one batch unless a tick falls between them).
  fill(tx, trades(3));
  const auto sent = [&] {
    std::size_t trades_sent = 0;
    for (const auto& batch : named("trades-batch")) trades_sent += batch.payload.size();
    return trades_sent;
  };
  ASSERT_TRUE(eventually([&] { return sent() == 3; }));
  const auto batches = named("trades-batch").size();
  expect_no_more("trades-batch", batches);
  { auto feed_gone = std::move(tx); }
  EXPECT_TRUE(task.blocking_join().has_value());
}

// ---- volume, company information, status ------------------------------------------------

TEST_F(DepthTasks, VolumeTakesOnlyValuesAboveZero) {
  auto [tx, rx] = rt::make_queue<RtVolumeUpdate>(200);
  fill(tx, {{0.0, 5.0}, {-1.0, -2.0}});
  { auto feed_gone = std::move(tx); }
  auto task = runtime.spawn(rtvolume_background(state, std::move(rx), receiver()));
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_EQ(*state->day_volume.blocking_lock(), 0.0);
  EXPECT_EQ(*state->session_vwap.blocking_lock(), 5.0);

  auto [tx2, rx2] = rt::make_queue<RtVolumeUpdate>(200);
  fill(tx2, {{1500.0, 0.0}, {0.0, 0.0}});
  { auto feed_gone = std::move(tx2); }
  EXPECT_TRUE(runtime.spawn(rtvolume_background(state, std::move(rx2), receiver())).blocking_join().has_value());
  EXPECT_EQ(*state->day_volume.blocking_lock(), 1500.0);
  EXPECT_EQ(*state->session_vwap.blocking_lock(), 5.0);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(DepthTasks, CompanyInfoIsStoredAndAnnouncedUntilAnEmptyItem) {
  auto [tx, rx] = rt::make_queue<CompanyInfoItem>(4);
  fill(tx, {CompanyInfo{"APPLE INC", "Technology", "Computers"}, CompanyInfoItem{}, CompanyInfo{"LATER", "", ""}});
  auto task = runtime.spawn(info_background(sink, state, std::move(rx), receiver()));
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_EQ(tx.size(), 0u);  // the receiver went with the task; the last item was never read
  EXPECT_TRUE(tx.is_closed());
  const auto stored = *state->company_info.blocking_lock();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->long_name, "APPLE INC");
  const auto events = named("company-info");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].payload.dump(), R"({"long_name":"APPLE INC","industry":"Technology","category":"Computers"})");
}

TEST_F(DepthTasks, StatusTextsInOrder) {
  auto [tx, rx] = rt::make_queue<std::string>(16);
  fill(tx, {std::string("first"), std::string("second \"quoted\"")});
  { auto feed_gone = std::move(tx); }
  EXPECT_TRUE(runtime.spawn(status_background(sink, std::move(rx), receiver())).blocking_join().has_value());
  const auto events = named("depth-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "first");
  EXPECT_EQ(events[1].payload, "second \"quoted\"");
  EXPECT_EQ(events[1].target, std::nullopt);
}

// ---- limit bands ------------------------------------------------------------------------

TEST_F(DepthTasks, LimitBandsEnabled) {
  state->config.blocking_lock()->l2.luld_enabled = true;
  auto [tx, rx] = rt::make_queue<LuldUpdate>(50);
  auto [luld_tx, luld_rx] = rt::make_shutdown_signal();
  fill(tx, {{200.5, 180.0}});
  auto task = runtime.spawn(luld_background(sink, state, "AAPL", std::move(rx), std::move(luld_rx)));
  ASSERT_TRUE(eventually([&] { return named("luld-update").size() == 1; }));
  EXPECT_TRUE(*state->luld_connected.blocking_lock());
  luld_tx.send(false);  // not an end
  fill(tx, {{201.0, 181.0}});
  ASSERT_TRUE(eventually([&] { return named("luld-update").size() == 2; }));
  luld_tx.send(true);
  EXPECT_TRUE(task.blocking_join().has_value());

  EXPECT_FALSE(*state->luld_connected.blocking_lock());
  const auto status = named("luld-connection-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload.dump(), R"({"connected":true})");
  EXPECT_EQ(status[1].payload.dump(), R"({"connected":false})");
  EXPECT_EQ(named("luld-update")[0].payload.dump(),
            R"({"symbol":"AAPL","limit_up":200.5,"limit_down":180.0,"indicator":null})");
}

TEST_F(DepthTasks, LimitBandsDisabledOrWithoutAFeed) {
  // The task on a limit-band queue that is already closed; the "connected" flags it emits.
  const auto run_on_closed_queue = [&] {
    sink->clear();
    auto [tx, rx] = rt::make_queue<LuldUpdate>(1);
    { auto feed_gone = std::move(tx); }
    auto [luld_tx, luld_rx] = rt::make_shutdown_signal();
    EXPECT_TRUE(runtime.spawn(luld_background(sink, state, "AAPL", std::move(rx), std::move(luld_rx)))
                    .blocking_join()
                    .has_value());
    EXPECT_FALSE(*state->luld_connected.blocking_lock());
    std::vector<bool> flags;
    for (const auto& e : named("luld-connection-status")) flags.push_back(e.payload["connected"].get<bool>());
    return flags;
  };
  // Disabled: no announcement at the start, still the end.
  EXPECT_EQ(run_on_closed_queue(), std::vector<bool>{false});
  // Enabled, but the session's feed has no limit bands (a tunnel session): the page sees
  // connected true immediately followed by connected false.
  state->config.blocking_lock()->l2.luld_enabled = true;
  EXPECT_EQ(run_on_closed_queue(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kestrova2::l2_tasks
