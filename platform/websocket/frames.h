// WebSocket frames after the upgrade (internal): the reader of what a server sends, and
// the client's own frames.
//
// The reader is a pull reader: each step takes what it can from the front of the bytes
// received so far, at most one finished message or control frame, so the connection may
// stop between two messages (when its inbox is full) and leave the rest unread.
//
// The reader keeps the rules a client must keep (no extension is ever negotiated): a
// masked frame, a reserved bit, an unknown opcode, a fragmented or over-long control
// frame, a continuation outside a message, a new message inside one, a length not in
// its shortest form, text or a Close reason that is not UTF-8, a Close payload that
// breaks its form, and a message cut into more frames than any sender needs (a stream of
// empty continuations would otherwise hold one message open for good) are protocol
// errors that end the connection. A message larger than the limit fails on the header
// that would take it past the limit, before its payload is read. The payload of a data
// frame is taken as it comes (a large message never waits whole in the stream buffer);
// a control frame is taken whole (125 bytes at most).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_platform::websocket::detail {

struct Incoming {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  std::string data;              // the message or control payload; Close: the reason
  std::uint16_t close_code = 0;  // Close: 0 when the frame carried none
};

// Close codes the client fails a connection with.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadData = 1007;  // text or a Close reason that is not UTF-8
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct FrameError {
  std::uint16_t close_code = kCloseProtocolError;  // kCloseTooBig: the message limit, not a broken rule
  std::string text;                                // what was wrong, for the connection's error text
};

// Frames one message may come in. A sender that cuts 16 MB into 64-byte pieces stays far
// below it; a million empty continuations are read in milliseconds.
inline constexpr std::size_t kMaxMessageFrames = std::size_t{1} << 20;

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_bytes, std::size_t max_message_frames = kMaxMessageFrames)
      : max_message_bytes_(max_message_bytes), max_message_frames_(max_message_frames) {}

  struct Step {
    std::size_t consumed = 0;        // bytes taken from the front; 0 with no event: more are needed
    std::optional<Incoming> event;  // a finished message or control frame
  };
  // One step over `bytes`, the unread part of the stream. After an error the stream is
  // unusable.
  std::expected<Step, FrameError> next(std::string_view bytes);
  // A fragmented message is under way: a frame of it was read, its last one not yet.
  bool in_message() const { return in_message_; }
  // The payload bytes of the message under way taken so far; 0 between messages.
  std::size_t message_bytes() const { return message_.size(); }

 private:
  Step take_payload(std::string_view bytes);
  std::expected<Step, FrameError> finish_message(std::size_t consumed);

  const std::size_t max_message_bytes_;
  const std::size_t max_message_frames_;
  bool in_message_ = false;  // a fragmented message is under way
  std::size_t message_frames_ = 0;  // its frames so far
  Incoming::Kind message_kind_ = Incoming::Kind::Binary;
  std::string message_;          // its payload so far
  bool in_frame_ = false;        // the payload of a data frame is being taken
  bool frame_fin_ = false;       // that frame ends its message
  std::uint64_t frame_left_ = 0;  // its payload bytes still to come
};

// One whole frame as a client sends it: FIN set, the payload masked with a fresh random
// key. `opcode`: 1 text, 2 binary, 8 Close, 9 Ping, 10 Pong.
std::string client_frame(std::uint8_t opcode, std::string_view payload);

// Close codes that may travel in a Close frame: the defined ones and those of the
// registered and private ranges; never 1005, 1006 or 1015, which only name what a side saw.
bool valid_close_code(std::uint16_t code);

// The payload of a Close of ours: none for the code 0 or one that may not be sent (the
// peer would fail the connection over it); else the code and as much of the reason as
// fits a control frame, cut between two characters. A reason that is not UTF-8 is left out.
std::string close_payload(std::uint16_t code, std::string_view reason);

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace kestrova_platform::websocket::detail
