#include "platform/websocket/blocking_client.h"

#include "platform/websocket/connection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrova_platform::websocket {

namespace asio = boost::asio;
using Outcome = std::expected<void, WsError>;

// What a Closer reaches: the connection while it is there.
struct BlockingWebSocket::Closer::Line {
  std::mutex mutex;
  detail::Connection* connection = nullptr;  // guarded by mutex; none once the connection goes
  bool asked = false;                        // guarded by mutex
};

void BlockingWebSocket::Closer::close() const {
  if (!line_) return;
  std::lock_guard lock(line_->mutex);
  if (line_->connection == nullptr || line_->asked) return;
  line_->asked = true;
  // Only queued on the connection's strand: its outcome reaches the owner's reads.
  line_->connection->close(0, {}, [](std::expected<void, WsError>) {});
}

// The private I/O thread and the connection it runs.
struct BlockingWebSocket::Io {
  Io() : work(asio::make_work_guard(context)) {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "kestrova-ws");
      context.run();
    });
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  ~Io() {
    {
      // A Closer reaches nothing from here on (the connection may not outlive its thread).
      std::lock_guard lock(close_line->mutex);
      close_line->connection = nullptr;
    }
    // Dropping the connection ends every operation under way; the thread then runs out
    // of work and ends.
    if (connection) connection->abort();
    work.reset();
    thread.join();
    connection.reset();
  }

  // Starts one operation and waits for its end (each one is bounded by its own limit).
  template <class Start>
  Outcome wait(Start start) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto result = promise->get_future();
    start(detail::Done([promise](Outcome outcome) { promise->set_value(std::move(outcome)); }));
    return result.get();
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::shared_ptr<detail::Connection> connection;
  std::shared_ptr<Closer::Line> close_line = std::make_shared<Closer::Line>();
};

namespace {
WsError moved_from() { return WsError::make(WsErrorKind::Closed, "the connection is gone"); }
}  // namespace

BlockingWebSocket::BlockingWebSocket(std::unique_ptr<Io> io) : io_(std::move(io)) {}
BlockingWebSocket::BlockingWebSocket(BlockingWebSocket&&) noexcept = default;
BlockingWebSocket& BlockingWebSocket::operator=(BlockingWebSocket&&) noexcept = default;
BlockingWebSocket::~BlockingWebSocket() = default;

std::expected<BlockingWebSocket, WsError> BlockingWebSocket::connect(ConnectOptions options) {
  auto address = parse_address(options.url);
  if (!address) return std::unexpected(address.error());
  auto io = std::make_unique<Io>();
  io->connection = detail::Connection::create(io->context.get_executor(), std::move(options), std::move(*address));
  auto* connection = io->connection.get();
  Outcome opened = io->wait([connection](detail::Done done) { connection->start_connect(std::move(done)); });
  if (!opened) return std::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(io->close_line->mutex);
    io->close_line->connection = connection;
  }
  return BlockingWebSocket(std::move(io));
}

BlockingWebSocket::Closer BlockingWebSocket::closer() const {
  if (!io_) return Closer();
  return Closer(io_->close_line);
}

bool BlockingWebSocket::closed_by_closer() const {
  if (!io_) return false;
  std::lock_guard lock(io_->close_line->mutex);
  return io_->close_line->asked;
}

std::expected<Message, WsError> BlockingWebSocket::read() {
  if (!io_) return std::unexpected(moved_from());
  auto& inbox = io_->connection->inbox();
  {
    std::unique_lock lock(inbox.mutex);
    if (!inbox.ready.wait_for(lock, read_timeout_, [&] { return inbox.has_news(); })) {
      return std::unexpected(
          WsError::make(WsErrorKind::Timeout, fmt::format("no message within {} ms", read_timeout_.count())));
    }
  }
  // Only this thread takes from the inbox, so what was there is still there.
  auto next = io_->connection->try_take();
  if (!next) return std::unexpected(WsError::make(WsErrorKind::Closed, "the connection is closed"));
  return std::move(*next);
}

std::expected<void, WsError> BlockingWebSocket::send_text(std::string_view text) {
  if (!io_) return std::unexpected(moved_from());
  auto* connection = io_->connection.get();
  return io_->wait([connection, text](detail::Done done) {
    connection->send(MessageType::Text, std::string(text), std::move(done));
  });
}

std::expected<void, WsError> BlockingWebSocket::send_binary(std::string_view bytes) {
  if (!io_) return std::unexpected(moved_from());
  auto* connection = io_->connection.get();
  return io_->wait([connection, bytes](detail::Done done) {
    connection->send(MessageType::Binary, std::string(bytes), std::move(done));
  });
}

std::expected<void, WsError> BlockingWebSocket::close(std::uint16_t code, std::string_view reason) {
  if (!io_) return std::unexpected(moved_from());
  auto* connection = io_->connection.get();
  return io_->wait([connection, code, reason](detail::Done done) {
    connection->close(code, std::string(reason), std::move(done));
  });
}

}  // namespace kestrova_platform::websocket
