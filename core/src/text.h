// UTF-8 text: the one decoder, encoder and validator, and the one upper-casing of user
// and broker text (symbols, search queries, order statuses).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_core::text {

// Length (1 to 4) of the well-formed UTF-8 sequence at `text[at]`; 0 when none starts
// there (a stray or truncated byte, an overlong form, a surrogate, a code point above
// U+10FFFF). Inline: the push channel's string reader calls it per non-ASCII character.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto follows = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = byte(i);
    return at + i < text.size() && b >= lo && b <= hi;
  };
  const unsigned c = byte(0);
  if (at >= text.size()) return 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
  if (c == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
  if (c == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
  if (c == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

// The code point at `text[at]`, with `at` moved past it; none (and `at` unchanged) when
// no well-formed sequence starts there.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of `cp` (a scalar value).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view bytes);

// Upper case by the full Unicode mapping, the same in every locale: the characters whose
// upper case is several characters expand ("ß" gives "SS", "ﬁ" gives "FI"), every other
// one maps one to one. No trimming; bytes that are not UTF-8 stay as they are.
std::string to_upper(std::string_view text);

}  // namespace kestrova_core::text
