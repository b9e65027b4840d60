// The Interactive Brokers adapter's BrokerHandle over one TWS API connection.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/ibkr/timings.h"
#include "platform/tws/client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova_core::ibkr {

// Where the handle reaches the connection's event stream once the streamer has started:
// account switches are reported there. The position-polling thread empties it when it
// ends, so the stream still ends with the streamer's threads.
struct EventSlot {
  std::mutex mutex;
  std::optional<broker::EventSender> sender;

  void set(broker::EventSender s);
  void clear();
  // False when there is no stream or its receiver is gone.
  bool send(broker::BrokerEvent event);
};

class IbkrHandle final : public broker::BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<kestrova_platform::tws::TwsClient> client,
             std::string account, Timings timings = {}, std::shared_ptr<EventSlot> events = nullptr);

  // A copy of the connection's client; ConfigError "IBKR client disconnected" after
  // disconnect.
  broker::Result<std::shared_ptr<kestrova_platform::tws::TwsClient>> client() const;
  // A copy of the current account id.
  std::string account() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  const std::shared_ptr<EventSlot>& events() const { return events_; }
  const Timings& timings() const { return timings_; }
  // An order placed through this handle, as it was sent: what the order stream reports
  // when the gateway rejects the order before it ever describes it.
  std::optional<kestrova_platform::tws::OpenOrder> placed_order(kestrova_platform::tws::OrderId id) const;

  broker::Result<std::string> place_order(const broker::OrderRequest& request) const override;
  broker::Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const override;
  broker::Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
  broker::Result<std::vector<kestrova_core::types::SymbolSuggest>> search_symbol(std::string_view query) const override;
  broker::Result<kestrova_core::types::Instrument> get_instrument_info(std::string_view symbol) const override;
  broker::Result<void> switch_account(std::string_view account_id) const override;
  broker::Result<std::vector<kestrova_core::types::Position>> get_positions() const override;
  broker::Result<std::vector<kestrova_core::types::Order>> get_orders() const override;
  std::string_view broker_name() const override { return "ibkr"; }
  // The TWS session keeps its threads after the gateway hung up: its link needs the probe.
  broker::Capabilities capabilities() const override { return {.needs_link_probe = true}; }
  // Whether the client's socket is still open; false once disconnected.
  std::optional<bool> link_alive() const override;
  void disconnect() const override;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mutex_;
  mutable std::shared_ptr<kestrova_platform::tws::TwsClient> tws_client_;  // empty once disconnected
  mutable std::shared_mutex account_mutex_;
  mutable std::string account_;
  Timings timings_;
  std::shared_ptr<EventSlot> events_;
  mutable std::mutex placed_mutex_;
  mutable std::unordered_map<kestrova_platform::tws::OrderId, kestrova_platform::tws::OpenOrder> placed_;
};

// Whether a gateway error for an order id means the order will not work: "Order
// rejected" (201) and the codes with which the gateway refuses an order it was sent
// (duplicate id, price or time in force not acceptable, unknown or barred contract).
// Warnings, notices and the answers to cancels are not rejections.
bool rejects_order(const kestrova_platform::tws::ErrorNotice& notice);

// "Stock", "Option", ... for a TWS security type code; Other("C") for any other code C.
std::string security_type_name(std::string_view code);
// A 32-bit signed decimal: optional sign, one or more digits, nothing else.
std::optional<std::int32_t> parse_order_id(std::string_view text);
// One symbol-search answer and one contract-details record as core records.
kestrova_core::types::SymbolSuggest suggest_from_ibkr(const kestrova_platform::tws::ContractDescription& description);
kestrova_core::types::Instrument instrument_from_ibkr(const kestrova_platform::tws::ContractDetails& details);

}  // namespace kestrova_core::ibkr
