// The depth session of one symbol: its set-up (Level 2 or Level 1, from the broker's own
// feed, a TWS API session through the relay tunnel, or the relay over QUIC or WebSocket),
// its start (the background tasks of tasks.h) and its teardown.
//
// `l2_connected` says a feed session is running (set up and not ended); whether its source
// is reached right now is what the page is told with "l2-connection-status" (a relay
// session keeps running, and reconnecting, while its relay cannot be reached). A session on
// the broker's own feed runs only while the broker connection that feeds it is up.
//
// One session exists at a time; everything it owns lives in CombinedState. Set-ups hold
// `l2_connect_lock` throughout, so they run one after another and each tears down what
// the one before built; the page's set-ups take it in the order the page asked for them
// (state.h, SetupLine). Every other member is locked one at a time.
#pragma once

#include "app/src/depth/payloads.h"
#include "app/src/depth/tasks.h"
#include "app/src/state.h"
#include "depthwatch/src/book.h"
#include "depthwatch/src/config.h"
#include "depthwatch/src/l2_types.h"
#include "depthwatch/src/luld.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace depthwatch::relay {
struct SubscriptionChannels;
}  // namespace depthwatch::relay

namespace kestrova2::l2_cmds {

namespace rt = kestrova_platform::runtime;
using l2_tasks::CombinedStatePtr;
using l2_tasks::EventSinkPtr;

// Success, or the text the page shows.
using SetupResult = std::expected<void, std::string>;

// What a relay subscription is opened with.
struct RelayRequest {
  std::string address;
  std::string symbol;
  std::optional<std::string> api_key;
  bool with_luld = false;
  bool l1_only = false;
  // The book rows the session starts with: a Level 2 session's `l2_depth`, told to the relay
  // on every connection until the trader asks for others. None for a quote session.
  std::optional<std::int32_t> depth;
  rt::ShutdownReceiver shutdown;
  // A Level 2 session's depth task decides when each new connection is made (turns.h); none:
  // the feed waits its own reconnect delay.
  depthwatch::relay::ConnectionTurnsPtr turns;
};

// What a TWS API session through the tunnel hands over.
struct TwsSession {
  rt::QueueReceiver<depthwatch::book::DepthUpdate> depth_rx;
  rt::QueueReceiver<depthwatch::l2_types::TradeUpdate> trade_rx;
  rt::QueueReceiver<depthwatch::l2_types::RtVolumeUpdate> volume_rx;
  rt::QueueReceiver<depthwatch::l2_types::CompanyInfoItem> info_rx;
  std::shared_ptr<std::atomic<bool>> depth_active;
  std::shared_ptr<kestrova_platform::tws::TwsClient> client;
};

// Market depth opened again on a running TWS API session.
struct TwsDepth {
  rt::QueueReceiver<depthwatch::book::DepthUpdate> depth_rx;
  std::shared_ptr<std::atomic<bool>> depth_active;
};

struct TunnelEnd {
  std::string address;  // "127.0.0.1"
  std::uint16_t port = 0;
  // Reaches the relay before any client uses the tunnel; why it cannot. Empty: not offered.
  std::function<rt::Task<std::expected<void, std::string>>()> reach;
  // Why the tunnel's last session failed (it closed that client's connection), if one did.
  std::function<std::optional<std::string>()> last_failure;
};

// What a set-up reaches outside this module. The defaults are the real feeds; tests put
// hand-fed queues or test certificates in their place. An empty function is a source that
// is not part of this build: choosing it fails with a text that says so.
struct Feeds {
  using Relay = std::function<depthwatch::relay::SubscriptionChannels(RelayRequest)>;
  using StartTunnel = std::function<rt::Task<std::expected<TunnelEnd, std::string>>(
      std::string url, std::string api_key, std::string service, rt::ShutdownReceiver shutdown)>;
  using TwsSubscribe = std::function<rt::Task<std::expected<TwsSession, std::string>>(
      depthwatch::config::Args args, std::string symbol, bool l1_only, rt::ShutdownReceiver shutdown)>;
  using TwsSubscribeDepth = std::function<rt::Task<std::expected<TwsDepth, std::string>>(
      std::shared_ptr<kestrova_platform::tws::TwsClient> client, std::string symbol, std::int32_t rows)>;
  // Completes with true once the session's TWS API connection is lost, with false when
  // the shutdown signal ends the session first (or the client is gone). Holds no client.
  using TwsWatch = std::function<rt::Task<bool>(std::weak_ptr<kestrova_platform::tws::TwsClient> client,
                                                rt::ShutdownReceiver shutdown)>;

  std::function<std::optional<std::string>()> api_key;  // default: config::l2_keyring_get
  Relay quic;
  Relay ws;
  StartTunnel start_tunnel;
  TwsSubscribe tws_subscribe;
  TwsSubscribeDepth tws_subscribe_depth;
  // Watches a TWS session for a lost gateway while it has no depth task to notice it
  // (Level 1, or depth paused). Empty: not watched.
  TwsWatch tws_watch;
  l2_tasks::Timings timings{};

  // The real feeds; `extra_ca_file` (tests only) is a CA the relay connections trust
  // besides the system's roots, and `relay_retry` (tests only) replaces the relay feeds'
  // waits before they connect again.
  static Feeds defaults(const std::string& extra_ca_file = {},
                        std::optional<std::chrono::milliseconds> relay_retry = std::nullopt);
};

// Replaces the feeds used for this shared state (tests, the command harness). Without a
// call the defaults apply.
void configure(const CombinedStatePtr& state, Feeds feeds);

// The feeds in force for this state.
Feeds feeds_for(const CombinedStatePtr& state);

// The running feed session's publish gate (tasks.h); none for a broker session or without
// a session.
l2_tasks::PublishGatePtr publish_gate(const CombinedStatePtr& state);

// Whether the running session is a relay Level 2 session: its depth pauses in place (the
// book is kept up to date, only its pictures are held back).
bool pauses_depth_in_place(const CombinedStatePtr& state);

// ---- set-up --------------------------------------------------------------------------------

// `l2_connect_lock` taken in a set-up's turn: after every set-up asked before it has
// ended. Its end releases the lock, then ends the turn. Without a turn, the lock alone.
class SetupHold {
 public:
  SetupHold(rt::AsyncMutex<>::Guard lock, std::shared_ptr<state::SetupTurn> turn)
      : lock_(std::move(lock)), turn_(std::move(turn)) {}
  SetupHold(SetupHold&&) noexcept = default;
  SetupHold& operator=(SetupHold&&) = delete;
  ~SetupHold() {
    lock_.unlock();
    if (turn_) turn_->end();
  }

 private:
  rt::AsyncMutex<>::Guard lock_;
  std::shared_ptr<state::SetupTurn> turn_;
};
rt::Task<SetupHold> hold_for_set_up(CombinedStatePtr state, std::shared_ptr<state::SetupTurn> turn);

// Completes once every set-up asked before the turn has ended (at once without a turn).
rt::Task<void> wait_for_turn(std::shared_ptr<state::SetupTurn> turn);

// Opens the Level 2 session of `symbol` (already trimmed and upper-cased) after tearing
// the previous one down, in the command's turn when it has one. A failed set-up is not
// rolled back: the old session is gone, `l2_symbol` names the new symbol and
// `l2_connected` is false.
rt::Task<SetupResult> connect_l2_inner(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                       std::shared_ptr<state::SetupTurn> turn = nullptr);

// The same for a Level 1 (quote) session: trades, volume, company information, status and
// limit bands without the book.
rt::Task<SetupResult> connect_l1_inner(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                       std::shared_ptr<state::SetupTurn> turn = nullptr);

// ---- start and teardown -------------------------------------------------------------------

// The queues a feed session hands to its start.
struct SessionQueues {
  rt::QueueReceiver<depthwatch::book::DepthUpdate> depth_rx;  // unused by a Level 1 start
  rt::QueueReceiver<depthwatch::l2_types::TradeUpdate> trade_rx;
  rt::QueueReceiver<depthwatch::l2_types::RtVolumeUpdate> volume_rx;
  rt::QueueReceiver<depthwatch::l2_types::CompanyInfoItem> info_rx;
  rt::QueueReceiver<depthwatch::l2_types::DepthStatusItem> status_rx;
  rt::QueueReceiver<depthwatch::luld::LuldUpdate> luld_rx;
  // A relay feed's link reports; none for a TWS API session (reached during its set-up).
  std::optional<rt::QueueReceiver<depthwatch::l2_types::FeedLink>> link_rx;
  // A relay Level 2 feed's turns, for the depth task to pace its new connections.
  depthwatch::relay::ConnectionTurnsPtr turns;
};

// Marks the session running (`l2_connected`) and starts its six background tasks into
// their handle slots; the limit-band task gets a shutdown signal of its own. A session
// whose source is reached already (`gate` live) is announced at once
// ("l2-connection-status", level "l2"); a relay session is announced by its link task
// (tasks.h) once its feed has reached the relay. Always succeeds.
rt::Task<SetupResult> finish_connect(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                     std::string protocol, rt::ShutdownReceiver shutdown, SessionQueues queues,
                                     l2_tasks::PublishGatePtr gate);

// The same with level "l1" and without the depth task.
rt::Task<SetupResult> finish_connect_l1(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                        std::string protocol, rt::ShutdownReceiver shutdown, SessionQueues queues,
                                        l2_tasks::PublishGatePtr gate);

// Ends whatever session exists, broker sessions included: drops the broker's depth and
// time-and-sale subscriptions of the symbol (while a broker is connected) and the control
// sender, signals shutdown, aborts and awaits the task that watches the session's source
// and then every other task in a fixed order, clears the TWS API client and the connected
// flags and zeroes the day's figures. `l2_symbol`, the book, the statistics and the company
// information stay. Emits nothing.
rt::Task<void> disconnect_l2_inner(CombinedStatePtr state);

// The limit-band part of the teardown: its own signal, its task, `luld_connected`.
rt::Task<void> stop_luld_task(CombinedStatePtr state);

// Called where a broker connection ends, lost or closed on request. A session on the
// broker's own feed is live only while the broker connection it subscribed on is up: one
// that was live ends as lost (`l2_connected` false, "l2-connection-status" connected false
// and the reason as "depth-status"); one still being set up fails. Other sessions are not
// touched. Returns at once: the page is told from a task of its own, after any set-up in
// progress.
void broker_connection_ended(EventSinkPtr events, CombinedStatePtr state);

// Called once a broker connection is announced. A session on the broker's own feed that
// is not live (its broker connection ended, or none was up when it was set up) is set up
// again for its symbol and level on the new connection, as a relay feed reconnects by
// itself; a set-up or teardown since then leaves nothing to do. Returns at once.
void broker_connection_started(EventSinkPtr events, CombinedStatePtr state);

// ---- used by the commands ----------------------------------------------------------------

// The broker's handle while a broker is connected; none otherwise.
rt::Task<std::shared_ptr<const kestrova_core::broker::BrokerHandle>> connected_broker(state::CombinedState& state);

// Takes the task out of its slot and, if there was one, aborts it and waits for its end.
rt::Task<void> stop_task(state::TaskSlot& slot);

// Hands a new depth row count to the running relay session's control queue without ever
// waiting for room: when the queue is full the newest count is kept and delivered by one
// background sender as room appears (only the last count matters to the relay). False
// when there is no control sender.
rt::Task<bool> hand_over_depth(CombinedStatePtr state, std::int32_t rows);

}  // namespace kestrova2::l2_cmds
