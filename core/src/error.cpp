#include "core/src/error.h"

#include "core/src/diag.h"

namespace kestrova_core::error {

Error Error::LiveAccountGuard(std::string account, std::optional<bool> paper_money) {
  return Error(ErrorKind::LiveAccountGuard, std::move(account), paper_money);
}

Error Error::from_http_status(int status, std::string_view url, std::optional<std::string_view> body) {
  std::string_view text;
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
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = true to "
          "trade on live accounts.",
          detail_, diag::optional(paper_money_));
  }
  return detail_;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kestrova_core::error
