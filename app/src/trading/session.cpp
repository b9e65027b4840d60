// The broker session: connect, disconnect, account switch, refresh and the broker event
// stream that runs on a blocking thread for the whole session.
#include "app/src/trading/commands.h"

#include "app/src/depth/payloads.h"
#include "app/src/depth/session.h"
#include "app/src/trading/control.h"
#include "core/src/diag.h"
#include "platform/runtime/time.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrova2::trading_cmds {

namespace {

namespace kc = kestrova_core;
using broker::BrokerEvent;
using detail::emit;
using detail::emit_main;
using detail::emit_main_text;
using detail::log;
using kc::diag::write_stderr;

constexpr std::string_view kLostLine = "[stream] Broker streaming channel disconnected (server closed connection)\n";

// What the session still waits for, if anything.
std::optional<detail::PendingList> pending_of(detail::SessionControl& control, const detail::StreamControl& own) {
  std::lock_guard lock(control.mutex);
  if (own.stop.load()) return std::nullopt;
  return own.pending;
}

// What a whole list of orders read for a session settles: the keys whose absence from the
// list ends their order as not known (the ones kept as last known at connect, when the list
// is of their account, and the working ones of another client id), and whether the session
// waited for a whole list.
struct WholeListWork {
  std::set<std::string> ends_if_absent;
  bool waited = false;
};

// Taken before the list is applied; nothing for a session that is over.
WholeListWork whole_list_work(detail::SessionControl& control, const detail::StreamControl& own,
                              std::string_view account) {
  std::lock_guard lock(control.mutex);
  WholeListWork work;
  if (own.stop.load()) return work;
  work.ends_if_absent = own.unheard;
  if (own.pending) {
    work.waited = true;
    if (own.pending->account == account) {
      work.ends_if_absent.insert(own.pending->last_known.begin(), own.pending->last_known.end());
    }
  }
  return work;
}

// Follows the orders the page is being sent: the working ones whose news this connection
// does not hear are the reason to ask for the broker's list again. A whole list replaces
// what was followed; a report of some orders changes theirs only. Under the session
// control's lock.
void follow_orders(detail::StreamControl& own, const broker::BrokerHandle& handle,
                   const std::vector<kc::types::Order>& orders, bool whole) {
  if (whole) own.unheard.clear();
  for (const auto& order : orders) {
    const auto key = order_logger::order_key(order);
    if (key.empty()) continue;
    if (!order_logger::has_ended(order) && !handle.hears_of(order)) {
      own.unheard.insert(key);
    } else {
      own.unheard.erase(key);
    }
  }
}

// A whole list was read for the session: it waits for one no more, and when it did, the
// connection's status is said again without the notice (the page shows a notice until the
// next status). Nothing once the session is over, so a lost or ended one is never said
// connected.
void list_whole_again(detail::SessionControl& control, detail::StreamControl& own, const EventSinkPtr& events,
                      const std::string& account) {
  std::lock_guard lock(control.mutex);
  if (!own.pending || own.stop.load()) return;
  own.pending.reset();
  write_stderr("[orders] the broker's order list was read whole\n");
  emit(events, "connection-status", to_json(BrokerConnectionPayload{true, account, own.status}));
}

// Hands a whole list of `account`'s orders to the order log and applies it: the orders
// logged as working whose keys are `ends_if_absent` and that it does not hold end as not
// known, as at connect. Returns the orders as applied. Runs under the trading-state lock,
// with the order log's taken inside it.
std::vector<kc::types::Order> apply_listed_orders(kc::state::AppState& trading,
                                                  const order_logger::OrderLogger* logger,
                                                  const std::string& account, std::vector<kc::types::Order> orders,
                                                  const std::set<std::string>& ends_if_absent) {
  if (logger != nullptr) {
    logger->log_reported(account, orders);
    if (!ends_if_absent.empty()) {
      for (auto& end : logger->log_unknown_ends(account, orders, &ends_if_absent)) orders.push_back(std::move(end));
    }
  }
  auto applied = orders;
  (void)trading.apply(BrokerEvent::Orders{account, std::move(orders)});
  return applied;
}

// Whether the session that asked for a list over `handle` is still the live one: its handle
// is the stored one and it has not ended. Called with the trading state locked (the broker
// slot is taken inside it, in the order a connect stores them).
rt::Task<bool> still_live(CombinedState& state, const std::shared_ptr<const broker::BrokerHandle>& handle,
                          const std::shared_ptr<detail::StreamControl>& own) {
  auto stored = co_await state.broker.lock();
  co_return *stored == handle && (!own || !own->stop.load());
}

rt::Task<void> relist_orders(std::shared_ptr<CombinedState> state, EventSinkPtr events,
                             std::shared_ptr<detail::SessionControl> control,
                             std::shared_ptr<detail::StreamControl> own);

// Starts the task that asks for the broker's list again, when the session has a reason
// (a list not whole yet, working orders it does not hear of) and none runs.
void relist_if_wanted(const std::shared_ptr<CombinedState>& state, const EventSinkPtr& events,
                      const std::shared_ptr<detail::SessionControl>& control,
                      const std::shared_ptr<detail::StreamControl>& own) {
  {
    std::lock_guard lock(control->mutex);
    if (own->stop.load() || own->relisting || (!own->pending && own->unheard.empty())) return;
    own->relisting = true;
  }
  (void)rt::spawn(relist_orders(state, events, control, own));
}

// For adapters whose event channel outlives their link, a probe of the link; empty for
// adapters whose channel ends with the connection. The probe holds the handle weakly: a
// handle that is gone counts as a lost link.
std::function<bool()> link_probe(const std::shared_ptr<broker::BrokerHandle>& handle) {
  if (!handle || !handle->capabilities().needs_link_probe) return {};
  std::weak_ptr<const broker::BrokerHandle> weak = handle;
  return [weak] {
    auto h = weak.lock();
    // An adapter that cannot tell this time is taken as still connected.
    return h && h->link_alive().value_or(true);
  };
}

// Runs the handle's disconnect on the blocking pool and waits; the outcome is ignored.
rt::Task<void> disconnect_handle(std::shared_ptr<const broker::BrokerHandle> handle) {
  if (!handle) co_return;
  auto job = [handle] { handle->disconnect(); };
  auto pending = rt::run_blocking(std::move(job));
  (void)co_await std::move(pending);
}

// ---- the broker event stream ----------------------------------------------------------------

struct StreamContext {
  std::shared_ptr<CombinedState> state;
  EventSinkPtr events;
  std::shared_ptr<detail::SessionControl> control;
  std::shared_ptr<detail::StreamControl> own;
  std::function<bool()> link_up;
  Timings timings;
  std::weak_ptr<const broker::BrokerHandle> handle;  // the session's own, to drop when it is lost
  // Every order list the adapter hands over is its broker's whole list of the account (it
  // has no listing of its own: its broker pushes them).
  bool pushes_whole_lists = false;
  // The session's order log, held until the stream has taken the adapter's last events.
  std::shared_ptr<detail::SessionLog> log;
};

bool stop_requested(const StreamContext& c) {
  if (c.own->stop.load()) return true;
  auto stop = c.state->stream_stop.blocking_lock();
  return *stop;
}

// The stream's last line when this program ended the session: who ended it.
void write_ended_here(const StreamContext& c) {
  std::string why;
  {
    std::lock_guard lock(c.control->mutex);
    why = c.own->ended_by;
  }
  write_stderr(why.empty() ? std::string("[stream] Broker streaming channel disconnected (closed by this program)\n")
                           : fmt::format("[stream] Broker streaming channel disconnected (closed by this program: {})\n",
                                         why));
}

std::optional<std::string> active_symbol(const StreamContext& c) {
  auto symbol = c.state->l2_symbol.blocking_lock();
  return *symbol;
}

void send_broker_depth(const StreamContext& c, const BrokerEvent::Depth& depth) {
  const auto levels = [](const std::vector<broker::DepthLevel>& side) {
    std::vector<depthwatch::book::AggregatedLevel> out;
    out.reserve(side.size());
    for (const auto& level : side) out.push_back({level.price, level.size, level.venues});
    return out;
  };
  // The broker's levels as it sent them: its best prices are its first levels, and it
  // counts no row changes.
  l2_tasks::DepthUpdatePayload p;
  p.bids = levels(depth.bids);
  p.asks = levels(depth.asks);
  if (!p.bids.empty()) p.best_bid = p.bids.front().price;
  if (!p.asks.empty()) p.best_ask = p.asks.front().price;
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  p.update_count = 0;
  {
    auto metrics = c.state->metrics.blocking_lock();
    p.stats = metrics->update(p.bids, p.asks, p.best_bid);
  }
  p.total_volume = *c.state->day_volume.blocking_lock();
  p.vwap = *c.state->session_vwap.blocking_lock();
  l2_tasks::emit_depth_update(c.events, p);
}

void record_trade_print(const StreamContext& c, const BrokerEvent::TimeAndSale& print) {
  {
    auto pv_sum = c.state->trade_pv_sum.blocking_lock();
    *pv_sum += print.price * print.size;
    auto volume_sum = c.state->trade_volume_sum.blocking_lock();
    *volume_sum += print.size;
    if (*volume_sum > 0.0) {
      auto vwap = c.state->session_vwap.blocking_lock();
      *vwap = *pv_sum / *volume_sum;
    }
    volume_sum.unlock();
    pv_sum.unlock();
  }
  emit_main(c.events, "trade-update",
            l2_tasks::to_json(l2_tasks::TradeUpdatePayload{new_york_time_text(print.time_ms), print.price, print.size,
                                                           print.exchange}));
}

void handle_event(const StreamContext& c, BrokerEvent event) {
  // The orders as they are applied, to follow them; whether they are the broker's whole list.
  std::optional<std::pair<std::string, std::vector<kc::types::Order>>> followed;
  const bool whole = c.pushes_whole_lists;
  if (auto* orders = std::get_if<BrokerEvent::Orders>(&event.value)) {
    // Made whole from the log first: a bare status then updates the order already known.
    // The session's own log: it is there until the stream has ended, whoever ends the
    // session meanwhile.
    const auto& logger = c.log->logger;
    logger.log_reported(orders->account_id, orders->orders);
    if (whole) {
      const auto work = whole_list_work(*c.control, *c.own, orders->account_id);
      if (!work.ends_if_absent.empty()) {
        for (auto& end : logger.log_unknown_ends(orders->account_id, orders->orders, &work.ends_if_absent)) {
          orders->orders.push_back(std::move(end));
        }
      }
    }
    followed.emplace(orders->account_id, orders->orders);
  } else if (const auto* update = std::get_if<BrokerEvent::ShortLocateUpdate>(&event.value)) {
    const auto& r = update->request;
    log().info("[stream] ShortLocateUpdate: id={} symbol={} status={}", r.id, r.symbol,
               kc::types::to_name(r.status));
    emit(c.events, "short-locate-update", kc::types::to_json(r));
  } else if (const auto* dest = std::get_if<BrokerEvent::ShortLocateDestinations>(&event.value)) {
    log().info("[stream] ShortLocateDestinations: {}", kc::diag::form(dest->destinations));
    emit(c.events, "short-locate-destinations", Json(dest->destinations));
  } else if (const auto* price = std::get_if<BrokerEvent::PriceUpdate>(&event.value)) {
    if (price->quote.volume) {
      const auto symbol = active_symbol(c);
      if (symbol && *symbol == price->quote.symbol) {
        auto volume = c.state->day_volume.blocking_lock();
        *volume = static_cast<double>(*price->quote.volume);
      }
    }
  } else if (const auto* depth = std::get_if<BrokerEvent::Depth>(&event.value)) {
    const auto symbol = active_symbol(c);
    if (symbol && *symbol == depth->symbol) send_broker_depth(c, *depth);
  } else if (const auto* print = std::get_if<BrokerEvent::TimeAndSale>(&event.value)) {
    const auto symbol = active_symbol(c);
    if (symbol && *symbol == print->symbol) record_trade_print(c, *print);
  }

  bool changed = false;
  {
    auto trading = c.state->trading_state.blocking_lock();
    if (*trading) changed = (*trading)->apply(std::move(event));
  }
  if (changed) {
    std::optional<std::string> payload;
    {
      auto trading = c.state->trading_state.blocking_lock();
      if (*trading) payload = trading_state_payload(**trading);
    }
    if (payload) emit_main_text(c.events, "state-update", std::move(*payload));
  }
  // Orders of the current account, as the page is shown them (a list of another account is
  // not applied).
  if (followed && changed) {
    if (const auto handle = c.handle.lock()) {
      std::lock_guard lock(c.control->mutex);
      if (!c.own->stop.load()) follow_orders(*c.own, *handle, followed->second, whole);
    }
    if (whole) list_whole_again(*c.control, *c.own, c.events, followed->first);
    relist_if_wanted(c.state, c.events, c.control, c.own);
  }
}

// A lost session's connection is closed and its handle dropped, so that trading commands
// answer "Not connected" (as after a disconnect) instead of reaching a peer that hung or
// went away. Only this session's own handle: a newer session's stays.
void drop_lost_handle(const StreamContext& c) {
  std::shared_ptr<const broker::BrokerHandle> lost;
  {
    auto slot = c.state->broker.blocking_lock();
    const auto own = c.handle.lock();
    if (own && *slot == own) lost.swap(*slot);
  }
  if (lost) lost->disconnect();
}

// Whether the stored trading state is still this session's: a later connect stores its own
// (with its handle); after a disconnect the state stays, with no handle. Called with the
// trading state locked (the broker slot is taken inside it, in the order a connect stores
// them).
bool state_is_ours(const StreamContext& c) {
  auto slot = c.state->broker.blocking_lock();
  return !*slot || *slot == c.handle.lock();
}

// An order of the session as a request about it goes out (the order as sent, or marked as
// its cancel goes out), or as the request's refusal leaves it, shown as the broker's reports
// are: applied to the trading state while it is still the session's, with "state-update"
// when that changed it. The order log has it already.
void show_sent(const std::weak_ptr<CombinedState>& weak_state, const EventSinkPtr& events,
               const std::weak_ptr<const broker::BrokerHandle>& own, const kc::types::Order& order) {
  const auto state = weak_state.lock();
  if (!state) return;
  std::optional<std::string> payload;
  {
    auto trading = state->trading_state.blocking_lock();
    if (!*trading) return;
    {
      // The broker slot inside the trading state, in the order a connect stores them.
      auto slot = state->broker.blocking_lock();
      const auto handle = own.lock();
      if (!handle || *slot != handle) return;
    }
    if (!(*trading)->apply(BrokerEvent::Orders{order.account.value_or(""), {order}})) return;
    payload = trading_state_payload(**trading);
  }
  emit_main_text(events, "state-update", std::move(*payload));
}

// An event the adapter hands over after this program ended the session: news from before
// the end (a fill, a last status), logged and applied to the session's trading state like
// any. The page is not told: for it the session is over.
void take_after_end(const StreamContext& c, BrokerEvent event) {
  if (auto* orders = std::get_if<BrokerEvent::Orders>(&event.value)) {
    c.log->logger.log_reported(orders->account_id, orders->orders);
  }
  auto trading = c.state->trading_state.blocking_lock();
  if (*trading && state_is_ours(c)) (void)(*trading)->apply(std::move(event));
}

using Clock = std::chrono::steady_clock;

// Whether the session's trading state shows a working order whose news this connection
// hears of.
bool hears_working(const StreamContext& c) {
  const auto handle = c.handle.lock();
  if (!handle) return false;
  auto trading = c.state->trading_state.blocking_lock();
  if (!*trading || !state_is_ours(c)) return false;
  const auto& orders = (*trading)->orders;
  return std::any_of(orders.begin(), orders.end(), [&](const kc::types::Order& order) {
    return !order_logger::has_ended(order) && handle->hears_of(order);
  });
}

// No request goes out over the session any more: what the stream waited for is taken, or
// its time is over.
void close_to_sends(const StreamContext& c) {
  std::lock_guard lock(c.control->mutex);
  c.own->sends_closed = true;
}

// At the program's end, before the connection is closed: the stream takes what the adapter
// hands over while a request sent waits for its answer, one a command is still sending
// included (until `until` at the latest), and while there is news to listen for (a working
// order this connection hears of, an order or cancel the broker took and has not reported
// yet) for `end_listen` after the end was seen. With nothing to wait for it returns at once.
// False when the channel ended meanwhile. The caller closes the session to sends after it,
// whichever way it returned.
bool listen_before_close(const StreamContext& c, broker::EventReceiver& events, Clock::time_point until) {
  // How often the requests' answers are looked at: they come through the order log, not
  // through the channel.
  constexpr auto kLook = std::chrono::milliseconds(20);
  const auto listen_until = std::min(Clock::now() + c.timings.end_listen, until);
  bool working = hears_working(c);
  // Whether nothing is left to wait for: no request on its way out (one a command is still
  // sending), none without its answer, no news to listen for. Then no request goes out any
  // more; decided under the session control's lock, so a command that has just begun to send
  // is either waited for or not sent.
  const auto done = [&](Clock::time_point now) {
    std::lock_guard lock(c.control->mutex);
    if (c.own->sends_under_way > 0) return false;
    const auto waiting = c.log->logger.outstanding();
    if (waiting.unanswered || (now < listen_until && (working || waiting.unreported))) return false;
    c.own->sends_closed = true;
    return true;
  };
  for (;;) {
    const auto now = Clock::now();
    // A link that is gone brings nothing more (what it brought before is still queued).
    if (now >= until || (c.link_up && !c.link_up())) return true;
    if (done(now)) return true;
    auto next = events.recv_for(std::min<Clock::duration>(kLook, until - now));
    if (!next) {
      if (next.error() == rt::RecvError::Closed) return false;
      continue;
    }
    take_after_end(c, std::move(*next));
    working = hears_working(c);
  }
}

// Once this program has ended the session, the stream takes what the adapter still hands
// over: at the program's end first with the connection open (listen_before_close), then,
// once it is closed, until the adapter's threads have stopped (its channel ends) or
// `end_drain` has passed; what is queued by then is taken as well. `first` is an event
// received before the end was seen. An end that leaves a request's outcome not known says
// so, naming the orders.
void take_last_events(const StreamContext& c, broker::EventReceiver& events, std::optional<BrokerEvent> first) {
  std::optional<Clock::time_point> drain_until;
  {
    std::lock_guard lock(c.control->mutex);
    drain_until = c.own->drain_until;
  }
  if (first) take_after_end(c, std::move(*first));
  bool open = true;
  if (drain_until) {
    open = listen_before_close(c, events, *drain_until);
    close_to_sends(c);
  }
  c.own->drained_now();
  const auto until = Clock::now() + c.timings.end_drain;
  for (;;) {
    if (!open) break;
    const auto now = Clock::now();
    auto next = now < until ? events.recv_for(until - now) : events.try_recv();
    if (!next) {
      if (next.error() == rt::RecvError::Closed || Clock::now() >= until) break;
      continue;
    }
    take_after_end(c, std::move(*next));
  }
  if (!drain_until) return;
  if (const auto waiting = c.log->logger.outstanding(); !waiting.not_known.empty()) {
    std::string named;
    for (const auto& name : waiting.not_known) named += (named.empty() ? "" : "; ") + name;
    write_stderr(fmt::format("[quit] the broker had not reported {} request(s) sent when its connection was closed: "
                             "their outcome is not known: {}. Check them with the broker.\n",
                             waiting.not_known.size(), named));
  }
}

// Returns the cause the adapter gave for ending its channel, when it gave one.
std::optional<std::string> receive_events(const StreamContext& c, broker::EventReceiver& events) {
  const auto slice = c.link_up ? std::min(c.timings.stream_wait, c.timings.link_check) : c.timings.stream_wait;
  // When the socket went. Everything the adapter still hands over is news from before
  // the hang-up (a fill, a last status): it is applied like any event, and the loss is
  // reported when the channel ends, as for an adapter whose channel ends with its socket.
  std::optional<Clock::time_point> lost_at;
  // True once the adapter has had its time to end the channel after the socket went.
  const auto grace_over = [&] {
    if (!lost_at && c.link_up && !c.link_up()) lost_at = Clock::now();
    return lost_at && Clock::now() - *lost_at >= c.timings.lost_link_grace;
  };
  std::optional<std::string> cause;
  // Once this program ends the session, whichever way the stream learns of it: what the
  // adapter still hands over is taken, then the stream's last line says who ended it.
  const auto ended_here = [&](std::optional<BrokerEvent>* received = nullptr) {
    if (!stop_requested(c)) return false;
    take_last_events(c, events, received != nullptr ? std::move(*received) : std::optional<BrokerEvent>{});
    write_ended_here(c);
    return true;
  };
  for (;;) {
    auto next = events.recv_for(slice);
    if (!next) {
      if (next.error() == rt::RecvError::Closed) {
        if (ended_here()) return cause;
        write_stderr(cause ? fmt::format("[stream] Broker streaming channel disconnected ({})\n", *cause)
                           : std::string(kLostLine));
        return cause;
      }
      if (ended_here()) return cause;
      if (grace_over()) {
        write_stderr(kLostLine);  // the adapter never ended its channel
        return cause;
      }
      continue;
    }
    std::optional<BrokerEvent> received = std::move(*next);
    if (ended_here(&received)) return cause;
    if (const auto* ended = std::get_if<BrokerEvent::Ended>(&received->value)) cause = ended->cause;
    handle_event(c, std::move(*received));
    if (grace_over()) {
      write_stderr(kLostLine);
      return cause;
    }
  }
}

// Joins the adapter's worker when the stream is over, whichever way it ends: the worker
// ends once its connection is closed (by whoever ended the session, or by the stream for a
// lost one) or at its next send to the gone receiver; the adapter's other threads end
// before it. So a session's end is whole once its stream is (the program's end waits for it).
struct WorkerJoin {
  std::thread worker;
  ~WorkerJoin() {
    if (worker.joinable()) worker.join();
  }
};

// Whoever waits for the stream's last take before closing the connection is let go however
// the stream ends (a start that failed, a channel that ended first).
struct DrainedAtExit {
  std::shared_ptr<detail::StreamControl> own;
  ~DrainedAtExit() { own->drained_now(); }
};

void broker_stream_loop(StreamContext c, std::unique_ptr<broker::BrokerStreamer> streamer) {
  const DrainedAtExit drained{c.own};
  std::optional<std::string> cause;
  WorkerJoin adapter;  // before the guard below: joined after its release
  {
    auto started = std::move(*streamer).start();
    streamer.reset();
    if (started) {
      adapter.worker = std::move(started->worker);
      broker::EventReceiver events = std::move(started->events);
      {
        std::lock_guard lock(c.control->mutex);
        c.own->wake_stream = [waker = events.waker()] { waker.wake(); };
        if (c.own->stop.load()) c.own->wake_stream();
      }
      cause = receive_events(c, events);
      std::lock_guard lock(c.control->mutex);
      c.own->wake_stream = nullptr;
    }
  }  // the receiver goes here, so the adapter's threads stop at their next send
  // Nothing more comes for the order log: it writes what it holds once the session has let
  // it go too, while the adapter's threads may still be ending.
  c.log.reset();

  // Checked under the session control, so a connect that has just replaced this session
  // (and set our own stop) cannot be overtaken by a stale "Disconnected".
  std::lock_guard guard(c.control->mutex);
  if (stop_requested(c)) return;
  c.own->end();  // nothing asks for this session's lists any more
  write_stderr("[stream] Unexpected broker disconnect \xe2\x80\x94 notifying frontend\n");
  {
    auto connected = c.state->broker_connected.blocking_lock();
    *connected = false;
  }
  drop_lost_handle(c);
  // A channel the adapter ended itself says why; any other end is the broker's.
  emit(c.events, "connection-status",
       to_json(BrokerConnectionPayload{false, std::nullopt,
                                       cause ? fmt::format("Disconnected ({})", *cause)
                                             : std::string("Disconnected (server closed connection)")}));
  l2_cmds::broker_connection_ended(c.events, c.state);
}

// Defined with the refresh below.
rt::Task<void> refresh_lists(std::shared_ptr<CombinedState> state, EventSinkPtr events, bool ask_orders);

// ---- connect ----------------------------------------------------------------------------

kc::config::Config core_config_from(const config::Kestrova2Config& settings) {
  kc::config::Config c;
  c.broker = settings.broker;
  c.account = settings.account;
  c.tui = kc::config::TuiConfig{.refresh_ms = 100, .debug_log = std::nullopt};
  c.hotkeys = settings.hotkeys;
  c.theme = settings.theme;
  return c;
}

// The depth session's tunnel starter, its local end in this module's terms.
rt::Task<std::expected<TunnelEndpoint, std::string>> as_endpoint(
    rt::Task<std::expected<l2_cmds::TunnelEnd, std::string>> starting) {
  auto local = co_await std::move(starting);
  if (!local) co_return std::unexpected(std::move(local.error()));
  co_return TunnelEndpoint{local->address, local->port, std::move(local->reach), std::move(local->last_failure)};
}

struct TunnelOutcome {
  std::optional<std::string> gateway;  // "ip:port" of the tunnel's local end
  std::optional<std::string> failure;
  TunnelEndpoint endpoint;             // with a gateway: the tunnel itself
};

// Opens the broker tunnel when the settings ask for it with Interactive Brokers; holds the
// settings lock throughout (settings, then the tunnel signal).
rt::Task<TunnelOutcome> open_broker_tunnel(std::shared_ptr<CombinedState> state, Adapters adapters) {
  auto settings = co_await state->config.lock();
  if (!settings->l2.broker_tunnel || settings->broker.broker_type != kc::config::BrokerType::Ibkr) {
    co_return TunnelOutcome{};
  }
  auto read_key = adapters.api_key;
  auto key_job = [read_key]() -> std::optional<std::string> { return read_key ? read_key() : std::nullopt; };
  auto pending_key = rt::run_blocking(std::move(key_job));
  auto key = co_await std::move(pending_key);
  if (!key) co_return TunnelOutcome{std::nullopt, detail::join_error(key.error())};
  if (!*key) co_return TunnelOutcome{std::nullopt, "API key required for broker tunnel"};

  const std::string url = settings->l2.tunnel_quic_url;
  auto [sender, receiver] = rt::make_shutdown_signal();
  if (!adapters.start_tunnel) {
    co_return TunnelOutcome{std::nullopt, "Broker tunnel failed: the relay tunnel is not available in this build"};
  }
  auto pending = adapters.start_tunnel(url, std::move(**key), "ibkr", std::move(receiver));
  auto started = co_await std::move(pending);
  if (!started) co_return TunnelOutcome{std::nullopt, fmt::format("Broker tunnel failed: {}", started.error())};
  const std::string local = fmt::format("{}:{}", started->ip, started->port);
  log().info("Broker tunnel started on {} -> {}", local, url);
  {
    auto slot = co_await state->broker_tunnel_shutdown.lock();
    *slot = std::move(sender);
  }
  co_return TunnelOutcome{local, std::nullopt, std::move(*started)};
}

// What the connect's announcement adds when the broker's list of orders was not whole:
// one that came and could not be read whole, or none at all.
std::string listing_failure_text(std::string_view why, bool absent) {
  return absent ? fmt::format("No order list came from the broker: {}", why)
                : fmt::format("Could not read the broker's order list: {}", why);
}

// The orders a connect's state lists for its account, and the keys of those among them
// kept as last known because the broker's list was not whole.
struct TakenUp {
  std::vector<kc::types::Order> orders;
  std::set<std::string> last_known;
};

// The orders a connect's state lists for `account`, as the page is then sent them: logged
// (made whole from the day's log), followed by the version with an end not known of every
// order the log holds as working that the broker lists neither as open nor as completed.
// Only a list that came back whole tells that: after a list that was not whole (`notice`
// says how) no order is marked; the ones the log holds as working follow as last known,
// and the adapter learns their ids so that a cancel still reaches the broker.
// The order logs of earlier sessions write what they hold before the day is read back, and
// the day of every account is read: an account switch later reaches orders the log knows.
rt::Task<TakenUp> take_up_orders(std::shared_ptr<detail::SessionControl> control, std::filesystem::path db,
                                 std::chrono::milliseconds drain, order_logger::OrderLogger logger,
                                 std::string account, std::vector<kc::types::Order> listed,
                                 std::optional<std::string> notice,
                                 std::shared_ptr<const broker::BrokerHandle> handle) {
  std::vector<std::shared_future<void>> earlier;
  {
    std::lock_guard lock(control->mutex);
    earlier.swap(control->retired_logs);
  }
  // This session's log has taken the file first: a file an earlier version wrote is read as
  // moved into the log.
  auto job = [earlier = std::move(earlier), opened = logger.written(), connection = logger.connection(), control, db,
              drain] {
    const auto deadline = std::chrono::steady_clock::now() + drain;
    (void)opened.wait_until(deadline);
    std::size_t late = 0;
    for (const auto& ended : earlier) {
      if (ended.wait_until(deadline) == std::future_status::ready) continue;
      ++late;
      // Still waited for at the program's end, so what it holds is written.
      std::lock_guard lock(control->mutex);
      control->retired_logs.push_back(ended);
    }
    if (late > 0) {
      write_stderr(fmt::format("[orders] {} earlier order log(s) still writing after {} ms: the day is read without "
                               "their last rows\n",
                               late, drain.count()));
    }
    return order_logger::query_accounts_day_at(db, connection);
  };
  auto pending = rt::run_blocking(std::move(job));
  auto day = co_await std::move(pending);
  if (!day) {
    write_stderr(fmt::format("[orders] reading the day's orders: {}\n", detail::join_error(day.error())));
  } else if (!*day) {
    // Without the day nothing can be told missing: no order is marked.
    write_stderr(fmt::format("[orders] reading the day's orders: {}\n", day->error()));
  } else {
    for (const auto& [logged_for, orders] : **day) logger.remember_logged(logged_for, orders);
  }
  logger.log_reported(account, listed);
  if (notice) {
    write_stderr(fmt::format("[orders] {}; no order is marked as ended\n", *notice));
    auto last_known = logger.working_beside(account, listed);
    if (handle) {
      // A call into the adapter: on the blocking pool, as every one is.
      auto recall = [handle, last_known] { handle->recall_orders(last_known); };
      auto pending_recall = rt::run_blocking(std::move(recall));
      (void)co_await std::move(pending_recall);
    }
    TakenUp out{std::move(listed), {}};
    for (auto& order : last_known) {
      out.last_known.insert(order_logger::order_key(order));
      out.orders.push_back(std::move(order));
    }
    co_return out;
  }
  auto ends = logger.log_unknown_ends(account, listed);
  for (auto& order : ends) listed.push_back(std::move(order));
  co_return TakenUp{std::move(listed), {}};
}

rt::Task<CommandResult> connect_serialised(CommandEnv env, std::shared_ptr<detail::SessionControl> control) {
  auto state = env.state;
  Adapters adapters;
  Timings timings;
  {
    std::lock_guard lock(control->mutex);
    adapters = control->adapters;
    timings = control->timings;
  }

  // 1. Broker tunnel.
  auto pending_tunnel = open_broker_tunnel(state, adapters);
  TunnelOutcome tunnel = co_await std::move(pending_tunnel);
  if (tunnel.failure) co_return std::unexpected(*tunnel.failure);
  if (tunnel.gateway && tunnel.endpoint.reach) {
    // The relay first (outside the settings lock): a refused certificate or key, or a relay
    // that does not answer, is named as such rather than as a gateway that hung up.
    auto reaching = tunnel.endpoint.reach();
    auto reached = co_await std::move(reaching);
    if (!reached) co_return std::unexpected(fmt::format("Broker tunnel failed: {}", reached.error()));
  }

  // 2. Core configuration, built in memory only.
  kc::config::Config core_config;
  {
    auto settings = co_await state->config.lock();
    core_config = core_config_from(*settings);
  }
  if (tunnel.gateway) core_config.broker.gateway_address = *tunnel.gateway;
  const bool ibkr = core_config.broker.broker_type == kc::config::BrokerType::Ibkr;

  // 3. Adapter connect.
  const Adapters::Connect connect = ibkr ? adapters.ibkr : adapters.dxtrade;
  if (!connect) {
    co_return std::unexpected(fmt::format("Connection failed: {} is not available in this build",
                                          ibkr ? "Interactive Brokers" : "DXtrade"));
  }
  auto connect_job = [connect, core_config] { return connect(core_config); };
  auto pending_connect = rt::run_blocking(std::move(connect_job));
  auto joined = co_await std::move(pending_connect);
  if (!joined) co_return std::unexpected(detail::join_error(joined.error()));
  if (!*joined) {
    // A tunnel session that failed closed the gateway connection: its reason is the one.
    if (tunnel.gateway && tunnel.endpoint.last_failure) {
      if (auto cause = tunnel.endpoint.last_failure()) co_return std::unexpected("Broker tunnel failed: " + *cause);
    }
    co_return std::unexpected(fmt::format("Connection failed: {}", joined->error().to_string()));
  }
  broker::BrokerSession session = std::move(**joined);
  std::shared_ptr<const broker::BrokerHandle> handle = session.handle;

  // The order log runs before the session is stored or announced; without it the fresh
  // connection is closed again.
  const auto dir = adapters.config_dir ? adapters.config_dir() : std::nullopt;
  if (!dir) {
    auto pending = disconnect_handle(handle);
    co_await std::move(pending);
    co_return std::unexpected(std::string("Failed to determine DB path"));
  }
  auto logger = order_logger::OrderLogger::start(*dir / "orders.db", order_logger::connection_of(core_config.broker),
                                                 order_logger::OrderLogOptions{.clock = adapters.clock});
  if (!logger) {
    auto pending = disconnect_handle(handle);
    co_await std::move(pending);
    co_return std::unexpected(fmt::format("Failed to start order logger: {}", logger.error()));
  }

  // The session this one replaces: its stream ends silently and its connection closes.
  auto own = std::make_shared<detail::StreamControl>();
  own->handle = session.handle;
  {
    std::lock_guard lock(control->mutex);
    if (control->current_stream) control->current_stream->end_here("a new connect replaced the session");
    control->current_stream = own;
  }
  {
    auto pending_old = detail::copy_handle(*state);
    auto old_handle = co_await std::move(pending_old);
    if (old_handle && old_handle != handle) {
      auto pending = disconnect_handle(std::move(old_handle));
      co_await std::move(pending);
    }
  }
  {
    std::optional<order_logger::OrderLogger> earlier;
    {
      auto slot = co_await state->order_logger.lock();
      earlier = *slot;
    }
    if (earlier) detail::retire_log(*control, *earlier);
  }

  // The broker's whole list against the day's log, before anyone sees the session.
  std::optional<std::string> notice;
  if (session.order_listing_failure) {
    notice = listing_failure_text(*session.order_listing_failure, session.order_list_absent);
  }
  std::optional<detail::PendingList> waiting;
  if (const auto account = session.state.current_account_id()) {
    auto pending = take_up_orders(control, *dir / "orders.db", timings.log_drain, *logger, *account,
                                  std::move(session.state.orders), notice, session.handle);
    TakenUp taken = co_await std::move(pending);
    session.state.orders = std::move(taken.orders);
    if (notice) waiting = detail::PendingList{*account, std::move(taken.last_known)};
  }

  // 4. Store the session, in one step. The session and its stream hold its order log, and
  // what the handle sends goes to it as it goes out.
  auto session_log = std::make_shared<detail::SessionLog>(*logger);
  handle->watch_sends(std::make_shared<detail::SendsToLog>(
      session_log, [weak_state = std::weak_ptr<CombinedState>(state), events = env.events,
                    own = std::weak_ptr<const broker::BrokerHandle>(handle)](const kc::types::Order& order) {
        show_sent(weak_state, events, own, order);
      }));
  {
    std::lock_guard lock(control->mutex);
    if (!own->stop.load()) own->log = session_log;
  }
  {
    state::BrokerSessionParts parts{handle, session.state, std::move(*logger)};
    auto pending = state::store_broker_session(*state, std::move(parts));
    co_await std::move(pending);
  }

  // 5. Announce, from the session's own state.
  auto pending_label = detail::broker_label(*state);
  const std::string label = co_await std::move(pending_label);
  const auto& s = session.state;
  // What differs from the settings (another client id) is said in the status itself, for as
  // long as the session lasts.
  const std::string status = fmt::format("{}: {}", label, session.connected_as.value_or("Connected"));
  {
    // A list of orders that was not whole is said with the session's announcement, and the
    // session waits for a whole one from here on; the status that takes the notice away
    // comes after this one.
    std::lock_guard lock(control->mutex);
    own->status = status;
    own->pending = std::move(waiting);
    follow_orders(*own, *handle, s.orders, /*whole=*/true);
    emit(env.events, "connection-status",
         to_json(BrokerConnectionPayload{true, s.current_account_id(), status, notice}));
  }
  emit_main_text(env.events, "state-update", trading_state_payload(s));
  l2_cmds::broker_connection_started(env.events, state);
  log().info("Post-connect short locate state: {} destinations, {} requests", s.short_locate_destinations.size(),
             s.short_locate_requests.size());
  if (!s.short_locate_destinations.empty()) {
    log().info("Short locate destinations: {}", kc::diag::form(s.short_locate_destinations));
  }
  for (const auto& request : s.short_locate_requests) {
    emit(env.events, "short-locate-update", kc::types::to_json(request));
  }
  if (!s.short_locate_destinations.empty()) {
    emit(env.events, "short-locate-destinations", Json(s.short_locate_destinations));
  }

  // 7. First refresh, then 8. the stream for the rest of the session. A list that was not
  // whole is not asked for again here: one that went unanswered would hold the connect
  // for a second request limit. It is asked again in the background.
  const bool relist = pending_of(*control, *own).has_value();
  auto pending_refresh = refresh_lists(state, env.events, /*ask_orders=*/!relist);
  co_await std::move(pending_refresh);

  StreamContext context{state,
                        env.events,
                        control,
                        own,
                        link_probe(session.handle),
                        timings,
                        session.handle,
                        /*pushes_whole_lists=*/!handle->capabilities().lists_positions_and_orders,
                        std::move(session_log)};
  auto streamer = std::move(session.streamer);
  // Ready once the stream and its adapter's threads have ended (also when the job never
  // runs: the promise is then broken).
  auto stream_ended = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(control->mutex);
    std::erase_if(control->streams, [](const std::shared_future<void>& ended) {
      return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    control->streams.push_back(stream_ended->get_future().share());
    own->streaming = true;
  }
  rt::Runtime::current_or_global().spawn_blocking(
      [context = std::move(context), streamer = std::move(streamer), stream_ended]() mutable {
        broker_stream_loop(std::move(context), std::move(streamer));
        stream_ended->set_value();
      });
  relist_if_wanted(state, env.events, control, own);
  co_return nullptr;
}

}  // namespace

Adapters::StartTunnel relay_tunnel(std::string extra_ca_file) {
  // The same tunnel the depth session opens; each call gets its own listener and relay
  // connection.
  return [start = l2_cmds::Feeds::defaults(extra_ca_file).start_tunnel](
             std::string url, std::string api_key, std::string service, rt::ShutdownReceiver shutdown) {
    return as_endpoint(start(std::move(url), std::move(api_key), std::move(service), std::move(shutdown)));
  };
}

rt::Task<CommandResult> connect_broker(CommandEnv env) {
  auto control = env.state->trading_session;
  auto serial = co_await control->connect_lock.lock();
  {
    std::lock_guard lock(control->mutex);
    if (control->ending) co_return std::unexpected(std::string("Connection failed: the program is ending"));
  }
  auto pending = connect_serialised(std::move(env), control);
  auto result = co_await std::move(pending);
  co_return result;
}

// ---- disconnect ----------------------------------------------------------------------------

namespace {

// The first steps of a session's end: its stream's own stop, with who ended it (the
// stream's last line says so whichever stop it sees first), and its order log out of the
// shared state. The log then writes what the stream still hands it and ends, without
// waiting for the broker's disconnect, which may hang. At the program's end (`drain_until`)
// the stream first takes what the broker says with the connection open: the returned signal
// tells when it is done (none when no stream runs).
rt::Task<std::optional<rt::ShutdownReceiver>> let_go(std::shared_ptr<CombinedState> state, std::string why,
                                                    std::optional<Clock::time_point> drain_until) {
  std::optional<rt::ShutdownReceiver> drained;
  {
    auto& control = *state->trading_session;
    std::lock_guard lock(control.mutex);
    if (auto& stream = control.current_stream) {
      if (drain_until) {
        stream->drain_until = drain_until;
        if (stream->streaming) drained = stream->drained();
      }
      stream->end_here(std::move(why));
    }
  }
  std::optional<order_logger::OrderLogger> logger;
  {
    auto slot = co_await state->order_logger.lock();
    logger.swap(*slot);
  }
  if (logger) detail::retire_log(*state->trading_session, *logger);
  co_return drained;
}

// What a disconnect does, for the trader or for the program's end (`drain_until`: the
// stream's last take with the connection open ends by then); `why` is the stream's last
// word on it.
rt::Task<void> end_session(std::shared_ptr<CombinedState> state, EventSinkPtr events, std::string why,
                           std::optional<Clock::time_point> drain_until = std::nullopt) {
  std::optional<rt::ShutdownReceiver> drained;
  {
    auto pending = let_go(state, std::move(why), drain_until);
    drained = co_await std::move(pending);
  }
  {
    auto pending = state::stop_broker_session(*state);
    co_await std::move(pending);
  }
  if (drained) {
    // The stream looks at its bound every few milliseconds; a little more is allowed for a
    // busy machine before the connection is closed all the same.
    constexpr auto kGrace = std::chrono::milliseconds(250);
    auto waiting = rt::wait_shutdown(*drained);
    const auto left = std::max<Clock::duration>(*drain_until - Clock::now(), Clock::duration::zero()) + kGrace;
    auto bounded = rt::with_timeout(std::move(waiting), left);
    (void)co_await std::move(bounded);
  }
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (handle) {
    // Cleared only after the disconnect returned, so a command meanwhile still finds it.
    auto pending = disconnect_handle(handle);
    co_await std::move(pending);
  }
  auto pending_clear = state::clear_broker_session(*state);
  std::optional<order_logger::OrderLogger> logger = co_await std::move(pending_clear);
  if (logger) detail::retire_log(*state->trading_session, *logger);
  logger.reset();
  std::optional<rt::ShutdownSender> tunnel;
  {
    auto slot = co_await state->broker_tunnel_shutdown.lock();
    tunnel.swap(*slot);
  }
  if (tunnel) (void)tunnel->send(true);
  tunnel.reset();
  l2_cmds::broker_connection_ended(events, state);
  emit(events, "connection-status", to_json(BrokerConnectionPayload{false, std::nullopt, "Disconnected"}));
}

}  // namespace

rt::Task<CommandResult> disconnect_broker(CommandEnv env) {
  auto ending = end_session(env.state, env.events, "the trader asked to disconnect");
  co_await std::move(ending);
  co_return nullptr;
}

rt::Task<void> end_for_quit(std::shared_ptr<CombinedState> state, Clock::time_point drain_until) {
  auto control = state->trading_session;
  {
    std::lock_guard lock(control->mutex);
    control->ending = true;
  }
  // The live session ends first (after its stream's last take): a connect under way may
  // hang on its peer. Then, after that connect, the session it stored (if any) ends too; a
  // connect asked for later finds `ending` set.
  {
    auto ending = end_session(state, nullptr, "the program is ending", drain_until);
    co_await std::move(ending);
  }
  auto serial = co_await control->connect_lock.lock();
  auto ending = end_session(state, nullptr, "the program is ending", drain_until);
  co_await std::move(ending);
}

StillEnding still_ending(const CombinedState& state) {
  auto& control = *state.trading_session;
  std::lock_guard lock(control.mutex);
  return StillEnding{control.streams, control.retired_logs};
}

// ---- account switch ------------------------------------------------------------------------

rt::Task<CommandResult> switch_account(CommandEnv env, SwitchAccountArgs args) {
  auto state = env.state;
  const std::string account = std::move(args.account_id);
  {
    auto settings = co_await state->config.lock();
    if (!settings->account.allow_live) {
      bool allowed = false;
      {
        auto trading = co_await state->trading_state.lock();
        if (*trading) {
          const auto& accounts = (*trading)->accounts;
          const auto found = std::find_if(accounts.begin(), accounts.end(),
                                          [&](const kc::types::Account& a) { return a.id == account; });
          allowed = found != accounts.end() && found->paperMoney == true;
        }
      }
      if (!allowed) {
        co_return std::unexpected(
            fmt::format("Blocked: {} is a live account (turn on Allow Live in Settings → Broker)", account));
      }
    }
  }
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return std::unexpected(std::string("Not connected"));

  auto job = [handle, account] { return handle->switch_account(account); };
  auto pending = rt::run_blocking(std::move(job));
  auto joined = co_await std::move(pending);
  if (!joined) co_return std::unexpected(detail::join_error(joined.error()));
  if (!*joined) {
    // A refusal says itself what happened; anything else is a switch that failed.
    const auto& failure = joined->error();
    co_return std::unexpected(failure.kind() == kc::error::ErrorKind::Refused
                                  ? failure.to_string()
                                  : fmt::format("Switch failed: {}", failure.to_string()));
  }

  // The trading state follows the switch before the refresh applies the new account's
  // lists, and the stream's order updates for that account are then taken as current.
  {
    auto trading = co_await state->trading_state.lock();
    if (*trading) (void)(*trading)->apply(BrokerEvent::AccountSwitched{account});
  }

  // The session's status as announced: what differs from the settings still holds.
  std::string status;
  {
    auto& control = *state->trading_session;
    std::lock_guard lock(control.mutex);
    if (control.current_stream && control.current_stream->handle.lock() == handle) {
      status = control.current_stream->status;
    }
  }
  if (status.empty()) {
    auto pending_label = detail::broker_label(*state);
    const std::string label = co_await std::move(pending_label);
    status = fmt::format("{}: Connected", label);
  }
  emit(env.events, "connection-status", to_json(BrokerConnectionPayload{true, account, status}));
  auto pending_refresh = do_refresh(state, env.events);
  co_await std::move(pending_refresh);
  co_return nullptr;
}

// ---- refresh -------------------------------------------------------------------------------

namespace {
struct Fetched {
  std::optional<std::vector<kc::types::Position>> positions;
  std::optional<std::vector<kc::types::Order>> orders;
};

// The session the lists are read for (the current one).
std::shared_ptr<detail::StreamControl> current_session(detail::SessionControl& control) {
  std::lock_guard lock(control.mutex);
  return control.current_stream;
}

// The trading day's window, for the order history.
std::pair<std::int64_t, std::int64_t> history_window() {
  const std::int64_t to_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return {new_york_day_start_ms(to_ms), to_ms};
}

// What take_lists applied: whether a list of orders, for which account, and whether the
// session waited for a whole one.
struct Taken {
  bool orders = false;
  std::string account;
  bool waited = false;
};

// Applies what a listing read over `handle` for `session` brought (positions before orders,
// the orders handed to the order log first), only while that session is still the live one
// once the request has returned: what a replaced, ended or lost session asked for is
// dropped. A list of orders is the broker's whole list: it ends as not known the orders the
// session kept as last known of this account, and the working ones of another client id,
// that it no longer holds, and it replaces the orders the session follows.
rt::Task<Taken> take_lists(std::shared_ptr<CombinedState> state, std::shared_ptr<const broker::BrokerHandle> handle,
                           std::shared_ptr<detail::StreamControl> session, Fetched fetched) {
  Taken taken;
  if (!fetched.positions && !fetched.orders) co_return taken;
  std::string account;
  {
    auto trading = co_await state->trading_state.lock();
    if (*trading) account = (*trading)->current_account_id().value_or("");
  }
  WholeListWork work;
  if (fetched.orders && session) work = whole_list_work(*state->trading_session, *session, account);
  std::optional<std::vector<kc::types::Order>> applied;
  {
    auto trading = co_await state->trading_state.lock();
    auto checking = still_live(*state, handle, session);
    const bool live = co_await std::move(checking);
    if (!live) {
      write_stderr("[refresh] lists read for a session that is over are dropped\n");
      co_return taken;
    }
    if (*trading) {
      if (fetched.positions) {
        (void)(*trading)->apply(BrokerEvent::Positions{account, std::move(*fetched.positions)});
      }
      if (fetched.orders) {
        auto logger = co_await state->order_logger.lock();
        applied = apply_listed_orders(**trading, *logger ? &**logger : nullptr, account, std::move(*fetched.orders),
                                      work.ends_if_absent);
      }
    }
  }
  if (applied) {
    taken = Taken{true, account, work.waited};
    if (session) {
      std::lock_guard lock(state->trading_session->mutex);
      if (!session->stop.load()) follow_orders(*session, *handle, *applied, /*whole=*/true);
    }
  }
  co_return taken;
}

rt::Task<void> refresh_lists(std::shared_ptr<CombinedState> state, EventSinkPtr events, bool ask_orders) {
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return;
  const auto session = current_session(*state->trading_session);

  auto job = [handle, ask_orders] {
    Fetched f;
    // An adapter without a one-shot listing would answer empty lists that wipe what its
    // push channel delivered: only real listings are applied.
    if (handle->capabilities().lists_positions_and_orders) {
      auto positions = handle->get_positions();
      if (positions) {
        f.positions = std::move(*positions);
      } else {
        write_stderr(fmt::format("[refresh] get_positions failed: {}\n", positions.error().to_string()));
      }
      if (ask_orders) {
        auto orders = handle->get_orders();
        if (orders) {
          f.orders = std::move(*orders);
        } else {
          write_stderr(fmt::format("[refresh] get_orders failed: {}\n", orders.error().to_string()));
        }
      }
    }
    const auto [from_ms, to_ms] = history_window();
    auto history = handle->request_order_history(from_ms, to_ms);
    if (!history) {
      write_stderr(fmt::format("[refresh] request_order_history failed: {}\n", history.error().to_string()));
    }
    return f;
  };
  auto pending = rt::run_blocking(std::move(job));
  auto joined = co_await std::move(pending);
  if (!joined) {
    write_stderr(fmt::format("[refresh] task join error: {}\n", joined.error().message));
    co_return;
  }
  auto pending_take = take_lists(state, handle, session, std::move(*joined));
  const Taken taken = co_await std::move(pending_take);

  std::optional<std::string> payload;
  {
    auto trading = co_await state->trading_state.lock();
    if (*trading) payload = trading_state_payload(**trading);
  }
  if (payload) emit_main_text(events, "state-update", std::move(*payload));
  if (taken.orders && session) {
    if (taken.waited) list_whole_again(*state->trading_session, *session, events, taken.account);
    relist_if_wanted(state, events, state->trading_session, session);
  }
}

// Asks again for the broker's list of orders while the session has a reason: its list at
// connect was not whole (until a whole one is read: here, by a refresh, or for a broker that
// pushes its lists, by the stream), or the page shows working orders whose news this
// connection does not hear (until none of them works). The pauses double from the first to
// the longest; the task ends with the session. A broker that lists its orders is asked for
// them; one that pushes them is asked for the day's order history.
rt::Task<void> relist_orders(std::shared_ptr<CombinedState> state, EventSinkPtr events,
                             std::shared_ptr<detail::SessionControl> control,
                             std::shared_ptr<detail::StreamControl> own) {
  Timings timings;
  {
    std::lock_guard lock(control->mutex);
    timings = control->timings;
  }
  // Whether there is still a reason; the task is over for good when there is none.
  const auto still_wanted = [&] {
    std::lock_guard lock(control->mutex);
    if (own->stop.load()) return false;
    if (own->pending || !own->unheard.empty()) return true;
    own->relisting = false;
    write_stderr("[orders] nothing left to learn from the broker's order list: it is no longer asked for\n");
    return false;
  };
  auto ended = own->ended();
  auto pause = timings.relist_first;
  for (;;) {
    auto waiting = rt::wait_shutdown(ended);
    auto bounded = rt::with_timeout(std::move(waiting), pause);
    const bool over = co_await std::move(bounded);
    if (over || !still_wanted()) co_return;
    const auto handle = own->handle.lock();
    if (!handle) co_return;

    if (handle->capabilities().lists_positions_and_orders) {
      auto job = [handle] { return handle->get_orders(); };
      auto pending = rt::run_blocking(std::move(job));
      auto joined = co_await std::move(pending);
      if (!joined) {
        write_stderr(fmt::format("[orders] asking again for the broker's order list: {}\n",
                                 detail::join_error(joined.error())));
      } else if (!*joined) {
        write_stderr(fmt::format("[orders] asking again for the broker's order list: {}\n",
                                 joined->error().to_string()));
      } else {
        Fetched fetched;
        fetched.orders = std::move(**joined);
        auto pending_take = take_lists(state, handle, own, std::move(fetched));
        const Taken taken = co_await std::move(pending_take);
        if (taken.orders) {
          std::optional<std::string> payload;
          {
            auto trading = co_await state->trading_state.lock();
            if (*trading) payload = trading_state_payload(**trading);
          }
          if (payload) emit_main_text(events, "state-update", std::move(*payload));
          if (taken.waited) list_whole_again(*control, *own, events, taken.account);
          if (!still_wanted()) co_return;
        }
      }
    } else {
      // Its answer comes through the push channel, where the stream takes it up.
      auto job = [handle] {
        const auto [from_ms, to_ms] = history_window();
        return handle->request_order_history(from_ms, to_ms);
      };
      auto pending = rt::run_blocking(std::move(job));
      (void)co_await std::move(pending);
    }
    pause = std::min(pause * 2, timings.relist_longest);
  }
}
}  // namespace

rt::Task<void> do_refresh(std::shared_ptr<CombinedState> state, EventSinkPtr events) {
  auto pending = refresh_lists(std::move(state), std::move(events), /*ask_orders=*/true);
  co_await std::move(pending);
}

rt::Task<CommandResult> refresh(CommandEnv env) {
  auto pending = do_refresh(env.state, env.events);
  co_await std::move(pending);
  co_return nullptr;
}

}  // namespace kestrova2::trading_cmds
