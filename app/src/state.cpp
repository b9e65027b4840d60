#include "app/src/state.h"

#include <utility>

namespace kestrova2::state {

CombinedState::CombinedState(config::Kestrova2Config settings, std::optional<std::string> notice,
                             std::optional<std::string> order_history)
    : l2_book(std::in_place, std::string()),
      metrics(std::in_place),
      l2_depth(static_cast<std::uint64_t>(settings.l2.depth)),
      config(std::move(settings)),
      settings_notice(std::make_shared<config::SettingsNotice>(std::move(notice))),
      order_history_notice(std::move(order_history)),
      trading_session(trading_cmds::detail::make_session_control()) {}

struct SetupLine::Core {
  std::mutex mutex;
  std::uint64_t next = 0;          // guarded by mutex: the number of the next turn
  std::uint64_t serving = 0;       // guarded by mutex: the first turn not yet ended
  std::set<std::uint64_t> ended;   // guarded by mutex: turns after `serving` that ended
  rt::WatchSender<std::uint64_t> serving_tx;
};

SetupLine::SetupLine() : core_(std::make_shared<Core>()) {
  auto [sender, receiver] = rt::make_watch<std::uint64_t>(0);
  core_->serving_tx = std::move(sender);
}

std::shared_ptr<SetupTurn> SetupLine::join() {
  std::lock_guard lock(core_->mutex);
  return std::make_shared<SetupTurn>(core_, core_->next++, core_->serving_tx.subscribe());
}

SetupTurn::SetupTurn(std::shared_ptr<SetupLine::Core> line, std::uint64_t number,
                     rt::WatchReceiver<std::uint64_t> serving)
    : line_(std::move(line)), number_(number), serving_(std::move(serving)) {}

boost::asio::awaitable<void> SetupTurn::wait() {
  while (serving_.borrow_and_update() < number_) co_await serving_.wait_ready();
}

void SetupTurn::end() {
  if (ended_.exchange(true)) return;
  std::lock_guard lock(line_->mutex);
  line_->ended.insert(number_);
  const std::uint64_t before = line_->serving;
  while (line_->ended.erase(line_->serving) != 0) ++line_->serving;
  if (line_->serving != before) line_->serving_tx.send(line_->serving);
}

std::shared_ptr<CombinedState> make_combined_state(config::Kestrova2Config settings,
                                                   std::optional<std::string> settings_notice,
                                                   std::optional<std::string> order_history_notice) {
  return std::make_shared<CombinedState>(std::move(settings), std::move(settings_notice),
                                         std::move(order_history_notice));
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
