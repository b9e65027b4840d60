// The Interactive Brokers adapter's event stream: three threads per connection (position
// polling, order updates, profit and loss) feeding one unbounded channel.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/ibkr/handle.h"
#include "core/src/ibkr/timings.h"
#include "platform/tws/client.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::ibkr {

// The cause a channel ends with when the adapter itself found the gateway hung.
inline constexpr std::string_view kGatewayNotResponding = "gateway not responding";

// What the connect already knows when the stream starts: the orders it listed (so that a
// status of one of them, say the answer to a cancel, updates that order) and the account
// figures (kept while a later summary request fails).
struct StreamSeed {
  std::vector<kestrova_platform::tws::OpenOrderItem> open_orders;
  std::vector<kestrova_platform::tws::CompletedOrder> completed_orders;
  std::optional<kestrova_core::types::AccountMetrics> summary;
};

class IbkrStreamer final : public broker::BrokerStreamer {
 public:
  // `pnl_account` is the account the profit-and-loss subscription was opened for; its
  // figures are reported for that account whatever the handle switches to later.
  IbkrStreamer(kestrova_platform::tws::Subscription order_updates, kestrova_platform::tws::Subscription pnl_updates,
               std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
               std::string pnl_account, StreamSeed seed = {});

  // Starts the position-polling thread, which starts the other two; returns the
  // receiver and the position-polling thread.
  broker::Result<broker::StreamStart> start() && override;

 private:
  kestrova_platform::tws::Subscription order_updates_;
  kestrova_platform::tws::Subscription pnl_updates_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::string pnl_account_;
  StreamSeed seed_;
};

// Body of the order-update thread: every open-order record and every status, as a
// one-order BrokerEvent::Orders (a status of an order without a record carries what the
// status says). `seed` holds the orders the connect listed. Returns when the stop flag is
// set, the receiver is gone or the connection ended.
void stream_order_updates(kestrova_platform::tws::Subscription updates, std::shared_ptr<IbkrHandle> handle,
                          broker::EventSender sender, std::shared_ptr<std::atomic<bool>> shutdown,
                          const StreamSeed& seed = {});

// The figures of one profit-and-loss record, completed with the account summary fetched
// for it (absent when that fetch gave nothing).
kestrova_core::types::AccountMetrics metrics_from_pnl(const kestrova_platform::tws::Pnl& pnl,
                                                      const std::optional<kestrova_core::types::AccountMetrics>& summary);

}  // namespace kestrova_core::ibkr
