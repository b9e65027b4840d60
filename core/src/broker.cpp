#include "core/src/broker.h"

namespace kestrova_core::broker {

namespace {
Result<void> not_supported() { return std::unexpected(Error::HttpError(std::string(kShortLocateNotSupported))); }
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(std::span<const std::string>) const { return {}; }
Result<void> BrokerHandle::subscribe_depth(std::span<const std::string>, std::span<const std::string>) const {
  return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(std::span<const std::string>, std::span<const std::string>) const {
  return {};
}
Result<std::vector<types::Position>> BrokerHandle::get_positions() const { return std::vector<types::Position>{}; }
Result<std::vector<types::Order>> BrokerHandle::get_orders() const { return std::vector<types::Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) const { return {}; }
Result<void> BrokerHandle::request_short_locate(std::string_view, std::uint64_t, std::string_view) const {
  return not_supported();
}
Result<void> BrokerHandle::accept_short_locate(std::string_view) const { return not_supported(); }
Result<void> BrokerHandle::decline_short_locate(std::string_view) const { return not_supported(); }
void BrokerHandle::disconnect() const {}

}  // namespace kestrova_core::broker
