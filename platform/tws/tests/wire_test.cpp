#include "platform/tws/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrova_platform::tws::wire {
namespace {

using namespace std::string_literals;

TEST(Wire, HandshakePrefixIsApiNulThenLengthPrefixedRange) {
  EXPECT_EQ(handshake_prefix(100, 176), "API\0\0\0\0\x09v100..176"s);
}

TEST(Wire, FramesSurviveAnySplitOfTheByteStream) {
  std::string stream;
  append_frame(stream, "9\0" "1\0" "42\0"s);
  append_frame(stream, "");
  append_frame(stream, "15\0" "1\0" "DU1,DU2\0"s);
  // Fed one byte at a time, the frames still come out whole and in order.
  FrameBuffer buffer;
  std::vector<std::string> frames;
  for (const char c : stream) {
    buffer.append(&c, 1);
    std::string_view payload;
    while (buffer.next(payload) == FrameBuffer::Status::Frame) frames.emplace_back(payload);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "9\0" "1\0" "42\0"s);
  EXPECT_EQ(frames[1], "");
  EXPECT_EQ(frames[2], "15\0" "1\0" "DU1,DU2\0"s);
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST(Wire, FrameLengthLimitIs16MiBMinusOne) {
  FrameBuffer at_limit;
  const std::string ok_prefix("\x00\xFF\xFF\xFF", 4);
  at_limit.append(ok_prefix.data(), ok_prefix.size());
  std::string_view payload;
  EXPECT_EQ(at_limit.next(payload), FrameBuffer::Status::NeedMore);

  FrameBuffer over;
  const std::string big_prefix("\x01\x00\x00\x00", 4);
  over.append(big_prefix.data(), big_prefix.size());
  EXPECT_EQ(over.next(payload), FrameBuffer::Status::TooLarge);
  EXPECT_EQ(over.announced(), 0x01000000u);
}

TEST(Wire, FieldReaderCountsAndReadsFields) {
  const std::string payload = "4\0" "2\0" "\0" "last"s;  // empty field, last one unterminated
  FieldReader reader(payload);
  EXPECT_EQ(reader.remaining_fields(), 4u);
  EXPECT_EQ(*reader.next(), "4");
  EXPECT_EQ(*reader.next(), "2");
  EXPECT_EQ(*reader.next(), "");
  EXPECT_EQ(*reader.next(), "last");
  EXPECT_FALSE(reader.next().has_value());
}

TEST(Wire, NumbersAreWrittenInTheirShortestForm) {
  struct Case {
    std::optional<double> value;
    std::string text;
  };
  const std::vector<Case> cases{{100.0, "100"}, {10.25, "10.25"}, {0.1, "0.1"}, {-3.5, "-3.5"},
                                {std::nullopt, ""}, {NAN, ""},    {INFINITY, "Infinity"}};
  for (const auto& c : cases) {
    FieldWriter w;
    w.number(c.value);
    EXPECT_EQ(w.payload(), c.text + '\0') << c.text;
  }
  FieldWriter w;
  w.integer(-1).boolean(true).boolean(false).integer(std::optional<std::int64_t>{});
  EXPECT_EQ(w.payload(), "-1\0" "1\0" "0\0" "\0"s);
}

TEST(Wire, TextIsUtf8WithoutControlCharacters) {
  // The API carries UTF-8: names and searches in any script go out as they are.
  for (const std::string& good : {"BRK B"s, "caf\xC3\xA9"s, "SOCI\xC3\x89T\xC3\x89 G\xC3\x89N\xC3\x89RALE"s,
                                  "\xE6\x97\xA5\xE6\x9C\xAC"s, "\xF0\x9F\x98\x80"s, "\xC2\xA0"s, ""s}) {
    FieldWriter w;
    w.text(good);
    EXPECT_TRUE(w.valid()) << good << ": " << w.error().value_or("");
    EXPECT_EQ(w.payload(), good + '\0');
  }
  struct Bad {
    std::string text;
    std::string fault;
  };
  const std::vector<Bad> bad{
      {"AB\0C"s, "control character U+0000 at byte 2"},
      {"\x01"s, "control character U+0001 at byte 0"},
      {"a\tb"s, "control character U+0009 at byte 1"},
      {"AAPL\n"s, "control character U+000A at byte 4"},
      {"\r"s, "control character U+000D at byte 0"},
      {"\x7F"s, "control character U+007F at byte 0"},
      {"x\xC2\x85"s, "control character U+0085 at byte 1"},  // C1 next line
      {"caf\xE9"s, "not valid UTF-8 (byte 0xE9 at byte 3)"},  // Latin-1, not UTF-8
      {"\x80"s, "not valid UTF-8 (byte 0x80 at byte 0)"},
      {"ab\xC3"s, "not valid UTF-8 (byte 0xC3 at byte 2)"},     // cut short
      {"\xC0\xAF"s, "not valid UTF-8 (byte 0xC0 at byte 0)"},  // overlong
      {"\xE0\x80\xAF"s, "not valid UTF-8 (byte 0xE0 at byte 0)"},
      {"\xED\xA0\x80"s, "not valid UTF-8 (byte 0xED at byte 0)"},  // a surrogate
      {"\xF4\x90\x80\x80"s, "not valid UTF-8 (byte 0xF4 at byte 0)"},  // above U+10FFFF
      {"\xFF"s, "not valid UTF-8 (byte 0xFF at byte 0)"},
  };
  for (const auto& b : bad) {
    FieldWriter w;
    w.text("ok").text(b.text).text("later");
    EXPECT_FALSE(w.valid()) << b.fault;
    EXPECT_NE(w.error().value_or("").find(b.fault), std::string::npos) << w.error().value_or("");
    EXPECT_EQ(text_fault(b.text).has_value(), true) << b.fault;
  }
}

TEST(Wire, FieldTextParsesLikeTheGatewayWritesIt) {
  EXPECT_EQ(parse_int(""), 0);
  EXPECT_EQ(parse_int("-1"), -1);
  EXPECT_EQ(parse_int("2147483647"), 2147483647);
  EXPECT_EQ(parse_int("12.0"), 12);
  EXPECT_FALSE(parse_int("12.5").has_value());
  EXPECT_FALSE(parse_int("abc").has_value());
  EXPECT_EQ(parse_double(""), 0.0);
  EXPECT_EQ(parse_double("10.25"), 10.25);
  EXPECT_EQ(parse_double("1.7976931348623157E308"), 1.7976931348623157E308);
  EXPECT_TRUE(std::isinf(*parse_double("Infinity")));
  EXPECT_FALSE(parse_double("1,5").has_value());
  EXPECT_EQ(parse_bool("1"), true);
  EXPECT_EQ(parse_bool("0"), false);
  EXPECT_EQ(parse_bool("true"), true);
  EXPECT_EQ(parse_bool(""), false);
}

// The inline readers take the common spellings without from_chars; whatever they take
// must come out exactly as from_chars reads it, down to the sign of zero.
TEST(Wire, InlineNumberReadingGivesFromCharsValuesBitForBit) {
  const auto same_double = [](std::string_view text) {
    const auto fast = parse_double(text);
    const auto full = detail::parse_double_full(text);
    ASSERT_EQ(fast.has_value(), full.has_value()) << text;
    if (fast) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(*full)) << text;
    }
  };
  const std::vector<std::string> texts{
      "", "0", "-0", "0.0", "-0.0", "1", "100", "150.25", "0.1", "0.3", "-2.5", "101.255", "3.4499999999999997",
      "999999999999999", "9999999999999999", "123456789012345.6", "0.000000000000001", "0.0000000000000001",
      kUnsetDoubleText.data(), "1.7976931348623157e308", "-1.7976931348623157E308", "1.7976931348623157E30",
      "1.", ".5", "+5", "-", "--1", "1e5", "Infinity", "NaN", "12.0", "2147483647", "-2147483648",
      "999999999999999999", "9999999999999999999", "-9223372036854775808", "9223372036854775808", "007", "1.2.3",
      "1,5", " 1", "1 ", "0x10"};
  for (const auto& text : texts) {
    same_double(text);
    EXPECT_EQ(parse_int(text), detail::parse_int_full(text)) << text;
    EXPECT_EQ(parse_bool(text), detail::parse_bool_full(text)) << text;
  }
  double sentinel = 0;
  const auto unset = kUnsetDoubleText;
  ASSERT_EQ(std::from_chars(unset.data(), unset.data() + unset.size(), sentinel).ec, std::errc{});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*parse_double(unset)), std::bit_cast<std::uint64_t>(sentinel));
  EXPECT_EQ(sentinel, DBL_MAX);

  // Prices, sizes and ratios of every length the inline reader takes, and a little beyond.
  std::mt19937_64 random(176);
  for (int i = 0; i < 200'000; ++i) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const auto whole = 1 + random() % 9;
    for (std::uint64_t d = 0; d < whole; ++d) text.push_back(static_cast<char>('0' + random() % 10));
    if (random() % 5 != 0) {
      text.push_back('.');
      const auto decimals = 1 + random() % 9;
      for (std::uint64_t d = 0; d < decimals; ++d) text.push_back(static_cast<char>('0' + random() % 10));
    }
    double expected = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc{}) << text;
    const auto fast = parse_double(text);
    ASSERT_TRUE(fast.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(Wire, UnicodeEscapesBecomeUtf8) {
  EXPECT_EQ(unescape_unicode("plain"), "plain");
  EXPECT_EQ(unescape_unicode("Soci\\u00e9t\\u00e9"), "Soci\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(unescape_unicode("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(unescape_unicode("C:\\users\\u12"), "C:\\users\\u12");  // not a full escape: left alone
}

}  // namespace
}  // namespace kestrova_platform::tws::wire
