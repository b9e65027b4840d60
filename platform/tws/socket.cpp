/*
 * Opens and writes the session's TCP socket. parse_address splits "host:port" text and strips
 * brackets from an IPv6 host. open_socket resolves the host, tries each resolved address with a
 * non-blocking connect under one shared deadline, and returns a blocking descriptor with
 * TCP_NODELAY set. send_all writes a whole buffer.
 */
#include "platform/tws/socket.h"

#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova_platform::tws::detail {

std::string errno_text(int err) { return std::strerror(err); }

// Past the deadline this gives 0. It is capped at 1,000,000 ms so the value fits poll's int
// argument. With 2.5 s left it gives 2500.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

std::expected<Address, TwsError> parse_address(std::string_view text) {
  const auto bad = [&] {
    return TwsError::make(TwsErrorKind::Connect, fmt::format("invalid TWS/Gateway address \"{}\" (expected host:port)", text));
  };
  // rfind splits at the last colon, so "[::1]:7497" gives host "::1" and port "7497". A leading
  // colon means an empty host and fails at once.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(bad());
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto number = wire::parse_int(port);
  // The port must be in 1..65535, and every character must be a digit, so text like "+80" fails
  // whatever parse_int makes of it.
  if (port.empty() || !number || *number < 1 || *number > 65535 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(bad());
  }
  // "[]:7497" reaches here with an empty host once the brackets are stripped.
  if (host.empty()) return std::unexpected(bad());
  return Address{std::string(host), std::string(port)};
}

SocketGuard::~SocketGuard() {
  if (fd >= 0) ::close(fd);
}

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
  // All addresses share one deadline, so a slow first address leaves less time for the next. The
  // reported error is the last attempt's.
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SocketGuard closes a failed attempt's descriptor as the loop moves on; release hands out the
    // connected one.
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
      // If poll fails, its errno is used; otherwise SO_ERROR holds the outcome of the pending
      // connect.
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
    // The socket goes back to blocking mode for the reader thread and send_all.
    const int flags = ::fcntl(sock.fd, F_GETFL, 0);
    ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return sock.release();
  }
  return std::unexpected(TwsError::make(TwsErrorKind::Connect, last_error));
}

int send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an errno return instead of SIGPIPE. Partial writes
    // loop and EINTR retries; the result is 0 or the errno.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace kestrova_platform::tws::detail
