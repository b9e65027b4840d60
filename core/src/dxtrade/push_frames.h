// Text frames of the push channel cut into push messages.
//
// The server writes every message as "<length>|<message>" (the length in UTF-16 code
// units, as its Java strings count them); one frame can hold several messages, and a long
// message can continue in the next frame. The first message of a connection is the
// protocol's own "<tracking id>|<time>|..." text. Cutting by the lengths keeps a message
// whose text holds a "|" (an order rejection, an instrument description) whole. Text that
// does not follow the lengths is split at every "|" instead, so one bad length costs at
// most the message it belongs to and the next frame still decodes.
#pragma once

#include "core/src/dxtrade/push_messages.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::dxtrade::types {

// What one frame yields, in frame order.
struct FrameParts {
  std::optional<std::string> tracking_id;  // the first tracking id the frame held
  std::vector<DxTradeMessage> messages;
};

// Splits one frame that stands alone: a message still unfinished at its end is logged as
// undecodable and dropped. Never fails.
FrameParts parse_atmosphere_frame(std::string_view frame);

// Splits frames as they arrive, keeping a message that continues in the next frame.
class PushFrameSplitter {
 public:
  // A message announced longer than this is taken for a bad length rather than awaited.
  static constexpr std::size_t kDefaultMaxMessage = 16 * 1024 * 1024;

  explicit PushFrameSplitter(std::size_t max_message = kDefaultMaxMessage) : max_message_(max_message) {}

  FrameParts feed(std::string_view frame);

  // Gives up on a message that has not ended: its text is decoded as if its frames had
  // stood alone (so what can be read is not lost, and the rest is logged). For a quiet
  // channel, where a continuation would have come long ago.
  FrameParts flush();

  // Bytes kept of a message that has not ended yet.
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  // Decodes the first `size` bytes of `carried` frame by frame, as frames that stand alone.
  void drop_carried(std::string_view carried, std::span<const std::size_t> frame_starts, FrameParts& out);

  std::size_t max_message_;
  std::string pending_;           // the unfinished message with its length prefix
  std::size_t pending_begin_ = 0;  // where its text starts in `pending_`
  std::uint64_t pending_length_ = 0;
  std::vector<std::size_t> frame_starts_;  // where each frame added to `pending_` begins
};

}  // namespace kestrova_core::dxtrade::types
