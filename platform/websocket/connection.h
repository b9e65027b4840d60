// The connection behind both faces of the client (internal). The Beast implementation
// lives in connection.cpp alone, so this header and its users stay cheap to compile.
//
// A connection runs on its own strand. It reads ahead one message at a time into its
// inbox and starts the next read only when that message was taken, so a slow consumer
// slows the socket instead of growing memory; protocol pings are answered while a read
// is under way. Sends, and the Close, go out one after another in the order asked.
#pragma once

#include "platform/runtime/wait_list.h"
#include "platform/websocket/address.h"
#include "platform/websocket/message.h"
#include "platform/websocket/options.h"

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrova_platform::websocket::detail {

using Done = std::move_only_function<void(std::expected<void, WsError>)>;
using ReadResult = std::expected<Message, WsError>;

// What the connection has read and not yet handed out. Guarded by `mutex`; the async
// face waits on `waiters`, the blocking face on `ready`.
struct Inbox {
  std::mutex mutex;
  std::optional<Message> item;  // the next message, a peer's Close included
  std::optional<WsError> end;   // how the connection ended; reported once `item` was taken
  runtime::detail::WaitList waiters;
  std::condition_variable ready;

  bool has_news() const { return item.has_value() || end.has_value(); }  // mutex held
};

class Connection {
 public:
  // `executor` runs the connection (a strand is made on it).
  static std::shared_ptr<Connection> create(const boost::asio::any_io_executor& executor, ConnectOptions options,
                                            Address address);
  virtual ~Connection() = default;

  // Resolves, connects, sets up TLS for wss and upgrades; `done` runs on the strand.
  virtual void start_connect(Done done) = 0;
  virtual void send(MessageType type, std::string data, Done done) = 0;  // Text or Binary
  // Sends a Close message (no payload when code is 0) and waits for the peer's answer
  // (close_timeout at most); the socket is then closed.
  virtual void close(std::uint16_t code, std::string reason, Done done) = 0;
  // Drops the connection now: pending operations end with an error, the inbox ends.
  virtual void abort() = 0;

  // Takes the waiting item, if any, and lets the next read start.
  std::optional<ReadResult> try_take();
  Inbox& inbox() { return *inbox_; }
  std::shared_ptr<Inbox> shared_inbox() const { return inbox_; }

 protected:
  Connection() : inbox_(std::make_shared<Inbox>()) {}
  // Called (from any thread) after a message was taken.
  virtual void read_next() = 0;
  // Puts a message into the inbox (a Close also ends it) and wakes the waiters.
  void deliver_message(Message message);
  // Records how the connection ended (the first end recorded stays) and wakes the waiters.
  void deliver_end(WsError error);

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace kestrova_platform::websocket::detail
