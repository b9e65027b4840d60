// The WebSocket client's blocking face, for a plain thread that owns one connection (the
// DXtrade push thread). Each connection runs on a private I/O thread of its own, which
// also answers the peer's pings while the owner is busy; every call blocks only its
// caller, and every wait is bounded (read time-out, write_timeout, close_timeout,
// connect_timeout). One thread at a time may use a connection; only its Closer may be used
// from another thread meanwhile.
#pragma once

#include "platform/websocket/error.h"
#include "platform/websocket/message.h"
#include "platform/websocket/options.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace kestrova_platform::websocket {

class BlockingWebSocket {
 public:
  static std::expected<BlockingWebSocket, WsError> connect(ConnectOptions options);

  BlockingWebSocket(BlockingWebSocket&&) noexcept;
  BlockingWebSocket& operator=(BlockingWebSocket&&) noexcept;
  BlockingWebSocket(const BlockingWebSocket&) = delete;
  BlockingWebSocket& operator=(const BlockingWebSocket&) = delete;
  // Drops the connection without a closing handshake (use close() for one).
  ~BlockingWebSocket();

  // How long read() waits for a message (30 s to begin with).
  void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

  // The next message; Timeout when none arrived within the read time-out (the connection
  // stays usable). A peer's Close comes once as a message; then reads fail with Closed.
  std::expected<Message, WsError> read();

  std::expected<void, WsError> send_text(std::string_view text);
  std::expected<void, WsError> send_binary(std::string_view bytes);
  // Sends a Close message (without payload when code is 0, or a code no Close may carry:
  // 1005, 1006, 1015...) and waits for the peer's answer (close_timeout at most); the
  // socket is closed afterwards in every case. The reason is cut to fit, between two
  // characters.
  std::expected<void, WsError> close(std::uint16_t code = 0, std::string_view reason = {});

  // Ends the connection from another thread while its owner may be waiting in read(): a
  // Close message without code goes out (at most once), and the owner's reads end with the
  // connection's end once the peer has answered it (close_timeout at most). Never waits;
  // does nothing once the connection is gone or closing.
  class Closer {
   public:
    struct Line;
    Closer() = default;
    explicit Closer(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    void close() const;

   private:
    std::shared_ptr<Line> line_;
  };
  Closer closer() const;
  // Whether a Closer of this connection asked it to close.
  bool closed_by_closer() const;

  struct Io;

 private:
  explicit BlockingWebSocket(std::unique_ptr<Io> io);

  std::unique_ptr<Io> io_;
  std::chrono::milliseconds read_timeout_{30'000};
};

}  // namespace kestrova_platform::websocket
