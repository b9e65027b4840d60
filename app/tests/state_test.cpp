#include "app/src/state.h"

#include <gtest/gtest.h>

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
