#include "depthwatch/src/tws/ibkr.h"

#include "core/src/console.h"
#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/src/tws/convert.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/tws/async_client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace depthwatch::ibkr {

namespace asio = boost::asio;
namespace tws = kestrova_platform::tws;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("depthwatch::ibkr");
  return logger;
}

// The gateway's error code for a contract without tick-by-tick data.
constexpr std::string_view kTickByTickUnavailable = "10189";

bool connection_lost(const tws::TwsError& error) { return error.kind == tws::TwsErrorKind::Disconnected; }

// The next step of a stream task that waits for its subscription.
struct Next {
  enum class Kind {
    Message,       // `message` arrived
    Ended,         // the subscription ended with `error`
    ConsumerGone,  // the receiving end of the task's own queue is gone
  };
  Kind kind = Kind::Message;
  tws::Message message;
  tws::TwsError error;
};

// The next message of the subscription, looking at the task's own queue meanwhile so that
// a task whose consumer went away ends (and cancels its request) even on a quiet stream.
template <class T>
asio::awaitable<Next> next_item(tws::AsyncSubscription& subscription, const rt::QueueSender<T>& own,
                                std::chrono::milliseconds consumer_check) {
  Next next;
  for (;;) {
    if (own.is_closed()) {
      next.kind = Next::Kind::ConsumerGone;
      co_return next;
    }
    auto wait = subscription.next_for(consumer_check);
    auto got = co_await std::move(wait);
    if (!got) {
      next.kind = Next::Kind::Ended;
      next.error = std::move(got).error();
      co_return next;
    }
    if (*got) {
      next.message = std::move(**got);
      co_return next;
    }
  }
}

// The pause of a retry loop; false (no further request) once the task's consumer is gone,
// looked at before the pause and again before the next request.
template <class T>
asio::awaitable<bool> pause_before_retry(const rt::QueueSender<T>& own, std::chrono::milliseconds delay) {
  if (own.is_closed()) co_return false;
  auto pause = rt::sleep_for(delay);
  co_await std::move(pause);
  co_return !own.is_closed();
}

template <class T>
asio::awaitable<bool> send(rt::QueueSender<T>& sender, T item) {
  auto sending = relay::send_item(sender, std::move(item));
  co_return co_await std::move(sending);
}

// What a stream task makes of one message of its subscription.
enum class Handled {
  Next,  // go on with the next message
  Stop,  // the task ends (its line was logged)
};

// The log lines of one stream task, each with the symbol first.
struct StreamLines {
  std::string_view failure;  // the request could not be made (symbol, error)
  std::string_view active;   // the subscription is open
  std::string_view ended;    // the subscription ended
  std::string_view lost;     // the connection is gone (symbol, error)
  std::string_view dropped;  // the consumer went away while the task waited
  std::string_view stopped;  // the consumer was gone when a retry was due
};

// The retry loop of the depth, trade and RT Volume tasks: make the request, hand every
// message to `handle`, try again after a failed request or an ended stream, end when the
// task's own queue has no consumer, when `handle` says so or when the connection is lost.
// `active` (may be empty) is told whether a subscription is open.
template <class T, class Open, class Handle>
asio::awaitable<void> stream_loop(const std::string& symbol, const rt::QueueSender<T>& own, const Timings& timings,
                                  const StreamLines& lines, Open open, Handle handle, DepthActive active) {
  const auto set_active = [&](bool value) {
    if (active) active->store(value);
  };
  for (;;) {
    {
      auto subscription = open();
      if (!subscription) {
        set_active(false);
        if (connection_lost(subscription.error())) {
          log().error(fmt::runtime(lines.lost), symbol, subscription.error().text);
          co_return;
        }
        log().warn(fmt::runtime(lines.failure), symbol, subscription.error().text);
      } else {
        set_active(true);
        log().info(fmt::runtime(lines.active), symbol);
        for (;;) {
          auto waiting = next_item(*subscription, own, timings.consumer_check);
          auto next = co_await std::move(waiting);
          if (next.kind == Next::Kind::ConsumerGone) {
            log().debug(fmt::runtime(lines.dropped), symbol);
            co_return;
          }
          if (next.kind == Next::Kind::Ended) {
            set_active(false);
            if (connection_lost(next.error)) {
              log().error(fmt::runtime(lines.lost), symbol, next.error.text);
              co_return;
            }
            log().warn(fmt::runtime(lines.ended), symbol);
            break;
          }
          auto handling = handle(next.message);
          const Handled handled = co_await std::move(handling);
          if (handled == Handled::Stop) co_return;
        }
      }
    }
    auto pausing = pause_before_retry(own, timings.retry_delay);
    const bool again = co_await std::move(pausing);
    if (!again) {
      log().debug(fmt::runtime(lines.stopped), symbol);
      co_return;
    }
  }
}

constexpr StreamLines kDepthLines{
    "Failed to subscribe to market depth for {}: {}, retrying in 2s...",
    "Market depth subscription active for {}",
    "Market depth stream ended for {}, re-subscribing in 2s...",
    "Market depth for {} stopped: TWS connection lost ({})",
    "Depth receiver dropped for {}",
    "Depth receiver dropped for {}, stopping retry loop",
};
constexpr StreamLines kTradeLines{
    "Failed to subscribe to trades for {}: {}, retrying in 2s...",
    "Trade tick subscription active for {}",
    "Trade tick stream ended for {}, re-subscribing in 2s...",
    "Trade ticks for {} stopped: TWS connection lost ({})",
    "Trade receiver dropped for {}",
    "Trade receiver dropped for {}, stopping retry loop",
};
constexpr StreamLines kVolumeLines{
    "Failed to subscribe to RT Volume for {}: {}, retrying in 2s...",
    "RT Volume subscription active for {}",
    "RT Volume stream ended for {}, re-subscribing in 2s...",
    "RT Volume for {} stopped: TWS connection lost ({})",
    "RtVolume receiver dropped for {}",
    "RtVolume receiver dropped for {}, stopping retry loop",
};

asio::awaitable<void> depth_task(tws::Contract contract, std::int32_t rows, SharedClient client, DepthActive active,
                                 std::string symbol, rt::QueueSender<book::DepthUpdate> depth, Timings timings) {
  const auto open = [&] { return tws::async_market_depth(client, contract, rows, true); };
  auto handle = [&](tws::Message& message) -> asio::awaitable<Handled> {
    if (auto* row = std::get_if<tws::MarketDepth>(&message)) {
      auto sending = send(depth, depth_update(std::move(*row)));
      const bool sent = co_await std::move(sending);
      if (!sent) {
        log().debug("Depth receiver dropped for {}", symbol);
        co_return Handled::Stop;
      }
    } else if (const auto* e = std::get_if<tws::ErrorNotice>(&message)) {
      if (e->is_notice()) {
        log().warn("Depth notice for {}: {}", symbol, e->message);
      } else {
        log().warn("Depth error for {}: {}", symbol, tws::gateway_error(*e).text);
      }
    }
    co_return Handled::Next;
  };
  auto running = stream_loop(symbol, depth, timings, kDepthLines, open, handle, active);
  co_await std::move(running);
}

// A fallback print that nobody reads any more is dropped without a word.
asio::awaitable<void> forward_fallback_print(rt::QueueSender<l2_types::TradeUpdate>& trades,
                                            l2_types::TradeUpdate print) {
  auto sending = send(trades, std::move(print));
  (void)co_await std::move(sending);
}

}  // namespace

// ----------------------------------------------------------------------------------------

asio::awaitable<std::expected<SharedClient, std::string>> connect(config::Args args, Timings timings) {
  const std::string host = args.host_or_default();
  // An IPv6 literal takes brackets before its port.
  const bool bare_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  const std::string address =
      bare_v6 ? fmt::format("[{}]:{}", host, args.port_or_default()) : fmt::format("{}:{}", host, args.port_or_default());
  tws::ConnectOptions options;
  options.address = address;
  options.client_id = args.client_id;
  options.timings = timings.client;
  tws::ClientIdTries tell;
  tell.trying = [address](int client_id, int attempt) {
    const std::string retry = attempt == 1 ? std::string() : fmt::format(", retry {}/{}", attempt, kClientIdAttempts);
    log().info("Connecting to IBKR at {} (client_id={}{})", address, client_id, retry);
  };
  tell.in_use = [](int refused, int next) { log().warn("Client ID {} in use, trying {}", refused, next); };
  // The connects block (socket, handshake): they run on the blocking pool.
  auto connecting = rt::run_blocking([options, tell] { return tws::connect_first_free_id(options, tell); });
  auto joined = co_await std::move(connecting);
  if (!joined) co_return std::unexpected(joined.error().message);
  auto& result = *joined;
  if (!result) co_return std::unexpected(std::move(result.error().text));
  if (const int got = (*result)->client_id(); got != args.client_id) {
    log().warn("Connected with alternate client_id={} (original {} was in use)", got, args.client_id);
  } else {
    log().info("Connected to IBKR at {}", address);
  }
  co_return std::move(*result);
}

asio::awaitable<std::expected<DepthFeed, std::string>> subscribe_depth(SharedClient client, std::string symbol,
                                                                      std::int32_t rows, Timings timings) {
  if (!client) co_return std::unexpected(std::string("no TWS API session"));
  // The row count travels in a 32-bit field and the session works with 10 to 30 rows.
  const std::int32_t count = config::clamp_depth_rows(static_cast<std::uint64_t>(std::max<std::int32_t>(rows, 0)));
  auto [depth_tx, depth_rx] = rt::make_queue<book::DepthUpdate>(l2_types::kDepthQueueCapacity);
  auto active = std::make_shared<std::atomic<bool>>(true);
  log().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, count);
  rt::spawn_detached(depth_task(tws::Contract::stock(symbol), count, std::move(client), active, symbol,
                                std::move(depth_tx), timings));
  DepthFeed feed{std::move(depth_rx), std::move(active)};
  co_return feed;
}

asio::awaitable<void> subscribe_trades(tws::Contract contract, std::string symbol, SharedClient client,
                                       rt::QueueSender<l2_types::TradeUpdate> trades, TradeFallback fallback,
                                       Timings timings) {
  const auto open = [&] { return tws::async_tick_by_tick(client, contract, "AllLast", 0, false); };
  auto handle = [&](tws::Message& message) -> asio::awaitable<Handled> {
    if (auto* print = std::get_if<tws::TickByTick>(&message)) {
      if (print->tick_type != 1 && print->tick_type != 2) co_return Handled::Next;  // not a trade print
      auto sending = send(trades, trade_update(std::move(*print)));
      const bool sent = co_await std::move(sending);
      if (!sent) {
        log().debug("Trade receiver dropped for {}", symbol);
        co_return Handled::Stop;
      }
    } else if (const auto* e = std::get_if<tws::ErrorNotice>(&message)) {
      const std::string text = tws::gateway_error(*e).text;
      if (text.find(kTickByTickUnavailable) != std::string::npos) {
        log().warn("Tick-by-tick not supported for {} — using RT Volume fallback for T&S", symbol);
        fallback->store(true);
        co_return Handled::Stop;
      }
      log().warn("Trade tick error for {}: {}", symbol, text);
    }
    co_return Handled::Next;
  };
  auto running = stream_loop(symbol, trades, timings, kTradeLines, open, handle, DepthActive());
  co_await std::move(running);
}

asio::awaitable<void> subscribe_rtvolume(tws::Contract contract, std::string symbol, SharedClient client,
                                         rt::QueueSender<l2_types::RtVolumeUpdate> volume,
                                         std::optional<rt::QueueSender<l2_types::TradeUpdate>> fallback_trades,
                                         TradeFallback fallback, Timings timings) {
  constexpr int kVolumeTick = 8;     // the day's volume, in lots of 100
  constexpr int kRtVolumeTick = 48;  // the RT Volume text
  const auto open = [&] { return tws::async_market_data(client, contract, "233", false, false); };
  auto handle = [&](tws::Message& message) -> asio::awaitable<Handled> {
    if (const auto* size = std::get_if<tws::TickSize>(&message)) {
      if (size->tick_type != kVolumeTick) co_return Handled::Next;
      auto sending = send(volume, l2_types::RtVolumeUpdate{size->size * 100.0, 0.0});
      const bool sent = co_await std::move(sending);
      if (!sent) {
        log().debug("Volume receiver dropped for {}", symbol);
        co_return Handled::Stop;
      }
    } else if (const auto* text = std::get_if<tws::TickString>(&message)) {
      if (text->tick_type != kRtVolumeTick) co_return Handled::Next;
      auto tick = parse_rt_volume(text->value);
      if (!tick) co_return Handled::Next;
      auto sending = send(volume, l2_types::RtVolumeUpdate{0.0, tick->vwap});
      const bool sent = co_await std::move(sending);
      if (!sent) {
        log().debug("RtVolume receiver dropped for {}", symbol);
        co_return Handled::Stop;
      }
      if (fallback_trades && fallback->load()) {
        auto forwarding = forward_fallback_print(*fallback_trades, std::move(tick->print));
        co_await std::move(forwarding);
      }
    } else if (const auto* e = std::get_if<tws::ErrorNotice>(&message)) {
      log().warn("RT Volume tick error for {}: {}", symbol, tws::gateway_error(*e).text);
    }
    co_return Handled::Next;
  };
  auto running = stream_loop(symbol, volume, timings, kVolumeLines, open, handle, DepthActive());
  co_await std::move(running);
}

asio::awaitable<void> fetch_company_info(std::string symbol, SharedClient client,
                                         rt::QueueSender<l2_types::CompanyInfoItem> info) {
  auto fetching = tws::async_contract_details(client, tws::Contract::stock(symbol));
  auto details = co_await std::move(fetching);
  client.reset();  // the session's connection is not held for the rest of this task
  l2_types::CompanyInfoItem item;
  if (!details) {
    log().warn("Failed to fetch contract details for {}: {}", symbol, details.error().text);
  } else if (details->empty()) {
    log().warn("No contract details found for {}", symbol);
  } else {
    auto& first = details->front();
    log().info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    item = l2_types::CompanyInfo{std::move(first.long_name), std::move(first.industry), std::move(first.category)};
  }
  // A consumer that is gone already changes nothing.
  auto sending = send(info, std::move(item));
  (void)co_await std::move(sending);
}

}  // namespace depthwatch::ibkr
