// Shared pieces of the trading command files: the session control each state owns, event
// emission, the module's logger and small lock helpers.
#pragma once

#include "app/src/trading/commands.h"

#include <spdlog/logger.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::trading_cmds::detail {

// The stop request of one broker event stream. A connect that replaces a session sets the
// old stream's own flag, so that stream ends silently even after the shared stop request
// was cleared for the new session.
struct StreamControl {
  std::atomic<bool> stop{false};
};

// What this module keeps per shared state. CombinedState owns it (`trading_session`); the
// connect and the stream that share it hold their state too, so it never outlives it.
struct SessionControl {
  // Connects run one at a time, so two can never leave two sessions behind.
  rt::AsyncMutex<> connect_lock;
  std::mutex mutex;  // guards the members below
  std::shared_ptr<StreamControl> current_stream;
  // The ends of order logs that were asked to stop: a connect waits for them before it
  // reads back what they wrote.
  std::vector<std::shared_future<void>> retired_logs;
  Adapters adapters = Adapters::defaults();
  Timings timings;
};

// Events to every window and to `main`; a missing sink or a failed delivery is ignored.
void emit(const EventSinkPtr& events, std::string_view event, const Json& payload);
void emit_main(const EventSinkPtr& events, std::string_view event, const Json& payload);
void emit_main_text(const EventSinkPtr& events, std::string_view event, std::string payload_json);

// Levelled console lines under the target "kestrova2::trading_cmds".
spdlog::logger& log();

std::string join_error(const rt::JoinError& error);

// "IBKR" or "dxTrade" from the settings.
rt::Task<std::string> broker_label(CombinedState& state);

// Asks an order log to stop after what it holds and keeps its end for the next connect.
void retire_log(SessionControl& control, const order_logger::OrderLogger& logger);

// A shared copy of the stored handle (null when none).
rt::Task<std::shared_ptr<const broker::BrokerHandle>> copy_handle(CombinedState& state);

}  // namespace kestrova2::trading_cmds::detail
