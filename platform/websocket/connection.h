// The connection behind both faces of the client (internal). The TLS and HTTP code lives
// in connection.cpp alone, so this header and its users stay cheap to compile.
//
// A connection runs on its own strand. After the upgrade it reads the stream in large
// chunks and takes every frame of a chunk in one pass (frames.h), so a burst of small
// messages costs one read and one hand-over to the inbox, not one of each per message.
// It reads ahead while the messages waiting in the inbox hold fewer than
// `read_ahead_bytes`; past that it stops between two messages, leaves the rest of the
// chunk unread, and goes on only once the consumer has taken enough, so a slow consumer
// slows the socket instead of growing memory. Protocol pings are answered as they are
// read. Sends, and the Close, go out one after another in the order asked.
//
// While open, the connection watches its peer (ConnectOptions::liveness): a ping after a
// quiet spell, the end (Unanswered) after a long silence, and a protocol error for a
// message that stops coming (under the slowest rate over such a span). A peer that breaks the protocol gets a Close
// with the code (1002, 1007 for text that is not UTF-8, 1009 for a message too big) before
// the stream ends; its inbox ends with the error at once.
#pragma once

#include "platform/runtime/wait_list.h"
#include "platform/websocket/address.h"
#include "platform/websocket/message.h"
#include "platform/websocket/options.h"

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrova_platform::websocket::detail {

using Done = std::move_only_function<void(std::expected<void, WsError>)>;
using ReadResult = std::expected<Message, WsError>;

// What a waiting message counts against the read-ahead: its payload and its own keeping,
// so a flood of empty messages is held within the limit too.
inline std::size_t held_bytes(std::size_t payload) { return payload + sizeof(Message); }

// What the connection has read and not yet handed out. Guarded by `mutex`; the async
// face waits on `waiters`, the blocking face on `ready`.
struct Inbox {
  std::mutex mutex;
  std::deque<Message> items;  // the messages read ahead, a peer's Close (the last) included
  std::size_t bytes = 0;      // held by the messages in `items` (held_bytes)
  bool paused = false;        // reading stopped for lack of room: the next take restarts it
  std::optional<WsError> end;  // how the connection ended; reported once `items` is empty
  runtime::detail::WaitList waiters;
  std::condition_variable ready;

  bool has_news() const { return !items.empty() || end.has_value(); }  // mutex held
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

  // Takes the next waiting item, if any; reading resumes when there is room again.
  std::optional<ReadResult> try_take();
  // Moves every waiting message into `into`, in order; the connection's end once no
  // message is left before it. Reading resumes as with try_take.
  std::optional<WsError> take_all(std::vector<Message>& into);
  Inbox& inbox() { return *inbox_; }
  std::shared_ptr<Inbox> shared_inbox() const { return inbox_; }

 protected:
  explicit Connection(std::size_t read_ahead_bytes)
      : inbox_(std::make_shared<Inbox>()), read_ahead_bytes_(read_ahead_bytes) {}
  // Called (from any thread) when reading was paused and there is room again.
  virtual void read_next() = 0;
  // How many more bytes of messages the inbox takes now; none when it is full, and reading
  // is then marked paused: the take that makes room again calls read_next.
  std::optional<std::size_t> room_to_read();
  // Puts the messages (a Close, last, also ends the inbox) into the inbox in order and
  // wakes the waiters once; `batch` is left empty.
  void deliver_messages(std::vector<Message>& batch);
  // Records how the connection ended (the first end recorded stays) and wakes the waiters.
  void deliver_end(WsError error);

 private:
  // Mutex held: takes one message's bytes off the count; true when reading is to resume.
  bool taken(std::size_t bytes);

  std::shared_ptr<Inbox> inbox_;
  const std::size_t read_ahead_bytes_;
};

}  // namespace kestrova_platform::websocket::detail
