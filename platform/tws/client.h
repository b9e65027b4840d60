// Blocking TWS API client: one socket to TWS or IB Gateway, read by the wire session's
// reader thread (session.h), which routes every message by request id, by order id or to
// the connection-wide order stream. Any number of threads may call it at once; every wait
// has a time limit, and every waiting caller is released with a "disconnected" failure
// when the socket closes. The connection closes on close() or when the last holder of the
// client's shared pointer lets go; subscriptions do not keep it open.
//
// The asynchronous face for runtime tasks (async_client.h) rides on the same session.
#pragma once

#include "platform/tws/error.h"
#include "platform/tws/options.h"
#include "platform/tws/records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova_platform::tws {

namespace detail {
class Session;
class Connection;
struct Channel;
struct StreamRequest;
}  // namespace detail

// What a one-shot request gathered. `error` is set when the end marker never came
// (time-out, disconnect, request not sent); `items` then holds what arrived before.
template <class T>
struct Collected {
  std::vector<T> items;
  std::optional<TwsError> error;
  bool complete() const { return !error.has_value(); }
};

using OpenOrderItem = std::variant<OpenOrder, OrderStatus>;

// A stream of messages for one request, one order or the whole connection. Releasing it
// stops the routing and, for market-data and P&L streams, cancels the request.
class Subscription {
 public:
  enum class Kind { Request, Order, OrderStream };

  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Waits up to `timeout` for the next message. Fails with Timeout when nothing came,
  // with Disconnected once the connection closed and every queued message was taken.
  std::expected<Message, TwsError> next(std::chrono::milliseconds timeout);
  // Never waits: a message, nothing (empty optional), or the end as above.
  std::expected<std::optional<Message>, TwsError> try_next();

  // The request id (Request), order id (Order) or 0.
  std::int64_t id() const { return id_; }
  Kind kind() const { return kind_; }

 private:
  friend class TwsClient;
  Subscription(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::Channel> channel, Kind kind,
               std::int64_t id, std::string cancel_payload);
  void release();

  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<detail::Channel> channel_;
  Kind kind_ = Kind::Request;
  std::int64_t id_ = 0;
  std::string cancel_payload_;
};

class TwsClient {
 public:
  // Opens the socket, runs the API handshake, sends START_API and waits for the first
  // next valid order id. Fails with ClientIdInUse when the gateway refuses the id.
  static std::expected<std::shared_ptr<TwsClient>, TwsError> connect(const ConnectOptions& options);

  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;
  ~TwsClient();

  int server_version() const;
  const std::string& connection_time() const;
  int client_id() const;
  bool is_connected() const;
  // True once the connection ended because the gateway stopped answering (see the
  // liveness limits of Timings).
  bool peer_unresponsive() const;
  // Why the connection ended when it broke rather than being closed in order: "connection
  // reset" for a reset by the gateway's side, else the system's reason ("connection timed
  // out", ...). Nothing while it stands, after the gateway's orderly close or a close of ours.
  std::optional<std::string> broken_by() const;
  const Timings& timings() const { return timings_; }
  // False after the gateway reported its link to the broker lost (1100), true again
  // after 1101/1102.
  bool server_link_up() const;
  // Messages that could not be decoded and were dropped.
  std::uint64_t decode_failures() const;
  // Closes the connection now, also while other threads still hold the client (a request
  // waiting for its answer): the gateway sees it close, and every waiting caller is released
  // with a "disconnected" failure.
  void close();

  // The accounts the gateway lists (sent right after START_API; asked for again when
  // they have not come yet).
  std::expected<std::vector<std::string>, TwsError> managed_accounts();

  // The next order id: the current value, advanced by one. Ids only rise within the
  // connection: a later next valid id from the gateway lowers nothing, and the id stays
  // above every order id the gateway has shown the connection (order records and statuses,
  // another client's in a listing of all open orders included), as a new order must be.
  OrderId next_order_id();

  // Sends the order and returns what the gateway says of that order id from then on: its
  // open-order records, statuses and errors or warnings (routed before sending, so a quick
  // answer is not missed). Does not wait for any of it. The id counts as used whether or
  // not the send succeeds.
  std::expected<Subscription, TwsError> place_order(OrderId order_id, const Contract& contract, const Order& order);

  // Sends the cancel and returns the replies for that order id: order statuses and the
  // gateway's errors or warnings for it.
  std::expected<Subscription, TwsError> cancel_order(OrderId order_id, std::string_view manual_order_cancel_time = {});

  // Positions of every account, up to the end marker. Position requests carry no id, so
  // they run one at a time.
  Collected<Position> positions();
  // Open orders of every client and account (order records and statuses in arrival
  // order), up to the end marker; one at a time for the same reason.
  Collected<OpenOrderItem> all_open_orders();
  // The day's completed orders of every client and account, up to the end marker; one at a
  // time. Unsupported before server version 150.
  Collected<CompletedOrder> completed_orders(bool api_only = false);
  // Account summary rows up to the end marker; the request is cancelled afterwards.
  Collected<AccountSummaryRow> account_summary(std::string_view group, std::string_view tags);

  std::expected<std::vector<ContractDescription>, TwsError> matching_symbols(std::string_view pattern);
  std::expected<std::vector<ContractDetails>, TwsError> contract_details(const Contract& contract);

  // Every order-related message of the connection: open orders, statuses, executions,
  // commission reports and the gateway's notices (connection-wide and per order).
  std::expected<Subscription, TwsError> order_updates();
  // Daily P&L of one account (unrealized from server version 129, realized from 135).
  std::expected<Subscription, TwsError> pnl(std::string_view account, std::string_view model_code = {});

  // Market-data streams for the depth feed: rows, prints and ticks of one request id,
  // plus the gateway's errors for it.
  std::expected<Subscription, TwsError> market_depth(const Contract& contract, int rows, bool smart_depth);
  std::expected<Subscription, TwsError> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                     int number_of_ticks, bool ignore_size);
  std::expected<Subscription, TwsError> market_data(const Contract& contract, std::string_view generic_ticks,
                                                    bool snapshot, bool regulatory_snapshot);

  // The wire session under this client, for the asynchronous face (async_client.h).
  detail::Session& session() const { return *session_; }

 private:
  TwsClient(std::unique_ptr<detail::Connection> connection, Timings timings);
  std::expected<Subscription, TwsError> request_stream(detail::StreamRequest request);

  std::unique_ptr<detail::Connection> connection_;
  std::shared_ptr<detail::Session> session_;  // the connection's
  Timings timings_;
  std::mutex positions_mutex_;
  std::mutex open_orders_mutex_;
  std::mutex completed_orders_mutex_;
};

// The gateway's error for a request as a failure: "TWS error {code}: {message}".
TwsError gateway_error(const ErrorNotice& notice);

// Whether a failed connect means the gateway refused the client id: error 326, or the
// gateway closing the connection right after the client id was sent (how some gateways
// refuse an id that is taken). Another id may then succeed.
bool client_id_refused(const TwsError& error);

// Client ids connect_first_free_id tries at most: the one asked for and the next nine.
inline constexpr int kClientIdAttempts = 10;

// What connect_first_free_id tells of its attempts, for the caller's log.
struct ClientIdTries {
  // Before each attempt: its client id and its number (1 for the first).
  std::function<void(int client_id, int attempt)> trying;
  // The gateway refused `refused` as in use and `next` is tried at once.
  std::function<void(int refused, int next)> in_use;
};

// Connects as `options.client_id` and, only while the gateway refuses the id as in use
// (client_id_refused), at once as the next one: at most kClientIdAttempts ids, none past
// the largest int. Any other failure ends the tries. Fails with the last attempt's error;
// a connected client names the id it got (client_id()).
std::expected<std::shared_ptr<TwsClient>, TwsError> connect_first_free_id(ConnectOptions options,
                                                                           const ClientIdTries& tell = {});

}  // namespace kestrova_platform::tws
