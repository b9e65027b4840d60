// Test helper: the TCP keep-alive settings of this process's own sockets connected to a
// port on 127.0.0.1, read back from the kernel, so a test sees what the real connect path
// set without a hook in the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

namespace kestrova_test {

struct KeepAliveSettings {
  bool on = false;
  int idle_s = 0;
  int interval_s = 0;
  int probes = 0;
  unsigned user_timeout_ms = 0;

  bool operator==(const KeepAliveSettings&) const = default;
};

inline void PrintTo(const KeepAliveSettings& s, std::ostream* os) {
  *os << "{on " << s.on << ", idle " << s.idle_s << " s, interval " << s.interval_s << " s, " << s.probes
      << " probes, user time-out " << s.user_timeout_ms << " ms}";
}

// What the program's rule sets: idle 10 s, probes every 5 s, 3 of them, 25 s user time-out.
inline constexpr KeepAliveSettings kProgramKeepAlive{true, 10, 5, 3, 25'000};

inline std::vector<KeepAliveSettings> keepalive_of_sockets_to(int port) {
  std::vector<KeepAliveSettings> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    KeepAliveSettings s;
    int on = 0;
    length = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
    s.on = on != 0;
    length = sizeof s.idle_s;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.idle_s, &length);
    length = sizeof s.interval_s;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.interval_s, &length);
    length = sizeof s.probes;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s.probes, &length);
    length = sizeof s.user_timeout_ms;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &s.user_timeout_ms, &length);
    out.push_back(s);
  }
  return out;
}

}  // namespace kestrova_test
