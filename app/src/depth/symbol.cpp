#include "app/src/depth/symbol.h"

#include "core/src/text.h"

#include <glib.h>

#include <string>

namespace kestrova2::l2_cmds {

namespace {

// Unicode's White_Space property.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::expected<std::string, std::string> normalize_symbol(std::string_view symbol) {
  if (!g_utf8_validate(symbol.data(), static_cast<gssize>(symbol.size()), nullptr)) {
    return std::unexpected(std::string("Symbol is not valid UTF-8"));
  }
  // The white-space runs at both ends cut off, a code point at a time.
  const char* begin = symbol.data();
  const char* end = begin + symbol.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_prev_char(end);
    if (!is_white_space(g_utf8_get_char(last))) break;
    end = last;
  }
  if (begin == end) return std::unexpected(std::string("Symbol cannot be empty"));
  return kestrova_core::text::to_upper(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

}  // namespace kestrova2::l2_cmds
