// The asynchronous face of the TWS API client, for tasks of the runtime: the streaming
// requests of a depth feed as awaitable subscriptions, and contract details as one awaitable
// request. It rides on the client's wire session (session.h) as the blocking face does:
// the session's reader thread delivers each message of a subscription's request id into
// the subscription's bounded buffer, and the task takes them without ever blocking a worker.
//
//   auto depth = async_market_depth(client, Contract::stock("AAPL"), 10, true);
//   if (!depth) ...                                  // the request could not be sent
//   for (;;) {
//     auto next = depth->next();
//     auto message = co_await std::move(next);       // a row, a tick, the gateway's error
//     if (!message) break;                           // the connection is gone
//     ...
//   }                                                // leaving: the request is cancelled
//
// A subscription keeps its client, and so the connection, alive; releasing it stops the
// routing and sends the request's cancel to the gateway.
#pragma once

#include "platform/tws/client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::tws {

// Messages a subscription holds before the reader thread waits for its consumer.
inline constexpr std::size_t kAsyncStreamCapacity = 4096;

namespace detail {
class AsyncStream;
}

class AsyncSubscription {
 public:
  AsyncSubscription(AsyncSubscription&&) noexcept;
  AsyncSubscription& operator=(AsyncSubscription&&) noexcept;
  AsyncSubscription(const AsyncSubscription&) = delete;
  AsyncSubscription& operator=(const AsyncSubscription&) = delete;
  ~AsyncSubscription();

  // The next message of the request: its data, or an ErrorNotice the gateway sent for it.
  // Fails with Disconnected once the connection closed and every message was taken.
  // Cancelled while waiting: throws operation_aborted and took nothing.
  boost::asio::awaitable<std::expected<Message, TwsError>> next();
  // As next, waiting at most `limit`: an empty optional when nothing came in time.
  boost::asio::awaitable<std::expected<std::optional<Message>, TwsError>> next_for(
      std::chrono::steady_clock::duration limit);
  // Never waits: a message, nothing (empty optional), or the end as for next.
  std::expected<std::optional<Message>, TwsError> try_next();

  [[nodiscard]] int id() const { return req_id_; }
  // Messages delivered and not yet taken.
  [[nodiscard]] std::size_t buffered() const;

  // Opens a subscription: `request` is sent with its request id `req_id` (from
  // client->session().new_request_id()); `cancel` goes out when the subscription is released.
  static std::expected<AsyncSubscription, TwsError> open(std::shared_ptr<TwsClient> client, int req_id,
                                                         std::string_view request, std::string cancel,
                                                         std::size_t capacity = kAsyncStreamCapacity);

 private:
  AsyncSubscription(std::shared_ptr<TwsClient> client, std::shared_ptr<detail::AsyncStream> stream, int req_id,
                    std::string cancel);
  void release();

  std::shared_ptr<TwsClient> client_;
  std::shared_ptr<detail::AsyncStream> stream_;
  int req_id_ = 0;
  std::string cancel_;
  int budget_ = 0;  // messages taken without suspending since the last suspension
};

// Market depth rows (MarketDepth, L2 rows with their market maker) of the contract.
std::expected<AsyncSubscription, TwsError> async_market_depth(const std::shared_ptr<TwsClient>& client,
                                                              const Contract& contract, int rows, bool smart_depth);
// Tick-by-tick prints (TickByTick) of one tick type ("Last", "AllLast", "BidAsk", "MidPoint").
std::expected<AsyncSubscription, TwsError> async_tick_by_tick(const std::shared_ptr<TwsClient>& client,
                                                              const Contract& contract, std::string_view tick_type,
                                                              int number_of_ticks, bool ignore_size);
// The tick stream of a market-data request (TickPrice, TickSize, TickString, ...).
std::expected<AsyncSubscription, TwsError> async_market_data(const std::shared_ptr<TwsClient>& client,
                                                             const Contract& contract, std::string_view generic_ticks,
                                                             bool snapshot, bool regulatory_snapshot);

// Every contract detail the gateway lists for the contract, up to its end marker. Fails with
// the gateway's error for the request, a lost connection, or Timeout after the client's
// request time limit. Build the awaitable in a named local before awaiting it.
boost::asio::awaitable<std::expected<std::vector<ContractDetails>, TwsError>> async_contract_details(
    std::shared_ptr<TwsClient> client, Contract contract);

}  // namespace kestrova_platform::tws
