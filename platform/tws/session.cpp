#include "platform/tws/session.h"

#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/socket.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <variant>

namespace kestrova_platform::tws::detail {

namespace {

// Request ids live far above the order ids a gateway hands out, so an error notice's id
// says unambiguously whether it belongs to a request or to an order.
constexpr int kFirstRequestId = 1'000'000'000;

constexpr int kConnectivityLost = 1100;
constexpr int kConnectivityRestoredDataLost = 1101;
constexpr int kConnectivityRestored = 1102;

// Unreadable messages a connection logs one by one; past that it only counts them, so a
// gateway that sends nothing readable cannot flood the log.
constexpr std::uint64_t kUnreadableLogged = 20;

// The listing a message belongs to, for the ids that carry no request id: the sink that
// waits for it.
std::optional<Sink> listing_of(int msg_id) {
  switch (msg_id) {
    case in::kOpenOrder:
    case in::kOrderStatus:
    case in::kOpenOrderEnd:
      return Sink::OpenOrders;
    case in::kCompletedOrder:
    case in::kCompletedOrdersEnd:
      return Sink::CompletedOrders;
    case in::kPositionData:
    case in::kPositionEnd:
      return Sink::Positions;
    default:
      return std::nullopt;
  }
}

// The message id a payload starts with, when that field is a number.
std::optional<int> message_id_of(std::string_view payload) {
  const auto field = payload.substr(0, payload.find('\0'));
  if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int id = 0;
  for (const char ch : field) id = id * 10 + (ch - '0');
  return id;
}

// The peer's bytes in a failure text, printable: no control character reaches the log.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

}  // namespace

TwsError disconnected_error(std::string_view why) {
  return TwsError::make(TwsErrorKind::Disconnected, fmt::format("disconnected: {}", why));
}

TwsError unfinished_answer(std::chrono::milliseconds limit) {
  return TwsError::make(TwsErrorKind::Timeout,
                        fmt::format("TWS/Gateway did not finish the answer within {} ms", limit.count()));
}

// ----------------------------------------------------------------------------------------
// Channel

Message Channel::take_front() {
  Message m = std::move(queue.front());
  queue.pop_front();
  return m;
}

std::expected<Message, TwsError> Channel::pop_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex);
  if (!ready.wait_until(lock, deadline, [&] { return !queue.empty() || closed.has_value(); })) {
    return std::unexpected(TwsError::make(TwsErrorKind::Timeout, "no answer from TWS/Gateway in time"));
  }
  if (queue.empty()) return std::unexpected(*closed);
  return take_front();
}

std::expected<std::optional<Message>, TwsError> Channel::try_pop() {
  std::lock_guard lock(mutex);
  if (queue.empty()) {
    if (closed) return std::unexpected(*closed);
    return std::optional<Message>{};
  }
  return std::optional<Message>(take_front());
}

// ----------------------------------------------------------------------------------------
// Session: the socket

Session::Session(int fd, int server_version, std::string connection_time, int client_id)
    : fd_(fd), server_version_(server_version), connection_time_(std::move(connection_time)), client_id_(client_id),
      next_request_id_(kFirstRequestId) {}

Session::~Session() { close_fd(); }

std::expected<void, TwsError> Session::send(std::string_view payload) {
  if (payload.size() > kMaxFrameSize) {
    return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, "request exceeds the 16 MiB message limit"));
  }
  std::string frame;
  frame.reserve(payload.size() + 4);
  wire::append_frame(frame, payload);
  std::lock_guard lock(write_mutex_);
  if (fd_ < 0 || !open_) return std::unexpected(close_error());
  if (const int err = send_all(fd_, frame); err != 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The write limit of a probed connection ran out: the gateway took in nothing.
      lose(fmt::format("TWS/Gateway not responding (it took in nothing for {} ms)", liveness_answer_.count()));
      return std::unexpected(disconnected_error("TWS/Gateway not responding"));
    }
    note_broken(err);
    ::shutdown(fd_, SHUT_RDWR);  // the reader notices and releases every waiter
    return std::unexpected(disconnected_error(errno_text(err)));
  }
  return {};
}

void Session::lose(std::string why) {
  {
    std::lock_guard lock(routes_mutex_);
    if (!lost_reason_) lost_reason_ = std::move(why);
  }
  unresponsive_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // the reader ends with it and releases every waiter
}

void Session::send_cancel(std::string_view cancel) {
  if (!cancel.empty() && open()) (void)send(cancel);
}

void Session::shutdown() {
  {
    // A reader waiting for room in a stream must not hold the end up.
    std::lock_guard lock(routes_mutex_);
    const auto reason = disconnected_error("connection closed");
    for (auto& [id, stream] : streams_) stream->close(reason);
  }
  std::lock_guard lock(write_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Session::close_here() {
  closed_here_ = true;
  shutdown();
}

void Session::close_fd() {
  std::lock_guard lock(write_mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  open_ = false;
}

void Session::run_reader(wire::FrameBuffer buffer) {
  pthread_setname_np(pthread_self(), "tws-reader");
  std::string reason;
  std::vector<char> chunk(64 * 1024);
  bool done = false;
  // Frames that arrived together with the handshake answer come first.
  done = drain(buffer, reason);
  // The probe of a quiet connection: when the last bytes came, and when the gateway was
  // asked for its time without an answer since.
  auto heard = Clock::now();
  std::optional<Clock::time_point> probed;
  while (!done) {
    if (liveness_on()) {
      const auto now = Clock::now();
      if (probed && now - *probed >= liveness_answer_) {
        lose(fmt::format("TWS/Gateway not responding (no answer within {} ms)", liveness_answer_.count()));
        break;
      }
      if (!probed && now - heard >= liveness_idle_) {
        probed = now;
        if (auto probe = codec::req_current_time(); probe) (void)send(*probe);
      }
      const auto wake = probed ? *probed + liveness_answer_ : heard + liveness_idle_;
      pollfd pfd{fd_, POLLIN, 0};
      // Rounded up, so the wake-up never comes a little early and spins.
      const int ready = ::poll(&pfd, 1, std::max(remaining_ms(wake), 0) + 1);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        note_broken(errno);
        reason = errno_text(errno);
        break;
      }
    }
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n == 0) {
      reason = closed_here_.load() ? "connection closed" : "connection closed by TWS/Gateway";
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      note_broken(errno);
      reason = errno_text(errno);
      break;
    }
    heard = Clock::now();
    probed.reset();
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    done = drain(buffer, reason);
  }
  mark_closed(reason);
}

// The reason already reads "disconnected: ...": handed on as it is, not wrapped again.
TwsError Session::close_error() {
  std::lock_guard lock(routes_mutex_);
  return closed_reason_ ? *closed_reason_ : disconnected_error("connection closed");
}

// ----------------------------------------------------------------------------------------
// Session: routing tables

std::shared_ptr<Channel> Session::new_channel_locked() {
  auto channel = std::make_shared<Channel>();
  if (closed_reason_) channel->close(*closed_reason_);
  return channel;
}

std::shared_ptr<Channel> Session::register_request(int req_id) {
  std::lock_guard lock(routes_mutex_);
  auto channel = new_channel_locked();
  by_request_[req_id] = channel;
  return channel;
}

void Session::unregister_request(int req_id) {
  std::lock_guard lock(routes_mutex_);
  by_request_.erase(req_id);
}

std::shared_ptr<Channel> Session::register_order(OrderId order_id) {
  std::lock_guard lock(routes_mutex_);
  auto channel = new_channel_locked();
  by_order_[order_id].push_back(channel);
  return channel;
}

void Session::unregister_order(OrderId order_id, const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(routes_mutex_);
  const auto it = by_order_.find(order_id);
  if (it == by_order_.end()) return;
  std::erase(it->second, channel);
  if (it->second.empty()) by_order_.erase(it);
}

std::pair<std::uint64_t, std::shared_ptr<Channel>> Session::register_order_stream() {
  std::lock_guard lock(routes_mutex_);
  auto channel = new_channel_locked();
  const auto token = next_token_++;
  order_streams_[token] = channel;
  return {token, channel};
}

void Session::unregister_order_stream(std::uint64_t token) {
  std::lock_guard lock(routes_mutex_);
  order_streams_.erase(token);
}

std::shared_ptr<Channel> Session::open_sink(Sink which) {
  std::lock_guard lock(routes_mutex_);
  auto channel = new_channel_locked();
  sink(which) = channel;
  return channel;
}

void Session::close_sink(Sink which) {
  std::lock_guard lock(routes_mutex_);
  sink(which).reset();
}

std::shared_ptr<Channel>& Session::sink(Sink which) {
  switch (which) {
    case Sink::Positions: return positions_sink_;
    case Sink::OpenOrders: return open_orders_sink_;
    case Sink::CompletedOrders: return completed_orders_sink_;
    case Sink::Startup: break;
  }
  return startup_sink_;
}

std::expected<void, TwsError> Session::open_stream(int req_id, std::shared_ptr<StreamSink> sink,
                                                   std::string_view request) {
  {
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) sink->close(*closed_reason_);
    streams_[req_id] = std::move(sink);
  }
  auto sent = send(request);
  if (!sent) close_stream(req_id, {});
  return sent;
}

void Session::close_stream(int req_id, std::string_view cancel) {
  {
    std::shared_ptr<StreamSink> gone;  // released outside the lock
    std::lock_guard lock(routes_mutex_);
    if (const auto it = streams_.find(req_id); it != streams_.end()) {
      gone = std::move(it->second);
      streams_.erase(it);
    }
  }
  send_cancel(cancel);
}

// ----------------------------------------------------------------------------------------
// Session: order ids and accounts

OrderId Session::take_order_id() {
  std::lock_guard lock(id_mutex_);
  return next_order_id_++;
}

void Session::note_order_id_used(OrderId id) {
  std::lock_guard lock(id_mutex_);
  raise_order_id_above(id);
}

void Session::raise_order_id_above(OrderId id) {
  if (id >= next_order_id_) next_order_id_ = id == std::numeric_limits<OrderId>::max() ? id : id + 1;
}

std::expected<std::vector<std::string>, TwsError> Session::wait_accounts(Clock::time_point deadline) {
  std::unique_lock lock(routes_mutex_);
  accounts_ready_.wait_until(lock, deadline, [&] { return accounts_.has_value() || closed_reason_.has_value(); });
  if (accounts_) return *accounts_;
  if (closed_reason_) return std::unexpected(*closed_reason_);
  return std::unexpected(TwsError::make(TwsErrorKind::Timeout, "TWS/Gateway did not list the managed accounts in time"));
}

bool Session::have_accounts() {
  std::lock_guard lock(routes_mutex_);
  return accounts_.has_value();
}

// ----------------------------------------------------------------------------------------
// Session: the reader's routing

// Hands every complete frame to the router; true when the connection must end.
bool Session::drain(wire::FrameBuffer& buffer, std::string& reason) {
  std::string_view payload;
  while (true) {
    const auto status = buffer.next(payload);
    if (status == wire::FrameBuffer::Status::NeedMore) return false;
    if (status == wire::FrameBuffer::Status::TooLarge) {
      reason = fmt::format("TWS/Gateway announced a {}-byte message, above the 16 MiB limit", buffer.announced());
      return true;
    }
    if (payload.empty()) continue;
    auto decoded = codec::decode(server_version_, payload);
    if (!decoded) {
      drop_unreadable(payload, decoded.error());
      continue;
    }
    route(std::move(decoded->message));
  }
}

void Session::note_broken(int err) {
  int none = 0;
  if (err != 0) broken_errno_.compare_exchange_strong(none, err);
}

// A message that could not be read is logged with its id and why, and a listing waiting for
// messages of its kind hears of it: it must not end looking whole.
void Session::drop_unreadable(std::string_view payload, const TwsError& why) {
  const auto count = decode_failures_.fetch_add(1) + 1;
  const auto msg_id = message_id_of(payload);
  std::string reason = printable(why.text);
  if (count <= kUnreadableLogged) {
    const std::string line =
        fmt::format("[tws] dropped a message TWS/Gateway sent that could not be read (message id {}): {}\n",
                    msg_id ? std::to_string(*msg_id) : std::string("unknown"), reason);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (count == kUnreadableLogged) {
      std::fputs("[tws] further unreadable messages of this connection are counted, not logged\n", stderr);
    }
  }
  if (!msg_id) return;
  const auto listing = listing_of(*msg_id);
  if (!listing) return;
  std::lock_guard lock(routes_mutex_);
  if (auto& waiting = sink(*listing)) waiting->push(Unreadable{*msg_id, std::move(reason)});
}

void Session::to_order(OrderId order_id, const Message& m) {
  if (const auto it = by_order_.find(order_id); it != by_order_.end()) {
    for (auto& channel : it->second) channel->push(m);
  }
}

void Session::to_order_streams(const Message& m) {
  for (auto& [token, channel] : order_streams_) channel->push(m);
}

void Session::route(Message message) {
  std::shared_ptr<StreamSink> stream;
  {
    std::lock_guard lock(routes_mutex_);
    route_locked(message, stream);
  }
  // Outside the lock: a stream may keep the reader waiting for room, and its subscription
  // must meanwhile be able to end.
  if (stream) stream->deliver(std::move(message));
}

// Hands the message to the channels it belongs to; a message of a stream's request id is
// left for the caller to deliver, with `stream` set.
void Session::route_locked(Message& message, std::shared_ptr<StreamSink>& stream) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NextValidId>) {
          {
            std::lock_guard id_lock(id_mutex_);
            next_order_id_ = std::max(next_order_id_, m.order_id);
          }
          if (startup_sink_) startup_sink_->push(m);
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          accounts_ = m.accounts;
          accounts_ready_.notify_all();
        } else if constexpr (std::is_same_v<T, ErrorNotice>) {
          route_error(m, stream);
        } else if constexpr (std::is_same_v<T, OpenOrder> || std::is_same_v<T, OrderStatus>) {
          {
            // The gateway takes a new order only above every order id it has shown this
            // connection, another client's (a listing of all orders, a master client's
            // stream) included.
            std::lock_guard id_lock(id_mutex_);
            raise_order_id_above(m.order_id);
          }
          if (open_orders_sink_) open_orders_sink_->push(m);
          to_order(m.order_id, m);
          to_order_streams(m);
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          if (open_orders_sink_) open_orders_sink_->push(m);
        } else if constexpr (std::is_same_v<T, CompletedOrder> || std::is_same_v<T, CompletedOrdersEnd>) {
          if (completed_orders_sink_) completed_orders_sink_->push(m);
        } else if constexpr (std::is_same_v<T, Execution>) {
          if (!to_request(m.req_id, m, stream)) to_order_streams(m);
        } else if constexpr (std::is_same_v<T, CommissionReport>) {
          to_order_streams(m);
        } else if constexpr (std::is_same_v<T, Position> || std::is_same_v<T, PositionEnd>) {
          if (positions_sink_) positions_sink_->push(m);
        } else if constexpr (std::is_same_v<T, SymbolSamples> || std::is_same_v<T, ContractData> ||
                             std::is_same_v<T, ContractDataEnd> || std::is_same_v<T, AccountSummaryRow> ||
                             std::is_same_v<T, AccountSummaryEnd> || std::is_same_v<T, Pnl> ||
                             std::is_same_v<T, MarketDepth> || std::is_same_v<T, TickByTick> ||
                             std::is_same_v<T, TickPrice> || std::is_same_v<T, TickSize> ||
                             std::is_same_v<T, TickString> || std::is_same_v<T, TickGeneric> ||
                             std::is_same_v<T, TickReqParams> || std::is_same_v<T, MarketDataType> ||
                             std::is_same_v<T, TickSnapshotEnd> || std::is_same_v<T, ExecutionDataEnd>) {
          to_request(m.req_id, m, stream);
        }
      },
      message);
}

template <class T>
bool Session::to_request(std::int64_t req_id, const T& m, std::shared_ptr<StreamSink>& stream) {
  if (req_id < kFirstRequestId) return false;
  const int id = static_cast<int>(req_id);
  if (const auto it = by_request_.find(id); it != by_request_.end()) {
    it->second->push(m);
  } else if (const auto s = streams_.find(id); s != streams_.end()) {
    stream = s->second;
  }
  // Otherwise a request already ended; its stragglers go nowhere.
  return true;
}

void Session::route_error(const ErrorNotice& e, std::shared_ptr<StreamSink>& stream) {
  if (e.code == kConnectivityLost) link_up_ = false;
  if (e.code == kConnectivityRestored || e.code == kConnectivityRestoredDataLost) link_up_ = true;
  if (e.id >= kFirstRequestId) {
    to_request(e.id, e, stream);
    return;
  }
  if (e.fails_requests_without_id()) {
    // It cannot name which of them it answers: each one running ends with it.
    for (auto* waiting : {&positions_sink_, &open_orders_sink_, &completed_orders_sink_}) {
      if (*waiting) (*waiting)->push(e);
    }
  }
  if (e.id >= 0) {
    to_order(static_cast<OrderId>(e.id), e);
  } else if (startup_sink_) {
    startup_sink_->push(e);
  }
  to_order_streams(e);
}

void Session::mark_closed(const std::string& why) {
  std::lock_guard lock(routes_mutex_);
  const auto reason = disconnected_error(lost_reason_ ? *lost_reason_ : why);
  open_ = false;
  if (!closed_reason_) closed_reason_ = reason;
  for (auto& [id, channel] : by_request_) channel->close(reason);
  for (auto& [id, list] : by_order_) {
    for (auto& channel : list) channel->close(reason);
  }
  for (auto& [token, channel] : order_streams_) channel->close(reason);
  for (auto& [id, stream] : streams_) stream->close(reason);
  for (auto* sink : {&positions_sink_, &open_orders_sink_, &completed_orders_sink_, &startup_sink_}) {
    if (*sink) (*sink)->close(reason);
  }
  accounts_ready_.notify_all();
}

}  // namespace kestrova_platform::tws::detail
