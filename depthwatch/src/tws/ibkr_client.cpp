#include "depthwatch/src/tws/ibkr_client.h"

#include "core/src/console.h"
#include "platform/runtime/runtime.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <utility>

namespace depthwatch::ibkr_client {

namespace asio = boost::asio;
namespace tws = kestrova_platform::tws;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("depthwatch::ibkr_client");
  return logger;
}

// Holds the session's reference to the client until the shutdown signal reads true (or
// its sender is gone); a change to false keeps it waiting.
asio::awaitable<void> keeper(std::string symbol, rt::ShutdownReceiver shutdown, ibkr::DepthActive depth_active,
                             ibkr::SharedClient client) {
  auto waiting = rt::wait_shutdown(shutdown);
  co_await std::move(waiting);
  depth_active->store(false);
  client.reset();
  log().info("IBKR direct connection released for {}", symbol);
}

}  // namespace

asio::awaitable<std::expected<Subscription, std::string>> subscribe(config::Args args, std::string symbol,
                                                                   bool l1_only, rt::ShutdownReceiver shutdown,
                                                                   ibkr::Timings timings) {
  auto connecting = ibkr::connect(args, timings);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());

  Subscription session;
  session.client = std::move(*connected);
  if (l1_only) {
    // A depth queue that reads as closed at once: no depth task runs.
    auto [depth_tx, depth_rx] = rt::make_queue<book::DepthUpdate>(1);
    session.depth_rx = std::move(depth_rx);
    session.depth_active = std::make_shared<std::atomic<bool>>(true);
  } else {
    auto subscribing = ibkr::subscribe_depth(session.client, symbol, args.rows, timings);
    auto depth = co_await std::move(subscribing);
    if (!depth) co_return std::unexpected(std::move(depth).error());
    session.depth_rx = std::move(depth->depth_rx);
    session.depth_active = std::move(depth->depth_active);
  }

  // One fallback switch per session: the trade task turns it on, the RT Volume task reads it.
  auto fallback = std::make_shared<std::atomic<bool>>(false);
  auto [trade_tx, trade_rx] = rt::make_queue<l2_types::TradeUpdate>(l2_types::kTradeQueueCapacity);
  log().info("Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn_detached(ibkr::subscribe_trades(tws::Contract::stock(symbol), symbol, session.client, trade_tx, fallback,
                                            timings));

  auto [volume_tx, volume_rx] = rt::make_queue<l2_types::RtVolumeUpdate>(l2_types::kVolumeQueueCapacity);
  log().info("Subscribing to RT Volume for {}", symbol);
  rt::spawn_detached(ibkr::subscribe_rtvolume(tws::Contract::stock(symbol), symbol, session.client,
                                              std::move(volume_tx), std::move(trade_tx), fallback, timings));

  auto [info_tx, info_rx] = rt::make_queue<l2_types::CompanyInfoItem>(l2_types::kInfoQueueCapacity);
  rt::spawn_detached(ibkr::fetch_company_info(symbol, session.client, std::move(info_tx)));

  rt::spawn_detached(keeper(symbol, std::move(shutdown), session.depth_active, session.client));

  session.trade_rx = std::move(trade_rx);
  session.volume_rx = std::move(volume_rx);
  session.info_rx = std::move(info_rx);
  co_return session;
}

}  // namespace depthwatch::ibkr_client
