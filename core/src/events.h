// What an adapter reports of the broker's side: the events the trading state is built
// from. They sit beside the records, below both the state that applies them and the
// broker seam (broker/handle.h) that carries them, so core's folders include one way.
#pragma once

#include "core/src/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova_core::broker {

// One price level of a broker depth print.
struct DepthLevel {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<std::pair<std::string, std::int64_t>> venues;  // exchange code, size

  bool operator==(const DepthLevel&) const = default;
};

// The only way an adapter reports a change on the broker's side.
struct BrokerEvent {
  struct Accounts {
    std::vector<types::Account> accounts;
    std::optional<types::Account> current;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct Metrics {
    types::AccountMetrics metrics;
    std::string account_id;  // empty when the broker did not name the account
  };
  struct Orders {
    std::string account_id;
    std::vector<types::Order> orders;  // the complete list of that account
  };
  struct Positions {
    std::string account_id;
    std::vector<types::Position> positions;
  };
  struct Instruments {
    std::vector<types::Instrument> instruments;
  };
  struct PriceUpdate {
    types::PriceQuote quote;  // absent figures mean "no change"
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    types::ShortLocateRequest request;
  };
  struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  struct Depth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
  };
  struct TimeAndSale {
    std::string symbol;
    std::string exchange;
    std::int64_t time_ms = 0;
    double price = 0.0;
    double size = 0.0;
  };
  struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Heartbeat {};
  // The adapter ends its channel for a cause of its own, not because the broker closed
  // the connection (a push message over its size limit): the channel's last event, so
  // that what the page shows names the cause.
  struct Ended {
    std::string cause;
  };

  using Kind = std::variant<Accounts, AccountSwitched, Metrics, Orders, Positions, Instruments, PriceUpdate,
                            ShortLocateDestinations, ShortLocateUpdate, OrderRejection, Depth, TimeAndSale,
                            DefaultRoutes, UserSettings, Heartbeat, Ended>;

  template <class T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, BrokerEvent>)
  BrokerEvent(T&& kind) : value(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  Kind value;
};

}  // namespace kestrova_core::broker
