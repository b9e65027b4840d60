#include "app/src/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using kestrova2::config::Kestrova2Config;
using kestrova2::state::make_combined_state;

TEST(CombinedState, InitialValuesFollowTheSettings) {
  for (std::size_t depth : {std::size_t{10}, std::size_t{25}, std::size_t{3}}) {
    Kestrova2Config settings;
    settings.l2.depth = depth;  // taken as it is: no clamping here
    auto state = make_combined_state(settings);
    auto guard = state->l2_depth.blocking_lock();
    EXPECT_EQ(*guard, depth);
  }

  auto state = make_combined_state(Kestrova2Config{});
  EXPECT_FALSE(*state->trading_state.blocking_lock());
  EXPECT_FALSE(*state->broker.blocking_lock());
  EXPECT_FALSE(*state->order_logger.blocking_lock());
  EXPECT_FALSE(*state->broker_connected.blocking_lock());
  EXPECT_FALSE(*state->l2_symbol.blocking_lock());
  EXPECT_FALSE(*state->l2_connected.blocking_lock());
  EXPECT_FALSE(*state->l2_control.blocking_lock());
  EXPECT_FALSE(*state->l2_tws_client.blocking_lock());
  EXPECT_FALSE(*state->depth_task.blocking_lock());
  EXPECT_EQ(*state->session_vwap.blocking_lock(), 0.0);
  EXPECT_FALSE(state->depth_reset.load());
  EXPECT_TRUE(state->trading_session);  // made with the state, not on first use
  {
    auto book = state->l2_book.blocking_lock();
    EXPECT_EQ(book->symbol, "");
    EXPECT_EQ(book->update_count, 0u);
    EXPECT_FALSE(book->best_bid());
    EXPECT_FALSE(book->best_ask());
  }
  EXPECT_EQ(*state->config.blocking_lock(), Kestrova2Config{});
}

// Turns go on once every turn before them has ended, whatever order the earlier ones end
// in; a turn dropped unused ends like one whose set-up ran.
TEST(SetupLine, ATurnGoesOnOnlyOnceEveryEarlierTurnHasEnded) {
  namespace rt = kestrova_platform::runtime;
  using namespace std::chrono_literals;
  auto state = make_combined_state(Kestrova2Config{});
  auto first = state->l2_setup_line.join();
  auto second = state->l2_setup_line.join();
  auto third = state->l2_setup_line.join();
  auto fourth = state->l2_setup_line.join();
  const auto waiting = [](std::shared_ptr<kestrova2::state::SetupTurn> turn) {
    return rt::spawn([turn]() -> rt::Task<void> { co_await turn->wait(); });
  };
  auto first_goes = waiting(first);
  ASSERT_TRUE(first_goes.blocking_wait_for(10s)) << "the first in line waits for nothing";
  auto third_goes = waiting(third);
  auto fourth_goes = waiting(fourth);

  second->end();  // ended before the one ahead of it
  EXPECT_FALSE(third_goes.blocking_wait_for(100ms));
  first.reset();  // dropped: ends it
  ASSERT_TRUE(third_goes.blocking_wait_for(10s));
  EXPECT_FALSE(fourth_goes.blocking_wait_for(100ms));
  third->end();
  third->end();  // a second end changes nothing
  ASSERT_TRUE(fourth_goes.blocking_wait_for(10s));

  // A turn that joins later waits for the one still open ahead of it.
  auto fifth = state->l2_setup_line.join();
  auto fifth_goes = waiting(fifth);
  EXPECT_FALSE(fifth_goes.blocking_wait_for(100ms));
  fourth.reset();
  ASSERT_TRUE(fifth_goes.blocking_wait_for(10s));
}
