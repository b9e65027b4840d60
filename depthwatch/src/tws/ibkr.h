// The TWS API depth feed: a TWS API session of its own (through the relay tunnel in the
// application) and the stream tasks that turn its market data into the depth library's
// queue records. Built on the asynchronous face of platform/tws (async_client.h).
//
// Each stream task holds the shared client, its own stock contract (SMART, USD) and the
// sending end of its queue; it makes its request, hands over what arrives, and:
//   - ends when its queue's receiving end is gone, noticed at the next send or while it
//     waits for the gateway (within `Timings::consumer_check`), cancelling its request;
//   - ends when the connection to the gateway is lost (logged at error level), a gateway
//     that stops answering the client's probe included: a dead client is not retried, and
//     the queues close once every producer has ended, which is how the session learns the
//     feed is gone;
//   - otherwise, after a request that could not be made or a stream that ended, tries again
//     after `Timings::retry_delay`.
// The connection closes when the last holder of the client lets go.
//
// Log lines go to the levelled log under "depthwatch::ibkr".
#pragma once

#include "depthwatch/src/book.h"
#include "depthwatch/src/config.h"
#include "depthwatch/src/l2_types.h"
#include "platform/runtime/queue.h"
#include "platform/tws/client.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace depthwatch::ibkr {

namespace rt = kestrova_platform::runtime;
using SharedClient = std::shared_ptr<kestrova_platform::tws::TwsClient>;
using DepthActive = std::shared_ptr<std::atomic<bool>>;
// Set once by the trade task when the gateway has no tick-by-tick data for the symbol;
// the RT Volume task then supplies the trade prints.
using TradeFallback = std::shared_ptr<std::atomic<bool>>;

// Durations of the feed; tests shrink them.
struct Timings {
  std::chrono::milliseconds retry_delay{2'000};     // before a stream task's next request
  std::chrono::milliseconds consumer_check{250};    // how often a waiting task looks for its consumer
  // TCP connect, handshake and contract details, and the probe of a quiet gateway: asked
  // for its time after 5 s of silence, lost after 5 s more without a word. A gateway that
  // hangs with its socket open would otherwise leave a frozen book on show as live.
  kestrova_platform::tws::Timings client{.liveness_idle = std::chrono::milliseconds(5'000),
                                         .liveness_answer = std::chrono::milliseconds(5'000)};
};

// Client ids tried by connect: the configured one and the next nine.
inline constexpr int kClientIdAttempts = kestrova_platform::tws::kClientIdAttempts;

// Opens the session at `args.host_or_default()` and `args.port_or_default()`, trying
// client ids from `args.client_id` upwards: the next one at once, and only, when the
// gateway refuses the id as in use. Fails with the last attempt's error text.
boost::asio::awaitable<std::expected<SharedClient, std::string>> connect(config::Args args, Timings timings = {});

// What subscribe_depth hands over: the depth queue's receiving end and the depth flag,
// true while a market-depth subscription is open.
struct DepthFeed {
  rt::QueueReceiver<book::DepthUpdate> depth_rx;
  DepthActive depth_active;
};

// Starts the depth task for `symbol` on the client and returns at once. The row count is
// brought into the range the depth session works with (config::clamp_depth_rows). Fails
// only without a client.
boost::asio::awaitable<std::expected<DepthFeed, std::string>> subscribe_depth(SharedClient client, std::string symbol,
                                                                            std::int32_t rows, Timings timings = {});

// The stream tasks, started detached by depthwatch::ibkr_client::subscribe.
// Tick-by-tick "AllLast" prints into the trade queue; on error 10189 it switches the
// fallback on and ends.
boost::asio::awaitable<void> subscribe_trades(kestrova_platform::tws::Contract contract, std::string symbol,
                                              SharedClient client, rt::QueueSender<l2_types::TradeUpdate> trades,
                                              TradeFallback fallback, Timings timings);
// Market data with the generic tick "233": day volume and VWAP into the volume queue, and
// while the fallback is on the RT Volume prints into `fallback_trades`.
boost::asio::awaitable<void> subscribe_rtvolume(kestrova_platform::tws::Contract contract, std::string symbol,
                                                SharedClient client, rt::QueueSender<l2_types::RtVolumeUpdate> volume,
                                                std::optional<rt::QueueSender<l2_types::TradeUpdate>> fallback_trades,
                                                TradeFallback fallback, Timings timings);
// One company-information item (long name, industry, category of the first contract
// detail; none when the request fails or finds nothing), then the queue closes.
boost::asio::awaitable<void> fetch_company_info(std::string symbol, SharedClient client,
                                                rt::QueueSender<l2_types::CompanyInfoItem> info);

}  // namespace depthwatch::ibkr
