#include "app/src/trading/latest_orders.h"

#include "core/src/text.h"

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace kestrova2::order_logger {

namespace {

using kestrova_core::types::Order;

// The statuses the page treats as final, and the app's own mark of an end not known.
constexpr std::array<std::string_view, 7> kEnded{"FILLED",   "COMPLETED", "CANCELLED", "CANCELED",
                                                 "REJECTED", "EXPIRED",   kUnknownStatus};

bool is_unknown_end(const Order& o) { return o.status == kUnknownStatus; }

// Whether the known version carries a higher version number than `report`: the report
// is then a late copy of an earlier state of the order.
bool superseded(const Order& report, const Order& known) {
  return report.version && known.version && *report.version < *known.version;
}

// Whether what the known version says the order filled at still holds for the report: it
// says no other filled quantity. A price is paid for one filled quantity; a word that says
// another and no price leaves the price unknown rather than show the earlier fill's.
bool same_fill(const Order& known, const Order& report) {
  return !report.filledQuantity || report.filledQuantity == known.filledQuantity;
}

// The known version with every member the report carries put over it; the members only
// a status sets, and the version number, are the report's alone, and so are the fill price
// and remaining quantity when the report says another filled quantity.
Order completed(const Order& known, const Order& report) {
  Order out = known;
  boost::mp11::mp_for_each<boost::describe::describe_members<Order, boost::describe::mod_public>>([&](auto member) {
    const auto& value = report.*decltype(member)::pointer;
    if (value) out.*decltype(member)::pointer = value;
  });
  if (!same_fill(known, report)) {
    out.averagePrice = report.averagePrice;
    out.remainingQuantity = report.remainingQuantity;
  }
  out.version = report.version;
  out.finalStatus = report.finalStatus;
  out.rejectReason = report.rejectReason;
  out.transactionTime = report.transactionTime;
  return out;
}

// What a later word of an order keeps of its known version when it does not say it: what
// the order is never changes (its ids, the client id that placed it, its size, what it
// filled), and what it filled at holds as long as its filled quantity is the one known.
void keep_unsaid(const Order& known, Order& report) {
  const auto keep = [](auto& said, const auto& was) {
    if (!said && was) said = was;
  };
  keep(report.orderId, known.orderId);
  keep(report.orderChainId, known.orderChainId);
  keep(report.orderCode, known.orderCode);
  keep(report.clientOrderId, known.clientOrderId);
  keep(report.clientId, known.clientId);
  keep(report.quantity, known.quantity);
  const bool fill_holds = same_fill(known, report);
  keep(report.filledQuantity, known.filledQuantity);
  if (fill_holds) {
    keep(report.averagePrice, known.averagePrice);
    keep(report.remainingQuantity, known.remainingQuantity);
  }
}

}  // namespace

bool is_sent_unreported(const Order& order) {
  return order.status == kUnknownStatus && order.rejectReason == kSentReason;
}

std::string order_key(const Order& order) {
  if (order.orderChainId && !order.orderChainId->empty()) return *order.orderChainId;
  if (order.orderId && !order.orderId->empty()) return *order.orderId;
  return {};
}

bool has_ended(const Order& order) {
  if (order.finalStatus == true) return true;
  if (!order.status) return false;
  for (const auto status : kEnded) {
    if (*order.status == status) return true;
  }
  return false;
}

const Order* LatestOrders::find(std::string_view account, const std::string& key) const {
  const auto it = latest_.find(Key{std::string(account), key});
  return it == latest_.end() ? nullptr : &it->second;
}

namespace {

// The client order id an order's name was made from as it was sent ("1000" for "1000~2"),
// when it was renamed; empty otherwise.
std::string renamed_from(const Order& order, std::string_view key) {
  if (!order.clientOrderId || order.clientOrderId->empty()) return {};
  const std::string& sent_as = *order.clientOrderId;
  if (key.size() < sent_as.size() + 2 || !key.starts_with(sent_as) || key[sent_as.size()] != '~') return {};
  const auto suffix = key.substr(sent_as.size() + 1);
  if (suffix.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return sent_as;
}

// Whether two texts an order carries say the same (either not said: no contradiction).
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b, bool fold) {
  if (!a || !b) return true;
  return fold ? kestrova_core::text::to_upper(*a) == kestrova_core::text::to_upper(*b) : *a == *b;
}

// Whether `report` may be a word on `sent`: nothing it says of the order contradicts it.
bool may_be_of(const Order& sent, const Order& report) {
  if (sent.clientId && report.clientId && *sent.clientId != *report.clientId) return false;
  return same_text(sent.instrument, report.instrument, true) && same_text(sent.side, report.side, false);
}

}  // namespace

void LatestOrders::remember(std::string_view account, const Order& order, std::string_view row) {
  std::string key = order_key(order);
  if (key.empty()) return;
  Key where{std::string(account), std::move(key)};
  auto [it, added] = latest_.try_emplace(where, order);
  if (!added && !superseded(order, it->second)) it->second = order;
  if (!row.empty()) rows_[where] = std::string(row);
  // An order renamed as it was sent, read back: the broker's reports under the id it was sent
  // under are of it, unless an order sent later under that id was renamed too.
  if (const auto sent_as = renamed_from(order, where.second); !sent_as.empty()) {
    broker_names_[where.second] = sent_as;
    const auto known = renamed_.find(sent_as);
    const Order* other = nullptr;
    if (known != renamed_.end()) {
      for (const auto& [at, o] : latest_) {
        if (at.second == known->second) other = &o;
      }
    }
    if (other == nullptr || other->issueTime.value_or("") <= order.issueTime.value_or("")) {
      renamed_[sent_as] = where.second;
    }
  }
}

LatestOrders::Key LatestOrders::kept_as(std::string_view account, std::string_view key) const {
  Key order{std::string(account), std::string(key)};
  if (const auto renamed = renamed_.find(order.second); renamed != renamed_.end() && find(account, renamed->second)) {
    order.second = renamed->second;
  }
  return order;
}

std::string LatestOrders::row_of(const Key& key) const {
  const auto it = rows_.find(key);
  return it != rows_.end() ? it->second : std::string();
}

std::optional<LatestOrders::Key> LatestOrders::known_of(std::string_view account, const Order& report) const {
  const auto key = order_key(report);
  if (find(account, key) != nullptr) return Key{std::string(account), key};
  if (report.account && !report.account->empty() && *report.account != account && find(*report.account, key)) {
    return Key{*report.account, key};
  }
  return std::nullopt;
}

const LatestOrders::Request* LatestOrders::marking_cancel(const Key& key) const {
  const auto it = latest_.find(key);
  if (it == latest_.end()) return nullptr;
  for (auto request = requests_.rbegin(); request != requests_.rend(); ++request) {
    if (request->cancel && request->order == key && request->before && !request->reported) {
      return it->second == request->logged ? &*request : nullptr;
    }
  }
  return nullptr;
}

const Order* LatestOrders::broker_word(const Key& key) const {
  const auto it = latest_.find(key);
  if (it == latest_.end()) return nullptr;
  const Request* marking = marking_cancel(key);
  return marking != nullptr ? &*marking->before : &it->second;
}

void LatestOrders::take_renamed(Order& report) const {
  if (!report.clientOrderId || report.clientOrderId->empty()) return;
  const auto it = renamed_.find(*report.clientOrderId);
  // Only a report under the id itself: the broker has given the order no id of its own.
  if (it == renamed_.end() || order_key(report) != *report.clientOrderId) return;
  for (const auto& [where, order] : latest_) {
    if (where.second != it->second) continue;
    if (!may_be_of(order, report)) return;
    report.orderId = it->second;
    report.orderChainId = it->second;
    return;
  }
}

std::vector<LoggedVersion> LatestOrders::take_reported(std::string_view account, std::vector<Order>& orders) {
  std::vector<LoggedVersion> news;
  for (auto& order : orders) {
    take_renamed(order);
    std::optional<Key> where = known_of(account, order);
    // The version logged as it was sent, when the broker names the order by another id.
    std::optional<Key> sent_as;
    if (!where) {
      sent_as = sent_version_of(order);
      where = sent_as;
    }
    const Order* known = where ? &latest_.at(*where) : nullptr;
    if (known != nullptr) {
      // What the broker last said of the order, under a cancel's mark if there is one.
      const Order& word = *broker_word(*where);
      // A late copy of an earlier state is no news: the order stands as the broker last
      // said it, under the mark of a cancel sent since.
      if (superseded(order, word)) {
        order = *known;
        continue;
      }
      if (!order.instrument) order = completed(word, order);
      keep_unsaid(word, order);
      if (word.issueTime && !word.issueTime->empty() &&
          (sent_as || !order.issueTime || order.issueTime->empty() || *word.issueTime < *order.issueTime)) {
        // The earliest time known; for an order sent here, the time it was sent.
        order.issueTime = word.issueTime;
      }
      // The order's time never goes back below the one it was last shown with, or a later
      // word of it would read as older: a broker that gives no time of its own, and the
      // broker's word after a mark of an end not known (the mark was this app's guess, and
      // what the broker says afterwards is the news).
      const bool news_after_mark = is_unknown_end(word) && !is_unknown_end(order);
      if (word.transactionTime &&
          (!order.transactionTime || (news_after_mark && *order.transactionTime < *word.transactionTime))) {
        order.transactionTime = word.transactionTime;
      }
      // A copy of what the broker said before a cancel marked the order, saying nothing new
      // (a list pushed again): the mark stands, and the order is shown as it (the cancel is
      // still on its way).
      if (&word != known && order == word) {
        order = *known;
        continue;
      }
      // A word of the order as it stood before the mark (a status or fill that was on its way
      // as the cancel went out): logged as the broker said it, and the mark stands over it,
      // shown and logged again, while the cancel waits for its answer, and once the broker took
      // it, for a word without a version (which cannot tell it was said after the cancel was
      // taken; a gateway says it took a cancel once it has cancelled the order).
      Request* marking = &word != known ? marking_cancel(*where) : nullptr;
      const bool before_the_cancel =
          marking != nullptr && (!marking->answer || (*marking->answer == Answer::Taken && !order.version));
      if (before_the_cancel && !has_ended(order) && order.status == word.status) {
        const std::string row = row_of(*where);
        news.push_back(LoggedVersion{order, row});
        marking->before = order;
        order.status = std::string(kCancelSentStatus);
        latest_[*where] = order;
        marking->logged = order;
        Order mark = order;
        mark.version.reset();
        news.push_back(LoggedVersion{std::move(mark), row});
        continue;
      }
    }
    const std::string row = where ? row_of(*where) : std::string();
    if (known == nullptr || *known != order || sent_as) news.push_back(LoggedVersion{order, row});
    const Key now_known{std::string(account), order_key(order)};
    remember(account, order, row);
    if (sent_as && *sent_as != now_known) {
      latest_.erase(*sent_as);
      rows_.erase(*sent_as);
      for (auto& [sent_under, name] : renamed_) {
        if (name == sent_as->second) name = now_known.second;
      }
    }
    // The requests of the order have the broker's word on it.
    for (auto& request : requests_) {
      if (request.order == now_known || (sent_as && request.order == *sent_as)) request.reported = true;
    }
  }
  return news;
}

std::optional<LatestOrders::Key> LatestOrders::sent_version_of(const Order& report) const {
  if (!report.clientOrderId || report.clientOrderId->empty()) return std::nullopt;
  // Of the orders sent under that client order id, the one sent last: an id handed out again
  // names the order it was handed out for last.
  std::optional<Key> found;
  const Order* latest = nullptr;
  for (const auto& [where, order] : latest_) {
    if (!is_sent_unreported(order) || order.clientOrderId != report.clientOrderId) continue;
    if (superseded_sends_.contains(where) || !may_be_of(order, report)) continue;
    if (latest == nullptr || latest->issueTime.value_or("") < order.issueTime.value_or("")) {
      found = where;
      latest = &order;
    }
  }
  return found;
}

namespace {

// How a line names an order: its key, then what the orders panel shows of it.
std::string request_name(const Order& order, const std::string& key) {
  std::string what;
  const auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!what.empty()) what += ' ';
    what += part;
  };
  add(order.instrument.value_or(""));
  add(order.side.value_or(""));
  add(order.type.value_or(""));
  if (order.quantity) add(fmt::format("{}", std::fabs(*order.quantity)));
  if (order.limitPrice) add(fmt::format("@ {}", *order.limitPrice));
  return what.empty() ? fmt::format("order {}", key) : fmt::format("order {} ({})", key, what);
}

// An order as it was sent is known by the ids it had then: the client order id stands for
// the order id a broker had not given yet, and that for the chain's.
void name_as_sent(Order& order) {
  if (!order.orderId || order.orderId->empty()) order.orderId = order.clientOrderId;
  if (!order.orderChainId || order.orderChainId->empty()) order.orderChainId = order.orderId;
}

}  // namespace

LatestOrders::Request* LatestOrders::open_request(bool cancel, const Key& order) {
  // The earliest request of the order still without its answer.
  for (auto& request : requests_) {
    if (request.cancel == cancel && request.order == order && !request.answer) return &request;
  }
  return nullptr;
}

LoggedVersion LatestOrders::sending(std::string_view account, Order sent, std::string sent_at) {
  // Requests settled for good are no longer kept.
  std::erase_if(requests_, [](const Request& r) {
    return r.answer && (r.reported || *r.answer == Answer::Refused);
  });
  name_as_sent(sent);
  if (!sent.issueTime || sent.issueTime->empty()) sent.issueTime = std::move(sent_at);
  sent.status = std::string(kUnknownStatus);
  sent.rejectReason = std::string(kSentReason);
  sent.finalStatus.reset();
  std::string key = order_key(sent);
  if (key.empty()) return LoggedVersion{sent, {}};
  // The broker's reports under this client order id are of this order from now on.
  for (const auto& [where, order] : latest_) {
    if (is_sent_unreported(order) && order.clientOrderId == sent.clientOrderId && may_be_of(order, sent)) {
      superseded_sends_.insert(where);
    }
  }
  const auto known_anywhere = [&](const std::string& name) {
    return std::any_of(latest_.begin(), latest_.end(), [&](const auto& entry) { return entry.first.second == name; });
  };
  if (known_anywhere(key)) {
    // An id another order of the day is known by, handed out again: this order is another.
    std::string name;
    for (int n = 2; name.empty() || known_anywhere(name); ++n) name = fmt::format("{}~{}", key, n);
    if (sent.clientOrderId && !sent.clientOrderId->empty()) {
      renamed_[*sent.clientOrderId] = name;
      broker_names_[name] = *sent.clientOrderId;
    }
    sent.orderId = name;
    sent.orderChainId = name;
    key = std::move(name);
  }
  const Key where{std::string(account), key};
  std::string row = fmt::format("{}{}", kNewKeyPrefix, ++sends_);
  latest_.insert_or_assign(where, sent);
  rows_.insert_or_assign(where, row);
  requests_.push_back(Request{false, where, request_name(sent, key), std::nullopt, false, std::nullopt, sent});
  return LoggedVersion{std::move(sent), std::move(row)};
}

std::optional<LoggedVersion> LatestOrders::order_answered(std::string_view account, const Order& sent, Answer answer,
                                                          std::string_view why) {
  Order as_logged = sent;
  name_as_sent(as_logged);
  // The latest request of the order sent under that client order id (or that key) still
  // without its answer.
  Request* request = nullptr;
  for (auto it = requests_.rbegin(); it != requests_.rend() && request == nullptr; ++it) {
    if (it->cancel || it->answer || it->order.first != account) continue;
    const bool same = as_logged.clientOrderId ? it->logged.clientOrderId == as_logged.clientOrderId
                                              : it->order.second == order_key(as_logged);
    if (same) request = &*it;
  }
  if (request == nullptr) return std::nullopt;
  request->answer = answer;
  if (answer != Answer::Refused || request->reported) return std::nullopt;
  const auto it = latest_.find(request->order);
  if (it == latest_.end() || !is_sent_unreported(it->second)) return std::nullopt;
  it->second.status = "REJECTED";
  it->second.finalStatus = true;
  it->second.rejectReason = std::string(why);
  return LoggedVersion{it->second, row_of(request->order)};
}

std::optional<LoggedVersion> LatestOrders::cancel_sending(std::string_view account, std::string_view key) {
  const Key order = kept_as(account, key);
  const auto it = latest_.find(order);
  const bool working = it != latest_.end() && !has_ended(it->second);
  Request request{true, order, "the cancel of " + (it != latest_.end() ? request_name(it->second, order.second)
                                                                        : fmt::format("order {}", key)),
                  std::nullopt, false, std::nullopt, {}};
  if (!working) {
    // Nothing to log of an order not known working here; the request is still waited for.
    requests_.push_back(std::move(request));
    return std::nullopt;
  }
  request.before = it->second;
  it->second.status = std::string(kCancelSentStatus);
  request.logged = it->second;
  requests_.push_back(std::move(request));
  Order mark = it->second;
  mark.version.reset();
  return LoggedVersion{std::move(mark), row_of(order)};
}

std::optional<LoggedVersion> LatestOrders::cancel_answered(std::string_view account, std::string_view key,
                                                           Answer answer) {
  Request* request = open_request(true, kept_as(account, key));
  if (request == nullptr) return std::nullopt;
  request->answer = answer;
  if (answer != Answer::Refused || request->reported || !request->before) return std::nullopt;
  const auto it = latest_.find(request->order);
  if (it == latest_.end() || it->second != request->logged) return std::nullopt;
  it->second = *request->before;
  return LoggedVersion{it->second, row_of(request->order)};
}

std::string LatestOrders::name_at_broker(std::string_view key) const {
  const auto it = broker_names_.find(std::string(key));
  return it != broker_names_.end() ? it->second : std::string(key);
}

Outstanding LatestOrders::outstanding() const {
  Outstanding out;
  for (const auto& request : requests_) {
    if (request.reported || request.answer == Answer::Refused) continue;
    if (!request.answer || *request.answer == Answer::NotKnown) out.unanswered = true;
    if (request.answer == Answer::Taken) out.unreported = true;
    out.not_known.push_back(request.name);
  }
  return out;
}

namespace {

std::set<std::string> keys_of(const std::vector<Order>& orders) {
  std::set<std::string> keys;
  for (const auto& order : orders) keys.insert(order_key(order));
  return keys;
}

}  // namespace

std::vector<Order> LatestOrders::working_beside(std::string_view account, const std::vector<Order>& listed) const {
  const auto listed_keys = keys_of(listed);
  std::vector<Order> out;
  for (const auto& [where, order] : latest_) {
    if (where.first == account && !has_ended(order) && !listed_keys.contains(where.second)) out.push_back(order);
  }
  return out;
}

std::vector<LoggedVersion> LatestOrders::unknown_ends(std::string_view account, const std::vector<Order>& listed,
                                                     const std::set<std::string>* among) {
  const auto listed_keys = keys_of(listed);
  std::vector<LoggedVersion> out;
  for (auto& [where, order] : latest_) {
    if (where.first != account || has_ended(order) || listed_keys.contains(where.second)) continue;
    if (among != nullptr && !among->contains(where.second)) continue;
    // Its times stay: the mark says nothing of when the order ended, and the order keeps the
    // time it was shown with.
    order.status = std::string(kUnknownStatus);
    order.finalStatus = true;
    order.rejectReason = std::string(kUnknownEndReason);
    out.push_back(LoggedVersion{order, row_of(where)});
  }
  return out;
}

}  // namespace kestrova2::order_logger
