// Failures of the TWS API client. Every failure carries a display text.
#pragma once

#include <string>
#include <utility>

namespace kestrova_platform::tws {

enum class TwsErrorKind {
  Connect,          // the socket could not be opened (resolve, refuse, unreachable)
  Handshake,        // the session could not be set up (closed, garbage, version out of range)
  ClientIdInUse,    // the gateway refused the client id (error 326)
  Disconnected,     // the connection is gone or went away while waiting
  Timeout,          // no answer within the configured time
  Unsupported,      // the connected server version lacks the request
  InvalidRequest,   // a request value the protocol cannot carry
  Gateway,          // the gateway answered the request with an error
  Protocol,         // a message that could not be decoded or a frame that is too large
};

struct TwsError {
  TwsErrorKind kind = TwsErrorKind::Protocol;
  std::string text;
  int code = 0;  // the gateway's error code for Gateway and ClientIdInUse, else 0

  const std::string& display() const { return text; }
  bool operator==(const TwsError&) const = default;

  static TwsError make(TwsErrorKind kind, std::string text, int code = 0) {
    return TwsError{kind, std::move(text), code};
  }
};

}  // namespace kestrova_platform::tws
