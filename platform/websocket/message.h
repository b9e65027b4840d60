// The messages the WebSocket client hands out.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova_platform::websocket {

enum class MessageType {
  Text,
  Binary,
  // The peer's Close message: `close_code` (0 when it gave none) and its reason in `data`.
  // The client has answered it; every later read reports Closed.
  Close,
};

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
  std::uint16_t close_code = 0;

  bool operator==(const Message&) const = default;
};

}  // namespace kestrova_platform::websocket
