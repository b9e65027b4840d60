#include "platform/websocket/options.h"

#include "platform/http/text.h"

#include <algorithm>
#include <string_view>

namespace kestrova_platform::websocket {

std::optional<WsError> check_request_headers(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), http::is_token_char)) {
      return WsError::make(WsErrorKind::InvalidRequest, "invalid header name: " + h.name);
    }
    for (const char* own : {"Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}) {
      if (http::iequals(h.name, own)) {
        return WsError::make(WsErrorKind::InvalidRequest, "header " + h.name + " is written by the client itself");
      }
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return WsError::make(WsErrorKind::InvalidRequest, "invalid value of header " + h.name);
    }
  }
  return std::nullopt;
}

}  // namespace kestrova_platform::websocket
