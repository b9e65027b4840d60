// Failures of the WebSocket client. Every failure carries a display text; the texts never
// show the address's query, which may hold an API key.
#pragma once

#include <string>
#include <utility>

namespace kestrova_platform::websocket {

enum class WsErrorKind {
  InvalidRequest,  // the address or a request header cannot be used as given
  Connect,         // the server could not be reached (name lookup, refused, unreachable)
  Tls,             // the TLS session could not be set up (certificate chain, host name, protocol)
  Handshake,       // the server refused the upgrade (`http_status` set) or answered something else
  Timeout,         // nothing within the time limit; after a read time-out the connection stays usable
  Closed,          // the connection is closed: after the peer's Close message, or closed on this side
  Disconnected,    // the connection broke without a Close message (reset, end of stream)
  Protocol,        // the peer broke the WebSocket rules, or a message was larger than allowed
  Unanswered,      // the peer stopped answering: nothing arrived within the liveness limit (options.h)
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Disconnected;
  std::string text;
  int http_status = 0;  // Handshake: the status of the server's answer, when it sent one
  bool reset = false;   // Disconnected: the peer reset the connection (TCP RST), not an orderly end

  const std::string& display() const { return text; }
  bool operator==(const WsError&) const = default;

  static WsError make(WsErrorKind kind, std::string text, int http_status = 0) {
    return WsError{kind, std::move(text), http_status};
  }
};

}  // namespace kestrova_platform::websocket
