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

void LatestOrders::remember(std::string_view account, const Order& order) {
  std::string key = order_key(order);
  if (key.empty()) return;
  auto [it, added] = latest_.try_emplace(Key{std::string(account), std::move(key)}, order);
  if (!added && !superseded(order, it->second)) it->second = order;
}

const Order* LatestOrders::known_of(std::string_view account, const Order& report) const {
  const auto key = order_key(report);
  if (const Order* known = find(account, key)) return known;
  if (report.account && !report.account->empty() && *report.account != account) return find(*report.account, key);
  return nullptr;
}

std::vector<LoggedVersion> LatestOrders::take_reported(std::string_view account, std::vector<Order>& orders) {
  std::vector<LoggedVersion> news;
  for (auto& order : orders) {
    const Order* known = known_of(account, order);
    // The version logged as it was sent, when the broker names the order by another id.
    std::optional<Key> sent_as;
    if (known == nullptr) {
      sent_as = sent_version_of(order);
      if (sent_as) known = &latest_.at(*sent_as);
    }
    if (known != nullptr) {
      if (!order.instrument) order = completed(*known, order);
      // A late copy of an earlier state takes nothing of a later one.
      if (!superseded(order, *known)) keep_unsaid(*known, order);
      if (known->issueTime && !known->issueTime->empty() &&
          (!order.issueTime || order.issueTime->empty() || *known->issueTime < *order.issueTime)) {
        order.issueTime = known->issueTime;
      }
      // The order's time never goes back below the one it was last shown with, or a later
      // word of it would read as older: a broker that gives no time of its own, and the
      // broker's word after a mark of an end not known (the mark was this app's guess, and
      // what the broker says afterwards is the news).
      const bool news_after_mark = is_unknown_end(*known) && !is_unknown_end(order);
      if (known->transactionTime && !superseded(order, *known) &&
          (!order.transactionTime || (news_after_mark && *order.transactionTime < *known->transactionTime))) {
        order.transactionTime = known->transactionTime;
      }
    }
    if (known == nullptr || *known != order || sent_as) {
      news.push_back(LoggedVersion{order, sent_as ? std::optional<SentRow>(SentRow{sent_as->first, sent_as->second})
                                                  : std::nullopt});
    }
    const Key now_known{std::string(account), order_key(order)};
    remember(account, order);
    if (sent_as && *sent_as != now_known) latest_.erase(*sent_as);
    // The requests of the order have the broker's word on it.
    for (auto& request : requests_) {
      if (request.order == now_known || (sent_as && request.order == *sent_as)) request.reported = true;
    }
  }
  return news;
}

std::optional<LatestOrders::Key> LatestOrders::sent_version_of(const Order& report) const {
  if (!report.clientOrderId || report.clientOrderId->empty()) return std::nullopt;
  const auto same_text = [](const std::optional<std::string>& a, const std::optional<std::string>& b, bool fold) {
    if (!a || !b) return true;  // not said: no contradiction
    return fold ? kestrova_core::text::to_upper(*a) == kestrova_core::text::to_upper(*b) : *a == *b;
  };
  for (const auto& [where, order] : latest_) {
    if (!is_sent_unreported(order) || order.clientOrderId != report.clientOrderId) continue;
    if (order.clientId && report.clientId && *order.clientId != *report.clientId) continue;
    if (!same_text(order.instrument, report.instrument, true) || !same_text(order.side, report.side, false)) continue;
    return where;
  }
  return std::nullopt;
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

Order LatestOrders::sending(std::string_view account, Order sent, std::string sent_at) {
  // Requests settled for good are no longer kept.
  std::erase_if(requests_, [](const Request& r) {
    return r.answer && (r.reported || *r.answer == Answer::Refused);
  });
  name_as_sent(sent);
  if (!sent.issueTime || sent.issueTime->empty()) sent.issueTime = std::move(sent_at);
  sent.status = std::string(kUnknownStatus);
  sent.rejectReason = std::string(kSentReason);
  sent.finalStatus.reset();
  const std::string key = order_key(sent);
  if (!key.empty()) {
    latest_.insert_or_assign(Key{std::string(account), key}, sent);
    requests_.push_back(Request{false, Key{std::string(account), key}, request_name(sent, key), std::nullopt, false,
                                std::nullopt, sent});
  }
  return sent;
}

std::optional<Order> LatestOrders::order_answered(std::string_view account, const Order& sent, Answer answer,
                                                  std::string_view why) {
  Order as_logged = sent;
  name_as_sent(as_logged);
  const Key key{std::string(account), order_key(as_logged)};
  Request* request = open_request(false, key);
  if (request == nullptr) return std::nullopt;
  request->answer = answer;
  if (answer != Answer::Refused || request->reported) return std::nullopt;
  const auto it = latest_.find(key);
  if (it == latest_.end() || !is_sent_unreported(it->second)) return std::nullopt;
  it->second.status = "REJECTED";
  it->second.finalStatus = true;
  it->second.rejectReason = std::string(why);
  return it->second;
}

std::optional<Order> LatestOrders::cancel_sending(std::string_view account, std::string_view key) {
  const Key order{std::string(account), std::string(key)};
  const auto it = latest_.find(order);
  const bool working = it != latest_.end() && !has_ended(it->second);
  Request request{true, order, "the cancel of " + (it != latest_.end() ? request_name(it->second, std::string(key))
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
  return it->second;
}

std::optional<Order> LatestOrders::cancel_answered(std::string_view account, std::string_view key, Answer answer) {
  Request* request = open_request(true, Key{std::string(account), std::string(key)});
  if (request == nullptr) return std::nullopt;
  request->answer = answer;
  if (answer != Answer::Refused || request->reported || !request->before) return std::nullopt;
  const auto it = latest_.find(request->order);
  if (it == latest_.end() || it->second != request->logged) return std::nullopt;
  it->second = *request->before;
  return it->second;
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

std::vector<Order> LatestOrders::unknown_ends(std::string_view account, const std::vector<Order>& listed,
                                              const std::set<std::string>* among) {
  const auto listed_keys = keys_of(listed);
  std::vector<Order> out;
  for (auto& [where, order] : latest_) {
    if (where.first != account || has_ended(order) || listed_keys.contains(where.second)) continue;
    if (among != nullptr && !among->contains(where.second)) continue;
    // Its times stay: the mark says nothing of when the order ended, and the order keeps the
    // time it was shown with.
    order.status = std::string(kUnknownStatus);
    order.finalStatus = true;
    order.rejectReason = std::string(kUnknownEndReason);
    out.push_back(order);
  }
  return out;
}

}  // namespace kestrova2::order_logger
