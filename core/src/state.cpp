#include "core/src/state.h"

#include "core/src/broker.h"
#include "core/src/diag.h"
#include "core/src/error.h"
#include "core/src/types_write.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

namespace kestrova_core::state {

using broker::BrokerEvent;
using types::Json;

bool tracing_enabled() {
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
  if (!tracing_enabled()) return;
  diag::write_stderr(fmt::format(format, std::forward<Args>(args)...));
}

std::optional<std::string> id_of(const std::optional<types::Account>& account) {
  return account ? std::optional<std::string>(account->id) : std::nullopt;
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const { return id_of(current_account); }

bool AppState::is_current_account(std::string_view id) const {
  return id.empty() || !current_account || current_account->id == id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

void AppState::fill_symbols(std::vector<types::Position>& list) const {
  for (auto& position : list) {
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    const auto& wanted = *position.positionKey->instrumentId;
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const types::Instrument& i) { return i.id && *i.id == wanted; });
    if (it != instruments.end()) position.symbol = it->symbol;
  }
}

bool AppState::apply(BrokerEvent event) {
  return std::visit(
      [this](auto&& e) -> bool {
        using E = std::decay_t<decltype(e)>;

        if constexpr (std::is_same_v<E, BrokerEvent::Accounts>) {
          const auto old_id = current_account_id();
          const auto new_id = id_of(e.current);
          trace("[state] ACCOUNTS: old_current={} new_current={} available={}\n", diag::form(old_id),
                diag::form(new_id), e.accounts.size());
          if (new_id != old_id) {
            metrics.reset();
            if (new_id) {
              if (auto it = metrics_cache.find(*new_id); it != metrics_cache.end()) metrics = it->second;
            }
            positions.clear();
            orders.clear();
            trace("[state] Account changed — metrics_cached={}\n", diag::form(metrics.has_value()));
          }
          current_account = std::move(e.current);
          accounts = std::move(e.accounts);
          if (current_account) {
            const std::string& id = current_account->id;
            if (auto node = pending_positions.extract(id)) {
              auto list = std::move(node.mapped());
              fill_symbols(list);
              trace("[state] Applying {} buffered positions for account {}\n", list.size(), id);
              positions = std::move(list);
            }
            if (auto node = pending_orders.extract(id)) {
              auto list = std::move(node.mapped());
              trace("[state] Applying {} buffered orders for account {}\n", list.size(), id);
              orders = std::move(list);
            }
          }
          pending_positions.clear();
          pending_orders.clear();
          return true;

        } else if constexpr (std::is_same_v<E, BrokerEvent::AccountSwitched>) {
          trace("[state] ACCOUNT_SWITCHED: old={} new={}\n", diag::form(current_account_id()), e.account_id);
          auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const types::Account& a) { return a.id == e.account_id; });
          if (found == accounts.end()) {
            trace("[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n", e.account_id);
            return false;
          }
          const bool same = current_account && current_account->id == e.account_id;
          current_account = *found;
          metrics.reset();
          if (auto it = metrics_cache.find(e.account_id); it != metrics_cache.end()) metrics = it->second;
          if (!same) {
            positions.clear();
            orders.clear();
          }
          trace("[state] Switched to account {}, same={}, metrics_cached={}\n", e.account_id, diag::form(same),
                diag::form(metrics.has_value()));
          return true;

        } else if constexpr (std::is_same_v<E, BrokerEvent::Metrics>) {
          const bool matches = is_current_account(e.account_id);
          trace("[state] ACCOUNT_METRICS accountId={} current={} matches={}\n", diag::text(e.account_id),
                diag::form(current_account_id()), diag::form(matches));
          if (!e.account_id.empty()) metrics_cache.insert_or_assign(e.account_id, e.metrics);
          if (matches) {
            trace("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n", diag::form(e.metrics.equity),
                  diag::form(e.metrics.stockBuyingPower), diag::form(e.metrics.openPl),
                  diag::form(e.metrics.dayClosedPl));
            metrics = std::move(e.metrics);
          }
          return matches;

        } else if constexpr (std::is_same_v<E, BrokerEvent::Orders>) {
          if (!current_account && !e.account_id.empty()) {
            pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
            return false;
          }
          if (is_current_account(e.account_id)) {
            orders = std::move(e.orders);
            return true;
          }
          return false;

        } else if constexpr (std::is_same_v<E, BrokerEvent::Positions>) {
          if (!current_account && !e.account_id.empty()) {
            pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
            return false;
          }
          if (is_current_account(e.account_id)) {
            fill_symbols(e.positions);
            positions = std::move(e.positions);
            return true;
          }
          return false;

        } else if constexpr (std::is_same_v<E, BrokerEvent::Instruments>) {
          for (auto& instrument : e.instruments) {
            trace("[state] INSTRUMENT sym={} additionalFields={}\n", diag::form(instrument.symbol),
                  diag::form(instrument.additionalFields));
            auto it = std::find_if(instruments.begin(), instruments.end(),
                                   [&](const types::Instrument& i) { return i.symbol == instrument.symbol; });
            if (it != instruments.end()) {
              *it = std::move(instrument);
            } else {
              instruments.push_back(std::move(instrument));
            }
          }
          return true;

        } else if constexpr (std::is_same_v<E, BrokerEvent::PriceUpdate>) {
          auto& q = e.quote;
          trace("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n", q.symbol, diag::form(q.bid),
                diag::form(q.ask), diag::form(q.last));
          auto it = prices.find(q.symbol);
          if (it == prices.end()) it = prices.emplace(q.symbol, types::PriceQuote{.symbol = q.symbol}).first;
          auto& stored = it->second;
          if (q.bid) stored.bid = q.bid;
          if (q.ask) stored.ask = q.ask;
          if (q.last) stored.last = q.last;
          if (q.timestamp) stored.timestamp = q.timestamp;
          if (q.volume) stored.volume = q.volume;
          return true;

        } else if constexpr (std::is_same_v<E, BrokerEvent::ShortLocateDestinations>) {
          trace("[state] SHORT_LOCATE_DESTINATIONS: {}\n", diag::form(e.destinations));
          short_locate_destinations = std::move(e.destinations);
          return false;

        } else if constexpr (std::is_same_v<E, BrokerEvent::ShortLocateUpdate>) {
          auto& r = e.request;
          trace("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n", r.id, r.symbol,
                types::to_name(r.status));
          auto it = std::find_if(short_locate_requests.begin(), short_locate_requests.end(),
                                 [&](const types::ShortLocateRequest& s) { return s.id == r.id; });
          if (it != short_locate_requests.end()) {
            *it = std::move(r);
          } else {
            short_locate_requests.push_back(std::move(r));
          }
          return true;

        } else if constexpr (std::is_same_v<E, BrokerEvent::OrderRejection>) {
          trace("[state] ORDER_REJECTION: code={} symbol={} reason={}\n", e.code, e.symbol, e.reason);
          bool any = false;
          for (auto& order : orders) {
            const bool by_code = !e.code.empty() && ((order.orderCode && *order.orderCode == e.code) ||
                                                     (order.orderId && *order.orderId == e.code));
            const bool by_symbol = !e.symbol.empty() && order.instrument && *order.instrument == e.symbol &&
                                   order.status && *order.status == "REJECTED";
            if (by_code || by_symbol) {
              order.rejectReason = e.reason;
              any = true;
            }
          }
          return any;

        } else if constexpr (std::is_same_v<E, BrokerEvent::DefaultRoutes>) {
          trace("[state] DEFAULT_ROUTES: {}\n", diag::form(e.routes));
          default_routes = std::move(e.routes);
          return false;

        } else if constexpr (std::is_same_v<E, BrokerEvent::UserSettings>) {
          trace("[state] USER_SETTINGS: {} keys\n", e.settings.size());
          user_settings = std::move(e.settings);
          return false;

        } else {
          // Depth, time and sales and heartbeats are turned into page events by the
          // stream loop itself; the trading state does not keep them.
          static_assert(std::is_same_v<E, BrokerEvent::Depth> || std::is_same_v<E, BrokerEvent::TimeAndSale> ||
                        std::is_same_v<E, BrokerEvent::Heartbeat>);
          return false;
        }
      },
      std::move(event.value));
}

namespace {

template <class W>
void write_state(W& w, const AppState& s) {
  using json::write_field;
  w.begin_object();
  write_field(w, "current_account", s.current_account);
  write_field(w, "accounts", s.accounts);
  write_field(w, "metrics", s.metrics);
  write_field(w, "positions", s.positions);
  write_field(w, "orders", s.orders);
  write_field(w, "instruments", s.instruments);
  write_field(w, "prices", s.prices);
  write_field(w, "connected", s.connected);
  write_field(w, "status", s.status);
  write_field(w, "short_locate_requests", s.short_locate_requests);
  w.end_object();
}

}  // namespace

Json AppState::to_json() const {
  json::TreeWriter w;
  write_state(w, *this);
  return w.take();
}

std::string AppState::to_json_text() const {
  std::string out;
  append_json_text(out);
  return out;
}

void AppState::append_json_text(std::string& out) const {
  json::TextWriter w(std::move(out));
  w.reserve(w.size() + 1024 + 800 * orders.size() + 400 * positions.size() + 500 * instruments.size());
  write_state(w, *this);
  out = w.take();
}

}  // namespace kestrova_core::state
