// Opening a session: the TCP connect, the API handshake (version range, then the
// gateway's chosen version and time), START_API, and the wait for the first next valid id.
#include "platform/runtime/try.h"
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/session.h"
#include "platform/tws/socket.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <variant>

namespace kestrova_platform::tws::detail {

namespace {

constexpr int kClientIdInUse = 326;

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

std::expected<Connection, TwsError> Connection::open(const ConnectOptions& options) {
  const auto address = TRY(parse_address(options.address));
  SocketGuard sock{TRY(open_socket(address, options.timings.connect))};
  const auto& t = options.timings;
  const bool probed = t.liveness_idle.count() > 0 && t.liveness_answer.count() > 0;
  if (probed) {
    // A write stuck that long (the gateway takes nothing in) fails instead of blocking on.
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(t.liveness_answer);
    timeval tv{static_cast<time_t>(limit.count() / 1'000'000), static_cast<suseconds_t>(limit.count() % 1'000'000)};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  const auto deadline = Clock::now() + options.timings.handshake;
  if (const int err = send_all(sock.fd, wire::handshake_prefix(kMinServerVersion, kMaxServerVersion)); err != 0) {
    return std::unexpected(TwsError::make(
        TwsErrorKind::Handshake, fmt::format("API handshake failed: connection reset by TWS/Gateway ({})", errno_text(err))));
  }
  wire::FrameBuffer buffer;
  const auto hello = TRY(read_server_hello(sock.fd, buffer, deadline, options.timings.handshake));

  auto session = std::make_shared<Session>(sock.release(), hello.version, hello.connection_time, options.client_id);
  if (probed) session->set_liveness(t.liveness_idle, t.liveness_answer);
  auto startup = session->open_sink(Sink::Startup);
  // From here on a failure ends the connection through this object's end.
  Connection connection(session);
  connection.reader_ = std::thread([session, pending = std::move(buffer)]() mutable { session->run_reader(std::move(pending)); });

  const auto start_api = TRY(codec::start_api(hello.version, options.client_id, options.optional_capabilities));
  TRY(session->send(start_api));

  // START_API is answered with the accounts and the next valid id, or with error 326
  // (the client id is taken) after which the gateway closes the socket. Notices meanwhile
  // do not extend the handshake's time.
  const auto not_accepted = [&] {
    return TwsError::make(TwsErrorKind::Timeout, fmt::format("TWS/Gateway did not accept the API session within {} ms",
                                                             options.timings.handshake.count()));
  };
  while (true) {
    if (Clock::now() >= deadline) {
      session->close_sink(Sink::Startup);
      return std::unexpected(not_accepted());
    }
    auto message = startup->pop_until(deadline);
    if (!message) {
      session->close_sink(Sink::Startup);
      if (message.error().kind == TwsErrorKind::Timeout) return std::unexpected(not_accepted());
      return std::unexpected(
          TwsError::make(TwsErrorKind::Handshake, fmt::format("{} ({})", kApiStartReset, message.error().text)));
    }
    if (std::holds_alternative<NextValidId>(*message)) break;
    if (const auto* e = std::get_if<ErrorNotice>(&*message); e != nullptr && e->code == kClientIdInUse) {
      session->close_sink(Sink::Startup);
      return std::unexpected(TwsError::make(
          TwsErrorKind::ClientIdInUse,
          fmt::format("client id {} is already in use (TWS error 326: {})", options.client_id, e->message), e->code));
    }
  }
  session->close_sink(Sink::Startup);
  return connection;
}

Connection::~Connection() {
  if (!session_) return;  // moved from
  session_->shutdown();
  if (reader_.joinable()) reader_.join();
  session_->close_fd();
}

}  // namespace kestrova_platform::tws::detail
