// The TCP side of a session: the gateway's address, the connect with its time limit, and
// whole writes. Knows nothing of the API's messages.
#pragma once

#include "platform/tws/error.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova_platform::tws::detail {

using Clock = std::chrono::steady_clock;

struct Address {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; a Connect failure names the text when it is neither.
std::expected<Address, TwsError> parse_address(std::string_view text);

// Closes a socket unless it was handed on.
struct SocketGuard {
  int fd = -1;
  SocketGuard() = default;
  explicit SocketGuard(int owned) : fd(owned) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard();
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

// A connected, blocking TCP socket (close-on-exec, no Nagle delay) to the first address
// of `address` that answers within `timeout` altogether.
std::expected<int, TwsError> open_socket(const Address& address, std::chrono::milliseconds timeout);

// Writes all of `bytes`; 0, or the errno of the failed write.
int send_all(int fd, std::string_view bytes);

std::string errno_text(int err);

// Milliseconds left until `deadline` as poll takes them (0 once it passed).
int remaining_ms(Clock::time_point deadline);

}  // namespace kestrova_platform::tws::detail
