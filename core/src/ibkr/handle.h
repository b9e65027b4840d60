// The Interactive Brokers adapter's BrokerHandle over one TWS API connection.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/ibkr/timings.h"
#include "platform/tws/client.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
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

// What the handle knows of an order the page may name (by its `orderChainId`): the TWS
// order id a cancel needs, the client id that placed it (none when not known), whether it
// still works, how the orders panel shows it (empty when not known), and, for an order
// named by the order id it was placed with, the chain id the gateway's reports of it carry
// (its permanent id; empty: the name itself).
struct KnownOrder {
  kestrova_platform::tws::OrderId order_id = 0;
  std::optional<std::int64_t> client_id;
  bool open = true;
  std::string shown_as;
  std::string reported_as;
};

// An order as the orders panel shows it: symbol, side, type, quantity and limit price
// ("MSFT BUY LIMIT 5 @ 410.50"); empty without a symbol.
std::string shown_as(const kestrova_core::types::Order& order);

class IbkrHandle final : public broker::BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<kestrova_platform::tws::TwsClient> client,
             std::string account, Timings timings = {}, std::shared_ptr<EventSlot> events = nullptr);

  // A copy of the connection's client; ConfigError "IBKR client disconnected" after
  // disconnect.
  broker::Result<std::shared_ptr<kestrova_platform::tws::TwsClient>> client() const;
  // The client while its connection stands; ConfigError "Not connected" once the
  // connection was lost (the gateway hung up or stopped answering).
  broker::Result<std::shared_ptr<kestrova_platform::tws::TwsClient>> live_client() const;
  // A copy of the current account id.
  std::string account() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  // Waits up to `limit` for the handle's disconnect; true once it came. The polling thread's
  // pause: the end of a session does not wait for the pause to run out.
  bool wait_disconnect(std::chrono::milliseconds limit) const;
  const std::shared_ptr<EventSlot>& events() const { return events_; }
  const Timings& timings() const { return timings_; }
  // An order placed through this handle, as it was sent: what the order stream reports
  // when the gateway rejects the order before it ever describes it.
  std::optional<kestrova_platform::tws::OpenOrder> placed_order(kestrova_platform::tws::OrderId id) const;
  // The orders the page may name: noted at connect from the open and completed orders,
  // from every record and status the order stream brings, and for every order placed. A
  // note without `shown_as` or `reported_as` keeps the one known.
  void note_order(const std::string& chain_id, KnownOrder order) const;
  void note_order_locked(const std::string& chain_id, KnownOrder order) const;  // with known_mutex_ held
  // Notes every order the gateway listed (records, statuses, completed orders).
  void note_orders(const std::vector<kestrova_platform::tws::OpenOrderItem>& open,
                   const std::vector<kestrova_platform::tws::CompletedOrder>& completed) const;
  std::optional<KnownOrder> known_order(const std::string& chain_id) const;
  // The time an order is shown with (its `issueTime`): the one it got first on this
  // connection; else `broker_time` (when the gateway gave one, as for a completed order)
  // or now, which it keeps from then on.
  std::string order_time(const std::string& chain_id, const std::optional<std::string>& broker_time) const;
  // Gives an order its time (order_time of its chain id, with its `issueTime` as the
  // gateway's).
  void stamp_time(kestrova_core::types::Order& order) const;
  // Why a request that went out has no answer: the wait's end, whether the connection
  // stopped responding, and whether an unreadable message came since `unreadable_before`.
  std::string why_unanswered(const kestrova_platform::tws::TwsError& wait, std::uint64_t unreadable_before,
                             std::chrono::milliseconds limit) const;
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
  // It keeps the do-nothing depth and print subscriptions: no market depth of its own
  // (the TWS API depth feed is a depth source of its own, through the relay's tunnel).
  broker::Capabilities capabilities() const override {
    return {.needs_link_probe = true, .gives_market_depth = false};
  }
  // Whether the client's socket is still open; false once disconnected.
  std::optional<bool> link_alive() const override;
  // An order of another client id: the gateway tells its news to that client (and a master
  // client) only.
  bool hears_of(const kestrova_core::types::Order& order) const override;
  // Orders the app last knew working while the gateway's list could not be read: their
  // TWS order ids and client ids, so that a cancel of one still reaches the gateway (or is
  // refused here when it was placed under another client id, or one not known). An order
  // the gateway described on this connection keeps what it said. Once a whole list has been
  // read (get_orders), one it does not hold is no longer taken as open.
  void recall_orders(std::span<const kestrova_core::types::Order> last_known) const override;
  void disconnect() const override;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex disconnect_mutex_;
  mutable std::condition_variable disconnected_;
  std::optional<std::int64_t> client_id_;  // the connection's, for good
  mutable std::mutex client_mutex_;
  mutable std::shared_ptr<kestrova_platform::tws::TwsClient> tws_client_;  // empty once disconnected
  mutable std::shared_mutex account_mutex_;
  mutable std::string account_;
  Timings timings_;
  std::shared_ptr<EventSlot> events_;
  mutable std::mutex placed_mutex_;
  mutable std::unordered_map<kestrova_platform::tws::OrderId, kestrova_platform::tws::OpenOrder> placed_;
  mutable std::mutex known_mutex_;
  mutable std::unordered_map<std::string, KnownOrder> known_;  // by chain id
  mutable std::set<std::string> recalled_;  // chain ids open only by recall_orders; guarded by known_mutex_
  mutable std::mutex times_mutex_;
  mutable std::unordered_map<std::string, std::string> times_;  // by chain id
};

// Whether a gateway error for an order id means the order will not work: "Order
// rejected" (201) and the codes with which the gateway refuses an order it was sent
// (duplicate id, price or time in force not acceptable, unknown or barred contract).
// Warnings, notices and the answers to cancels are not rejections.
bool rejects_order(const kestrova_platform::tws::ErrorNotice& notice);

// "Stock", "Option", ... for a TWS security type code; Other("C") for any other code C.
std::string security_type_name(std::string_view code);
// A chain id as the page sends it, in the one spelling the handle keys orders by (a
// signed 64-bit decimal: "+7" and "007" are "7"); nothing when it is no such number.
std::optional<std::string> chain_key(std::string_view text);
// One symbol-search answer and one contract-details record as core records.
kestrova_core::types::SymbolSuggest suggest_from_ibkr(const kestrova_platform::tws::ContractDescription& description);
kestrova_core::types::Instrument instrument_from_ibkr(const kestrova_platform::tws::ContractDetails& details);

}  // namespace kestrova_core::ibkr
