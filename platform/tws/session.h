// The wire session under both faces of the client (client.h, blocking; async_client.h, for
// runtime tasks): one socket to TWS or IB Gateway, the API handshake, and one named reader
// thread that frames and decodes every message and routes it by request id, by order id,
// to the connection-wide order streams or to the one waiter of a request that carries no
// id. Both faces sit on it; it knows neither of them.
#pragma once

#include "platform/tws/error.h"
#include "platform/tws/options.h"
#include "platform/tws/records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_platform::tws {

namespace wire {
class FrameBuffer;
}

// Receives every message of one request id (the gateway's errors for it included). The
// reader thread calls deliver for each message in arrival order, with no lock of the
// session held, and may wait inside it for room: the connection is then read no further
// until the consumer catches up, so a slow consumer slows the reading instead of growing
// memory. close is called once when the connection ends; it must return at once and must
// not call back into the session.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void deliver(Message message) = 0;
  virtual void close(const TwsError& reason) = 0;
};

namespace detail {

using Clock = std::chrono::steady_clock;

// "disconnected: {why}".
TwsError disconnected_error(std::string_view why);
// A request whose end marker did not come within `limit`.
TwsError unfinished_answer(std::chrono::milliseconds limit);

// The text of a connect that the gateway ended right after START_API: the way some
// gateways refuse a client id that is taken.
inline constexpr std::string_view kApiStartReset = "API start failed: connection reset by TWS/Gateway";

// An unbounded queue of messages for a waiting thread, closed once with the connection's end.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Message> queue;
  std::optional<TwsError> closed;

  void push(Message message) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      queue.push_back(std::move(message));
    }
    ready.notify_one();
  }

  void close(const TwsError& reason) {
    {
      std::lock_guard lock(mutex);
      if (!closed) closed = reason;
    }
    ready.notify_all();
  }

  // Fails with Timeout when nothing came by `deadline`, with the close reason once the
  // channel is closed and empty.
  std::expected<Message, TwsError> pop_until(Clock::time_point deadline);
  std::expected<std::optional<Message>, TwsError> try_pop();

 private:
  Message take_front();
};

// The requests that carry no id: at most one of each kind runs at a time, and its answer
// goes to the kind's sink.
enum class Sink { Positions, OpenOrders, CompletedOrders, Startup };

class Session {
 public:
  Session(int fd, int server_version, std::string connection_time, int client_id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  int client_id() const { return client_id_; }
  bool open() const { return open_.load(); }
  bool link_up() const { return link_up_.load(); }
  // True once the connection ended because the gateway stopped answering.
  bool unresponsive() const { return unresponsive_.load(); }
  // Turns the probe of a quiet connection on (both limits above zero); set before the
  // reader starts.
  void set_liveness(std::chrono::milliseconds idle, std::chrono::milliseconds answer) {
    liveness_idle_ = idle;
    liveness_answer_ = answer;
  }
  std::uint64_t decode_failures() const { return decode_failures_.load(); }
  // The system's error that broke the connection (a reset, a time-out of keep-alive), or 0:
  // still open, closed in order by the gateway, or closed by this side.
  int broken_by() const { return broken_errno_.load(); }

  // Frames and writes one message. A failed write ends the connection.
  std::expected<void, TwsError> send(std::string_view payload);
  // Sends `cancel` (when not empty) while the connection stands; a failure needs no
  // answer, as the connection is then ending anyway.
  void send_cancel(std::string_view cancel);

  // The reader thread's body: reads until the connection ends, `buffer` (what arrived
  // with the handshake answer) first; then every waiter is released.
  void run_reader(wire::FrameBuffer buffer);
  // Wakes the reader thread; the socket itself is closed once that thread has ended.
  void shutdown();
  // Ends the connection from this side now (shutdown), whoever still holds the session:
  // every waiter is released with "disconnected: connection closed".
  void close_here();
  void close_fd();

  // Routing tables. Each registration made after the end is closed at once.
  int new_request_id() { return next_request_id_.fetch_add(1); }
  std::shared_ptr<Channel> register_request(int req_id);
  void unregister_request(int req_id);
  std::shared_ptr<Channel> register_order(OrderId order_id);
  void unregister_order(OrderId order_id, const std::shared_ptr<Channel>& channel);
  std::pair<std::uint64_t, std::shared_ptr<Channel>> register_order_stream();
  void unregister_order_stream(std::uint64_t token);
  std::shared_ptr<Channel> open_sink(Sink which);
  void close_sink(Sink which);

  // A stream that routes every message of `req_id` to `sink`, registered before `request`
  // is sent so a quick answer is not missed; nothing stays registered when the send
  // fails. Its end: the routing stops, then `cancel` goes out (send_cancel).
  std::expected<void, TwsError> open_stream(int req_id, std::shared_ptr<StreamSink> sink, std::string_view request);
  void close_stream(int req_id, std::string_view cancel);

  // Order ids: the next one, advanced by one; and one the caller used on its own. Ids only
  // rise within the connection: a later next valid id from the gateway lowers nothing, and
  // every order id the gateway shows the connection (in an order's record or status, of any
  // client) lifts the next one above it.
  OrderId take_order_id();
  void note_order_id_used(OrderId id);

  // The managed accounts once the gateway listed them, the end, or Timeout at `deadline`.
  std::expected<std::vector<std::string>, TwsError> wait_accounts(Clock::time_point deadline);
  bool have_accounts();

 private:
  std::shared_ptr<Channel>& sink(Sink which);
  std::shared_ptr<Channel> new_channel_locked();
  TwsError close_error();
  bool drain(wire::FrameBuffer& buffer, std::string& reason);
  void note_broken(int err);
  void drop_unreadable(std::string_view payload, const TwsError& why);
  void route(Message message);
  void route_locked(Message& message, std::shared_ptr<StreamSink>& stream);
  template <class T>
  bool to_request(std::int64_t req_id, const T& m, std::shared_ptr<StreamSink>& stream);
  void to_order(OrderId order_id, const Message& m);
  void to_order_streams(const Message& m);
  void route_error(const ErrorNotice& e, std::shared_ptr<StreamSink>& stream);
  void mark_closed(const std::string& why);
  bool liveness_on() const { return liveness_idle_.count() > 0 && liveness_answer_.count() > 0; }
  // Ends the connection as lost for `why`, which then names the end for every waiter.
  void lose(std::string why);

  int fd_;
  const int server_version_;
  const std::string connection_time_;
  const int client_id_;
  std::atomic<bool> open_{true};
  std::atomic<bool> link_up_{true};
  std::atomic<bool> unresponsive_{false};
  std::atomic<bool> closed_here_{false};
  std::chrono::milliseconds liveness_idle_{0};
  std::chrono::milliseconds liveness_answer_{0};
  std::atomic<std::uint64_t> decode_failures_{0};
  std::atomic<int> broken_errno_{0};
  std::atomic<int> next_request_id_;
  std::mutex write_mutex_;

  std::mutex routes_mutex_;
  std::condition_variable accounts_ready_;
  std::optional<std::vector<std::string>> accounts_;
  std::optional<TwsError> closed_reason_;
  std::optional<std::string> lost_reason_;
  std::unordered_map<int, std::shared_ptr<Channel>> by_request_;
  std::unordered_map<int, std::shared_ptr<StreamSink>> streams_;
  std::unordered_map<OrderId, std::vector<std::shared_ptr<Channel>>> by_order_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> order_streams_;
  std::uint64_t next_token_ = 1;
  std::shared_ptr<Channel> positions_sink_;
  std::shared_ptr<Channel> open_orders_sink_;
  std::shared_ptr<Channel> completed_orders_sink_;
  std::shared_ptr<Channel> startup_sink_;

  void raise_order_id_above(OrderId id);  // with id_mutex_ held

  std::mutex id_mutex_;
  // The lowest id there is until the gateway names the first one.
  OrderId next_order_id_ = std::numeric_limits<OrderId>::min();
};

// A running session and its reader thread. Opening it connects, runs the API handshake,
// sends START_API and waits for the first next valid order id; it fails with
// ClientIdInUse when the gateway refuses the id. Ending it ends the connection: every
// waiter is released, the reader thread joined and the socket closed. The session itself
// may outlive it (a subscription holds it), closed.
class Connection {
 public:
  static std::expected<Connection, TwsError> open(const ConnectOptions& options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  explicit Connection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  std::shared_ptr<Session> session_;
  std::thread reader_;
};

}  // namespace detail
}  // namespace kestrova_platform::tws
