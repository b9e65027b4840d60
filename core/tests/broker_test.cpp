/*
 * Tests the broker abstraction through two doubles. One is a handle that overrides only the
 * required methods, so every other call falls to the base class defaults. The other is a streamer
 * that pushes a scripted burst of events from a worker thread. The tests check the defaults a bare
 * handle reports, and that a channel delivers each event sent before its sender ends and then
 * reports Closed. They also check that a session holds state, a shared handle and a streamer that
 * is used up when started.
 */
#include "core/src/broker/handle.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kestrova_core;
using namespace std::chrono_literals;
using broker::BrokerEvent;
using broker::Result;

namespace {

// A handle that implements only what every adapter must and keeps every default.
class MinimalHandle final : public broker::BrokerHandle {
 public:
  Result<std::string> place_order(const broker::OrderRequest&) const override { return "placed"; }
  Result<std::string> cancel_order(std::string_view, std::string_view) const override { return "cancelled"; }
  Result<std::string> close_position(std::string_view, std::string_view) const override { return "closed"; }
  Result<std::vector<types::SymbolSuggest>> search_symbol(std::string_view) const override { return {}; }
  Result<types::Instrument> get_instrument_info(std::string_view) const override { return types::Instrument{}; }
  Result<void> switch_account(std::string_view) const override { return {}; }
  std::string_view broker_name() const override { return "test"; }
};

// Sends a fixed list of events from its worker thread and ends at once.
class ScriptedStreamer final : public broker::BrokerStreamer {
 public:
  explicit ScriptedStreamer(int count) : count_(count) {}
  // start is rvalue-qualified, so the streamer is used up by starting it and callers must
  // std::move it. The sender moves into the worker, so when the worker returns the channel's
  // sender is destroyed, which is what lets the reader see Closed.
  Result<broker::StreamStart> start() && override {
    auto [tx, rx] = kestrova_platform::runtime::event_channel<BrokerEvent>();
    std::thread worker([sender = std::move(tx), n = count_] mutable {
      for (int i = 0; i < n; ++i) {
        // A failed send means the receiving side is gone, so the worker stops early instead of
        // sending the rest.
        if (!sender.send(BrokerEvent::AccountSwitched{std::to_string(i)})) return;
      }
      (void)sender.send(BrokerEvent::Heartbeat{});
    });
    return broker::StreamStart{std::move(rx), std::move(worker)};
  }

 private:
  int count_;
};

}  // namespace

TEST(BrokerHandle, SharedDefaults) {
  std::shared_ptr<const broker::BrokerHandle> handle = std::make_shared<MinimalHandle>();
  EXPECT_TRUE(handle->get_orders().value().empty());
  EXPECT_TRUE(handle->get_positions().value().empty());
  const std::vector<std::string> some{"AAPL", "MSFT"};
  EXPECT_TRUE(handle->subscribe_quotes(some).has_value());
  EXPECT_TRUE(handle->subscribe_depth(some, {}).has_value());
  EXPECT_TRUE(handle->subscribe_timeandsale({}, some).has_value());
  EXPECT_TRUE(handle->request_order_history(0, 1).has_value());

  // The three short-locate calls are defaults that refuse: each gives an HttpError whose text is
  // checked word for word.
  const Result<void> refusals[] = {
      handle->request_short_locate("GME", 100, "LOCA"),
      handle->accept_short_locate("L1"),
      handle->decline_short_locate("L1"),
  };
  for (const auto& refusal : refusals) {
    ASSERT_FALSE(refusal.has_value());
    EXPECT_EQ(refusal.error().kind(), error::ErrorKind::HttpError);
    EXPECT_EQ(refusal.error().to_string(), "HTTP error: Short locate not supported");
  }
  handle->disconnect();
  EXPECT_EQ(handle->broker_name(), "test");
  // Listings are taken as real, the channel as ending with the connection, and the
  // do-nothing subscriptions as no depth.
  EXPECT_EQ(handle->capabilities(), (broker::Capabilities{.lists_positions_and_orders = true,
                                                          .needs_link_probe = false,
                                                          .gives_market_depth = false}));
  EXPECT_EQ(handle->link_alive(), std::nullopt);
}

TEST(BrokerStreamer, EveryEventSentBeforeTheWorkerEndsArrivesThenClosed) {
  auto streamer = std::make_unique<ScriptedStreamer>(100);
  auto started = std::move(*streamer).start();
  ASSERT_TRUE(started.has_value());
  // Joining first means the sender is already destroyed, so the loop shows that queued events
  // outlive their sender and Closed comes only after all of them.
  started->worker.join();  // the worker is gone before anything is read
  state::AppState state;
  int switched = 0;
  for (;;) {
    // The 5s timeout only bounds a hang; a timeout error would fail the Closed check below.
    auto event = started->events.recv_for(5s);
    if (!event) {
      EXPECT_EQ(event.error(), kestrova_platform::runtime::RecvError::Closed);
      break;
    }
    // Switch events carry their index as account id, so comparing with the counter also checks
    // order: event i must carry the text of i.
    if (auto* s = std::get_if<BrokerEvent::AccountSwitched>(&event->value)) {
      EXPECT_EQ(s->account_id, std::to_string(switched));
      ++switched;
    } else {
      // Any other event here is the heartbeat; applying it must return false and leave the JSON
      // dump as it was.
      const std::string before = state.to_json().dump();
      EXPECT_FALSE(state.apply(std::move(*event))) << "a heartbeat changes nothing";
      EXPECT_EQ(state.to_json().dump(), before);
    }
  }
  EXPECT_EQ(switched, 100);
}

TEST(BrokerSession, HoldsStateSharedHandleAndStreamer) {
  broker::BrokerSession session{state::AppState::new_state(), std::make_shared<MinimalHandle>(),
                                std::make_unique<ScriptedStreamer>(0)};
  auto shared = session.handle;
  // Two owners: the session's member and the copy just taken, so the session holds the handle
  // through the shared pointer.
  EXPECT_EQ(shared.use_count(), 2);
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started.has_value());
  started->worker.join();
  // With a count of 0 the only event is the heartbeat, and the next read reports Closed.
  EXPECT_TRUE(started->events.recv_for(1s).has_value());
  EXPECT_EQ(started->events.recv_for(1s).error(), kestrova_platform::runtime::RecvError::Closed);
}
