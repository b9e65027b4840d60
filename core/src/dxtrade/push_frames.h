// Text frames of the push channel cut into push messages.
//
// The server writes every message as "<length>|<message>" (the length in UTF-16 code
// units, as its Java strings count them); one frame can hold several messages, and a long
// message can continue in the next frame. The first message of a connection is the
// protocol's own "<tracking id>|<time>|..." text. Cutting by the lengths keeps a message
// whose text holds a "|" (an order rejection, an instrument description) whole. Text that
// does not follow the lengths is split at every "|" instead, so one bad length costs at
// most the message it belongs to and the next frame still decodes. Whatever the lengths
// claim, a frame is cut in time linear in its size.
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

namespace detail {

// Where UTF-16 unit counts fall in a text, so that a length prefix is checked without
// walking the message it announces: a frame is cut in time linear in its size whatever its
// prefixes claim. Characters count as the server counts them: one unit each, two beyond
// the basic plane, and one for each byte that starts no well-formed sequence.
class Utf16Index {
 public:
  // `may_continue`: a sequence cut short at the text's end may be finished by the next
  // frame, so counting stops before it.
  Utf16Index(std::string_view text, bool may_continue);

  struct Stop {
    std::size_t at = 0;       // a character boundary
    std::uint64_t units = 0;  // counted from `from` to `at`
    bool waiting = false;     // stopped before a sequence cut short at the end
  };
  // Counts from `from` (a character boundary) to the first boundary where `count` units are
  // reached or passed, or to the end of what can be counted.
  Stop advance(std::size_t from, std::uint64_t count) const;

 private:
  struct Mark {
    std::size_t at;
    std::uint64_t units;  // before `at`
  };
  std::uint64_t units_before(std::size_t at) const;
  // From `mark` on, character by character, to the first boundary with `target` units.
  Mark walk(Mark mark, std::uint64_t target) const;

  std::string_view text_;
  bool ascii_ = true;
  std::size_t end_ = 0;      // where counting stops
  std::uint64_t total_ = 0;  // units before `end_`
  bool waiting_ = false;
  std::vector<Mark> by_byte_;  // [j]: the first boundary at or after byte j * stride
  std::vector<Mark> by_unit_;  // [k]: the first boundary with k * stride units before it
};

}  // namespace detail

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

  // Counts the units of the unfinished message's new text; whether it may be complete now.
  bool may_be_complete();

  std::size_t max_message_;
  std::string pending_;           // the unfinished message with its length prefix
  std::size_t pending_begin_ = 0;  // where its text starts in `pending_`
  std::uint64_t pending_length_ = 0;
  // Its units counted so far, up to `pending_counted_`: each frame that carries it on is
  // counted once, not the whole message again.
  std::uint64_t pending_units_ = 0;
  std::size_t pending_counted_ = 0;
  std::vector<std::size_t> frame_starts_;  // where each frame added to `pending_` begins
};

}  // namespace kestrova_core::dxtrade::types
