/*
 * Parses the server's frames one step at a time and builds the client's own masked frames.
 * FrameReader::next reads a header and checks it against the client's rules. It then either
 * returns a whole single-frame message straight from the bytes, or records the frame in its fields
 * so that later calls feed the payload through take_payload into message_ until finish_message
 * hands the message out. Every failure becomes a FrameError through broken, carrying the Close
 * code the connection answers with.
 */
#include "platform/websocket/frames.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrova_platform::websocket::detail {

namespace {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

constexpr std::size_t kMaxControlPayload = 125;

std::unexpected<FrameError> broken(std::string text, std::uint16_t code = kCloseProtocolError) {
  return std::unexpected(FrameError{code, std::move(text)});
}

// Reads the bytes as an unsigned big-endian number; the two length bytes 0x01 0x2C give 300.
// Callers pass two or eight bytes, so nothing is shifted out.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// An empty payload is a Close without a code, so close_code stays 0. Otherwise the first two bytes
// are the code and the rest is the reason, which fails with 1007 when it is not UTF-8.
std::expected<Incoming, FrameError> close_frame(std::string_view payload) {
  Incoming close{Incoming::Kind::Close, {}, 0};
  if (payload.empty()) return close;
  if (payload.size() == 1) return broken("a Close frame with a one-byte payload");
  close.close_code = static_cast<std::uint16_t>(big_endian(payload.substr(0, 2)));
  if (!valid_close_code(close.close_code)) return broken(fmt::format("a Close frame with the code {}", close.close_code));
  payload.remove_prefix(2);
  if (!valid_utf8(payload)) return broken("a Close reason that is not UTF-8", kCloseBadData);
  close.data.assign(payload);
  return close;
}

}  // namespace

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  if (!valid_close_code(code)) return {};
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  // A reason that is not UTF-8 is dropped whole; the code alone still goes out.
  if (!valid_utf8(reason)) return payload;
  // The reason may take 125 - 2 = 123 bytes. For a 130-byte reason with a three-byte character
  // starting at byte 122, byte 123 is a continuation byte, so keep steps back to 122 and the
  // payload is 2 + 122 bytes. A reason that fits whole is never cut back.
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - payload.size());
  // Back to the first byte of the character the cut falls in.
  while (keep < reason.size() && keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
  payload.append(reason.substr(0, keep));
  return payload;
}

// The lead byte fixes the sequence length and the smallest code point that length may carry. C0 80
// decodes to 0, below 0x80, and fails as overlong; ED A0 80 decodes to 0xD800 and fails as a
// surrogate. A stray continuation byte or a lead byte F8 to FF falls to the else and fails.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, lowest = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, lowest = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, lowest = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

// Takes no more than the frame still owes, so the bytes of the next frame stay unread. With
// frame_left_ 10 and 25 bytes given, 10 are taken and frame_left_ becomes 0.
FrameReader::Step FrameReader::take_payload(std::string_view bytes) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, bytes.size()));
  message_.append(bytes.data(), n);
  frame_left_ -= n;
  return Step{n, std::nullopt};
}

// Moves message_ out, leaving it empty, so message_bytes() reports 0 between messages.
std::expected<FrameReader::Step, FrameError> FrameReader::finish_message(std::size_t consumed) {
  in_message_ = false;
  Incoming message{message_kind_, std::exchange(message_, std::string()), 0};
  if (message.kind == Incoming::Kind::Text && !valid_utf8(message.data)) {
    return broken("a text message that is not UTF-8", kCloseBadData);
  }
  return Step{consumed, std::move(message)};
}

std::expected<FrameReader::Step, FrameError> FrameReader::next(std::string_view bytes) {
  if (in_frame_) {
    Step step = take_payload(bytes);
    if (frame_left_ != 0) return step;
    in_frame_ = false;
    // A frame without FIN leaves in_message_ set, and the message waits for its continuation.
    if (frame_fin_) return finish_message(step.consumed);
    return step;
  }
  // Step{} means the caller must wait for more bytes. Nothing is consumed until the whole header
  // is present, so a header split across reads is parsed again from its start.
  if (bytes.size() < 2) return Step{};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  // No extension is negotiated, so RSV1 to RSV3 must all be clear.
  if ((b0 & 0x70) != 0) return broken("a frame with a reserved bit set");
  if ((b1 & 0x80) != 0) return broken("a masked frame from the server");
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    header = 4;
    if (bytes.size() < header) return Step{};
    length = big_endian(bytes.substr(2, 2));
    // A 16-bit length below 126 could have been written in the first byte; a 64-bit one up to
    // 0xFFFF in 16 bits.
    if (length < 126) return broken("a frame length not in its shortest form");
  } else if (length == 127) {
    header = 10;
    if (bytes.size() < header) return Step{};
    length = big_endian(bytes.substr(2, 8));
    if ((length >> 63) != 0) return broken("a frame length past 2^63");
    if (length <= 0xFFFF) return broken("a frame length not in its shortest form");
  }

  // Control frames may come between the fragments of a data message; they leave the message state
  // untouched.
  switch (opcode) {
    case kClose:
    case kPing:
    case kPong: {
      if (!fin) return broken("a fragmented control frame");
      if (length > kMaxControlPayload) return broken("a control frame longer than 125 bytes");
      if (bytes.size() < header + length) return Step{};
      const std::string_view payload = bytes.substr(header, static_cast<std::size_t>(length));
      const std::size_t consumed = header + static_cast<std::size_t>(length);
      if (opcode == kClose) {
        auto close = close_frame(payload);
        if (!close) return std::unexpected(std::move(close.error()));
        return Step{consumed, std::move(*close)};
      }
      return Step{consumed, Incoming{opcode == kPing ? Incoming::Kind::Ping : Incoming::Kind::Pong, std::string(payload), 0}};
    }
    case kText:
    case kBinary:
      if (in_message_) return broken("a new message before the previous one ended");
      message_kind_ = opcode == kText ? Incoming::Kind::Text : Incoming::Kind::Binary;
      message_frames_ = 1;
      break;
    case kContinuation:
      if (!in_message_) return broken("a continuation frame outside a message");
      // The first frame counts as 1, so the limit counts all of a message's frames.
      if (++message_frames_ > max_message_frames_) {
        return broken(fmt::format("a message in more than {} frames", max_message_frames_));
      }
      break;
    default:
      return broken(fmt::format("a frame with the unknown opcode {}", opcode));
  }

  // Compares the length with the room left instead of adding, which could overflow with a 64-bit
  // length. With a limit of 4096 and 4000 bytes taken, a 200-byte continuation fails with 1009
  // before its payload is read.
  if (length > max_message_bytes_ - std::min(message_.size(), max_message_bytes_)) {
    return std::unexpected(FrameError{kCloseTooBig, fmt::format("a message was larger than {} bytes", max_message_bytes_)});
  }
  // The usual case, a whole message in one frame that is all here: no copy through message_.
  if (!in_message_ && fin && bytes.size() - header >= length) {
    const std::size_t consumed = header + static_cast<std::size_t>(length);
    Incoming message{message_kind_, std::string(bytes.substr(header, static_cast<std::size_t>(length))), 0};
    if (message.kind == Incoming::Kind::Text && !valid_utf8(message.data)) {
      return broken("a text message that is not UTF-8", kCloseBadData);
    }
    return Step{consumed, std::move(message)};
  }
  // The payload comes over the following calls; this step consumes only the header.
  in_message_ = true;
  in_frame_ = length != 0;
  frame_fin_ = fin;
  frame_left_ = length;
  // A zero-length final continuation ends the message at once, consuming only its header.
  if (!in_frame_ && fin) return finish_message(header);
  return Step{header, std::nullopt};
}

// Writes the length in its shortest form, as the reader demands of the server: 300 bytes become
// 126, then 0x01 0x2C. The mask bit is set in the second byte. The 14 reserved bytes cover the
// longest header, 2 + 8, plus the 4-byte key.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | opcode);
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  // A fresh key from the system's random source for every frame: a key others could
  // foresee would defeat the masking (RFC 6455, 10.3).
  unsigned char key[4] = {};
  // Throws rather than sending a frame with a key that is not random.
  if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random bytes for a WebSocket mask");
  frame.append(reinterpret_cast<const char*>(key), sizeof key);
  const std::size_t start = frame.size();
  frame.append(payload);
  // Each payload byte is XORed with key byte i % 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
  return frame;
}

}  // namespace kestrova_platform::websocket::detail
