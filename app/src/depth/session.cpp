#include "app/src/depth/session.h"

#include "app/src/settings/settings_file.h"
#include "core/src/console.h"
#include "depthwatch/src/relay/protocol.h"
#include "platform/websocket/address.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova2::l2_cmds {

namespace {

using depthwatch::book::DepthUpdate;
using depthwatch::l2_types::ControlCommand;
using depthwatch::relay::SubscriptionChannels;
using l2_tasks::PublishGate;
using l2_tasks::PublishGatePtr;

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("kestrova2::l2_cmds");
  return logger;
}

// The newest depth row count waiting for room in a relay session's control queue.
struct DepthHandOver {
  std::mutex mutex;
  std::optional<std::int32_t> pending;  // guarded by mutex
  bool sending = false;                 // guarded by mutex: a background sender is at work
};

// A session on the broker's own feed: live only while the broker connection it subscribed
// on is up. Its set-up and the end of that connection may cross; each sees, under the
// lock, what the other did.
struct BrokerFeed {
  bool l1_only = false;  // the level it was set up for, for a set-up again on a new connection
  std::mutex mutex;
  bool live = false;  // guarded by mutex: announced live
  bool gone = false;  // guarded by mutex: its broker connection ended; never live again
};

// What this module keeps per shared state beside CombinedState: the configured feeds, and
// of the running session its publish gate, its kind, the task that watches its source (a
// relay feed's link reports, or the TWS API connection), the control hand-over, and for a
// session on the broker's own feed its link to the broker connection.
struct Extras {
  std::weak_ptr<state::CombinedState> owner;
  std::mutex mutex;
  std::optional<Feeds> feeds;                 // guarded by mutex; none: the defaults
  PublishGatePtr gate;                        // guarded by mutex
  bool relay_depth = false;                   // guarded by mutex: a relay Level 2 session
  std::optional<rt::JoinHandle<void>> link_task;  // guarded by mutex
  std::shared_ptr<DepthHandOver> handover;    // guarded by mutex
  std::shared_ptr<BrokerFeed> broker_feed;    // guarded by mutex
};

std::mutex g_extras_mutex;
std::unordered_map<const state::CombinedState*, std::shared_ptr<Extras>> g_extras;

std::shared_ptr<Extras> extras_for(const CombinedStatePtr& state) {
  std::lock_guard lock(g_extras_mutex);
  // A state that is gone may have left its address to a new one: its entry goes too.
  for (auto it = g_extras.begin(); it != g_extras.end();) {
    it = it->second->owner.expired() ? g_extras.erase(it) : std::next(it);
  }
  auto& slot = g_extras[state.get()];
  if (!slot || slot->owner.lock() != state) {
    slot = std::make_shared<Extras>();
    slot->owner = state;
  }
  return slot;
}

void set_session_extras(const CombinedStatePtr& state, PublishGatePtr gate, bool relay_depth) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  extras->gate = std::move(gate);
  extras->relay_depth = relay_depth;
  if (relay_depth) extras->handover = std::make_shared<DepthHandOver>();
}

void set_link_task(const CombinedStatePtr& state, rt::JoinHandle<void> task) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  extras->link_task = std::move(task);  // a set-up runs after the teardown: the slot is empty
}

void set_broker_feed(const CombinedStatePtr& state, std::shared_ptr<BrokerFeed> feed) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  extras->broker_feed = std::move(feed);
}

std::shared_ptr<BrokerFeed> current_broker_feed(const CombinedStatePtr& state) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  return extras->broker_feed;
}

// Forgets the session; its link task is handed to the teardown to stop.
std::optional<rt::JoinHandle<void>> clear_session_extras(const CombinedStatePtr& state) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  extras->gate.reset();
  extras->relay_depth = false;
  extras->handover.reset();
  extras->broker_feed.reset();
  return std::exchange(extras->link_task, std::nullopt);
}

// ---- small steps --------------------------------------------------------------------------

template <class T>
rt::Task<void> store(rt::AsyncMutex<T>& member, T value) {
  auto held = co_await member.lock();
  *held = std::move(value);
}

rt::Task<void> put_task(state::TaskSlot& slot, rt::JoinHandle<void> handle) {
  auto held = co_await slot.lock();
  *held = std::move(handle);  // a handle left there is dropped: that task is not stopped
}

template <class T>
rt::Task<T> read(rt::AsyncMutex<T>& member) {
  auto held = co_await member.lock();
  co_return *held;
}

// Runs broker calls on the blocking pool and waits; their outcome and the job's are ignored.
template <class F>
rt::Task<void> broker_job(F job) {
  auto pending = rt::run_blocking(std::move(job));
  (void)co_await std::move(pending);
}

rt::Task<std::optional<std::string>> read_api_key(const Feeds& feeds) {
  auto read_key = [f = feeds.api_key]() -> std::optional<std::string> { return f ? f() : std::nullopt; };
  auto pending = rt::run_blocking(std::move(read_key));
  auto key = co_await std::move(pending);
  co_return key ? std::move(*key) : std::nullopt;
}

// The set-up's first steps, shared by both levels: the teardown, then a fresh book,
// statistics, symbol and company information.
rt::Task<void> reset_for(CombinedStatePtr state, const std::string& symbol) {
  co_await disconnect_l2_inner(state);
  state->depth_reset.store(false);
  depthwatch::book::L2Book fresh(symbol);
  {
    auto book = co_await state->l2_book.lock();
    *book = std::move(fresh);
  }
  {
    auto metrics = co_await state->metrics.lock();
    metrics->reset();
  }
  {
    auto active = co_await state->l2_symbol.lock();
    *active = symbol;
  }
  {
    auto info = co_await state->company_info.lock();
    info->reset();
  }
}

constexpr std::string_view kBrokerRequired = "A connected broker is required for broker depth";

// A broker that gives no depth of its own: named, with the source the settings offer instead.
std::string no_broker_depth(const kestrova_core::broker::BrokerHandle& handle) {
  return fmt::format("The connected broker ({}) gives no market depth of its own: choose Source \"IBKR (L2)\" "
                     "under Market Data in Settings → Broker",
                     handle.broker_name());
}

// The broker's own feed: the broker streams depth, trades and quotes of the symbol and
// the broker event stream turns them into page events. Without a connected broker, or with
// one that gives no depth, nothing would ever arrive: the set-up fails.
rt::Task<SetupResult> broker_session(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                     std::string_view level_name) {
  log().info("{}: using broker depth + T&S for {}", level_name, symbol);
  // Known before the broker is looked at, so an end of its connection from here on is seen.
  auto feed = std::make_shared<BrokerFeed>();
  feed->l1_only = level_name == "L1";
  set_broker_feed(state, feed);
  auto handle = co_await connected_broker(*state);
  if (!handle) co_return std::unexpected(std::string(kBrokerRequired));
  if (!handle->capabilities().gives_market_depth) co_return std::unexpected(no_broker_depth(*handle));

  // Announced before the broker is asked: the page starts the symbol's picture afresh at
  // this announcement, so the broker's first depth and prints, which may come back before
  // the subscription calls do, must reach the page after it.
  co_await store(state->l2_connected, true);
  bool live = false;
  {
    std::lock_guard lock(feed->mutex);
    if (!feed->gone) {
      feed->live = live = true;
      l2_tasks::emit_l2_connection_status(
          events, l2_tasks::L2ConnectionStatusPayload{true, symbol, std::string("broker"), std::string("l2")});
    }
  }
  if (!live) {
    // The connection ended before the session was announced.
    co_await store(state->l2_connected, false);
    co_return std::unexpected(std::string(kBrokerRequired));
  }
  // From here an end of the connection is reported as the session's loss, once this
  // set-up has let go of the set-up lock.
  auto job = [handle, symbol] {
    const std::vector<std::string> one{symbol};
    (void)handle->subscribe_depth(one, {});
    (void)handle->subscribe_timeandsale(one, {});
    (void)handle->subscribe_quotes(one);
  };
  auto pending = broker_job(std::move(job));
  co_await std::move(pending);
  co_return SetupResult{};
}

// A broker-depth session whose broker connection ended: over, and the page is told, unless
// a set-up or teardown has replaced it meanwhile (they tell the page themselves).
rt::Task<void> report_broker_gone(EventSinkPtr events, CombinedStatePtr state, std::shared_ptr<BrokerFeed> feed) {
  auto set_up = co_await state->l2_connect_lock.lock();
  if (current_broker_feed(state) != feed) co_return;
  const PublishGatePtr no_gate;
  auto reporting = l2_tasks::report_session_lost(events, state, no_gate);
  co_await std::move(reporting);
  const auto symbol = co_await read(state->l2_symbol);
  const std::string line = fmt::format("L2: broker disconnected for {}", symbol.value_or(""));
  log().warn("{}", line);
  l2_tasks::emit_depth_status(events, line);
}

// The relay settings a feed session reads.
struct RelaySettings {
  std::string remote;
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  std::string market_data_source;
};

// Reads the relay settings; the settings stay locked while the credential store is asked.
rt::Task<RelaySettings> read_relay_settings(CombinedStatePtr state, const Feeds& feeds) {
  RelaySettings s;
  auto settings = co_await state->config.lock();
  s.remote = settings->l2.remote;
  s.api_key = co_await read_api_key(feeds);
  s.protocol = settings->l2.protocol;
  s.quic_url = settings->l2.quic_url;
  s.tunnel_quic_url = settings->l2.tunnel_quic_url;
  s.tunnel_ibkr_host = settings->l2.tunnel_ibkr_host;
  s.market_data_source = settings->l2.market_data_source;
  co_return s;
}

rt::Task<std::string> read_market_data_source(CombinedStatePtr state) {
  auto settings = co_await state->config.lock();
  co_return settings->l2.market_data_source;
}

rt::Task<bool> read_luld_enabled(CombinedStatePtr state) {
  auto settings = co_await state->config.lock();
  co_return settings->l2.luld_enabled;
}

// A new session shutdown signal, its sender stored in `l2_shutdown`.
rt::Task<rt::ShutdownReceiver> new_session_signal(CombinedStatePtr state) {
  auto [sender, receiver] = rt::make_shutdown_signal();
  {
    auto slot = co_await state->l2_shutdown.lock();
    *slot = std::move(sender);
  }
  co_return std::move(receiver);
}

// A placeholder queue whose sender goes once the session has started: its task ends at once.
template <class T>
std::pair<rt::QueueSender<T>, rt::QueueReceiver<T>> closed_soon() {
  return rt::make_queue<T>(1);
}

// A TWS session whose gateway connection is lost is reported as ended, whether or not a
// depth task notices it too (the page is told once). The session owns this task: its
// teardown stops it, so it never reports against a later session.
rt::Task<void> report_lost_gateway(EventSinkPtr events, CombinedStatePtr state, Feeds::TwsWatch watch,
                                   std::weak_ptr<kestrova_platform::tws::TwsClient> client,
                                   rt::ShutdownReceiver shutdown, std::string symbol, std::string level_name,
                                   PublishGatePtr gate) {
  auto watching = watch(std::move(client), shutdown);
  const bool lost = co_await std::move(watching);
  if (!lost || rt::shutdown_requested(shutdown)) co_return;
  const std::string line = fmt::format("{}: TWS connection lost for {}", level_name, symbol);
  log().warn("{}", line);
  auto reporting = l2_tasks::report_session_lost(events, state, gate);
  co_await std::move(reporting);
  l2_tasks::emit_depth_status(events, line);
}

// Reaches the relay through a fresh tunnel, unless the session's signal ends the wait
// first; why it cannot, or none.
rt::Task<std::optional<std::string>> reach_relay(const TunnelEnd& local, rt::ShutdownReceiver shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!local.reach) co_return std::nullopt;
  auto race = local.reach() || rt::wait_shutdown(shutdown);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::string("the depth session was stopped");
  auto& reached = std::get<0>(outcome);
  if (!reached) co_return std::move(reached.error());
  co_return std::nullopt;
}

// The TWS API session through the relay tunnel, for either level.
rt::Task<SetupResult> tunnel_session(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                     RelaySettings s, rt::ShutdownReceiver shutdown, bool l1_only,
                                     const Feeds& feeds) {
  const std::string_view level_name = l1_only ? "L1" : "L2";
  const std::string key = s.api_key.value_or(std::string());
  if (key.empty()) co_return std::unexpected(std::string("API key is required for quic-tunnel mode"));
  if (s.tunnel_ibkr_host.empty()) {
    co_return std::unexpected(std::string("Tunnel IBKR Host is required for quic-tunnel mode"));
  }
  const std::string failure_prefix = l1_only ? "IBKR L1 connect via tunnel failed: " : "IBKR connect via tunnel failed: ";
  if (!feeds.tws_subscribe || !feeds.start_tunnel) {
    // No tunnel is opened for a session that could not use it.
    co_return std::unexpected(failure_prefix + "the TWS depth feed is not available in this build");
  }

  auto starting = feeds.start_tunnel(s.tunnel_quic_url, key, "ibkr", shutdown);
  auto local = co_await std::move(starting);
  if (!local) co_return std::unexpected("Failed to start tunnel: " + local.error());
  log().info("{}: tunnel started on {}:{} -> {} -> {}", level_name, local->address, local->port, s.tunnel_quic_url,
             s.tunnel_ibkr_host);
  // The relay first: a refused certificate or key, or a relay that does not answer, is named
  // as such rather than as a TWS API session closed without a word.
  auto reaching = reach_relay(*local, shutdown);
  if (auto unreached = co_await std::move(reaching)) co_return std::unexpected(failure_prefix + *unreached);

  auto args = depthwatch::config::Args::defaults();
  args.host = local->address;
  args.port = local->port;
  if (!l1_only) {
    const auto rows = co_await read(state->l2_depth);
    args.rows = depthwatch::config::clamp_depth_rows(rows);
  }
  auto subscribing = feeds.tws_subscribe(std::move(args), symbol, l1_only, shutdown);
  auto session = co_await std::move(subscribing);
  if (!session) {
    // A tunnel session that failed closed the TWS API connection; its reason is the one.
    const auto tunnel_failure = local->last_failure ? local->last_failure() : std::nullopt;
    co_return std::unexpected(failure_prefix + tunnel_failure.value_or(session.error()));
  }
  co_await store(state->l2_tws_client, session->client);
  const std::weak_ptr<kestrova_platform::tws::TwsClient> watched = session->client;

  // The TWS API session has no depth status and no limit bands.
  auto [status_tx, status_rx] = closed_soon<depthwatch::l2_types::DepthStatusItem>();
  auto [luld_tx, luld_rx] = closed_soon<depthwatch::luld::LuldUpdate>();
  SessionQueues queues{std::move(session->depth_rx), std::move(session->trade_rx), std::move(session->volume_rx),
                       std::move(session->info_rx),  std::move(status_rx),         std::move(luld_rx),
                       std::nullopt};
  // Connected and depth requested: the session is live from the start.
  auto gate = std::make_shared<PublishGate>(true);
  set_session_extras(state, gate, false);
  const rt::ShutdownReceiver watch_shutdown = shutdown;
  auto starting_tasks = l1_only ? finish_connect_l1(events, state, symbol, s.protocol, std::move(shutdown),
                                                    std::move(queues), gate)
                                : finish_connect(events, state, symbol, s.protocol, std::move(shutdown),
                                                 std::move(queues), gate);
  auto started = co_await std::move(starting_tasks);
  // Dropped only now, so the status and limit-band tasks end after they started.
  { auto gone = std::move(status_tx); }
  { auto gone = std::move(luld_tx); }
  // Watched from the announcement on, by a task of the session's own.
  if (feeds.tws_watch) {
    set_link_task(state, rt::spawn(report_lost_gateway(events, state, feeds.tws_watch, watched, watch_shutdown, symbol,
                                                       std::string(level_name), gate)));
  }
  co_return started;
}

// The relay over QUIC or WebSocket, for either level.
rt::Task<SetupResult> relay_session(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                    RelaySettings s, rt::ShutdownReceiver shutdown, bool l1_only, bool with_luld,
                                    const Feeds& feeds) {
  const std::string_view level_name = l1_only ? "L1" : "L2";
  const bool quic = s.protocol == "quic";
  const Feeds::Relay& subscribe = quic ? feeds.quic : feeds.ws;
  if (quic) {
    log().info("{}: connecting via QUIC to {} for {}", level_name, s.quic_url, symbol);
  } else {
    // A key the user put into the address itself is not shown either.
    log().info("{}: connecting via WS to {} for {}", level_name,
               kestrova_platform::websocket::redact_query_value(s.remote, "api_key"), symbol);
  }
  if (!subscribe) {
    co_return std::unexpected(std::string(quic ? "The relay QUIC depth feed" : "The relay WebSocket depth feed") +
                              " is not available in this build");
  }

  RelayRequest request{quic ? s.quic_url : s.remote, symbol, s.api_key, with_luld, l1_only, std::nullopt, shutdown};
  SubscriptionChannels channels;
  depthwatch::relay::ConnectionTurnsPtr turns;
  if (l1_only) {
    channels = subscribe(std::move(request));  // a quote feed asks no rows
  } else {
    // The rows are read with the control slot held: a set_l2_depth that stored newer rows
    // after this read finds the control sender and hands them over, and one that found no
    // sender stored them before this read. Either way the relay ends up with the newest.
    auto control = co_await state->l2_control.lock();
    const auto rows = co_await read(state->l2_depth);
    request.depth = depthwatch::config::clamp_depth_rows(rows);
    request.turns = std::make_shared<depthwatch::relay::ConnectionTurns>();
    turns = request.turns;
    channels = subscribe(std::move(request));
    *control = std::move(channels.control_tx);
  }
  if (!l1_only) {
    // Each connection's book is known from its first numbered snapshot on; over QUIC its
    // datagrams may be lost on the way (L2Book::doubt).
    auto book = co_await state->l2_book.lock();
    book->numbered = true;
    book->datagrams = quic;
  }
  // Not live until the feed reports the relay reached.
  auto gate = std::make_shared<PublishGate>(std::nullopt);
  set_session_extras(state, gate, !l1_only);
  SessionQueues queues{std::move(channels.depth_rx),  std::move(channels.trade_rx),  std::move(channels.volume_rx),
                       std::move(channels.info_rx),   std::move(channels.status_rx), std::move(channels.luld_rx),
                       std::move(channels.link_rx),  std::move(turns)};
  auto starting_tasks = l1_only ? finish_connect_l1(events, state, symbol, s.protocol, std::move(shutdown),
                                                    std::move(queues), gate)
                                : finish_connect(events, state, symbol, s.protocol, std::move(shutdown),
                                                 std::move(queues), gate);
  auto started = co_await std::move(starting_tasks);
  co_return started;
}

// Starts the tasks both levels share, after the depth task where there is one.
rt::Task<void> start_common_tasks(EventSinkPtr events, CombinedStatePtr state, const std::string& symbol,
                                  const rt::ShutdownReceiver& shutdown, SessionQueues& queues,
                                  const l2_tasks::Timings& timings) {
  auto trades = rt::spawn(l2_tasks::trades_background(events, std::move(queues.trade_rx), shutdown, timings));
  co_await put_task(state->trades_task, std::move(trades));
  auto volume = rt::spawn(l2_tasks::rtvolume_background(state, std::move(queues.volume_rx), shutdown));
  co_await put_task(state->rtvolume_task, std::move(volume));
  auto info = rt::spawn(l2_tasks::info_background(events, state, std::move(queues.info_rx), shutdown));
  co_await put_task(state->info_task, std::move(info));
  auto status = rt::spawn(l2_tasks::status_background(events, std::move(queues.status_rx), shutdown));
  co_await put_task(state->status_task, std::move(status));

  // The limit-band task has a signal of its own; it runs whatever the settings say and
  // reads them itself.
  auto [luld_sender, luld_receiver] = rt::make_shutdown_signal();
  {
    auto slot = co_await state->luld_shutdown.lock();
    *slot = std::move(luld_sender);
  }
  auto luld = rt::spawn(
      l2_tasks::luld_background(events, state, symbol, std::move(queues.luld_rx), std::move(luld_receiver)));
  co_await put_task(state->luld_task, std::move(luld));
}

rt::Task<SetupResult> start_session(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                    std::string protocol, rt::ShutdownReceiver shutdown, SessionQueues queues,
                                    bool with_depth, PublishGatePtr gate) {
  const auto timings = feeds_for(state).timings;
  const std::string level = with_depth ? "l2" : "l1";
  co_await store(state->l2_connected, true);
  if (gate->open()) {
    l2_tasks::emit_l2_connection_status(events, l2_tasks::L2ConnectionStatusPayload{true, symbol, protocol, level});
  }
  if (with_depth) {
    auto depth = rt::spawn(l2_tasks::depth_background(events, state, std::move(queues.depth_rx), shutdown, timings,
                                                      gate, std::move(queues.turns)));
    co_await put_task(state->depth_task, std::move(depth));
  }
  co_await start_common_tasks(events, state, symbol, shutdown, queues, timings);
  if (queues.link_rx) {
    set_link_task(state, rt::spawn(l2_tasks::link_background(events, state, symbol, std::move(protocol), level,
                                                             std::move(*queues.link_rx), shutdown, gate)));
  }
  co_return SetupResult{};
}

// A TWS API session through the relay tunnel, or the relay over QUIC or WebSocket.
rt::Task<SetupResult> feed_session(EventSinkPtr events, CombinedStatePtr state, std::string symbol, RelaySettings s,
                                   bool l1_only, const Feeds& feeds) {
  if (l1_only) s = co_await read_relay_settings(state, feeds);
  auto shutdown = co_await new_session_signal(state);
  const bool with_luld = co_await read_luld_enabled(state);
  SetupResult result;
  if (s.protocol == "quic-tunnel") {
    auto pending = tunnel_session(events, state, symbol, std::move(s), std::move(shutdown), l1_only, feeds);
    result = co_await std::move(pending);
  } else {
    auto pending = relay_session(events, state, symbol, std::move(s), std::move(shutdown), l1_only, with_luld, feeds);
    result = co_await std::move(pending);
  }
  co_return result;
}

// A broker-depth session that is current and not live: one to set up again on a new
// broker connection. Any other was replaced, torn down or made live meanwhile.
bool wants_set_up_again(const CombinedStatePtr& state, const std::shared_ptr<BrokerFeed>& feed) {
  if (current_broker_feed(state) != feed) return false;
  std::lock_guard lock(feed->mutex);
  return !feed->live;
}

// `only_if`: the set-up runs only while that broker-depth session still wants it, checked
// under the set-up lock.
rt::Task<SetupResult> connect_inner(EventSinkPtr events, CombinedStatePtr state, std::string symbol, bool l1_only,
                                    std::shared_ptr<state::SetupTurn> turn,
                                    std::shared_ptr<BrokerFeed> only_if = nullptr) {
  const std::string_view level_name = l1_only ? "L1" : "L2";
  auto holding = hold_for_set_up(state, std::move(turn));
  const SetupHold set_up = co_await std::move(holding);
  if (only_if && !wants_set_up_again(state, only_if)) co_return SetupResult{};
  const Feeds feeds = feeds_for(state);
  co_await reset_for(state, symbol);

  RelaySettings s;
  std::string source;
  if (l1_only) {
    // A quote session asks the credential store only for a relay source.
    source = co_await read_market_data_source(state);
  } else {
    s = co_await read_relay_settings(state, feeds);
    source = s.market_data_source;
  }
  SetupResult result;
  if (source == "broker") {
    auto pending = broker_session(events, state, symbol, level_name);
    result = co_await std::move(pending);
  } else {
    auto pending = feed_session(events, state, symbol, std::move(s), l1_only, feeds);
    result = co_await std::move(pending);
  }
  if (!result) {
    // The page learns that the symbol has no depth, and why.
    l2_tasks::emit_l2_connection_status(
        events, l2_tasks::L2ConnectionStatusPayload{false, symbol, std::nullopt, std::nullopt});
    l2_tasks::emit_depth_status(events, result.error());
  }
  co_return result;
}

// Delivers the newest pending row count whenever the control queue has room, until none
// is pending or the feed has gone.
rt::Task<void> forward_depth(rt::QueueSender<ControlCommand> control, std::shared_ptr<DepthHandOver> handover) {
  for (;;) {
    std::int32_t rows = 0;
    {
      std::lock_guard lock(handover->mutex);
      if (!handover->pending) {
        handover->sending = false;
        co_return;
      }
      rows = *handover->pending;
      handover->pending.reset();
    }
    auto sending = control.send(ControlCommand{ControlCommand::SetDepth{rows}});
    auto sent = co_await std::move(sending);
    if (!sent) {
      log().info("Failed to send depth command (not connected?): channel closed");
      std::lock_guard lock(handover->mutex);
      handover->pending.reset();
      handover->sending = false;
      co_return;
    }
  }
}

}  // namespace

// ---- feeds -------------------------------------------------------------------------------

void configure(const CombinedStatePtr& state, Feeds feeds) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  extras->feeds = std::move(feeds);
}

Feeds feeds_for(const CombinedStatePtr& state) {
  auto extras = extras_for(state);
  {
    std::lock_guard lock(extras->mutex);
    if (extras->feeds) return *extras->feeds;
  }
  return Feeds::defaults();
}

PublishGatePtr publish_gate(const CombinedStatePtr& state) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  return extras->gate;
}

bool pauses_depth_in_place(const CombinedStatePtr& state) {
  auto extras = extras_for(state);
  std::lock_guard lock(extras->mutex);
  return extras->relay_depth;
}

// ---- set-up ------------------------------------------------------------------------------

rt::Task<void> wait_for_turn(std::shared_ptr<state::SetupTurn> turn) {
  if (turn) co_await turn->wait();
}

rt::Task<SetupHold> hold_for_set_up(CombinedStatePtr state, std::shared_ptr<state::SetupTurn> turn) {
  if (turn) co_await turn->wait();
  auto lock = co_await state->l2_connect_lock.lock();
  co_return SetupHold(std::move(lock), std::move(turn));
}

rt::Task<SetupResult> connect_l2_inner(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                       std::shared_ptr<state::SetupTurn> turn) {
  return connect_inner(std::move(events), std::move(state), std::move(symbol), false, std::move(turn));
}

rt::Task<SetupResult> connect_l1_inner(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                       std::shared_ptr<state::SetupTurn> turn) {
  return connect_inner(std::move(events), std::move(state), std::move(symbol), true, std::move(turn));
}

// ---- start and teardown ------------------------------------------------------------------

rt::Task<SetupResult> finish_connect(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                     std::string protocol, rt::ShutdownReceiver shutdown, SessionQueues queues,
                                     PublishGatePtr gate) {
  return start_session(std::move(events), std::move(state), std::move(symbol), std::move(protocol),
                       std::move(shutdown), std::move(queues), true, std::move(gate));
}

rt::Task<SetupResult> finish_connect_l1(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                        std::string protocol, rt::ShutdownReceiver shutdown, SessionQueues queues,
                                        PublishGatePtr gate) {
  return start_session(std::move(events), std::move(state), std::move(symbol), std::move(protocol),
                       std::move(shutdown), std::move(queues), false, std::move(gate));
}

rt::Task<std::shared_ptr<const kestrova_core::broker::BrokerHandle>> connected_broker(state::CombinedState& state) {
  bool connected = false;
  {
    auto held = co_await state.broker_connected.lock();
    connected = *held;
  }
  if (!connected) co_return nullptr;
  auto held = co_await state.broker.lock();
  co_return *held;
}

rt::Task<void> stop_task(state::TaskSlot& slot) {
  std::optional<rt::JoinHandle<void>> handle;
  {
    auto held = co_await slot.lock();
    handle = std::move(*held);
    held->reset();
  }
  if (!handle) co_return;
  handle->abort();
  (void)co_await handle->join();
}

rt::Task<void> stop_luld_task(CombinedStatePtr state) {
  {
    auto slot = co_await state->luld_shutdown.lock();
    if (*slot) {
      (*slot)->send(true);
      slot->reset();
    }
  }
  co_await stop_task(state->luld_task);
  co_await store(state->luld_connected, false);
}

rt::Task<void> disconnect_l2_inner(CombinedStatePtr state) {
  {
    // The symbol stays locked while the broker drops its subscriptions.
    auto symbol = co_await state->l2_symbol.lock();
    if (*symbol) {
      auto handle = co_await connected_broker(*state);
      if (handle) {
        std::vector<std::string> one{**symbol};
        auto job = [handle, one = std::move(one)] {
          (void)handle->subscribe_depth({}, one);
          (void)handle->subscribe_timeandsale({}, one);
        };
        auto pending = broker_job(std::move(job));
        co_await std::move(pending);
      }
    }
  }
  {
    auto control = co_await state->l2_control.lock();
    control->reset();
  }
  std::optional<rt::JoinHandle<void>> link_task = clear_session_extras(state);
  {
    auto slot = co_await state->l2_shutdown.lock();
    if (*slot) {
      (*slot)->send(true);
      slot->reset();
    }
  }
  // First the task that tells the page about the source, so nothing is announced while
  // the rest stops.
  if (link_task) {
    link_task->abort();
    (void)co_await link_task->join();
  }
  co_await stop_task(state->depth_task);
  co_await stop_task(state->trades_task);
  co_await stop_task(state->rtvolume_task);
  co_await stop_task(state->info_task);
  co_await stop_task(state->status_task);
  co_await stop_luld_task(state);
  {
    auto client = co_await state->l2_tws_client.lock();
    client->reset();
  }
  co_await store(state->l2_connected, false);
  co_await store(state->day_volume, 0.0);
  co_await store(state->session_vwap, 0.0);
  co_await store(state->trade_pv_sum, 0.0);
  co_await store(state->trade_volume_sum, 0.0);
}

void broker_connection_ended(EventSinkPtr events, CombinedStatePtr state) {
  const auto feed = current_broker_feed(state);
  if (!feed) return;
  {
    std::lock_guard lock(feed->mutex);
    feed->gone = true;
    // Not live yet: its set-up sees `gone` and fails, telling the page itself.
    if (!std::exchange(feed->live, false)) return;
  }
  rt::spawn_detached(report_broker_gone(std::move(events), std::move(state), feed));
}

namespace {

rt::Task<void> set_up_broker_feed_again(EventSinkPtr events, CombinedStatePtr state, std::shared_ptr<BrokerFeed> feed) {
  const auto symbol = co_await read(state->l2_symbol);
  if (!symbol || symbol->empty()) co_return;
  log().info("{}: broker connected again, subscribing {} at the broker", feed->l1_only ? "L1" : "L2", *symbol);
  auto pending = connect_inner(std::move(events), std::move(state), *symbol, feed->l1_only, nullptr, feed);
  (void)co_await std::move(pending);
}

}  // namespace

void broker_connection_started(EventSinkPtr events, CombinedStatePtr state) {
  auto feed = current_broker_feed(state);
  if (!feed || !wants_set_up_again(state, feed)) return;
  rt::spawn_detached(set_up_broker_feed_again(std::move(events), std::move(state), std::move(feed)));
}

rt::Task<bool> hand_over_depth(CombinedStatePtr state, std::int32_t rows) {
  auto control = co_await state->l2_control.lock();
  if (!*control) co_return false;
  std::shared_ptr<DepthHandOver> handover;
  {
    auto extras = extras_for(state);
    std::lock_guard lock(extras->mutex);
    if (!extras->handover) extras->handover = std::make_shared<DepthHandOver>();
    handover = extras->handover;
  }
  {
    // A count already waiting goes behind it, so the relay sees the counts in order.
    std::lock_guard lock(handover->mutex);
    if (handover->sending) {
      handover->pending = rows;
      co_return true;
    }
  }
  auto sent = (*control)->try_send(ControlCommand{ControlCommand::SetDepth{rows}});
  if (sent) co_return true;
  if (sent.error().reason != rt::QueueError::Full) {
    log().info("Failed to send depth command (not connected?): channel closed");
    co_return true;
  }
  {
    std::lock_guard lock(handover->mutex);
    handover->pending = rows;
    handover->sending = true;
  }
  rt::spawn_detached(forward_depth(**control, handover));
  co_return true;
}

}  // namespace kestrova2::l2_cmds
