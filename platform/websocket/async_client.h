// The WebSocket client's asynchronous face, for tasks of the runtime (the relay's depth
// feed). Everything here is an Asio C++20 awaitable; no Beast or TLS header is included.
//
// Cancellation follows the runtime's rules: a cancelled wait throws operation_aborted.
// Waiting for a message (receive, wait_ready) can be cancelled at any time without
// losing anything; cancelling a connect stops the attempt; cancelling a send drops the
// connection, since half a message cannot be taken back.
//
//   auto ws = co_await AsyncWebSocket::connect({.url = address});
//   co_await ws->send_text(R"({"action":"subscribe","symbol":"AAPL"})");
//   for (;;) {
//     if (auto next = ws->try_receive()) { ... handle *next ...; continue; }
//     co_await (shutdown.wait_ready() || ws->wait_ready());   // takes nothing
//     ...
//   }
#pragma once

#include "platform/websocket/error.h"
#include "platform/websocket/message.h"
#include "platform/websocket/options.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_platform::websocket {

namespace detail {
class Connection;
}

class AsyncWebSocket {
 public:
  // Connects on the calling task's executor: name lookup, TCP, TLS for wss (chain and host
  // name verified, SNI sent), upgrade. Cancelled: stops the attempt, throws operation_aborted.
  static boost::asio::awaitable<std::expected<AsyncWebSocket, WsError>> connect(ConnectOptions options);

  AsyncWebSocket(AsyncWebSocket&&) noexcept;
  AsyncWebSocket& operator=(AsyncWebSocket&&) noexcept;
  AsyncWebSocket(const AsyncWebSocket&) = delete;
  AsyncWebSocket& operator=(const AsyncWebSocket&) = delete;
  // Drops the connection without a closing handshake (use close() for one).
  ~AsyncWebSocket();

  // The next message (a peer's Close comes once as a message; then Closed errors). With a
  // limit, Timeout when nothing arrived within it; the connection stays usable.
  boost::asio::awaitable<std::expected<Message, WsError>> receive(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  // Completes once a message or the connection's end is waiting; takes nothing, so it is
  // safe in any `||` race. Follow it with try_receive.
  boost::asio::awaitable<void> wait_ready();
  // The waiting message or end, or nothing when neither is there yet. Never waits.
  std::optional<std::expected<Message, WsError>> try_receive();
  // Every message read ahead, appended to `into` in order; then the connection's end once
  // no message is left before it. Never waits: a burst is taken in one step.
  std::optional<WsError> try_receive_all(std::vector<Message>& into);

  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  // Sends a Close message (without payload when code is 0, or a code no Close may carry:
  // 1005, 1006, 1015...) and waits for the peer's answer (close_timeout at most); the
  // socket is closed afterwards in every case. The reason is cut to fit, between two
  // characters.
  boost::asio::awaitable<std::expected<void, WsError>> close(std::uint16_t code = 0, std::string reason = {});
  // Drops the connection now; pending and later operations fail.
  void abort();

 private:
  explicit AsyncWebSocket(std::shared_ptr<detail::Connection> connection);
  boost::asio::awaitable<std::expected<void, WsError>> send(MessageType type, std::string data);

  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace kestrova_platform::websocket
