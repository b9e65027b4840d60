#include "core/src/broker/handle.h"

#include <utility>

namespace kestrova_core::broker {

namespace {
Result<void> not_supported() { return std::unexpected(Error::HttpError(std::string(kShortLocateNotSupported))); }

// The order entry's words.
constexpr WordTable<Side> kSides[] = {{Side::Buy, "BUY"}, {Side::Sell, "SELL"}};
constexpr WordTable<OrderType> kOrderTypes[] = {{OrderType::Market, "MARKET"},
                                                {OrderType::Limit, "LIMIT"},
                                                {OrderType::StopMarket, "STOP_MARKET"},
                                                {OrderType::StopLimit, "STOP_LIMIT"}};
constexpr WordTable<TimeInForce> kTimesInForce[] = {
    {TimeInForce::Day, "DAY"}, {TimeInForce::Gtc, "GTC"}, {TimeInForce::Gtx, "GTX"}, {TimeInForce::Ioc, "IOC"}};
constexpr WordTable<PositionEffect> kPositionEffects[] = {{PositionEffect::Opening, "OPENING"},
                                                          {PositionEffect::Closing, "CLOSING"}};

}  // namespace

std::string_view side_name(Side side) { return *word_for(kSides, side); }
std::string_view order_type_name(OrderType type) { return *word_for(kOrderTypes, type); }
std::string_view time_in_force_name(TimeInForce tif) { return *word_for(kTimesInForce, tif); }
std::string_view position_effect_name(PositionEffect effect) { return *word_for(kPositionEffects, effect); }

Result<void> BrokerHandle::subscribe_quotes(std::span<const std::string>) const { return {}; }
Result<void> BrokerHandle::subscribe_depth(std::span<const std::string>, std::span<const std::string>) const {
  return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(std::span<const std::string>, std::span<const std::string>) const {
  return {};
}
Result<std::vector<types::Position>> BrokerHandle::get_positions() const { return std::vector<types::Position>{}; }
Result<std::vector<types::Order>> BrokerHandle::get_orders() const { return std::vector<types::Order>{}; }
Capabilities BrokerHandle::capabilities() const { return {}; }
std::optional<bool> BrokerHandle::link_alive() const { return std::nullopt; }
void BrokerHandle::recall_orders(std::span<const types::Order>) const {}
bool BrokerHandle::hears_of(const types::Order&) const { return true; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) const { return {}; }
Result<void> BrokerHandle::request_short_locate(std::string_view, std::uint64_t, std::string_view) const {
  return not_supported();
}
Result<void> BrokerHandle::accept_short_locate(std::string_view) const { return not_supported(); }
Result<void> BrokerHandle::decline_short_locate(std::string_view) const { return not_supported(); }
void BrokerHandle::disconnect() const {}

void BrokerHandle::watch_sends(std::shared_ptr<SendWatcher> watcher) const {
  std::lock_guard lock(watcher_mutex_);
  watcher_ = std::move(watcher);
}

std::shared_ptr<SendWatcher> BrokerHandle::send_watcher() const {
  std::lock_guard lock(watcher_mutex_);
  return watcher_;
}

}  // namespace kestrova_core::broker
