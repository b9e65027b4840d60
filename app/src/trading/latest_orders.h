// The latest known version of each order of the day, per account, as the order log holds
// it: what lets the app make a broker's partial report whole and tell, at a reconnect,
// which orders the broker no longer lists.
//
// An order is known by the key the page and the log keep it under: its chain id, else its
// order id. Not thread-safe: the order log guards its one instance.
#pragma once

#include "core/src/types.h"

#include <cstdint>
#include <map>
#include <optional>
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

// An order logged as it was sent, before its broker reported it: its outcome is not known
// (the status kUnknownStatus, with this reason) until the broker's word on it replaces it.
inline constexpr std::string_view kSentReason =
    "Sent to the broker, which has not reported it: its outcome is not known. Check it with the broker.";
// The status an order is logged with while a cancel of it that went out has no word from the
// broker: the word of the TWS API's own state for it (PendingCancel).
inline constexpr std::string_view kCancelSentStatus = "PENDINGCANCEL";

// The key of an order: its chain id, else its order id; empty when it has neither.
std::string order_key(const kestrova_core::types::Order& order);

// Whether the order is the version logged as it was sent, not reported by its broker since.
bool is_sent_unreported(const kestrova_core::types::Order& order);

// How a request (an order, a cancel) was answered by the call that sent it.
enum class Answer {
  Taken,     // the broker took it; its word on the order comes as a report
  NotKnown,  // it went out and its answer is missing or unreadable
  Refused,   // it did not take effect: the broker refused it, or it could not be sent
};

// The key an order sent by this program keeps its rows without a version under in the file:
// the prefix and the number the log had SQLite hand out for it ("sent:<the id of the row
// that first held it>"). Until the log has written that first row, the order goes by a name
// of this log's own, the prefix and a count of its sends ("new:3"), which the log turns into
// the key as it writes the row. Neither a clock nor an id a peer gives goes into it, so two
// programs sending on one file, a clock set back and a gateway that hands its ids out again
// never give two orders one key.
inline constexpr std::string_view kSentKeyPrefix = "sent:";
inline constexpr std::string_view kNewKeyPrefix = "new:";

// A version of an order to log, with where its rows stand in the file.
struct LoggedVersion {
  kestrova_core::types::Order order;
  // The key of the order's rows without a version (its row as sent, its cancel mark, every
  // word of a broker that gives no versions) when the order was sent by this program (see
  // kSentKeyPrefix), so that no other order (a later one of the same id from a gateway
  // restarted with a fresh counter, one sent by another program on the same file) ever takes
  // them; empty for any other order, whose rows are kept by its order id.
  std::string row;
};

// What the requests sent through a log still wait for.
struct Outstanding {
  // A request without its answer yet, or one whose outcome is not known and of whose order
  // the broker has said nothing since: the broker's word may still come.
  bool unanswered = false;
  // A request the broker took whose order it has not reported since (an order it has given
  // no status yet, a cancel it has not confirmed): its news is on the way.
  bool unreported = false;
  // Every request of whose order the broker has said nothing since it was sent (other than
  // a refusal), as a line names it: "order 100 (MSFT BUY LIMIT 5 @ 410.5)", "the cancel of
  // order 7 (...)".
  std::vector<std::string> not_known;
};

// Whether an order has ended: its broker says so, or its status is one it never leaves
// (an end that is not known included).
bool has_ended(const kestrova_core::types::Order& order);

class LatestOrders {
 public:
  // Takes a logged or reported version as its order's latest, unless the latest known
  // carries a higher version number. Orders without a key are not kept. `row`: where the
  // order's rows without a version stand in the file (LoggedVersion::row), when it is read
  // back from there.
  void remember(std::string_view account, const kestrova_core::types::Order& order, std::string_view row = {});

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
  // A report of an order logged as sent under another id (the broker named it since: a
  // permanent id, the server's order id) is known by the client order id and client id both
  // carry (and never taken for an order of another instrument or side): it is made whole
  // from that version, whose time it keeps (the time it was sent), and whose rows it takes
  // over; the request that sent it has its answer.
  // A report of an order under the id an order sent here was renamed from (see sending)
  // is that order's, under its new name.
  // A late copy of an earlier version than the one known (lists pushed by a broker can
  // cross on their way) is no news: it is not returned, and the order stands in `orders` as
  // the broker's latest word known of it, under the mark of a cancel sent since while that
  // stands. So is a copy of what the broker said before a cancel sent marked the order (of its
  // version, or the same words of a broker that gives none), while it says nothing else: the
  // order stands in `orders` as marked, its cancel still on its way. A word of the order with
  // the status it had before the mark (a status or fill that was on its way as the cancel went
  // out) is news logged as the broker said it, and the mark stands over it (logged again after
  // it, and in `orders`), while the cancel has no answer yet, and once the broker took it, for
  // a word without a version.
  std::vector<LoggedVersion> take_reported(std::string_view account,
                                           std::vector<kestrova_core::types::Order>& orders);

  // An order as it goes out, for `account`: its version as sent, status kUnknownStatus with
  // kSentReason, its client order id as its ids when it has none yet, and `sent_at` as its
  // time when it has none. Remembered as its order's latest and kept as a request waiting for
  // its answer; returned to be logged, with rows of its own (LoggedVersion::row: a name of
  // this log's own, kNewKeyPrefix).
  // An id that another order of the day is known by already names a new order (a gateway
  // restarted with a fresh counter hands its ids out again): the order is named with a
  // suffix ("1000~2"), and an earlier order logged as sent under the same client order id
  // is no longer taken for the one the broker's reports of that id are of.
  LoggedVersion sending(std::string_view account, kestrova_core::types::Order sent, std::string sent_at);
  // The answer to that order's request. A refusal (`why`) ends the order as "REJECTED" with
  // that reason, unless the broker has reported it meanwhile: that version is returned to be
  // logged.
  std::optional<LoggedVersion> order_answered(std::string_view account, const kestrova_core::types::Order& sent,
                                              Answer answer, std::string_view why);
  // A cancel of `account`'s order `key` (as its broker names it) as it goes out: the order's
  // latest version with the status kCancelSentStatus, when a working one is known, returned
  // to be logged. The mark is logged without a version, so it never stands in the place of
  // what the broker said of one.
  std::optional<LoggedVersion> cancel_sending(std::string_view account, std::string_view key);
  // The cancel's answer. A refusal gives the order back the version it had before, unless
  // the broker has reported it meanwhile: that version is returned to be logged.
  std::optional<LoggedVersion> cancel_answered(std::string_view account, std::string_view key, Answer answer);
  // What the requests sent still wait for.
  Outstanding outstanding() const;

  // The id the broker knows the order of `key` by: the one it was sent under when it was
  // renamed here (see sending), else the key itself.
  std::string name_at_broker(std::string_view key) const;

  // Every order known as working for `account` that `listed` (the broker's whole list at
  // a connect) does not hold, as a new version of it: status "UNKNOWN", ended and the
  // reason above, with its times, order id and version as they were, so it keeps its
  // place and time on the page and replaces the logged version. Each is remembered as its
  // order's latest. With `among`, only the orders of those keys are looked at.
  std::vector<LoggedVersion> unknown_ends(std::string_view account,
                                          const std::vector<kestrova_core::types::Order>& listed,
                                          const std::set<std::string>* among = nullptr);

  // The latest version of every order known as working for `account` that `listed` does
  // not hold: what is last known of them when the broker's list could not be read.
  std::vector<kestrova_core::types::Order> working_beside(std::string_view account,
                                                          const std::vector<kestrova_core::types::Order>& listed) const;

 private:
  using Key = std::pair<std::string, std::string>;  // account, order key
  const kestrova_core::types::Order* find(std::string_view account, const std::string& key) const;
  // Where the latest known version of a reported order is kept: under the account it is
  // reported for, else under the account its own record names (a broker that reports every
  // account's orders under the current one, as a TWS gateway does).
  std::optional<Key> known_of(std::string_view account, const kestrova_core::types::Order& report) const;

  // The order logged as sent, not reported since, that a report of another id is of.
  std::optional<Key> sent_version_of(const kestrova_core::types::Order& report) const;

  // Where the order `account`'s broker knows by `key` is kept: under the name it was given
  // here, when it was renamed as it was sent (see sending).
  Key kept_as(std::string_view account, std::string_view key) const;
  // Where the rows without a version of the order kept under `key` stand in the file
  // (LoggedVersion::row).
  std::string row_of(const Key& key) const;
  // A report under the client order id an order sent here was renamed from, named as that
  // order.
  void take_renamed(kestrova_core::types::Order& report) const;

  // A request sent through this log, from its sending until the broker's word on its order
  // or a refusal settles it.
  struct Request {
    bool cancel = false;
    Key order;         // the order's account and key, as logged
    std::string name;  // as a line names it
    std::optional<Answer> answer;
    bool reported = false;  // the broker has reported the order since the request went out
    std::optional<kestrova_core::types::Order> before;  // a cancel's: the order's version before it
    kestrova_core::types::Order logged;                 // the version kept as it went out
  };
  Request* open_request(bool cancel, const Key& order);
  // The cancel whose mark stands over the order kept under `key`, if any.
  const Request* marking_cancel(const Key& key) const;
  Request* marking_cancel(const Key& key) {
    return const_cast<Request*>(std::as_const(*this).marking_cancel(key));
  }
  // The broker's latest word on the order kept under `key`: its version before a cancel
  // marked it, while the mark stands.
  const kestrova_core::types::Order* broker_word(const Key& key) const;

  std::map<Key, kestrova_core::types::Order> latest_;
  // The rows of the orders whose rows without a version are not keyed by their order id.
  std::map<Key, std::string> rows_;
  // The orders sent through this log: their names until the log has written them.
  std::uint64_t sends_ = 0;
  // The orders logged as sent that no report is taken for any more: a later order was sent
  // under the same client order id.
  std::set<Key> superseded_sends_;
  // A client order id an order was renamed from as it was sent, with the new name: the
  // broker's reports under that id are of that order.
  std::map<std::string, std::string> renamed_;
  // The other way: the id the broker knows a renamed order by.
  std::map<std::string, std::string> broker_names_;
  std::vector<Request> requests_;  // in sending order
};

}  // namespace kestrova2::order_logger
