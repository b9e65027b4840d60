#include "core/src/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

namespace text = kestrova_core::text;

TEST(ToUpper, FullUnicodeMappingAndForeignBytesKept) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" brk.b ", " BRK.B "},                       // no trimming
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},   // été
      {"stra\xc3\x9f" "e", "STRASSE"},              // ß: two letters
      {"\xef\xac\x81x", "FIX"},                     // ﬁ ligature
      {"\xc5\x89", "\xca\xbcN"},                    // ŉ: apostrophe and N
      {"\xe1\xbe\xb3", "\xce\x91\xce\x99"},         // ᾳ: alpha and iota
      {"\xe2\x85\xb0", "\xe2\x85\xa0"},             // small roman numeral one
      {"\xd0\xb0\xd0\xb1", "\xd0\x90\xd0\x91"},     // Cyrillic
      {"\xf0\x9d\x90\x80z", "\xf0\x9d\x90\x80Z"},   // four-byte character without a case
      {"a\xff" "b", "A\xff" "B"},                   // a byte that is no text
      {"\xc0\xaf" "a", "\xc0\xaf" "A"},             // overlong form kept byte by byte
      {"\xed\xa0\x80x", "\xed\xa0\x80X"},           // encoded surrogate kept
      {"\xc3", "\xc3"},                             // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_upper(c.in), c.out) << c.in;
}

TEST(ToUpper, IndependentOfTheUsersLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // A Turkish locale upper-cases "i" to a dotted capital; the mapping must not follow it.
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(text::to_upper("aapl i"), "AAPL I");
  std::setlocale(LC_ALL, before.c_str());
}

TEST(Utf8, DecodeValidateAndEncodeAgree) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xe0\x9f\xbf", false},         // overlong
      {"\xed\xbf\xbf", false},         // surrogate
      {"\xe2\x82", false},             // truncated
      {"\x80", false},                 // stray continuation byte
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // Decoding every character and encoding it again gives the same bytes back.
    std::string again;
    std::size_t at = 0;
    bool decoded_all = true;
    while (at < c.bytes.size()) {
      const std::size_t before = at;
      const auto cp = text::decode_utf8(c.bytes, at);
      if (!cp) {
        EXPECT_EQ(at, before);
        decoded_all = false;
        break;
      }
      text::append_utf8(again, *cp);
    }
    EXPECT_EQ(decoded_all, c.valid) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(again, c.bytes);
    }
  }
}

}  // namespace
