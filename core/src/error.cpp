/*
 * Builds errors and renders them as user-facing text: a named constructor for the live-account
 * guard, one for HTTP status failures, and to_string, which prefixes each kind's detail.
 */
#include "core/src/error.h"

#include "core/src/diag.h"

namespace kestrova_core::error {

Error Error::LiveAccountGuard(std::string account, std::optional<bool> paper_money) {
  return Error(ErrorKind::LiveAccountGuard, std::move(account), paper_money);
}

Error Error::from_http_status(int status, std::string_view url, std::optional<std::string_view> body) {
  std::string_view text;
  // The body is quoted only when present and valid UTF-8; otherwise the text ends after the colon,
  // e.g. status 503 with no body gives "HTTP 503 from <url>: ".
  if (body && is_valid_utf8(*body)) text = *body;
  return HttpError(fmt::format("HTTP {} from {}: {}", status, url, text));
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::ConfigError:
      return "config error: " + detail_;
    case ErrorKind::LoginError:
      return "login failed: " + detail_;
    case ErrorKind::HttpError:
      return "HTTP error: " + detail_;
    case ErrorKind::WebSocketError:
      return "WebSocket error: " + detail_;
    case ErrorKind::JsonError:
      return "JSON error: " + detail_;
    case ErrorKind::IoError:
      return "IO error: " + detail_;
    case ErrorKind::LiveAccountGuard:
      // For this kind, detail_ holds the account passed to LiveAccountGuard.
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = true to "
          "trade on live accounts.",
          detail_, diag::optional(paper_money_));
    case ErrorKind::OutcomeUnknown:
      return "outcome not known: " + detail_ + ". Check your orders before sending again.";
    case ErrorKind::Refused:
      // Refused detail is shown as it is, with no prefix.
      return detail_;
  }
  // Reached only for a kind value outside the listed enumerators, which returns the detail bare.
  return detail_;
}

}  // namespace kestrova_core::error
