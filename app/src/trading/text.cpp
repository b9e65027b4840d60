// Upper-casing of symbols and search queries by the Unicode mapping.
#include "app/src/trading/commands.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <wctype.h>

namespace kestrova2::trading_cmds {

namespace {

locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// One code point from `text` at `i`; none (and `i` unchanged) for a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  // Bytes are read as unsigned so the lead-byte masks compare against 0x80..0xFF, not negative
  // chars; the caller must keep i below text.size().
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text fails here, before any continuation byte is read.
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms: bytes C1 81 build 0x41, below kMin[2] = 0x80, so they fail;
  // surrogates and values past 0x10FFFF fail too.
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

void encode_utf8(char32_t cp, std::string& out) {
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

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = decode_utf8(text, i);
    if (!cp) {
      // decode_utf8 left i in place, so the offending byte is copied as it is and the scan moves
      // one byte on.
      out += text[i++];
      continue;
    }
    if (*cp < 0x80) {
      const char c = static_cast<char>(*cp);
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (*cp == 0xDF) {
      out += "SS";  // the one full mapping a symbol or query may plausibly hold
    } else if (loc != locale_t{}) {
      // Any other code point goes through the locale's one-to-one case mapping and is re-encoded;
      // one with no upper form comes back unchanged.
      encode_utf8(static_cast<char32_t>(towupper_l(static_cast<wint_t>(*cp), loc)), out);
    } else {
      // Without the locale, non-ASCII code points pass through as they are.
      encode_utf8(*cp, out);
    }
  }
  return out;
}

}  // namespace kestrova2::trading_cmds
