// Failures of the QUIC transport. Every failure carries a display text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kestrova_platform::quic {

enum class QuicErrorKind {
  Config,         // options the transport cannot use (no ALPN, unreadable CA file, bad address)
  Socket,         // the UDP socket could not be opened, bound or used
  Handshake,      // the TLS or QUIC handshake failed (certificate, host name, ALPN, refused)
  TimedOut,       // the handshake or the idle time-out ran out: the peer is gone or silent
  ClosedByPeer,   // the peer closed the connection (`code` holds its error code)
  ClosedLocally,  // this side closed the connection
  StreamReset,    // the peer reset the stream or asked us to stop sending (`code`)
  Protocol,       // a QUIC protocol failure or a call the connection's state does not allow
};

struct QuicError {
  QuicErrorKind kind = QuicErrorKind::Protocol;
  std::string text;
  std::uint64_t code = 0;  // the application or transport error code where one exists

  const std::string& display() const { return text; }
  bool operator==(const QuicError&) const = default;

  static QuicError make(QuicErrorKind kind, std::string text, std::uint64_t code = 0) {
    return QuicError{kind, std::move(text), code};
  }
};

}  // namespace kestrova_platform::quic
