// Cutting push frames into messages: lengths, tracking ids, protocol parts, messages
// carried across frames, and recovery from lengths that are wrong.
#include "core/tests/dxtrade/support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrova_test::dxtrade {
namespace {

using Message = dx::DxTradeMessage;

const std::string kTrackingId = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// UTF-16 code units of UTF-8 text, as the server counts them.
std::size_t units(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::string framed(const std::string& text) { return std::to_string(units(text)) + "|" + text; }

std::string switched(const std::string& id) {
  return R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":")" + id + R"("}})";
}

// The account ids of the AccountSwitched messages, "?" for any other kind.
std::vector<std::string> ids(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    const auto* s = std::get_if<Message::AccountSwitched>(&m.value);
    out.push_back(s ? s->account_id : "?");
  }
  return out;
}

std::vector<std::string> ids(const dx::FrameParts& parts) { return ids(parts.messages); }

TEST(PushFrames, LengthPrefixesKeepABarInsideAMessage) {
  const std::string rejection =
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
      R"("orderKey":"K1","symbol":"AAPL","rejectReason":"limit | band"}}]})";
  CapturedLog log;
  auto parts = dx::parse_atmosphere_frame(framed(rejection) + framed(switched("A|B")));
  ASSERT_EQ(parts.messages.size(), 2u);
  const auto& r = std::get<Message::OrderRejections>(parts.messages[0].value).rejections;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reason, "limit | band");
  EXPECT_EQ(ids(parts)[1], "A|B");
  EXPECT_NE(log.take().find("[ws] ORDER REJECTED: symbol=AAPL reason=limit | band"), std::string::npos);
}

TEST(PushFrames, ProtocolMessageGivesTheTrackingIdAndItsPartsAreSkippedOrLogged) {
  CapturedLog log;
  auto parts = dx::parse_atmosphere_frame(framed(kTrackingId + "|1700000000000|60000|X|") + framed(switched("A1")));
  EXPECT_EQ(parts.tracking_id, kTrackingId);
  EXPECT_EQ(ids(parts), std::vector<std::string>{"A1"});
  const std::string lines = log.take();
  EXPECT_NE(lines.find("[ws] Non-JSON frame part (1 chars): X"), std::string::npos);
  EXPECT_NE(lines.find("[ws] Got message type=ACCOUNT_SWITCHED accountId=null"), std::string::npos);
  EXPECT_EQ(lines.find("1700000000000"), std::string::npos);
}

TEST(PushFrames, PrefixTrackingIdPrefixEnvelope) {
  // Lengths that cover the tracking id alone, then a bare "|" (an empty message).
  auto parts = dx::parse_atmosphere_frame("36|" + kTrackingId + "|" + framed(switched("A1")));
  EXPECT_EQ(parts.tracking_id, kTrackingId);
  EXPECT_EQ(ids(parts), std::vector<std::string>{"A1"});
}

TEST(PushFrames, OnlyTheFirstTrackingIdCountsAndALaterOneIsAPart) {
  const std::string second = "ffffffff-eeee-dddd-cccc-bbbbbbbbbbbb";
  CapturedLog log;
  auto parts = dx::parse_atmosphere_frame(framed(kTrackingId) + framed(second));
  EXPECT_EQ(parts.tracking_id, kTrackingId);
  EXPECT_TRUE(parts.messages.empty());
  EXPECT_NE(log.take().find("[ws] Non-JSON frame part (36 chars): " + second), std::string::npos);
}

TEST(PushFrames, TextWithoutLengthsIsSplitAtEveryBar) {
  CapturedLog log;
  auto parts = dx::parse_atmosphere_frame(switched("A1") + "|X||" + kTrackingId + "|123|" + switched("A2"));
  EXPECT_EQ(ids(parts), (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(parts.tracking_id, kTrackingId);
  EXPECT_NE(log.take().find("[ws] Non-JSON frame part (1 chars): X"), std::string::npos);
}

TEST(PushFrames, LengthsCountUtf16UnitsAndBytesServeToo) {
  const std::string text = switched("\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x88");  // two 2-byte characters and an emoji
  ASSERT_NE(units(text), text.size());
  auto by_units = dx::parse_atmosphere_frame(framed(text) + framed(switched("next")));
  EXPECT_EQ(ids(by_units), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x88", "next"}));
  auto by_bytes = dx::parse_atmosphere_frame(std::to_string(text.size()) + "|" + text + framed(switched("next")));
  EXPECT_EQ(ids(by_bytes), ids(by_units));
}

TEST(PushFrames, WrongLengthsCostAtMostTheirOwnMessage) {
  const std::string good = framed(switched("good"));
  struct Case {
    std::string frame;
    std::vector<std::string> ids;
    std::string logged;  // a line that tells of what was lost
  };
  for (const Case& c : {
           Case{"5|" + switched("short") + good, {"good"}, "[ws] Failed to parse envelope: trailing characters"},
           Case{"9999|" + switched("long") + "|" + good, {"long", "good"}, ""},
           Case{"99999999999999999999999|" + switched("huge") + "|" + good, {"huge", "good"}, ""},
           Case{good + "x" + good, {"good"}, "[ws] Failed to parse envelope: trailing characters"},
           Case{"12ab|" + good, {"good"}, "[ws] Non-JSON frame part (4 chars): 12ab"},
           Case{good + "77", {"good"}, ""},
       }) {
    CapturedLog log;
    EXPECT_EQ(ids(dx::parse_atmosphere_frame(c.frame)), c.ids) << c.frame;
    EXPECT_NE(log.take().find(c.logged), std::string::npos) << c.frame;
  }
}

TEST(PushFrames, AMessageCarriesOverFramesAsTheyArrive) {
  const std::string message = framed(switched("carried"));
  for (std::size_t cut1 = 1; cut1 + 1 < message.size(); cut1 += 7) {
    for (std::size_t cut2 : {cut1 + 1, message.size() - 1}) {
      if (cut2 <= cut1 || cut2 >= message.size()) continue;
      dx::PushFrameSplitter splitter;
      std::vector<std::string> got;
      for (auto piece : {message.substr(0, cut1), message.substr(cut1, cut2 - cut1), message.substr(cut2)}) {
        for (auto& id : ids(splitter.feed(piece))) got.push_back(id);
      }
      EXPECT_EQ(got, std::vector<std::string>{"carried"}) << cut1 << "," << cut2;
      EXPECT_EQ(splitter.pending_bytes(), 0u);
    }
  }
}

// The index that checks length prefixes answers as counting from the prefix would, for
// every start and count: ASCII, two-, three- and four-byte characters, stray bytes, and a
// character cut short at the end (awaited when the text may go on).
TEST(PushFrames, UnitIndexAgreesWithCountingFromEachStart) {
  const std::vector<std::string> pieces{"a", "|", "7", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\x88", "\xff", "\x80",
                                        std::string(70, 'x')};
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    if (random() % 3 == 0) text += std::string("\xf0\x9f\x93", 1 + random() % 3);  // cut short
    for (const bool may_continue : {false, true}) {
      // Counted one character at a time, as the server counts.
      std::vector<std::size_t> starts;
      std::vector<std::uint64_t> before;
      std::size_t end = 0;
      std::uint64_t total = 0;
      bool waiting = false;
      while (end < text.size()) {
        starts.push_back(end);
        before.push_back(total);
        const std::size_t n = kestrova_core::text::utf8_sequence_length(text, end);
        const auto lead = static_cast<unsigned char>(text[end]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (n == 0 && may_continue && lead >= 0xC2 && lead <= 0xF4 && text.size() - end < need) {
          waiting = true;
          break;
        }
        total += n == 4 ? 2 : 1;
        end += n == 0 ? 1 : n;
      }
      starts.push_back(end);
      before.push_back(total);
      const dx::detail::Utf16Index index(text, may_continue);
      for (std::size_t s = 0; s < starts.size(); ++s) {
        std::size_t e = s;
        for (std::uint64_t want = 0; want <= total - before[s] + 2; ++want) {
          const auto stop = index.advance(starts[s], want);
          while (e + 1 < starts.size() && before[e] - before[s] < want) ++e;
          const bool short_of = before[e] - before[s] < want;
          ASSERT_EQ(stop.at, starts[e]) << round << " " << s << " " << want;
          ASSERT_EQ(stop.units, before[e] - before[s]) << round << " " << s << " " << want;
          ASSERT_EQ(stop.waiting, short_of && waiting) << round << " " << s << " " << want;
        }
      }
    }
  }
}

// Each frame that carries a message on is counted once (not the whole message again); the
// message arrives whole however its characters fall between the frames.
TEST(PushFrames, ALongMessageOfWideCharactersCarriedOverManyFrames) {
  std::string id;
  for (int i = 0; i < 300; ++i) id += i % 3 == 0 ? "\xf0\x9f\x93\x88" : i % 3 == 1 ? "\xc3\xa9" : "\xe2\x82\xac";
  const std::string message = framed(switched(id));
  for (const std::size_t piece : {1u, 2u, 5u, 64u}) {
    dx::PushFrameSplitter splitter;
    std::vector<std::string> got;
    const std::size_t first = message.find('{') + 1;
    for (std::size_t at = 0; at < message.size(); at = at == 0 ? first : at + piece) {
      const std::size_t end = at == 0 ? first : std::min(message.size(), at + piece);
      for (auto& found : ids(splitter.feed(message.substr(at, end - at)))) got.push_back(found);
    }
    for (auto& found : ids(splitter.feed(framed(switched("next"))))) got.push_back(found);
    EXPECT_EQ(got, (std::vector<std::string>{id, "next"})) << piece;
    EXPECT_EQ(splitter.pending_bytes(), 0u);
  }
}

TEST(PushFrames, ACharacterSplitBetweenFramesIsCountedOnce) {
  const std::string message = framed(switched("\xf0\x9f\x93\x88 up"));
  const std::size_t inside = message.find('\xf0') + 2;
  dx::PushFrameSplitter splitter;
  EXPECT_TRUE(splitter.feed(message.substr(0, inside)).messages.empty());
  EXPECT_EQ(ids(splitter.feed(message.substr(inside) + framed(switched("next")))),
            (std::vector<std::string>{"\xf0\x9f\x93\x88 up", "next"}));
}

TEST(PushFrames, AMessageCutShortIsLoggedAndTheNextFrameDecodes) {
  const std::string cut = framed(switched("lost")).substr(0, 30);
  dx::PushFrameSplitter splitter;
  CapturedLog log;
  EXPECT_TRUE(splitter.feed(cut).messages.empty());
  EXPECT_GT(splitter.pending_bytes(), 0u);
  EXPECT_EQ(ids(splitter.feed(framed(switched("next")))), std::vector<std::string>{"next"});
  EXPECT_EQ(splitter.pending_bytes(), 0u);
  EXPECT_NE(log.take().find("[ws] Failed to parse envelope: EOF while parsing"), std::string::npos);
}

TEST(PushFrames, ALengthTooLongForWhatFollowsGivesUpAtTheEndOfTheNextFrames) {
  // The carried text ends where the length says, but no message boundary is there.
  dx::PushFrameSplitter splitter;
  const std::string first = "80|" + switched("a");
  EXPECT_TRUE(splitter.feed(first).messages.empty());
  // Not a fresh frame (no length first); it completes the 80 units but misses the boundary.
  EXPECT_EQ(ids(splitter.feed(switched("b") + "|" + switched("c") + "|" + switched("d"))),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(splitter.pending_bytes(), 0u);
}

TEST(PushFrames, FlushGivesUpOnAnUnfinishedMessage) {
  dx::PushFrameSplitter splitter;
  // A length too long, then nothing more: flushing decodes what the text holds.
  EXPECT_TRUE(splitter.feed("500|" + switched("waiting") + "|" + switched("too")).messages.empty());
  EXPECT_TRUE(splitter.feed(switched("also")).messages.empty());
  EXPECT_EQ(ids(splitter.flush()), (std::vector<std::string>{"waiting", "too", "also"}));
  EXPECT_EQ(splitter.pending_bytes(), 0u);
  EXPECT_TRUE(splitter.flush().messages.empty());
  EXPECT_EQ(ids(splitter.feed(framed(switched("next")))), std::vector<std::string>{"next"});
}

TEST(PushFrames, AnAnnouncedMessageLargerThanTheLimitIsNotAwaited) {
  dx::PushFrameSplitter splitter(100);
  CapturedLog log;
  EXPECT_EQ(ids(splitter.feed("1000|" + switched("big") + "|" + switched("after"))),
            (std::vector<std::string>{"big", "after"}));
  EXPECT_EQ(splitter.pending_bytes(), 0u);
}

TEST(PushFrames, EmptyAndBlankFramesYieldNothing) {
  dx::PushFrameSplitter splitter;
  EXPECT_TRUE(splitter.feed("").messages.empty());
  EXPECT_TRUE(dx::parse_atmosphere_frame("||||").messages.empty());
  EXPECT_TRUE(dx::parse_atmosphere_frame("0|").messages.empty());
  const auto carried = std::string("40|") + "{\"type\":";
  EXPECT_TRUE(splitter.feed(carried).messages.empty());
  EXPECT_TRUE(splitter.feed("").messages.empty());
  EXPECT_EQ(splitter.pending_bytes(), carried.size());
}

}  // namespace
}  // namespace kestrova_test::dxtrade
