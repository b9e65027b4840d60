#include "platform/tws/client.h"

#include "platform/net/keepalive.h"
#include "platform/runtime/try.h"
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace kestrova_platform::tws {

namespace {

using Clock = std::chrono::steady_clock;

// Request ids live far above the order ids a gateway hands out, so an error notice's id
// says unambiguously whether it belongs to a request or to an order.
constexpr int kFirstRequestId = 1'000'000'000;

constexpr int kClientIdInUse = 326;
constexpr int kConnectivityLost = 1100;
constexpr int kConnectivityRestoredDataLost = 1101;
constexpr int kConnectivityRestored = 1102;

std::string errno_text(int err) { return std::strerror(err); }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

TwsError disconnected_error(std::string why) {
  return TwsError::make(TwsErrorKind::Disconnected, fmt::format("disconnected: {}", why));
}

bool is_failure(const ErrorNotice& e) { return !e.is_notice(); }

// The text of a connect that the gateway ended right after START_API: the way some
// gateways refuse a client id that is taken (client_id_refused).
constexpr std::string_view kApiStartReset = "API start failed: connection reset by TWS/Gateway";

}  // namespace

TwsError gateway_error(const ErrorNotice& e) {
  return TwsError::make(TwsErrorKind::Gateway, fmt::format("TWS error {}: {}", e.code, e.message), e.code);
}

namespace detail {

// The requests that carry no id: at most one of each kind runs at a time, and its answer
// goes to the kind's sink.
enum class Sink { Positions, OpenOrders, Startup };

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

  std::expected<Message, TwsError> pop_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!ready.wait_until(lock, deadline, [&] { return !queue.empty() || closed.has_value(); })) {
      return std::unexpected(TwsError::make(TwsErrorKind::Timeout, "no answer from TWS/Gateway in time"));
    }
    if (queue.empty()) return std::unexpected(*closed);
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  }

  std::expected<std::optional<Message>, TwsError> try_pop() {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      if (closed) return std::unexpected(*closed);
      return std::optional<Message>{};
    }
    Message m = std::move(queue.front());
    queue.pop_front();
    return std::optional<Message>(std::move(m));
  }
};

class Core {
 public:
  Core(int fd, int server_version, std::string connection_time, int client_id)
      : fd_(fd), server_version_(server_version), connection_time_(std::move(connection_time)), client_id_(client_id) {}
  ~Core() { close_fd(); }

  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  int client_id() const { return client_id_; }
  bool open() const { return open_.load(); }

  std::expected<void, TwsError> send(std::string_view payload) {
    if (payload.size() > kMaxFrameSize) {
      return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, "request exceeds the 16 MiB message limit"));
    }
    std::string frame;
    frame.reserve(payload.size() + 4);
    wire::append_frame(frame, payload);
    std::lock_guard lock(write_mutex_);
    if (fd_ < 0 || !open_) return std::unexpected(close_error());
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const auto n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::shutdown(fd_, SHUT_RDWR);  // the reader notices and releases every waiter
        return std::unexpected(disconnected_error(errno_text(err)));
      }
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Wakes the reader thread; the socket itself is closed once that thread has ended.
  void shutdown() {
    {
      // A reader waiting for room in a stream must not hold the end up.
      std::lock_guard lock(routes_mutex_);
      const auto reason = disconnected_error("connection closed");
      for (auto& [id, stream] : streams_) stream->close(reason);
    }
    std::lock_guard lock(write_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  void close_fd() {
    std::lock_guard lock(write_mutex_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    open_ = false;
  }

  void run_reader(wire::FrameBuffer buffer) {
    pthread_setname_np(pthread_self(), "tws-reader");
    std::string reason;
    std::vector<char> chunk(64 * 1024);
    bool done = false;
    // Frames that arrived together with the handshake answer come first.
    done = drain(buffer, reason);
    while (!done) {
      const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n == 0) {
        reason = "connection closed by TWS/Gateway";
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        reason = errno_text(errno);
        break;
      }
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      done = drain(buffer, reason);
    }
    mark_closed(reason);
  }

  // Routing tables ---------------------------------------------------------------------

  int new_request_id() { return next_request_id_.fetch_add(1); }

  std::shared_ptr<Channel> register_request(int req_id) {
    auto channel = std::make_shared<Channel>();
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) channel->close(*closed_reason_);
    by_request_[req_id] = channel;
    return channel;
  }
  void unregister_request(int req_id) {
    std::lock_guard lock(routes_mutex_);
    by_request_.erase(req_id);
  }

  void register_stream(int req_id, std::shared_ptr<StreamSink> sink) {
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) sink->close(*closed_reason_);
    streams_[req_id] = std::move(sink);
  }
  void unregister_stream(int req_id) {
    std::shared_ptr<StreamSink> gone;  // released outside the lock
    std::lock_guard lock(routes_mutex_);
    if (const auto it = streams_.find(req_id); it != streams_.end()) {
      gone = std::move(it->second);
      streams_.erase(it);
    }
  }

  std::shared_ptr<Channel> register_order(OrderId order_id) {
    auto channel = std::make_shared<Channel>();
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) channel->close(*closed_reason_);
    by_order_[order_id].push_back(channel);
    return channel;
  }
  void unregister_order(OrderId order_id, const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(routes_mutex_);
    const auto it = by_order_.find(order_id);
    if (it == by_order_.end()) return;
    std::erase(it->second, channel);
    if (it->second.empty()) by_order_.erase(it);
  }

  std::pair<std::uint64_t, std::shared_ptr<Channel>> register_order_stream() {
    auto channel = std::make_shared<Channel>();
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) channel->close(*closed_reason_);
    const auto token = next_token_++;
    order_streams_[token] = channel;
    return {token, channel};
  }
  void unregister_order_stream(std::uint64_t token) {
    std::lock_guard lock(routes_mutex_);
    order_streams_.erase(token);
  }

  std::shared_ptr<Channel> open_sink(Sink which) {
    auto channel = std::make_shared<Channel>();
    std::lock_guard lock(routes_mutex_);
    if (closed_reason_) channel->close(*closed_reason_);
    sink(which) = channel;
    return channel;
  }
  void close_sink(Sink which) {
    std::lock_guard lock(routes_mutex_);
    sink(which).reset();
  }

  // Order ids ----------------------------------------------------------------------------

  OrderId take_order_id() {
    std::lock_guard lock(id_mutex_);
    return next_order_id_++;
  }
  void note_order_id_used(OrderId id) {
    std::lock_guard lock(id_mutex_);
    if (id >= next_order_id_) next_order_id_ = id + 1;
  }

  // Accounts ------------------------------------------------------------------------------

  std::expected<std::vector<std::string>, TwsError> wait_accounts(Clock::time_point deadline) {
    std::unique_lock lock(routes_mutex_);
    accounts_ready_.wait_until(lock, deadline, [&] { return accounts_.has_value() || closed_reason_.has_value(); });
    if (accounts_) return *accounts_;
    if (closed_reason_) return std::unexpected(*closed_reason_);
    return std::unexpected(TwsError::make(TwsErrorKind::Timeout, "TWS/Gateway did not list the managed accounts in time"));
  }
  bool have_accounts() {
    std::lock_guard lock(routes_mutex_);
    return accounts_.has_value();
  }

  bool link_up() const { return link_up_.load(); }
  std::uint64_t decode_failures() const { return decode_failures_.load(); }

 private:
  std::shared_ptr<Channel>& sink(Sink which) {
    switch (which) {
      case Sink::Positions: return positions_sink_;
      case Sink::OpenOrders: return open_orders_sink_;
      case Sink::Startup: break;
    }
    return startup_sink_;
  }

  // The reason already reads "disconnected: ...": handed on as it is, not wrapped again.
  TwsError close_error() {
    std::lock_guard lock(routes_mutex_);
    return closed_reason_ ? *closed_reason_ : disconnected_error("connection closed");
  }

  // Hands every complete frame to the router; true when the connection must end.
  bool drain(wire::FrameBuffer& buffer, std::string& reason) {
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
        decode_failures_.fetch_add(1);
        continue;
      }
      route(std::move(decoded->message));
    }
  }

  void to_order_streams(const Message& m) {
    for (auto& [token, channel] : order_streams_) channel->push(m);
  }

  void route(Message message) {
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
  void route_locked(Message& message, std::shared_ptr<StreamSink>& stream) {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, NextValidId>) {
            {
              std::lock_guard id_lock(id_mutex_);
              next_order_id_ = have_order_id_ ? std::max(next_order_id_, m.order_id) : m.order_id;
              have_order_id_ = true;
            }
            if (startup_sink_) startup_sink_->push(m);
          } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
            accounts_ = m.accounts;
            accounts_ready_.notify_all();
          } else if constexpr (std::is_same_v<T, ErrorNotice>) {
            route_error(m, stream);
          } else if constexpr (std::is_same_v<T, OpenOrder>) {
            if (open_orders_sink_) open_orders_sink_->push(m);
            to_order_streams(m);
          } else if constexpr (std::is_same_v<T, OrderStatus>) {
            if (open_orders_sink_) open_orders_sink_->push(m);
            if (const auto it = by_order_.find(m.order_id); it != by_order_.end()) {
              for (auto& channel : it->second) channel->push(m);
            }
            to_order_streams(m);
          } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
            if (open_orders_sink_) open_orders_sink_->push(m);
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
  bool to_request(std::int64_t req_id, const T& m, std::shared_ptr<StreamSink>& stream) {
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

  void route_error(const ErrorNotice& e, std::shared_ptr<StreamSink>& stream) {
    if (e.code == kConnectivityLost) link_up_ = false;
    if (e.code == kConnectivityRestored || e.code == kConnectivityRestoredDataLost) link_up_ = true;
    if (e.id >= kFirstRequestId) {
      to_request(e.id, e, stream);
      return;
    }
    if (e.id >= 0) {
      if (const auto it = by_order_.find(static_cast<OrderId>(e.id)); it != by_order_.end()) {
        for (auto& channel : it->second) channel->push(e);
      }
    } else if (startup_sink_) {
      startup_sink_->push(e);
    }
    to_order_streams(e);
  }

  void mark_closed(const std::string& why) {
    const auto reason = disconnected_error(why);
    std::lock_guard lock(routes_mutex_);
    open_ = false;
    if (!closed_reason_) closed_reason_ = reason;
    for (auto& [id, channel] : by_request_) channel->close(reason);
    for (auto& [id, list] : by_order_) {
      for (auto& channel : list) channel->close(reason);
    }
    for (auto& [token, channel] : order_streams_) channel->close(reason);
    for (auto& [id, stream] : streams_) stream->close(reason);
    for (auto* sink : {&positions_sink_, &open_orders_sink_, &startup_sink_}) {
      if (*sink) (*sink)->close(reason);
    }
    accounts_ready_.notify_all();
  }

  int fd_;
  const int server_version_;
  const std::string connection_time_;
  const int client_id_;
  std::atomic<bool> open_{true};
  std::atomic<bool> link_up_{true};
  std::atomic<std::uint64_t> decode_failures_{0};
  std::atomic<int> next_request_id_{kFirstRequestId};
  std::mutex write_mutex_;

  std::mutex routes_mutex_;
  std::condition_variable accounts_ready_;
  std::optional<std::vector<std::string>> accounts_;
  std::optional<TwsError> closed_reason_;
  std::unordered_map<int, std::shared_ptr<Channel>> by_request_;
  std::unordered_map<int, std::shared_ptr<StreamSink>> streams_;
  std::unordered_map<OrderId, std::vector<std::shared_ptr<Channel>>> by_order_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> order_streams_;
  std::uint64_t next_token_ = 1;
  std::shared_ptr<Channel> positions_sink_;
  std::shared_ptr<Channel> open_orders_sink_;
  std::shared_ptr<Channel> startup_sink_;

  std::mutex id_mutex_;
  OrderId next_order_id_ = 0;
  bool have_order_id_ = false;
};

}  // namespace detail

// ----------------------------------------------------------------------------------------
// Subscription

Subscription::Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Channel> channel, Kind kind,
                           std::int64_t id, std::string cancel_payload)
    : core_(std::move(core)), channel_(std::move(channel)), kind_(kind), id_(id),
      cancel_payload_(std::move(cancel_payload)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)), channel_(std::move(other.channel_)), kind_(other.kind_), id_(other.id_),
      cancel_payload_(std::move(other.cancel_payload_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    channel_ = std::move(other.channel_);
    kind_ = other.kind_;
    id_ = other.id_;
    cancel_payload_ = std::move(other.cancel_payload_);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!core_) return;
  switch (kind_) {
    case Kind::Request: core_->unregister_request(static_cast<int>(id_)); break;
    case Kind::Order: core_->unregister_order(static_cast<OrderId>(id_), channel_); break;
    case Kind::OrderStream: core_->unregister_order_stream(static_cast<std::uint64_t>(id_)); break;
  }
  if (!cancel_payload_.empty() && core_->open()) (void)core_->send(cancel_payload_);
  core_.reset();
  channel_.reset();
}

std::expected<Message, TwsError> Subscription::next(std::chrono::milliseconds timeout) {
  if (!channel_) return std::unexpected(disconnected_error("subscription released"));
  return channel_->pop_until(Clock::now() + timeout);
}

std::expected<std::optional<Message>, TwsError> Subscription::try_next() {
  if (!channel_) return std::unexpected(disconnected_error("subscription released"));
  return channel_->try_pop();
}

// ----------------------------------------------------------------------------------------
// Connecting

namespace {

struct Address {
  std::string host;
  std::string port;
};

std::expected<Address, TwsError> parse_address(std::string_view text) {
  const auto bad = [&] {
    return TwsError::make(TwsErrorKind::Connect, fmt::format("invalid TWS/Gateway address \"{}\" (expected host:port)", text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(bad());
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto number = wire::parse_int(port);
  if (port.empty() || !number || *number < 1 || *number > 65535 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(bad());
  }
  if (host.empty()) return std::unexpected(bad());
  return Address{std::string(host), std::string(port)};
}

// Guards a socket until it is handed to the connection.
struct SocketGuard {
  int fd = -1;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

std::expected<int, TwsError> open_socket(const Address& address, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected(TwsError::make(
        TwsErrorKind::Connect, fmt::format("cannot resolve {}: {}", address.host, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const auto deadline = Clock::now() + timeout;
  std::string last_error = "no address";
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    SocketGuard sock{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)};
    if (sock.fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno_text(errno);
        continue;
      }
      pollfd pfd{sock.fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
      if (ready == 0) {
        last_error = fmt::format("no connection within {} ms", timeout.count());
        continue;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      if (ready < 0) {
        err = errno;
      } else if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err != 0) {
        last_error = errno_text(err);
        continue;
      }
    }
    const int flags = ::fcntl(sock.fd, F_GETFL, 0);
    ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    net::enable_keepalive(sock.fd);  // a gateway gone silent ends the connection within 30 s
    return sock.release();
  }
  return std::unexpected(TwsError::make(TwsErrorKind::Connect, last_error));
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads frames until the one holding the server version and connection time. The
// deadline holds whatever arrives meanwhile: a peer that keeps talking without answering
// is as late as a silent one.
std::expected<codec::ServerHello, TwsError> read_server_hello(int fd, wire::FrameBuffer& buffer,
                                                              Clock::time_point deadline,
                                                              std::chrono::milliseconds budget) {
  const auto reset = [](const std::string& detail) {
    return TwsError::make(TwsErrorKind::Handshake,
                          fmt::format("API handshake failed: connection reset by TWS/Gateway ({})", detail));
  };
  const auto late = [&] {
    return TwsError::make(TwsErrorKind::Timeout,
                          fmt::format("API handshake: no server version within {} ms", budget.count()));
  };
  std::vector<char> chunk(4096);
  while (true) {
    if (Clock::now() >= deadline) return std::unexpected(late());
    std::string_view payload;
    const auto status = buffer.next(payload);
    if (status == wire::FrameBuffer::Status::TooLarge) {
      return std::unexpected(TwsError::make(TwsErrorKind::Handshake, "API handshake failed: oversized answer"));
    }
    if (status == wire::FrameBuffer::Status::Frame) {
      auto hello = TRY(codec::decode_server_hello(payload, kMinServerVersion, kMaxServerVersion));
      if (hello) return std::move(*hello);
      continue;  // anything before the version answer is not ours to read
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready == 0) return std::unexpected(late());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(reset(errno_text(errno)));
    }
    const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) {
      // The gateway answers the offered version range with the version it chose; ending
      // the connection instead, before any client id was sent, is its refusal of the range.
      return std::unexpected(TwsError::make(
          TwsErrorKind::Handshake,
          fmt::format("TWS/Gateway closed the connection instead of choosing a server version: its server version "
                      "is outside the range v{}..v{} this client speaks",
                      kMinServerVersion, kMaxServerVersion)));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(reset(errno_text(errno)));
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::shared_ptr<TwsClient>, TwsError> TwsClient::connect(const ConnectOptions& options) {
  const auto address = TRY(parse_address(options.address));
  SocketGuard sock{TRY(open_socket(address, options.timings.connect))};

  const auto deadline = Clock::now() + options.timings.handshake;
  if (!send_all(sock.fd, wire::handshake_prefix(kMinServerVersion, kMaxServerVersion))) {
    return std::unexpected(TwsError::make(
        TwsErrorKind::Handshake, fmt::format("API handshake failed: connection reset by TWS/Gateway ({})", errno_text(errno))));
  }
  wire::FrameBuffer buffer;
  const auto hello = TRY(read_server_hello(sock.fd, buffer, deadline, options.timings.handshake));

  auto core = std::make_shared<detail::Core>(sock.release(), hello.version, hello.connection_time, options.client_id);
  auto startup = core->open_sink(detail::Sink::Startup);
  std::shared_ptr<TwsClient> client(new TwsClient(core, options.timings));
  client->reader_ = std::thread([core, pending = std::move(buffer)]() mutable { core->run_reader(std::move(pending)); });

  const auto start_api = TRY(codec::start_api(hello.version, options.client_id, options.optional_capabilities));
  TRY(core->send(start_api));

  // START_API is answered with the accounts and the next valid id, or with error 326
  // (the client id is taken) after which the gateway closes the socket. Notices meanwhile
  // do not extend the handshake's time.
  const auto not_accepted = [&] {
    return TwsError::make(TwsErrorKind::Timeout, fmt::format("TWS/Gateway did not accept the API session within {} ms",
                                                             options.timings.handshake.count()));
  };
  while (true) {
    if (Clock::now() >= deadline) {
      core->close_sink(detail::Sink::Startup);
      return std::unexpected(not_accepted());
    }
    auto message = startup->pop_until(deadline);
    if (!message) {
      core->close_sink(detail::Sink::Startup);
      if (message.error().kind == TwsErrorKind::Timeout) return std::unexpected(not_accepted());
      return std::unexpected(
          TwsError::make(TwsErrorKind::Handshake, fmt::format("{} ({})", kApiStartReset, message.error().text)));
    }
    if (std::holds_alternative<NextValidId>(*message)) break;
    if (const auto* e = std::get_if<ErrorNotice>(&*message); e != nullptr && e->code == kClientIdInUse) {
      core->close_sink(detail::Sink::Startup);
      return std::unexpected(TwsError::make(
          TwsErrorKind::ClientIdInUse,
          fmt::format("client id {} is already in use (TWS error 326: {})", options.client_id, e->message), e->code));
    }
  }
  core->close_sink(detail::Sink::Startup);
  return client;
}

TwsClient::TwsClient(std::shared_ptr<detail::Core> core, Timings timings)
    : core_(std::move(core)), timings_(timings) {}

TwsClient::~TwsClient() {
  core_->shutdown();
  if (reader_.joinable()) reader_.join();
  core_->close_fd();
}

int TwsClient::server_version() const { return core_->server_version(); }
const std::string& TwsClient::connection_time() const { return core_->connection_time(); }
int TwsClient::client_id() const { return core_->client_id(); }
bool TwsClient::is_connected() const { return core_->open(); }
bool TwsClient::server_link_up() const { return core_->link_up(); }
std::uint64_t TwsClient::decode_failures() const { return core_->decode_failures(); }

std::expected<std::vector<std::string>, TwsError> TwsClient::managed_accounts() {
  const auto deadline = Clock::now() + timings_.request;
  if (!core_->have_accounts()) {
    if (auto payload = codec::req_managed_accounts(); payload) (void)core_->send(*payload);
  }
  return core_->wait_accounts(deadline);
}

OrderId TwsClient::next_order_id() { return core_->take_order_id(); }

std::expected<void, TwsError> TwsClient::place_order(OrderId order_id, const Contract& contract, const Order& order) {
  core_->note_order_id_used(order_id);
  const auto payload = TRY(codec::place_order(core_->server_version(), order_id, contract, order));
  return core_->send(payload);
}

std::expected<Subscription, TwsError> TwsClient::cancel_order(OrderId order_id, std::string_view manual_order_cancel_time) {
  const auto payload = TRY(codec::cancel_order(core_->server_version(), order_id, manual_order_cancel_time));
  // Registered before sending, so a quick answer is not missed.
  Subscription stream(core_, core_->register_order(order_id), Subscription::Kind::Order, order_id, {});
  TRY(core_->send(payload));
  return stream;
}

namespace {

// Where the answer to a one-shot request arrives: the channel of its request id, or the
// sink of its kind when the request carries no id.
struct Route {
  std::optional<int> req_id;
  detail::Sink sink = detail::Sink::Positions;

  static Route request(int id) { return Route{id, {}}; }
  static Route to(detail::Sink which) { return Route{std::nullopt, which}; }
  std::shared_ptr<detail::Channel> open(detail::Core& core) const {
    return req_id ? core.register_request(*req_id) : core.open_sink(sink);
  }
  void close(detail::Core& core) const {
    if (req_id) {
      core.unregister_request(*req_id);
    } else {
      core.close_sink(sink);
    }
  }
};

// A request answered by a run of messages up to an end marker. Routes the answer before
// sending (so a quick one is not missed), hands every message to `take` until it says the
// answer ended, and stops early on the gateway's error for the request, the time limit or
// a lost connection: that error is returned. `cancel`, when not empty, is sent afterwards
// if the request went out and the connection still stands.
template <class Take>
std::optional<TwsError> one_shot(detail::Core& core, const Timings& timings, const Route& route,
                                 std::string_view request, std::string_view cancel, Take&& take) {
  auto channel = route.open(core);
  const auto sent = core.send(request);
  std::optional<TwsError> error;
  if (!sent) error = sent.error();
  const auto deadline = Clock::now() + timings.request;
  while (!error) {
    auto message = channel->pop_until(deadline);
    if (!message) {
      error = message.error().kind != TwsErrorKind::Timeout
                  ? message.error()
                  : TwsError::make(TwsErrorKind::Timeout, fmt::format("TWS/Gateway did not finish the answer within {} ms",
                                                                      timings.request.count()));
    } else if (const auto* e = std::get_if<ErrorNotice>(&*message); e != nullptr && is_failure(*e)) {
      error = gateway_error(*e);
    } else if (take(*message)) {
      break;
    }
  }
  route.close(core);
  if (sent && !cancel.empty() && core.open()) (void)core.send(cancel);
  return error;
}

}  // namespace

Collected<Position> TwsClient::positions() {
  std::lock_guard serial(positions_mutex_);
  Collected<Position> out;
  out.error = one_shot(*core_, timings_, Route::to(detail::Sink::Positions), *codec::req_positions(),
                       *codec::cancel_positions(), [&](Message& m) {
                         if (auto* p = std::get_if<Position>(&m)) out.items.push_back(std::move(*p));
                         return std::holds_alternative<PositionEnd>(m);
                       });
  return out;
}

Collected<OpenOrderItem> TwsClient::all_open_orders() {
  std::lock_guard serial(open_orders_mutex_);
  Collected<OpenOrderItem> out;
  out.error = one_shot(*core_, timings_, Route::to(detail::Sink::OpenOrders), *codec::req_all_open_orders(), {},
                       [&](Message& m) {
                         if (auto* o = std::get_if<OpenOrder>(&m)) out.items.emplace_back(std::move(*o));
                         if (auto* s = std::get_if<OrderStatus>(&m)) out.items.emplace_back(std::move(*s));
                         return std::holds_alternative<OpenOrderEnd>(m);
                       });
  return out;
}

Collected<AccountSummaryRow> TwsClient::account_summary(std::string_view group, std::string_view tags) {
  Collected<AccountSummaryRow> out;
  const int req_id = core_->new_request_id();
  const auto request = codec::req_account_summary(req_id, group, tags);
  if (!request) {
    out.error = request.error();
    return out;
  }
  out.error = one_shot(*core_, timings_, Route::request(req_id), *request, *codec::cancel_account_summary(req_id),
                       [&](Message& m) {
                         if (auto* row = std::get_if<AccountSummaryRow>(&m)) out.items.push_back(std::move(*row));
                         return std::holds_alternative<AccountSummaryEnd>(m);
                       });
  return out;
}

std::expected<std::vector<ContractDescription>, TwsError> TwsClient::matching_symbols(std::string_view pattern) {
  const int req_id = core_->new_request_id();
  const auto request = TRY(codec::req_matching_symbols(core_->server_version(), req_id, pattern));
  std::vector<ContractDescription> result;
  auto error = one_shot(*core_, timings_, Route::request(req_id), request, {}, [&](Message& m) {
    auto* samples = std::get_if<SymbolSamples>(&m);
    if (samples != nullptr) result = std::move(samples->descriptions);
    return samples != nullptr;
  });
  if (error) return std::unexpected(std::move(*error));
  return result;
}

std::expected<std::vector<ContractDetails>, TwsError> TwsClient::contract_details(const Contract& contract) {
  const int req_id = core_->new_request_id();
  const auto request = TRY(codec::req_contract_details(core_->server_version(), req_id, contract));
  std::vector<ContractDetails> result;
  auto error = one_shot(*core_, timings_, Route::request(req_id), request, {}, [&](Message& m) {
    if (auto* d = std::get_if<ContractData>(&m)) result.push_back(std::move(d->details));
    return std::holds_alternative<ContractDataEnd>(m);
  });
  if (error) return std::unexpected(std::move(*error));
  return result;
}

std::expected<Subscription, TwsError> TwsClient::order_updates() {
  if (!core_->open()) return std::unexpected(disconnected_error("connection closed"));
  auto [token, channel] = core_->register_order_stream();
  return Subscription(core_, std::move(channel), Subscription::Kind::OrderStream, static_cast<std::int64_t>(token), {});
}

std::expected<Subscription, TwsError> TwsClient::request_stream(int req_id, std::string payload, std::string cancel_payload) {
  Subscription stream(core_, core_->register_request(req_id), Subscription::Kind::Request, req_id, {});
  TRY(core_->send(payload));
  stream.cancel_payload_ = std::move(cancel_payload);
  return stream;
}

std::expected<Subscription, TwsError> TwsClient::pnl(std::string_view account, std::string_view model_code) {
  const int v = core_->server_version();
  const int req_id = core_->new_request_id();
  auto request = TRY(codec::req_pnl(v, req_id, account, model_code));
  return request_stream(req_id, std::move(request), *codec::cancel_pnl(v, req_id));
}

std::expected<Subscription, TwsError> TwsClient::market_depth(const Contract& contract, int rows, bool smart_depth) {
  const int v = core_->server_version();
  const int req_id = core_->new_request_id();
  auto request = TRY(codec::req_mkt_depth(v, req_id, contract, rows, smart_depth));
  return request_stream(req_id, std::move(request), *codec::cancel_mkt_depth(v, req_id, smart_depth));
}

std::expected<Subscription, TwsError> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                              int number_of_ticks, bool ignore_size) {
  const int v = core_->server_version();
  const int req_id = core_->new_request_id();
  auto request = TRY(codec::req_tick_by_tick(v, req_id, contract, tick_type, number_of_ticks, ignore_size));
  return request_stream(req_id, std::move(request), *codec::cancel_tick_by_tick(v, req_id));
}

std::expected<Subscription, TwsError> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                                             bool snapshot, bool regulatory_snapshot) {
  const int v = core_->server_version();
  const int req_id = core_->new_request_id();
  auto request = TRY(codec::req_mkt_data(v, req_id, contract, generic_ticks, snapshot, regulatory_snapshot));
  return request_stream(req_id, std::move(request), *codec::cancel_mkt_data(req_id));
}

int TwsClient::new_request_id() { return core_->new_request_id(); }

std::expected<void, TwsError> TwsClient::open_stream(int req_id, std::shared_ptr<StreamSink> sink,
                                                     std::string_view request) {
  core_->register_stream(req_id, std::move(sink));
  auto sent = core_->send(request);
  if (!sent) core_->unregister_stream(req_id);
  return sent;
}

void TwsClient::close_stream(int req_id, std::string_view cancel) {
  core_->unregister_stream(req_id);
  if (!cancel.empty() && core_->open()) (void)core_->send(cancel);
}

bool client_id_refused(const TwsError& error) {
  return error.kind == TwsErrorKind::ClientIdInUse ||
         (error.kind == TwsErrorKind::Handshake && error.text.starts_with(kApiStartReset));
}

}  // namespace kestrova_platform::tws
