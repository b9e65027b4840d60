// Failures of the HTTP client. Every failure carries a display text; a reply with a
// failing status also carries the reply itself (its cookies and body still matter).
#pragma once

#include "platform/http/message.h"

#include <optional>
#include <string>
#include <utility>

namespace kestrova_platform::http {

enum class HttpErrorKind {
  InvalidRequest,  // the request cannot be sent as given (address, method, header text)
  Connect,         // the server could not be reached (name lookup, refused, unreachable)
  Tls,             // the TLS session could not be set up (certificate chain, host name, protocol)
  Timeout,         // the whole request and its reply did not finish within the time limit
  Status,          // the server answered with status 400 or above; `response` holds the reply
  Redirect,        // the server redirected the request to another origin (or too often): not followed
  Transport,       // the connection broke or the reply could not be read
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string text;
  std::optional<Response> response;  // only for Status
  // Whether the request may have reached the server: the connection was up and the request
  // was being written, or had been, when the failure came (always so for Status and
  // Redirect, which the server answered). False only when it provably never left: the name
  // lookup, the connection or the TLS set-up failed, or it could not be sent as given.
  bool request_sent = false;

  const std::string& display() const { return text; }
  // The reply's status for Status, else 0.
  int status() const { return response ? response->status : 0; }

  static HttpError make(HttpErrorKind kind, std::string text, bool request_sent = false) {
    return HttpError{kind, std::move(text), std::nullopt, request_sent};
  }
};

}  // namespace kestrova_platform::http
