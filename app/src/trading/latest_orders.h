// The latest known version of each order of the day, per account, as the order log holds
// it: what lets the app make a broker's partial report whole and tell, at a reconnect,
// which orders the broker no longer lists.
//
// An order is known by the key the page and the log keep it under: its chain id, else its
// order id. Not thread-safe: the order log guards its one instance.
#pragma once

#include "core/src/types.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova2::order_logger {

// The status of an order whose end the app could not learn, and why it shows it.
inline constexpr std::string_view kUnknownStatus = "UNKNOWN";
inline constexpr std::string_view kUnknownEndReason =
    "No longer listed by the broker: its end is not known. Check it with the broker.";

// The key of an order: its chain id, else its order id; empty when it has neither.
std::string order_key(const kestrova_core::types::Order& order);

// Whether an order has ended: its broker says so, or its status is one it never leaves
// (an end that is not known included).
bool has_ended(const kestrova_core::types::Order& order);

class LatestOrders {
 public:
  // Takes a logged or reported version as its order's latest, unless the latest known
  // carries a higher version number. Orders without a key are not kept.
  void remember(std::string_view account, const kestrova_core::types::Order& order);

  // Makes what the broker reports for `account` whole before it is logged and applied,
  // and remembers it. Returns the orders as made whole that differ from their latest known
  // version (or have none): what is news to the log. An order that `account` does not know
  // and whose record names another account is made whole from what that account knows.
  // - a report without an instrument (a status the broker sent without the order's own
  //   record) takes every member it lacks from the latest known version, except the
  //   version number and the members only a status sets (final flag, reason, time);
  // - any report keeps the known ids, client id, quantity and filled quantity it does not
  //   carry, and the known fill price and remaining quantity only while it says no other
  //   filled quantity (a listing of completed orders carries no fill price; a price is paid
  //   for one filled quantity, so a bare status of a new fill without one leaves it unknown);
  // - an order keeps the earliest issue time known of it (a broker that stamps an order
  //   when it first sees it stamps it anew on every connection);
  // - a later report without a time of its own keeps the time the order was last given,
  //   and news of an order whose end was marked not known never carries an earlier time
  //   than the mark, so it replaces that mark wherever versions are merged by time.
  std::vector<kestrova_core::types::Order> take_reported(std::string_view account,
                                                         std::vector<kestrova_core::types::Order>& orders);

  // Every order known as working for `account` that `listed` (the broker's whole list at
  // a connect) does not hold, as a new version of it: status "UNKNOWN", ended and the
  // reason above, with its times, order id and version as they were, so it keeps its
  // place and time on the page and replaces the logged version. Each is remembered as its
  // order's latest. With `among`, only the orders of those keys are looked at.
  std::vector<kestrova_core::types::Order> unknown_ends(std::string_view account,
                                                        const std::vector<kestrova_core::types::Order>& listed,
                                                        const std::set<std::string>* among = nullptr);

  // The latest version of every order known as working for `account` that `listed` does
  // not hold: what is last known of them when the broker's list could not be read.
  std::vector<kestrova_core::types::Order> working_beside(std::string_view account,
                                                          const std::vector<kestrova_core::types::Order>& listed) const;

 private:
  using Key = std::pair<std::string, std::string>;  // account, order key
  const kestrova_core::types::Order* find(std::string_view account, const std::string& key) const;
  // The latest known version of a reported order: under the account it is reported for, else
  // under the account its own record names (a broker that reports every account's orders
  // under the current one, as a TWS gateway does).
  const kestrova_core::types::Order* known_of(std::string_view account,
                                              const kestrova_core::types::Order& report) const;

  std::map<Key, kestrova_core::types::Order> latest_;
};

}  // namespace kestrova2::order_logger
