// TCP keep-alive for long-lived connections: a peer that goes silent without closing (host
// suspended, NAT entry dropped) must end the connection within about 30 s, so the user is
// told as for any other loss instead of watching frozen data.
//
// Keep-alive probes only run while nothing is waiting to be acknowledged; a keep-alive
// text of our own sitting unacknowledged in the send buffer would switch them off and leave
// the retransmission timer (a quarter of an hour) in charge. TCP_USER_TIMEOUT bounds that
// case too.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace kestrova_platform::net {

struct KeepAlive {
  std::chrono::seconds idle{10};      // silence before the first probe
  std::chrono::seconds interval{5};   // between probes
  int probes = 3;                     // unanswered probes that end the connection
  // Unacknowledged data older than this ends the connection (idle + probes × interval).
  [[nodiscard]] std::chrono::milliseconds user_timeout() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(idle + interval * probes);
  }
};

// Turns keep-alive on for a connected (or connecting) TCP socket. False when the kernel
// refused an option; the connection still works, only a silent peer is found later.
inline bool enable_keepalive(int fd, const KeepAlive& rule = {}) {
  const int on = 1;
  const int idle = static_cast<int>(rule.idle.count());
  const int interval = static_cast<int>(rule.interval.count());
  const int probes = rule.probes;
  const unsigned int user_timeout = static_cast<unsigned int>(rule.user_timeout().count());
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) == 0 && ok;
  return ok;
}

}  // namespace kestrova_platform::net
