// The one failure type of the trading core. Its display text is what the page shows
// when a broker call fails.
#pragma once

#include "core/src/json.h"
#include "core/src/text.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova_core::error {

enum class ErrorKind {
  ConfigError,
  LoginError,
  HttpError,
  WebSocketError,
  JsonError,
  IoError,
  LiveAccountGuard,
  OutcomeUnknown,
  Refused,
};

class Error {
 public:
  // One factory per kind, named as the kind.
  static Error ConfigError(std::string text) { return Error(ErrorKind::ConfigError, std::move(text)); }
  static Error LoginError(std::string text) { return Error(ErrorKind::LoginError, std::move(text)); }
  static Error HttpError(std::string text) { return Error(ErrorKind::HttpError, std::move(text)); }
  static Error WebSocketError(std::string text) { return Error(ErrorKind::WebSocketError, std::move(text)); }
  static Error JsonError(json::JsonError error) { return Error(ErrorKind::JsonError, std::move(error.message)); }
  // An input/output failure, carrying its own description.
  static Error IoError(std::string description) { return Error(ErrorKind::IoError, std::move(description)); }
  static Error IoError(const std::error_code& code) { return Error(ErrorKind::IoError, code.message()); }
  static Error LiveAccountGuard(std::string account, std::optional<bool> paper_money);
  // A request (an order, a cancel) went out and what became of it cannot be told: its
  // reply could not be read, did not come in time, or the connection went after sending.
  // Never a plain failure: the trader must look before sending it again. `what` says what
  // was sent and why its reply is missing.
  static Error OutcomeUnknown(std::string what) { return Error(ErrorKind::OutcomeUnknown, std::move(what)); }
  // The request was refused and took no effect: by the broker, which answered so, or by
  // this program before sending it, for a reason of the request's own (never of the
  // settings). `text` is the whole display text, with the reason ("Switch refused (HTTP
  // 403): …", "Order MSFT BUY LIMIT 5 @ 410.50 was placed as client 7; …").
  static Error Refused(std::string text) { return Error(ErrorKind::Refused, std::move(text)); }

  // An HTTP answer with a failing status (400 and above). `body` is the raw answer
  // body, or absent when it could not be read; a body that is not valid UTF-8 counts
  // as unreadable.
  static Error from_http_status(int status, std::string_view url, std::optional<std::string_view> body);
  // Any other failure of the HTTP client, with the client's own description.
  static Error from_http_failure(std::string description) { return HttpError(std::move(description)); }
  // A failure of the WebSocket client, with the client's own description.
  static Error from_websocket_failure(std::string description) { return WebSocketError(std::move(description)); }

  ErrorKind kind() const { return kind_; }
  // What the kind carries: the text, or the held error's description.
  const std::string& detail() const { return detail_; }
  // Only for LiveAccountGuard.
  const std::string& account() const { return detail_; }
  std::optional<bool> paper_money() const { return paper_money_; }

  // The display text, without a trailing newline.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string detail, std::optional<bool> paper = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), paper_money_(paper) {}

  ErrorKind kind_;
  std::string detail_;
  std::optional<bool> paper_money_;
};

// True when `bytes` is well-formed UTF-8.
using kestrova_core::text::is_valid_utf8;

}  // namespace kestrova_core::error

template <>
struct fmt::formatter<kestrova_core::error::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrova_core::error::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
