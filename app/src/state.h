// The one shared application state: the trading side, the depth side and the settings,
// each member behind its own asynchronous lock (tasks await it, blocking threads block
// on it), plus one lock-free depth-reset flag and the trading commands' own session
// control.
//
// Lock order, where a path holds more than one member (outer one first):
//   l2_connect_lock is always outermost (a depth-session set-up holds it throughout and
//     takes the other members one at a time inside it);
//   config, then broker_tunnel_shutdown (a broker connect opening the tunnel holds the
//     settings until the tunnel's signal is stored);
//   config, then trading_state (an account switch checks the account's paper flag while
//     it holds the settings);
//   trading_state, then order_logger, then broker, then broker_connected, then stream_stop
//     (a refresh hands orders to the log under trading_state; storing, stopping and
//     clearing a broker session hold whichever of these they set, all at once, in this
//     order: see store_broker_session);
//   trade_pv_sum, then trade_volume_sum, then session_vwap (a broker trade print).
// Every other path holds one member at a time. The session control's connect lock is held
// around a whole connect, outside all of these; its plain mutex is taken before a member
// (the broker stream takes stream_stop and broker_connected one at a time under it) and
// never while a member is held.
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
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestrova_platform::tws {
class TwsClient;
}

namespace kestrova2::trading_cmds::detail {
// What the trading commands keep per shared state: connect lock, the current stream's stop
// request, adapters and timings. Defined in trading/control.h, which includes this file.
struct SessionControl;
std::shared_ptr<SessionControl> make_session_control();
}  // namespace kestrova2::trading_cmds::detail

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

// The commands that set a depth session up or end it join this line where they arrive, in
// the order the page sent them. Their tasks may start in any order on the runtime's
// threads; their set-ups take `l2_connect_lock` in the line's order, so a session asked for
// later is never replaced by one asked for before it.
class SetupTurn;
class SetupLine {
 public:
  SetupLine();
  // A place at the end of the line.
  std::shared_ptr<SetupTurn> join();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// A place in the set-up line. Its set-up waits for it, and ends it once the set-up is over;
// a turn dropped, whether or not a set-up ran, ends too. The turns after it go on once
// every turn before them has ended, in whatever order they ended.
class SetupTurn {
 public:
  SetupTurn(std::shared_ptr<SetupLine::Core> line, std::uint64_t number, rt::WatchReceiver<std::uint64_t> serving);
  SetupTurn(const SetupTurn&) = delete;
  SetupTurn& operator=(const SetupTurn&) = delete;
  ~SetupTurn() { end(); }

  // Completes once every turn before this one has ended. Cancelled: throws operation_aborted.
  boost::asio::awaitable<void> wait();
  void end();

 private:
  std::shared_ptr<SetupLine::Core> line_;
  std::uint64_t number_;
  rt::WatchReceiver<std::uint64_t> serving_;  // the first turn not yet ended
  std::atomic<bool> ended_{false};
};

struct CombinedState {
  explicit CombinedState(config::Kestrova2Config settings, std::optional<std::string> notice = {},
                         std::optional<std::string> order_history = {});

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
  // What the page is told about the settings file: from start-up when the file was there
  // but not used (LoadedSettings), changed by the save that replaces that file.
  const std::shared_ptr<config::SettingsNotice> settings_notice;
  // What the page is told, beside it, about an order history that start-up found written by a
  // newer version of the program and left as it is (order_logger::layout_notice).
  const std::optional<std::string> order_history_notice;

  // Held for the whole set-up of a depth session, so set-ups never overlap.
  rt::AsyncMutex<> l2_connect_lock;
  // The order in which the page's set-ups take it.
  SetupLine l2_setup_line;
  // Asks the depth task for a full book at its next tick; taken with one exchange.
  std::atomic<bool> depth_reset{false};
  // The status line says a depth book is not the relay's: whichever depth task finds its
  // book known again (that of a later session too) clears it.
  std::atomic<bool> depth_doubt_said{false};

  // The trading commands' session control; made with the state and gone with it.
  const std::shared_ptr<trading_cmds::detail::SessionControl> trading_session;
};

// A connected broker session as it is stored.
struct BrokerSessionParts {
  std::shared_ptr<const kestrova_core::broker::BrokerHandle> broker;
  kestrova_core::state::AppState trading_state;
  order_logger::OrderLogger order_logger;
};

// Stores a new session in one step: handle, trading state and order log, connected and the
// stream's stop request cleared. All five members are held together (in the lock order
// above) while they change, so a reader holding any of them sees the whole earlier
// session or the whole new one. An earlier order log is dropped, which ends its thread.
rt::Task<void> store_broker_session(CombinedState& state, BrokerSessionParts parts);

// The first step of a disconnect: stream stop requested and not connected, together.
rt::Task<void> stop_broker_session(CombinedState& state);

// The last step of a disconnect: the handle and the order log leave the state together;
// the trading state stays. Returns the order log for its owner to shut down.
rt::Task<std::optional<order_logger::OrderLogger>> clear_broker_session(CombinedState& state);

// Builds the shared state from the settings that start-up loaded.
std::shared_ptr<CombinedState> make_combined_state(config::Kestrova2Config settings,
                                                   std::optional<std::string> settings_notice = {},
                                                   std::optional<std::string> order_history_notice = {});

}  // namespace kestrova2::state
