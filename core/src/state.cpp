/*
 * Folds broker events into AppState and writes out the state's published members. apply dispatches
 * each event through std::visit to an overload of on, which mutates the state and returns whether
 * the published form changed, so the caller knows when to send the page a new copy. A change of
 * account resets metrics, positions and orders and restores metrics from a per-account cache.
 * Positions and orders that arrive while no account is current are buffered per account, and only
 * the current account's buffers are applied when an Accounts event arrives. Trace lines go to
 * stderr only when KESTROVA_DEBUG is set.
 */
#include "core/src/state.h"

#include "core/src/events.h"
#include "core/src/diag.h"
#include "core/src/error.h"
#include "core/src/json_record.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

namespace kestrova_core::state {

using broker::BrokerEvent;
using types::Json;

bool tracing_enabled() {
  // The environment is read once, inside the thread-safe initialisation of a function-local
  // static, so later changes to KESTROVA_DEBUG have no effect; a value holding invalid UTF-8
  // leaves tracing off.
  static const bool enabled = [] {
    const char* value = std::getenv("KESTROVA_DEBUG");
    return value != nullptr && error::is_valid_utf8(value);
  }();
  return enabled;
}

namespace {

// Formats only when tracing is on.
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  // Checked before formatting so that, with tracing off, no string is built.
  if (!tracing_enabled()) return;
  diag::write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

std::optional<std::string> id_of(const std::optional<types::Account>& account) {
  return account ? std::optional<std::string>(account->id) : std::nullopt;
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const { return id_of(current_account); }

bool AppState::is_current_account(std::string_view id) const {
  // An empty id, or having no current account, counts as a match, so such events still update the
  // published state.
  return id.empty() || !current_account || current_account->id == id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // The key joins the account id and STOCK with a space: account "A1" looks for
  // "DEFAULT_ORDER_ROUTE_A1 STOCK".
  return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

// ---- the reducer: one handler per event kind ----

namespace {

// Names the positions that carry only an instrument id, from the instruments known.
void fill_symbols(const std::vector<types::Instrument>& instruments, std::vector<types::Position>& list) {
  for (auto& position : list) {
    // Positions that already have a symbol, or carry no instrument id, are left untouched.
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    const auto& wanted = *position.positionKey->instrumentId;
    // A linear search per position; the first instrument with the same id wins, and with no match
    // the symbol stays empty until a later fill.
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const types::Instrument& i) { return i.id && *i.id == wanted; });
    if (it != instruments.end()) position.symbol = it->symbol;
  }
}

bool on(AppState& s, BrokerEvent::Accounts& e) {
  const auto old_id = s.current_account_id();
  const auto new_id = id_of(e.current);
  trace("[state] ACCOUNTS: old_current={} new_current={} available={}\n", diag::form(old_id),
        diag::form(new_id), e.accounts.size());
  // Only a real change of current account clears positions and orders; a repeated Accounts event
  // for the same account keeps them.
  if (new_id != old_id) {
    s.metrics.reset();
    if (new_id) {
      // Cached metrics from earlier Metrics events show at once; without a cache entry, metrics
      // stay empty until the next update.
      if (auto it = s.metrics_cache.find(*new_id); it != s.metrics_cache.end()) s.metrics = it->second;
    }
    s.positions.clear();
    s.orders.clear();
    trace("[state] Account changed — metrics_cached={}\n", diag::form(s.metrics.has_value()));
  }
  s.current_account = std::move(e.current);
  s.accounts = std::move(e.accounts);
  if (s.current_account) {
    const std::string& id = s.current_account->id;
    // extract takes the buffered list out of the map, so it is applied once and not kept.
    if (auto node = s.pending_positions.extract(id)) {
      auto list = std::move(node.mapped());
      fill_symbols(s.instruments, list);
      trace("[state] Applying {} buffered positions for account {}\n", list.size(), id);
      s.positions = std::move(list);
    }
    if (auto node = s.pending_orders.extract(id)) {
      auto list = std::move(node.mapped());
      trace("[state] Applying {} buffered orders for account {}\n", list.size(), id);
      s.orders = std::move(list);
    }
  }
  // Buffers for accounts other than the current one are dropped here, and so is everything when no
  // account is current.
  s.pending_positions.clear();
  s.pending_orders.clear();
  return true;
}

bool on(AppState& s, BrokerEvent::AccountSwitched& e) {
  trace("[state] ACCOUNT_SWITCHED: old={} new={}\n", diag::form(s.current_account_id()), e.account_id);
  auto found = std::find_if(s.accounts.begin(), s.accounts.end(),
                            [&](const types::Account& a) { return a.id == e.account_id; });
  // An id absent from the accounts list leaves the state unchanged and reports no change.
  if (found == s.accounts.end()) {
    trace("[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n", e.account_id);
    return false;
  }
  // Switching to the account that is already current refreshes its record and metrics but keeps
  // positions and orders.
  const bool same = s.current_account && s.current_account->id == e.account_id;
  s.current_account = *found;
  s.metrics.reset();
  if (auto it = s.metrics_cache.find(e.account_id); it != s.metrics_cache.end()) s.metrics = it->second;
  if (!same) {
    s.positions.clear();
    s.orders.clear();
  }
  trace("[state] Switched to account {}, same={}, metrics_cached={}\n", e.account_id, diag::form(same),
        diag::form(s.metrics.has_value()));
  return true;
}

bool on(AppState& s, BrokerEvent::Metrics& e) {
  const bool matches = s.is_current_account(e.account_id);
  trace("[state] ACCOUNT_METRICS accountId={} current={} matches={}\n", diag::text(e.account_id),
        diag::form(s.current_account_id()), diag::form(matches));
  // Every update that carries an id is cached, including those for accounts not shown, so a later
  // switch can restore them.
  if (!e.account_id.empty()) s.metrics_cache.insert_or_assign(e.account_id, e.metrics);
  if (matches) {
    trace("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n", diag::form(e.metrics.equity),
          diag::form(e.metrics.stockBuyingPower), diag::form(e.metrics.openPl),
          diag::form(e.metrics.dayClosedPl));
    s.metrics = std::move(e.metrics);
  }
  return matches;
}

bool on(AppState& s, BrokerEvent::Orders& e) {
  // With no current account, orders for a named account wait in pending_orders, the newest list
  // replacing an earlier one; orders with an empty id are applied directly, since an empty id
  // counts as current.
  if (!s.current_account && !e.account_id.empty()) {
    s.pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
    return false;
  }
  if (s.is_current_account(e.account_id)) {
    s.orders = std::move(e.orders);
    return true;
  }
  return false;
}

bool on(AppState& s, BrokerEvent::Positions& e) {
  if (!s.current_account && !e.account_id.empty()) {
    // Buffered the same way as orders; symbols are filled only when the buffer is applied, using
    // the instruments known at that time.
    s.pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
    return false;
  }
  if (s.is_current_account(e.account_id)) {
    // Symbols are named before publishing, so instruments must arrive before positions for the
    // names to appear.
    fill_symbols(s.instruments, e.positions);
    s.positions = std::move(e.positions);
    return true;
  }
  return false;
}

bool on(AppState& s, BrokerEvent::Instruments& e) {
  for (auto& instrument : e.instruments) {
    trace("[state] INSTRUMENT sym={} additionalFields={}\n", diag::form(instrument.symbol),
          diag::form(instrument.additionalFields));
    // Instruments are matched by symbol, not by id; a match is replaced whole, and already-held
    // positions are not renamed.
    auto it = std::find_if(s.instruments.begin(), s.instruments.end(),
                           [&](const types::Instrument& i) { return i.symbol == instrument.symbol; });
    if (it != s.instruments.end()) {
      *it = std::move(instrument);
    } else {
      s.instruments.push_back(std::move(instrument));
    }
  }
  return true;
}

bool on(AppState& s, BrokerEvent::PriceUpdate& e) {
  auto& q = e.quote;
  trace("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n", q.symbol, diag::form(q.bid),
        diag::form(q.ask), diag::form(q.last));
  auto it = s.prices.find(q.symbol);
  // A symbol seen for the first time gets an empty quote carrying only its symbol.
  if (it == s.prices.end()) it = s.prices.emplace(q.symbol, types::PriceQuote{.symbol = q.symbol}).first;
  auto& stored = it->second;
  // Fields are merged: only present fields overwrite, so with bid 10 and ask 11 held, an update
  // with bid 10.5 alone gives bid 10.5 and ask 11.
  if (q.bid) stored.bid = q.bid;
  if (q.ask) stored.ask = q.ask;
  if (q.last) stored.last = q.last;
  if (q.timestamp) stored.timestamp = q.timestamp;
  if (q.volume) stored.volume = q.volume;
  return true;
}

bool on(AppState& s, BrokerEvent::ShortLocateDestinations& e) {
  trace("[state] SHORT_LOCATE_DESTINATIONS: {}\n", diag::form(e.destinations));
  s.short_locate_destinations = std::move(e.destinations);
  // Destinations are unpublished, so the page is not sent a new copy.
  return false;
}

bool on(AppState& s, BrokerEvent::ShortLocateUpdate& e) {
  auto& r = e.request;
  trace("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n", r.id, r.symbol,
        types::to_name(r.status));
  // Requests are matched by id; a known request is replaced whole, a new one is appended.
  auto it = std::find_if(s.short_locate_requests.begin(), s.short_locate_requests.end(),
                         [&](const types::ShortLocateRequest& held) { return held.id == r.id; });
  if (it != s.short_locate_requests.end()) {
    *it = std::move(r);
  } else {
    s.short_locate_requests.push_back(std::move(r));
  }
  return true;
}

bool on(AppState& s, BrokerEvent::OrderRejection& e) {
  trace("[state] ORDER_REJECTION: code={} symbol={} reason={}\n", e.code, e.symbol, e.reason);
  bool any = false;
  for (auto& order : s.orders) {
    // An order matches the code by orderCode or orderId; it matches the symbol only when it is
    // already marked REJECTED. Empty fields match nothing.
    const bool by_code = !e.code.empty() && ((order.orderCode && *order.orderCode == e.code) ||
                                             (order.orderId && *order.orderId == e.code));
    const bool by_symbol = !e.symbol.empty() && order.instrument && *order.instrument == e.symbol &&
                           order.status && *order.status == "REJECTED";
    if (by_code || by_symbol) {
      order.rejectReason = e.reason;
      any = true;
    }
  }
  // True only when at least one order received the reason.
  return any;
}

bool on(AppState& s, BrokerEvent::DefaultRoutes& e) {
  trace("[state] DEFAULT_ROUTES: {}\n", diag::form(e.routes));
  s.default_routes = std::move(e.routes);
  // Routes and user settings are unpublished; has_user_route reads the settings.
  return false;
}

bool on(AppState& s, BrokerEvent::UserSettings& e) {
  trace("[state] USER_SETTINGS: {} keys\n", e.settings.size());
  s.user_settings = std::move(e.settings);
  return false;
}

// Depth, time and sales, heartbeats and the channel's end are turned into page events by
// the stream loop itself; the trading state does not keep them.
bool on(AppState&, BrokerEvent::Depth&) { return false; }
bool on(AppState&, BrokerEvent::TimeAndSale&) { return false; }
bool on(AppState&, BrokerEvent::Heartbeat&) { return false; }
bool on(AppState&, BrokerEvent::Ended&) { return false; }

}  // namespace

void AppState::fill_symbols(std::vector<types::Position>& list) const { state::fill_symbols(instruments, list); }

bool AppState::apply(BrokerEvent event) {
  // The event is taken by value, so handlers may move its payload into the state.
  return std::visit([this](auto& e) { return on(*this, e); }, event.value);
}

Json AppState::to_json() const { return json::tree_of(*this); }

std::string AppState::to_json_text() const {
  std::string out;
  append_json_text(out);
  return out;
}

void AppState::append_json_text(std::string& out) const {
  // The caller's buffer moves into the writer and comes back through take, so earlier content is
  // kept and appended to without copying.
  json::TextWriter w(std::move(out));
  // Reserves an estimate: 1024 bytes plus per-item allowances, so 10 orders and 5 positions add
  // 8000 + 2000 bytes to the current size.
  w.reserve(w.size() + 1024 + 800 * orders.size() + 400 * positions.size() + 500 * instruments.size());
  json::write_value(w, *this);
  out = w.take();
}

}  // namespace kestrova_core::state
