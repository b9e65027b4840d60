// The one shared application state: the trading side, the depth side and the settings,
// each member behind its own asynchronous lock (tasks await it, blocking threads block
// on it), plus one lock-free depth-reset flag.
//
// Lock order, where a path holds more than one member (outer one first):
//   l2_connect_lock is always outermost (a depth-session set-up holds it throughout and
//     takes the other members one at a time inside it);
//   config, then broker_tunnel_shutdown (a broker connect opening the tunnel holds the
//     settings until the tunnel's signal is stored);
//   config, then trading_state (an account switch checks the account's paper flag while
//     it holds the settings);
//   trading_state, then order_logger (a refresh hands orders to the log);
//   trade_pv_sum, then trade_volume_sum, then session_vwap (a broker trade print).
// Every other path holds one member at a time. The trading commands' own connect lock
// (outside this record) is held around a whole connect, outside all of these; the broker
// stream takes stream_stop and broker_connected one at a time under its session mutex.
#pragma once

#include "app/src/settings/settings_file.h"
#include "app/src/trading/order_log.h"
#include "core/src/broker/handle.h"
#include "core/src/state.h"
#include "depthwatch/src/book.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/metrics.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrova_platform::tws {
class TwsClient;
}

namespace kestrova2::state {

namespace rt = kestrova_platform::runtime;

// Company information of the active depth symbol.
struct CompanyInfoData {
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const CompanyInfoData&) const = default;
};

using TaskSlot = rt::AsyncMutex<std::optional<rt::JoinHandle<void>>>;
using ShutdownSlot = rt::AsyncMutex<std::optional<rt::ShutdownSender>>;

struct CombinedState {
  explicit CombinedState(config::Kestrova2Config settings);

  // Broker session.
  rt::AsyncMutex<std::optional<kestrova_core::state::AppState>> trading_state;
  rt::AsyncMutex<std::shared_ptr<const kestrova_core::broker::BrokerHandle>> broker;
  rt::AsyncMutex<std::optional<order_logger::OrderLogger>> order_logger;
  rt::AsyncMutex<bool> broker_connected{false};
  rt::AsyncMutex<bool> stream_stop{false};
  ShutdownSlot broker_tunnel_shutdown;

  // Depth session.
  rt::AsyncMutex<depthwatch::book::L2Book> l2_book;
  rt::AsyncMutex<depthwatch::metrics::MetricsTracker> metrics;
  rt::AsyncMutex<std::optional<std::string>> l2_symbol;
  rt::AsyncMutex<bool> l2_connected{false};
  rt::AsyncMutex<std::optional<CompanyInfoData>> company_info;
  rt::AsyncMutex<std::uint64_t> l2_depth;
  rt::AsyncMutex<double> day_volume{0.0};
  rt::AsyncMutex<double> session_vwap{0.0};
  rt::AsyncMutex<double> trade_pv_sum{0.0};
  rt::AsyncMutex<double> trade_volume_sum{0.0};
  ShutdownSlot l2_shutdown;
  TaskSlot depth_task;
  TaskSlot trades_task;
  TaskSlot rtvolume_task;
  TaskSlot info_task;
  TaskSlot status_task;
  TaskSlot luld_task;
  ShutdownSlot luld_shutdown;
  rt::AsyncMutex<bool> luld_connected{false};
  rt::AsyncMutex<std::optional<rt::QueueSender<depthwatch::l2_types::ControlCommand>>> l2_control;
  rt::AsyncMutex<std::shared_ptr<kestrova_platform::tws::TwsClient>> l2_tws_client;

  // Settings.
  rt::AsyncMutex<config::Kestrova2Config> config;

  // Held for the whole set-up of a depth session, so set-ups never overlap.
  rt::AsyncMutex<> l2_connect_lock;
  // Asks the depth task for a full book at its next tick; taken with one exchange.
  std::atomic<bool> depth_reset{false};
};

// Builds the shared state from the settings that start-up loaded.
std::shared_ptr<CombinedState> make_combined_state(config::Kestrova2Config settings);

}  // namespace kestrova2::state
