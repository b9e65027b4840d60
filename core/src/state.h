// The trading state of one broker connection and its one reducer, `apply`.
#pragma once

#include "core/src/types.h"

#include <boost/describe/class.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::broker {
struct BrokerEvent;
}

namespace kestrova_core::state {

class AppState {
 public:
  AppState() = default;
  // A state with nothing known yet: not connected, status "Disconnected".
  static AppState new_state() { return AppState(); }

  // Applies one event; true when the published state changed and the page needs it again.
  bool apply(broker::BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True for the empty id, when no account is current, or when `id` is the current one.
  bool is_current_account(std::string_view id) const;
  // Whether the broker's user settings hold a stock route for the current account.
  bool has_user_route() const;

  // The published form: ten snake_case keys in a fixed order, as a value tree or as
  // compact text (the same JSON, written directly: the fast path for "state-update").
  types::Json to_json() const;
  std::string to_json_text() const;
  // Appends the same text to `out`, for payloads that wrap the state.
  void append_json_text(std::string& out) const;

  // Published.
  std::optional<types::Account> current_account;
  std::vector<types::Account> accounts;
  std::optional<types::AccountMetrics> metrics;
  std::vector<types::Position> positions;
  std::vector<types::Order> orders;
  std::vector<types::Instrument> instruments;
  std::map<std::string, types::PriceQuote, std::less<>> prices;
  bool connected = false;
  std::string status = "Disconnected";
  // Unpublished, except short_locate_requests.
  std::vector<std::string> short_locate_destinations;
  std::vector<types::ShortLocateRequest> short_locate_requests;
  std::map<std::string, types::AccountMetrics> metrics_cache;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::map<std::string, std::vector<types::Position>> pending_positions;
  std::map<std::string, std::vector<types::Order>> pending_orders;

 private:
  void fill_symbols(std::vector<types::Position>& positions) const;
};
// The published members, in the order of the published form (their names are its keys).
BOOST_DESCRIBE_STRUCT(AppState, (),
                      (current_account, accounts, metrics, positions, orders, instruments, prices, connected, status,
                       short_locate_requests))

// Whether "[state] " trace lines are written: KESTROVA_DEBUG set (any valid-text value,
// empty included), read once at the first trace that is due and kept for the process.
bool tracing_enabled();

}  // namespace kestrova_core::state
