#include "core/src/dxtrade/push_events.h"

#include "core/src/dxtrade/push_log.h"

#include <type_traits>
#include <utility>

namespace kestrova_core::dxtrade::types {

using broker::BrokerEvent;

namespace {

std::vector<broker::DepthLevel> depth_side(std::vector<LadderLevelWire>&& levels) {
  std::vector<broker::DepthLevel> side;
  side.reserve(levels.size());
  for (auto& level : levels) {
    broker::DepthLevel out{.price = level.price, .size = level.size, .venues = {}};
    out.venues.reserve(level.marketMakerTOs.size());
    for (auto& venue : level.marketMakerTOs) out.venues.emplace_back(std::move(venue.exchangeCode), venue.size);
    side.push_back(std::move(out));
  }
  return side;
}

template <class T>
void add_each(std::vector<BrokerEvent>& events, std::vector<T>&& items) {
  events.reserve(events.size() + items.size());
  for (auto& item : items) events.emplace_back(std::move(item));
}

}  // namespace

std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
  std::vector<BrokerEvent> events;
  std::visit(
      [&events](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Accounts>) {
          std::vector<kestrova_core::types::Account> accounts;
          accounts.reserve(m.accounts.size());
          for (auto& account : m.accounts) accounts.push_back(std::move(account).into_normalized());
          std::optional<kestrova_core::types::Account> current;
          if (m.current) current = std::move(*m.current).into_normalized();
          events.emplace_back(BrokerEvent::Accounts{std::move(accounts), std::move(current)});
        } else if constexpr (std::is_same_v<M, AccountSwitched>) {
          events.emplace_back(BrokerEvent::AccountSwitched{std::move(m.account_id)});
        } else if constexpr (std::is_same_v<M, AccountMetrics>) {
          events.emplace_back(BrokerEvent::Metrics{std::move(m.metrics), std::move(m.account_id)});
        } else if constexpr (std::is_same_v<M, Orders>) {
          events.emplace_back(BrokerEvent::Orders{std::move(m.account_id), std::move(m.orders)});
        } else if constexpr (std::is_same_v<M, Positions>) {
          events.emplace_back(BrokerEvent::Positions{std::move(m.account_id), std::move(m.positions)});
        } else if constexpr (std::is_same_v<M, Instruments>) {
          events.emplace_back(BrokerEvent::Instruments{std::move(m.instruments)});
        } else if constexpr (std::is_same_v<M, Quotes> || std::is_same_v<M, Trades> ||
                             std::is_same_v<M, Summaries>) {
          events.reserve(m.quotes.size());
          for (auto& quote : m.quotes) events.emplace_back(BrokerEvent::PriceUpdate{std::move(quote)});
        } else if constexpr (std::is_same_v<M, ShortLocateDestinations>) {
          events.emplace_back(BrokerEvent::ShortLocateDestinations{std::move(m.destinations)});
        } else if constexpr (std::is_same_v<M, ShortLocateUpdate>) {
          events.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(m.request)});
        } else if constexpr (std::is_same_v<M, ShortLocateOrders>) {
          events.reserve(m.requests.size());
          for (auto& request : m.requests) events.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(request)});
        } else if constexpr (std::is_same_v<M, DefaultRoutes>) {
          events.emplace_back(BrokerEvent::DefaultRoutes{std::move(m.routes)});
        } else if constexpr (std::is_same_v<M, UserSettings>) {
          events.emplace_back(BrokerEvent::UserSettings{std::move(m.settings)});
        } else if constexpr (std::is_same_v<M, Ladder>) {
          // Only the per-order book is shown; the other models are dropped unread.
          for (auto& book : m.books) {
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            events.emplace_back(BrokerEvent::Depth{std::move(book.orderBookSymbol.symbol),
                                                   depth_side(std::move(book.bids)), depth_side(std::move(book.asks))});
          }
        } else if constexpr (std::is_same_v<M, TimeAndSale>) {
          for (auto& entry : m.symbols) {
            for (auto& print : entry.list) {
              events.emplace_back(BrokerEvent::TimeAndSale{
                  .symbol = entry.symbol,
                  .exchange = print.exchangeCode ? std::move(*print.exchangeCode) : std::string(),
                  .time_ms = print.time,
                  .price = print.price,
                  .size = print.size,
              });
            }
          }
        } else if constexpr (std::is_same_v<M, OrderRejections>) {
          events.reserve(m.rejections.size());
          for (auto& r : m.rejections) {
            events.emplace_back(
                BrokerEvent::OrderRejection{std::move(r.code), std::move(r.symbol), std::move(r.reason)});
          }
        } else {
          static_assert(std::is_same_v<M, Unknown>);
          if (debug_on()) {
            debug::log(fmt::format("[ws] Unhandled message type={} body={}", m.type,
                                   log_excerpt(compact_text(m.body), 200)));
          }
        }
      },
      std::move(value));
  return events;
}

}  // namespace kestrova_core::dxtrade::types

namespace kestrova_core::dxtrade::ws {

void apply_message(state::AppState& state, types::DxTradeMessage message) {
  for (auto& event : std::move(message).into_broker_events()) (void)state.apply(std::move(event));
}

// Follows the state's own rules: a list for an account is held until the account list
// names a current account, a list for the current account (or for none named) replaces the
// orders, and a change of account clears them.
void OrderListing::apply(state::AppState& state, types::DxTradeMessage message) {
  using Message = types::DxTradeMessage;
  const auto before = state.current_account_id();
  const bool accounts = message.is<Message::Accounts>();
  if (const auto* unknown = std::get_if<Message::Unknown>(&message.value); unknown && unknown->type == "ORDERS") {
    // Whose list it was cannot be read either: no list taken so far can be trusted whole.
    unreadable_ = true;
    listed_ = false;
    held_.clear();
  } else if (const auto* orders = std::get_if<Message::Orders>(&message.value)) {
    if (!state.current_account && !orders->account_id.empty()) {
      held_.insert(orders->account_id);
    } else if (state.is_current_account(orders->account_id)) {
      listed_ = true;
      unreadable_ = false;
    }
  }
  apply_message(state, std::move(message));
  const auto after = state.current_account_id();
  if (accounts && after && held_.contains(*after)) {
    listed_ = true;
    unreadable_ = false;
  } else if (after != before) {
    listed_ = false;
  }
  if (accounts) held_.clear();
}

std::optional<std::string> OrderListing::failure() const {
  if (listed_) return std::nullopt;
  if (unreadable_) return std::string("it held a record that could not be read");
  return std::string("the server sent none at connect");
}

}  // namespace kestrova_core::dxtrade::ws
