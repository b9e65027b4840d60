// The frame reader over streams cut at every place, its refusals, and the client's frames.
#include "platform/websocket/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrova_platform::websocket::detail::client_frame;
using kestrova_platform::websocket::detail::close_payload;
using kestrova_platform::websocket::detail::FrameReader;
using kestrova_platform::websocket::detail::Incoming;
using kestrova_platform::websocket::detail::valid_utf8;
using Kind = Incoming::Kind;

// A server's frame (unmasked unless a key is given); the length in the form asked.
std::string frame(std::uint8_t first, std::string_view payload, int length_bytes = -1, const char* key = nullptr) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (length_bytes < 0) length_bytes = n < 126 ? 0 : (n <= 0xFFFF ? 2 : 8);
  const char mask = key != nullptr ? '\x80' : '\0';
  if (length_bytes == 0) {
    out += static_cast<char>(mask | static_cast<char>(n));
  } else {
    out += static_cast<char>(mask | (length_bytes == 2 ? 126 : 127));
    for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (key != nullptr) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += key != nullptr ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}
std::string text(std::string_view s) { return frame(0x81, s); }
// A Close payload as it is, whatever it holds.
std::string raw_close(std::uint16_t code, std::string_view reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + std::string(reason);
}

struct Outcome {
  std::vector<Incoming> events;
  std::string error;  // empty: none
  int close_code = 0;  // the error's Close code
  std::size_t left = 0;  // bytes received and not taken at the end
};

// Feeds `stream` in pieces of `cut` bytes, as reads deliver it, taking everything it can
// after each piece; stops after a Close or an error.
Outcome read_all(const std::string& stream, std::size_t cut, std::size_t limit = 1 << 20,
                 std::size_t max_frames = kestrova_platform::websocket::detail::kMaxMessageFrames) {
  FrameReader reader(limit, max_frames);
  Outcome out;
  std::string pending;
  for (std::size_t offset = 0; offset < stream.size(); offset += cut) {
    pending += stream.substr(offset, cut);
    std::size_t taken = 0;
    for (;;) {
      auto step = reader.next(std::string_view(pending).substr(taken));
      if (!step) {
        out.error = step.error().text;
        out.close_code = step.error().close_code;
        return out;
      }
      taken += step->consumed;
      if (step->event) {
        out.events.push_back(std::move(*step->event));
        if (out.events.back().kind == Kind::Close) return out;
      } else if (step->consumed == 0) {
        break;
      }
    }
    pending.erase(0, taken);
  }
  out.left = pending.size();
  return out;
}

bool same(const std::vector<Incoming>& a, const std::vector<Incoming>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].data != b[i].data || a[i].close_code != b[i].close_code) return false;
  }
  return true;
}

TEST(FrameReader, TakesEveryFormOfFrameWhereverTheStreamIsCut) {
  const std::string big(70'000, 'b');  // a 64-bit length
  const std::string mid(300, 'm');     // a 16-bit length
  const std::string stream = text("hi") + frame(0x82, mid) + frame(0x82, big) +
                             // a fragmented text message with a ping and an empty fragment inside
                             frame(0x01, "frag") + frame(0x89, "are you there") + frame(0x00, "") +
                             frame(0x00, "men") + frame(0x80, "ted \xC3\xA9") + frame(0x8A, "") + frame(0x82, "") +
                             frame(0x88, raw_close(4001, "going away")) + text("after the close");
  const std::vector<Incoming> expected{
      {Kind::Text, "hi", 0},           {Kind::Binary, mid, 0},
      {Kind::Binary, big, 0},          {Kind::Ping, "are you there", 0},
      {Kind::Text, "fragmented \xC3\xA9", 0}, {Kind::Pong, "", 0},
      {Kind::Binary, "", 0},           {Kind::Close, "going away", 4001},
  };
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{13},
                                std::size_t{4096}, stream.size()}) {
    const Outcome out = read_all(stream, cut);
    EXPECT_EQ(out.error, "") << "cut " << cut;
    EXPECT_TRUE(same(out.events, expected)) << "cut " << cut << ": " << out.events.size() << " events";
  }
}

TEST(FrameReader, LeavesAnUnfinishedFrameForTheNextRead) {
  const std::string stream = text("one") + text("two");
  const Outcome out = read_all(stream.substr(0, stream.size() - 1), stream.size());
  EXPECT_TRUE(same(out.events, {{Kind::Text, "one", 0}}));
  // The second frame's header stays; its payload so far is taken as it comes.
  EXPECT_EQ(out.left, 0u);
  const Outcome control = read_all(text("one") + frame(0x89, "ping").substr(0, 4), 64);
  EXPECT_EQ(control.left, 4u);  // a control frame is taken whole
}

TEST(FrameReader, RefusesWhatAServerMayNotSend) {
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
    int close_code = 1002;
  };
  const std::vector<Case> cases{
      {"masked", frame(0x81, "x", -1, "abcd"), "a masked frame from the server"},
      {"reserved bit", frame(0xC1, "x"), "a frame with a reserved bit set"},
      {"unknown opcode", frame(0x83, "x"), "a frame with the unknown opcode 3"},
      {"fragmented ping", frame(0x09, "x"), "a fragmented control frame"},
      {"long pong", frame(0x8A, std::string(126, 'p')), "a control frame longer than 125 bytes"},
      {"stray continuation", frame(0x80, "x"), "a continuation frame outside a message"},
      {"message inside a message", frame(0x01, "a") + frame(0x82, "b"), "a new message before the previous one ended"},
      {"16-bit length under 126", frame(0x82, "short", 2), "a frame length not in its shortest form"},
      {"64-bit length under 65536", frame(0x82, "short", 8), "a frame length not in its shortest form"},
      {"64-bit length with its top bit", std::string("\x82\x7F\x80\0\0\0\0\0\0\0", 10), "a frame length past 2^63"},
      {"text not UTF-8", text("\xC3\x28"), "a text message that is not UTF-8", 1007},
      {"fragmented text not UTF-8", frame(0x01, "\xE2\x82") + frame(0x80, "\x28"), "a text message that is not UTF-8",
       1007},
      {"Close of one byte", frame(0x88, "\x03"), "a Close frame with a one-byte payload"},
      {"Close with 1005", frame(0x88, raw_close(1005, "")), "a Close frame with the code 1005"},
      {"Close with 1006", frame(0x88, raw_close(1006, "")), "a Close frame with the code 1006"},
      {"Close with 1015", frame(0x88, raw_close(1015, "")), "a Close frame with the code 1015"},
      {"Close with 1016", frame(0x88, raw_close(1016, "")), "a Close frame with the code 1016"},
      {"Close with 999", frame(0x88, raw_close(999, "")), "a Close frame with the code 999"},
      {"Close with 2000", frame(0x88, raw_close(2000, "")), "a Close frame with the code 2000"},
      {"Close reason not UTF-8", frame(0x88, raw_close(1000, "\xFF")), "a Close reason that is not UTF-8", 1007},
  };
  for (const auto& c : cases) {
    for (const std::size_t cut : {std::size_t{1}, c.stream.size()}) {
      const Outcome out = read_all(text("ok") + c.stream, cut);
      EXPECT_EQ(out.error, c.error) << c.what << ", cut " << cut;
      EXPECT_EQ(out.close_code, c.close_code) << c.what;
      EXPECT_TRUE(same(out.events, {{Kind::Text, "ok", 0}})) << c.what;
    }
  }
}

TEST(FrameReader, TakesTheCloseCodesAPeerMaySend) {
  for (const std::uint16_t code : std::initializer_list<std::uint16_t>{1000, 1001, 1003, 1007, 1011, 1012, 1013, 1014,
                                                                        3000, 4999}) {
    const Outcome out = read_all(frame(0x88, raw_close(code, "why")), 1);
    EXPECT_EQ(out.error, "") << code;
    EXPECT_TRUE(same(out.events, {{Kind::Close, "why", code}})) << code;
  }
}

// A character may be cut anywhere between fragments; only the whole message must be UTF-8.
TEST(FrameReader, JoinsACharacterSplitAcrossFragments) {
  const std::string stream = frame(0x01, "\xE2") + frame(0x00, "\x82") + frame(0x80, "\xAC!") +  // "€!"
                             frame(0x01, "\xF0\x9F") + frame(0x89, "") + frame(0x80, "\x98\x80");  // a ping inside "😀"
  const std::vector<Incoming> expected{
      {Kind::Text, "\xE2\x82\xAC!", 0}, {Kind::Ping, "", 0}, {Kind::Text, "\xF0\x9F\x98\x80", 0}};
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    const Outcome out = read_all(stream, cut);
    EXPECT_EQ(out.error, "") << "cut " << cut;
    EXPECT_TRUE(same(out.events, expected)) << "cut " << cut;
  }
}

// Empty continuations would hold a message open for good: past the frame limit the
// message is a protocol error, at it the message arrives.
TEST(FrameReader, RefusesAMessageInTooManyFrames) {
  const auto message = [](std::size_t frames) {
    std::string out = frame(0x01, "a");
    for (std::size_t i = 2; i < frames; ++i) out += frame(0x00, "");
    return out + frame(0x80, "b");
  };
  EXPECT_TRUE(same(read_all(message(4), 1, 100, 4).events, {{Kind::Text, "ab", 0}}));
  const Outcome over = read_all(message(5), 1, 100, 4);
  EXPECT_EQ(over.error, "a message in more than 4 frames");
  EXPECT_EQ(over.close_code, 1002);
  // The limit in use: a million empty continuations are no message.
  const std::size_t limit = kestrova_platform::websocket::detail::kMaxMessageFrames;
  EXPECT_TRUE(same(read_all(message(limit), 1 << 16).events, {{Kind::Text, "ab", 0}}));
  EXPECT_EQ(read_all(message(limit + 1), 1 << 16).error, "a message in more than 1048576 frames");
}

TEST(FrameReader, RefusesAMessageOverTheLimitFromItsHeader) {
  const std::string limit_sized(100, 'x');
  EXPECT_EQ(read_all(frame(0x82, limit_sized), 7, 100).error, "");
  // One frame past the limit fails before its payload arrives.
  const Outcome whole = read_all(frame(0x82, std::string(101, 'x')).substr(0, 4), 4, 100);
  EXPECT_EQ(whole.close_code, 1009);
  EXPECT_EQ(whole.error, "a message was larger than 100 bytes");
  // Fragments count together.
  const Outcome parts = read_all(frame(0x02, std::string(60, 'x')) + frame(0x80, std::string(41, 'x')), 1, 100);
  EXPECT_EQ(parts.close_code, 1009);
}

// Our own Close: never a code no Close may carry, a reason cut to fit between two
// characters, and one that is not UTF-8 left out; what goes out is a Close a peer takes.
TEST(ClosePayload, CarriesOnlyWhatAPeerTakes) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string payload;
  };
  const std::string a120(120, 'a');
  const std::vector<Case> cases{
      {1000, "done", raw_close(1000, "done")},
      {1014, "", raw_close(1014, "")},
      {0, "ignored", ""},
      {1005, "", ""},
      {1006, "gone", ""},
      {1015, "", ""},
      {999, "", ""},
      {1000, a120 + "abc", raw_close(1000, a120 + "abc")},                       // 123 bytes: all of it
      {1000, a120 + "abcd", raw_close(1000, a120 + "abc")},                      // cut at 123
      {1000, a120 + "a\xC3\xA9", raw_close(1000, a120 + "a\xC3\xA9")},          // "é" ends at 123
      {1000, a120 + "ab\xC3\xA9", raw_close(1000, a120 + "ab")},                 // "é" would end at 124
      {1000, a120 + "\xF0\x9F\x98\x80", raw_close(1000, a120)},                 // "😀" would end at 124
      {1000, a120 + "\xE2\x82\xAC", raw_close(1000, a120 + "\xE2\x82\xAC")},  // "€" ends at 123
      {4000, "\xFF", raw_close(4000, "")},
  };
  for (const auto& c : cases) {
    const std::string payload = close_payload(c.code, c.reason);
    EXPECT_EQ(payload, c.payload) << c.code << " " << testing::PrintToString(c.reason);
    const Outcome out = read_all(frame(0x88, payload), payload.size() + 2);
    EXPECT_EQ(out.error, "") << c.code;
  }
}

TEST(ClientFrame, IsMaskedWithAFreshKeyInTheShortestLengthForm) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string out = client_frame(2, payload);
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82u);
    EXPECT_TRUE(static_cast<unsigned char>(out[1]) & 0x80u) << size;
    const std::size_t header = size < 126 ? 2 : (size <= 0xFFFF ? 4 : 10);
    const unsigned length_code = static_cast<unsigned char>(out[1]) & 0x7Fu;
    EXPECT_EQ(length_code, size < 126 ? size : (size <= 0xFFFF ? 126u : 127u)) << size;
    ASSERT_EQ(out.size(), header + 4 + size);
    const std::string key = out.substr(header, 4);
    std::string unmasked = out.substr(header + 4);
    for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ key[i % 4]);
    EXPECT_EQ(unmasked, payload) << size;
  }
  // Two frames of the same payload differ in their keys (2^-32 to fail by chance).
  EXPECT_NE(client_frame(1, "same").substr(2, 4), client_frame(1, "same").substr(2, 4));
}

TEST(Utf8, AcceptsRfc3629AndNothingElse) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong "/"
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
      {"\x80", false},                                 // a lone continuation byte
      {"\xE2\x82", false},                             // cut short
      {"\xF8\x88\x80\x80\x80", false},                 // a five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
