#include "platform/websocket/async_client.h"

#include "platform/runtime/time.h"
#include "platform/runtime/wait_list.h"
#include "platform/websocket/connection.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <utility>

namespace kestrova_platform::websocket {

namespace asio = boost::asio;
using detail::Connection;
using detail::Done;
using Outcome = std::expected<void, WsError>;

namespace {

// Runs one connection operation that reports through a Done callback. Cancelling the
// waiting task drops the connection (which ends the operation) and throws
// operation_aborted once it has ended.
template <class Start>
asio::awaitable<Outcome> run_operation(std::shared_ptr<Connection> connection, Start start) {
  auto initiation = [connection, start = std::move(start)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Connection>(connection)](asio::cancellation_type_t) {
        if (auto alive = weak.lock()) alive->abort();
      });
    }
    start(Done([handler = std::move(handler), executor, slot](Outcome outcome) mutable {
      asio::post(executor, [handler = std::move(handler), slot, outcome = std::move(outcome)]() mutable {
        // The slot belongs to the waiting task; leave no stale cancellation handler in it.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(outcome));
      });
    }));
  };
  Outcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiation),
                                                                                   asio::use_awaitable);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (runtime::detail::cancelled(state)) runtime::detail::throw_aborted();
  co_return outcome;
}

WsError moved_from() { return WsError::make(WsErrorKind::Closed, "the connection is gone"); }

}  // namespace

AsyncWebSocket::AsyncWebSocket(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
AsyncWebSocket::AsyncWebSocket(AsyncWebSocket&&) noexcept = default;

AsyncWebSocket& AsyncWebSocket::operator=(AsyncWebSocket&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->abort();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

AsyncWebSocket::~AsyncWebSocket() {
  if (connection_) connection_->abort();
}

asio::awaitable<std::expected<AsyncWebSocket, WsError>> AsyncWebSocket::connect(ConnectOptions options) {
  auto address = parse_address(options.url);
  if (!address) co_return std::unexpected(address.error());
  auto executor = co_await asio::this_coro::executor;
  auto connection = Connection::create(executor, std::move(options), std::move(*address));
  auto operation = run_operation(connection, [connection](Done done) { connection->start_connect(std::move(done)); });
  Outcome opened = co_await std::move(operation);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return AsyncWebSocket(std::move(connection));
}

asio::awaitable<void> AsyncWebSocket::wait_ready() {
  if (!connection_) co_return;
  co_await runtime::detail::wait_until(
      connection_->shared_inbox(), &detail::Inbox::waiters, [](detail::Inbox& inbox) { return inbox.has_news(); },
      runtime::detail::NoHandOn{});
}

std::optional<std::expected<Message, WsError>> AsyncWebSocket::try_receive() {
  if (!connection_) return std::unexpected(moved_from());
  return connection_->try_take();
}

std::optional<WsError> AsyncWebSocket::try_receive_all(std::vector<Message>& into) {
  if (!connection_) return moved_from();
  return connection_->take_all(into);
}

asio::awaitable<std::expected<Message, WsError>> AsyncWebSocket::receive(
    std::optional<std::chrono::steady_clock::duration> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::steady_clock::duration{});
  for (;;) {
    if (auto next = try_receive()) co_return std::move(*next);
    if (!limit) {
      co_await wait_ready();
      continue;
    }
    const auto remaining = deadline - std::chrono::steady_clock::now();
    bool ready = false;
    if (remaining > std::chrono::steady_clock::duration::zero()) {
      ready = co_await runtime::with_timeout(wait_ready(), remaining);
    }
    if (!ready) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
      co_return std::unexpected(WsError::make(WsErrorKind::Timeout, fmt::format("no message within {} ms", ms)));
    }
  }
}

asio::awaitable<Outcome> AsyncWebSocket::send(MessageType type, std::string data) {
  if (!connection_) co_return std::unexpected(moved_from());
  auto connection = connection_;
  auto operation = run_operation(connection, [connection, type, data = std::move(data)](Done done) mutable {
    connection->send(type, std::move(data), std::move(done));
  });
  co_return co_await std::move(operation);
}

asio::awaitable<Outcome> AsyncWebSocket::send_text(std::string text) { return send(MessageType::Text, std::move(text)); }

asio::awaitable<Outcome> AsyncWebSocket::send_binary(std::string bytes) {
  return send(MessageType::Binary, std::move(bytes));
}

asio::awaitable<Outcome> AsyncWebSocket::close(std::uint16_t code, std::string reason) {
  if (!connection_) co_return std::unexpected(moved_from());
  auto connection = connection_;
  auto operation = run_operation(connection, [connection, code, reason = std::move(reason)](Done done) mutable {
    connection->close(code, std::move(reason), std::move(done));
  });
  co_return co_await std::move(operation);
}

void AsyncWebSocket::abort() {
  if (connection_) connection_->abort();
}

}  // namespace kestrova_platform::websocket
