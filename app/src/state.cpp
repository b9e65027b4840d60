#include "app/src/state.h"

namespace kestrova2::state {

CombinedState::CombinedState(config::Kestrova2Config settings)
    : l2_book(std::in_place, std::string()),
      metrics(std::in_place),
      l2_depth(static_cast<std::uint64_t>(settings.l2.depth)),
      config(std::move(settings)),
      trading_session(trading_cmds::detail::make_session_control()) {}

std::shared_ptr<CombinedState> make_combined_state(config::Kestrova2Config settings) {
  return std::make_shared<CombinedState>(std::move(settings));
}

// The session members keep their own locks, because every other path takes them by name
// one at a time. A store or a clear instead holds all it changes at once, taken in the one
// order of the comment in state.h, so it cannot deadlock against a refresh (trading_state,
// then order_logger) and no reader finds a handle without its connected flag or order log.

rt::Task<void> store_broker_session(CombinedState& state, BrokerSessionParts parts) {
  auto trading = co_await state.trading_state.lock();
  auto logger = co_await state.order_logger.lock();
  auto broker = co_await state.broker.lock();
  auto connected = co_await state.broker_connected.lock();
  auto stop = co_await state.stream_stop.lock();
  *trading = std::move(parts.trading_state);
  *logger = std::move(parts.order_logger);  // an earlier log's channel closes and its thread ends
  *broker = std::move(parts.broker);
  *connected = true;
  *stop = false;
}

rt::Task<void> stop_broker_session(CombinedState& state) {
  auto connected = co_await state.broker_connected.lock();
  auto stop = co_await state.stream_stop.lock();
  *stop = true;
  *connected = false;
}

rt::Task<std::optional<order_logger::OrderLogger>> clear_broker_session(CombinedState& state) {
  std::optional<order_logger::OrderLogger> taken;
  {
    auto logger = co_await state.order_logger.lock();
    auto broker = co_await state.broker.lock();
    taken.swap(*logger);
    broker->reset();
  }
  co_return taken;
}

}  // namespace kestrova2::state
