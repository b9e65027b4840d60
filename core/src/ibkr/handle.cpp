#include "core/src/ibkr/handle.h"

#include "core/src/diag.h"
#include "core/src/ibkr/fetch.h"
#include "core/src/ibkr/types.h"
#include "platform/runtime/try.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestrova_core::ibkr {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;
using broker::Error;
using broker::Result;

namespace {

constexpr std::string_view kDisconnected = "IBKR client disconnected";
constexpr std::string_view kNotConnected = "Not connected";

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::ConfigError(std::move(text))); }
// A cancel this handle will not send, for a reason of the order's own.
std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::Refused(std::move(text))); }

// The gateway's words for the order entry's. Order types missing here are refused; a time
// in force the gateway does not take on a stock order goes out as DAY.
constexpr broker::WordTable<broker::Side> kActions[] = {{broker::Side::Buy, "BUY"}, {broker::Side::Sell, "SELL"}};
constexpr broker::WordTable<broker::OrderType> kOrderTypes[] = {{broker::OrderType::Market, "MKT"},
                                                        {broker::OrderType::Limit, "LMT"}};
constexpr broker::WordTable<broker::TimeInForce> kTimesInForce[] = {{broker::TimeInForce::Day, "DAY"},
                                                            {broker::TimeInForce::Gtc, "GTC"},
                                                            {broker::TimeInForce::Gtx, "DAY"},
                                                            {broker::TimeInForce::Ioc, "IOC"}};

// The gateway's own "Order Canceled - reason: ..." for the order: the cancel took effect,
// whether or not a "Cancelled" status follows.
constexpr int kOrderCanceled = 202;

// Gateway codes that answer a cancel without refusing it: 399 is an order warning.
bool refuses_cancel(const tws::ErrorNotice& e) { return !e.is_notice() && e.code != kOrderCanceled && e.code != 399; }

// The order record of an order as this handle sends it.
tws::OpenOrder as_placed(tws::OrderId id, int client_id, const tws::Contract& contract, const tws::Order& order) {
  tws::OpenOrder placed;
  placed.order_id = id;
  placed.client_id = client_id;
  placed.contract = contract;
  placed.action = order.action;
  placed.total_quantity = order.total_quantity;
  placed.order_type = order.order_type;
  placed.lmt_price = order.lmt_price;
  placed.aux_price = order.aux_price;
  placed.tif = order.tif;
  placed.account = order.account;
  return placed;
}

// The status word of an open-order record and of a status record.
const std::string& status_word(const tws::OpenOrder& order) { return order.order_state_status; }
const std::string& status_word(const tws::OrderStatus& status) { return status.status; }

// "No security definition has been found for the request".
constexpr int kNoSecurityDefinition = 200;

}  // namespace

// ---------------------------------------------------------------------------------------

void EventSlot::set(broker::EventSender s) {
  std::lock_guard lock(mutex);
  sender.emplace(std::move(s));
}

void EventSlot::clear() {
  std::optional<broker::EventSender> dropped;
  std::lock_guard lock(mutex);
  dropped.swap(sender);
}

bool EventSlot::send(broker::BrokerEvent event) {
  std::lock_guard lock(mutex);
  return sender && sender->send(std::move(event));
}

// ---------------------------------------------------------------------------------------

bool rejects_order(const tws::ErrorNotice& notice) {
  if (notice.id < 0) return false;
  switch (notice.code) {
    case 103:  // duplicate order id
    case 109:  // price outside the percentage constraints
    case 110:  // price off the minimum price variation
    case 111:  // time in force and order type incompatible
    case 113:  // time in force must be DAY for this order type
    case 116:  // destination exchange closed
    case 200:  // no security definition for the order's contract
    case 201:  // order rejected
    case 203:  // security not available or allowed for this account
      return true;
    default:
      return false;
  }
}

std::string security_type_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},    {"OPT", "Option"},          {"FUT", "Future"},     {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},     {"WAR", "Warrant"},
      {"BOND", "Bond"},    {"CMDTY", "Commodity"},     {"NEWS", "News"},      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
  };
  for (const auto& [tws_code, name] : kNames) {
    if (code == tws_code) return std::string(name);
  }
  return fmt::format("Other(\"{}\")", code);
}

std::optional<std::string> chain_key(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr std::uint64_t kLimit = 9223372036854775808ULL;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (const char ch : text) {
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  if (magnitude == 0) return std::string("0");
  return (negative ? "-" : "") + std::to_string(magnitude);
}

kt::SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
  const auto& c = description.contract;
  kt::SymbolSuggest s;
  s.id = std::to_string(c.con_id);
  s.symbol = c.symbol;
  if (!c.description.empty()) s.description = c.description;
  s.instrument_type = security_type_name(c.sec_type);
  s.exchange = "SMART";  // orders are routed through SMART whatever the primary exchange
  return s;
}

kt::Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
  const auto& c = details.contract;
  kt::Instrument i;
  i.id = std::to_string(c.con_id);
  i.symbol = c.symbol;
  i.description = c.description.empty() ? details.long_name : c.description;
  i.type = security_type_name(c.sec_type);
  i.currency = c.currency;
  if (details.min_tick > 0.0) i.priceIncrement = details.min_tick;
  if (!c.multiplier.empty()) {
    double value = 0.0;
    const auto* end = c.multiplier.data() + c.multiplier.size();
    const auto [ptr, ec] = std::from_chars(c.multiplier.data(), end, value);
    if (ec == std::errc() && ptr == end) i.multiplier = value;
  }
  std::string hours;
  hours.reserve(details.trading_hours.size() + 8);
  for (const char ch : details.trading_hours) {
    hours += ch;
    if (ch == ';') hours += ' ';
  }
  i.tradingHours = std::move(hours);
  return i;
}

std::string shown_as(const kt::Order& order) {
  if (!order.instrument || order.instrument->empty()) return {};
  std::string out = *order.instrument;
  for (const auto& word : {order.side, order.type}) {
    if (word && !word->empty()) out += " " + *word;
  }
  if (const auto q = order.quantity; q && std::isfinite(*q)) {
    out += *q == std::trunc(*q) ? fmt::format(" {:.0f}", *q) : fmt::format(" {:.2f}", *q);
  }
  if (const auto p = order.limitPrice; p && std::isfinite(*p)) out += fmt::format(" @ {:.2f}", *p);
  return out;
}

// ---------------------------------------------------------------------------------------

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::TwsClient> client,
                       std::string account, Timings timings, std::shared_ptr<EventSlot> events)
    : shutdown_(shutdown ? std::move(shutdown) : std::make_shared<std::atomic<bool>>(false)),
      client_id_(client ? std::optional<std::int64_t>(client->client_id()) : std::nullopt),
      tws_client_(std::move(client)),
      account_(std::move(account)),
      timings_(timings),
      events_(events ? std::move(events) : std::make_shared<EventSlot>()) {}

Result<std::shared_ptr<tws::TwsClient>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!tws_client_) return fail(std::string(kDisconnected));
  return tws_client_;
}

Result<std::shared_ptr<tws::TwsClient>> IbkrHandle::live_client() const {
  auto c = TRY(client());
  if (!c->is_connected()) return fail(std::string(kNotConnected));
  return c;
}

std::optional<bool> IbkrHandle::link_alive() const {
  const auto c = client();
  return c.has_value() && (*c)->is_connected();
}

std::string IbkrHandle::account() const {
  std::shared_lock lock(account_mutex_);
  return account_;
}

std::optional<tws::OpenOrder> IbkrHandle::placed_order(tws::OrderId id) const {
  std::lock_guard lock(placed_mutex_);
  const auto it = placed_.find(id);
  if (it == placed_.end()) return std::nullopt;
  return it->second;
}

void IbkrHandle::note_order(const std::string& chain_id, KnownOrder order) const {
  std::lock_guard lock(known_mutex_);
  note_order_locked(chain_id, std::move(order));
}

void IbkrHandle::note_order_locked(const std::string& chain_id, KnownOrder order) const {
  auto [it, added] = known_.try_emplace(chain_id, order);
  if (added) return;
  // A word without the order's description (a status) keeps the name it was shown with.
  if (order.shown_as.empty()) order.shown_as = std::move(it->second.shown_as);
  if (order.reported_as.empty()) order.reported_as = std::move(it->second.reported_as);
  it->second = std::move(order);
}

bool IbkrHandle::hears_of(const kt::Order& order) const {
  return !order.clientId || !client_id_ || *order.clientId == *client_id_;
}

void IbkrHandle::note_orders(const std::vector<tws::OpenOrderItem>& open,
                             const std::vector<tws::CompletedOrder>& completed) const {
  std::lock_guard lock(known_mutex_);
  for (const auto& item : open) {
    std::visit(
        [&](const auto& m) {
          KnownOrder noted{m.order_id, m.client_id, !types::is_final_status(status_word(m)), {}};
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, tws::OpenOrder>) {
            noted.shown_as = shown_as(types::order_from_ibkr(m));
          }
          note_order_locked(types::order_identity(m.perm_id, m.order_id), std::move(noted));
        },
        item);
  }
  for (const auto& done : completed) {
    auto& known = known_[types::order_identity(done.perm_id, 0)];  // its order id stays, when known
    known.open = false;
    if (known.shown_as.empty()) known.shown_as = shown_as(types::order_from_completed(done));
  }
}

std::optional<KnownOrder> IbkrHandle::known_order(const std::string& chain_id) const {
  std::lock_guard lock(known_mutex_);
  const auto it = known_.find(chain_id);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void IbkrHandle::recall_orders(std::span<const kt::Order> last_known) const {
  std::lock_guard lock(known_mutex_);
  for (const auto& order : last_known) {
    const auto key = chain_key(order.orderChainId.value_or(""));
    const auto order_id = order.clientOrderId ? chain_key(*order.clientOrderId) : std::nullopt;
    if (!key || !order_id) continue;
    std::int64_t id = 0;
    std::from_chars(order_id->data(), order_id->data() + order_id->size(), id);
    if (id < std::numeric_limits<tws::OrderId>::min() || id > std::numeric_limits<tws::OrderId>::max()) continue;
    if (known_.try_emplace(*key, KnownOrder{static_cast<tws::OrderId>(id), order.clientId, true, shown_as(order)})
            .second) {
      recalled_.insert(*key);
    }
  }
}

std::string IbkrHandle::order_time(const std::string& chain_id, const std::optional<std::string>& broker_time) const {
  std::lock_guard lock(times_mutex_);
  auto [it, added] = times_.try_emplace(chain_id);
  if (added) {
    it->second = broker_time ? *broker_time
                             : date::format("%FT%TZ", std::chrono::time_point_cast<std::chrono::milliseconds>(
                                                          std::chrono::system_clock::now()));
  }
  return it->second;
}

void IbkrHandle::stamp_time(kt::Order& order) const {
  order.issueTime = order_time(order.orderChainId.value_or(""), order.issueTime);
}

Result<std::string> IbkrHandle::place_order(const broker::OrderRequest& request) const {
  const auto contract = tws::Contract::stock(request.symbol);
  const auto order_type = broker::word_for(kOrderTypes, request.type);
  if (!order_type) return fail(fmt::format("Unsupported order type: {}", broker::order_type_name(request.type)));
  if (request.type == broker::OrderType::Limit && !request.limit_price) {
    return fail("Limit price required for LIMIT orders");
  }
  tws::Order order;
  order.action = std::string(*broker::word_for(kActions, request.side));
  order.order_type = std::string(*order_type);
  if (request.type == broker::OrderType::Limit) order.lmt_price = *request.limit_price;
  order.total_quantity = request.quantity;
  order.tif = std::string(*broker::word_for(kTimesInForce, request.time_in_force));
  order.account = account();

  std::optional<tws::Subscription> replies;
  std::uint64_t unreadable_before = 0;
  tws::OrderId id = 0;
  const auto watcher = send_watcher();
  // The order as it goes out: under its order id, the id its reports carry until the
  // gateway gives it a permanent id, and the TWS order id every report of it carries.
  kt::Order sent;
  const auto answered = [&](Result<std::string> answer) {
    if (watcher) watcher->order_answered(sent, answer);
    return answer;
  };
  {
    const auto c = TRY(live_client());
    id = c->next_order_id();  // spent even when the send fails
    const auto placed = as_placed(id, c->client_id(), contract, order);
    {
      // Kept before sending: the gateway's answer may come before the send returns.
      std::lock_guard lock(placed_mutex_);
      placed_.insert_or_assign(id, placed);
    }
    sent = types::order_from_ibkr(placed);
    sent.status.reset();  // nothing is said of it yet
    note_order(std::to_string(id), KnownOrder{id, c->client_id(), true, shown_as(sent)});
    unreadable_before = c->decode_failures();
    if (watcher) watcher->order_sending(sent);
    auto sending = c->place_order(id, contract, order);
    if (!sending) {
      note_order(std::to_string(id), KnownOrder{id, c->client_id(), false, {}});
      {
        std::lock_guard lock(placed_mutex_);
        placed_.erase(id);
      }
      return answered(fail(fmt::format("Failed to place order: {}", sending.error().text)));
    }
    replies.emplace(std::move(*sending));
  }  // the wait holds no client copy, so a disconnect closes the connection and ends it

  // The order went out: only the gateway's first word on it says it arrived. Its later
  // states, a rejection included, reach the page through the order stream.
  const auto unknown = [&](std::string why) {
    return std::unexpected(Error::OutcomeUnknown(
        fmt::format("order {} ({} {} {}) was sent, but {}", id, order.action, order.total_quantity, request.symbol,
                    why)));
  };
  auto reply = replies->next(timings_.place_confirm);
  if (reply) return answered(fmt::format("Order {} submitted", id));
  return answered(unknown(why_unanswered(reply.error(), unreadable_before, timings_.place_confirm)));
}

std::string IbkrHandle::why_unanswered(const tws::TwsError& wait, std::uint64_t unreadable_before,
                                       std::chrono::milliseconds limit) const {
  const auto c = client();
  if (wait.kind != tws::TwsErrorKind::Timeout) {
    if (c && (*c)->peer_unresponsive()) return "TWS/Gateway stopped responding before it answered";
    return "the connection to TWS/Gateway ended before it answered";
  }
  if (c && (*c)->decode_failures() > unreadable_before) return "TWS/Gateway's answer could not be read";
  return fmt::format("TWS/Gateway did not answer within {} ms", limit.count());
}

Result<std::string> IbkrHandle::cancel_order(std::string_view /*account_id*/, std::string_view order_chain_id) const {
  const auto key = chain_key(order_chain_id);
  if (!key) return fail(fmt::format("Invalid order ID: {}", order_chain_id));
  // The page names orders by their permanent id; the gateway cancels by its order id. A
  // refusal names the order as the orders panel shows it.
  const auto known = known_order(*key);
  const std::string order_name = fmt::format("Order {}", known && !known->shown_as.empty() ? known->shown_as : *key);
  if (!known || !known->open) return refuse(fmt::format("{} is not open at the broker", order_name));
  if (known->order_id == 0) return refuse(fmt::format("{} was placed in TWS and can only be cancelled there", order_name));
  const tws::OrderId id = known->order_id;
  std::optional<tws::Subscription> replies;
  std::uint64_t unreadable_before = 0;
  const auto watcher = send_watcher();
  const std::string account_id = account();
  // The cancel is told to the watcher under the chain id the gateway's reports of the order
  // carry, so that their word on it answers the cancel.
  const std::string reported = known->reported_as.empty() ? *key : known->reported_as;
  const auto answered = [&](Result<std::string> answer) {
    if (watcher) watcher->cancel_answered(account_id, reported, answer);
    return answer;
  };
  {
    const auto c = TRY(live_client());
    // The gateway takes a cancel only from the client id that placed the order, and reads
    // the order id as one of the sender's own: from any other client id the cancel would
    // be refused, or end that client's own order of the same number.
    if (!known->client_id) {
      return refuse(fmt::format(
          "{} cannot be cancelled from here: the client id it was placed under is not known. Cancel it in TWS.",
          order_name));
    }
    if (*known->client_id != c->client_id()) {
      return refuse(fmt::format(
          "{} was placed as client {}; this connection is client {}. Cancel it in TWS, or reconnect as client {}.",
          order_name, *known->client_id, c->client_id(), *known->client_id));
    }
    unreadable_before = c->decode_failures();
    if (watcher) watcher->cancel_sending(account_id, reported);
    auto sent = c->cancel_order(id, "");
    if (!sent) return answered(fail(fmt::format("Failed to cancel order: {}", sent.error().text)));
    replies.emplace(std::move(*sent));
  }  // the wait holds no client copy, so a disconnect closes the connection and ends it

  const auto unknown = [&](std::string why) {
    return std::unexpected(Error::OutcomeUnknown(fmt::format("the cancel of order {} was sent, but {}", *key, why)));
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timings_.cancel_confirm;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    auto reply = replies->next(left);
    if (!reply) {
      if (reply.error().kind == tws::TwsErrorKind::Timeout) break;
      return answered(unknown(why_unanswered(reply.error(), unreadable_before, timings_.cancel_confirm)));
    }
    if (const auto* status = std::get_if<tws::OrderStatus>(&*reply)) {
      if (status->status == "Cancelled" || status->status == "ApiCancelled") {
        return answered(fmt::format("Order {} cancelled", *key));
      }
    } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&*reply)) {
      if (notice->code == kOrderCanceled) return answered(fmt::format("Order {} cancelled", *key));
      if (refuses_cancel(*notice)) {
        return answered(fail(fmt::format("Failed to cancel order: TWS error {}: {}", notice->code, notice->message)));
      }
    }
  }
  return answered(unknown(why_unanswered(tws::TwsError::make(tws::TwsErrorKind::Timeout, {}), unreadable_before,
                                         timings_.cancel_confirm)));
}

Result<std::string> IbkrHandle::close_position(std::string_view /*position_code*/, std::string_view symbol) const {
  return fail(fmt::format("Use close_symbol_position for {} instead", symbol));
}

Result<std::vector<kt::SymbolSuggest>> IbkrHandle::search_symbol(std::string_view query) const {
  const auto c = TRY(live_client());
  const auto found = c->matching_symbols(query);
  if (!found) return fail(fmt::format("Symbol search failed: {}", found.error().text));
  std::vector<kt::SymbolSuggest> out;
  out.reserve(found->size());
  for (const auto& d : *found) out.push_back(suggest_from_ibkr(d));
  return out;
}

Result<kt::Instrument> IbkrHandle::get_instrument_info(std::string_view symbol) const {
  const auto c = TRY(live_client());
  const auto details = c->contract_details(tws::Contract::stock(std::string(symbol)));
  if (!details) {
    // The gateway answers a symbol it does not know with this code rather than an empty list.
    if (details.error().kind == tws::TwsErrorKind::Gateway && details.error().code == kNoSecurityDefinition) {
      return fail(fmt::format("No contract found for {}", symbol));
    }
    return fail(fmt::format("Contract details failed: {}", details.error().text));
  }
  if (details->empty()) return fail(fmt::format("No contract found for {}", symbol));
  return instrument_from_ibkr(details->front());
}

Result<void> IbkrHandle::switch_account(std::string_view account_id) const {
  {
    std::unique_lock lock(account_mutex_);
    account_ = std::string(account_id);
  }
  // The trading state learns of the switch through the stream, in order with the
  // positions and orders of the new account that follow.
  (void)events_->send(broker::BrokerEvent::AccountSwitched{std::string(account_id)});
  return {};
}

Result<std::vector<kt::Position>> IbkrHandle::get_positions() const {
  const auto c = TRY(live_client());
  auto positions = fetch_positions(*c, account());
  if (!positions) return fail(fmt::format("Failed to fetch positions: {}", positions.error().text));
  return std::move(*positions);
}

Result<std::vector<kt::Order>> IbkrHandle::get_orders() const {
  const auto c = TRY(live_client());
  // The day's orders, completed ones included: a list of the open ones alone would drop
  // the final status of every order that ended.
  auto day = fetch_day_orders(*c);
  if (!day) return fail(fmt::format("Failed to fetch orders: {}", day.error().text));
  if (day->completed_failure) {
    return fail(fmt::format("Failed to fetch completed orders: {}", day->completed_failure->text));
  }
  note_orders(day->open, day->completed);
  auto orders = orders_from_ibkr(*day);
  for (auto& order : orders) stamp_time(order);
  {
    // The whole list: an order known only from the app's memory that it does not hold has
    // ended, as far as a cancel from here goes.
    std::lock_guard lock(known_mutex_);
    for (const auto& key : recalled_) {
      const bool listed = std::any_of(orders.begin(), orders.end(),
                                      [&](const kt::Order& o) { return o.orderChainId == key; });
      if (!listed) known_[key].open = false;
    }
    recalled_.clear();
  }
  return orders;
}

bool IbkrHandle::wait_disconnect(std::chrono::milliseconds limit) const {
  std::unique_lock lock(disconnect_mutex_);
  return disconnected_.wait_for(lock, limit, [this] { return shutdown_->load(); });
}

void IbkrHandle::disconnect() const {
  diag::write_stderr("[ibkr] disconnect: setting shutdown flag\n");
  {
    std::lock_guard lock(disconnect_mutex_);
    shutdown_->store(true);
  }
  disconnected_.notify_all();
  std::shared_ptr<tws::TwsClient> dropped;
  {
    std::lock_guard lock(client_mutex_);
    dropped.swap(tws_client_);
  }
  events_->clear();
  if (dropped) {
    // Closed now, also while a thread still holds a copy (a request waiting for the gateway,
    // the P&L stream's summary): its wait ends at once rather than at its own limit.
    dropped->close();
    dropped.reset();
    diag::write_stderr("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    diag::write_stderr("[ibkr] disconnect: client already gone\n");
  }
}

}  // namespace kestrova_core::ibkr
