#include "core/src/json_writer.h"

#include "core/src/error.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova_core::json {

namespace {

// Decimal digits of 0 <= v < 1000, at least two ("05", "308").
char* exponent_digits(char* out, int v) {
  if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
  *out++ = static_cast<char>('0' + v / 10 % 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

char* escaped_string(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '\b':
        *out++ = 'b';
        break;
      case '\f':
        *out++ = 'f';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\t':
        *out++ = 't';
        break;
      default:
        std::memcpy(out, "u00", 3);
        out += 3;
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xf];
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace

// The shortest digits that read back to the same double, laid out as the tree's writer
// lays them out: plain notation with at least one digit after the point for decimal
// exponents up to 15 and down to -4 ("150.0", "0.0001"), exponent notation beyond
// ("1e+16", "1e-05").
char* write_number(char* out, double value) {
  if (value == 0.0) {
    const std::string_view zero = std::signbit(value) ? "-0.0" : "0.0";
    std::memcpy(out, zero.data(), zero.size());
    return out + zero.size();
  }
  // Most prices have few decimals. Below 1e9 a double's neighbours are far closer together
  // than 1e-4, so at most one number with up to four decimals reads back to it, and that
  // one is then also the shortest: the digits the general path finds, without its search.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e9) {
    static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    for (int decimals = 0; decimals <= 4; ++decimals) {
      // Rounded to the nearest whole number: adding and taking away 2^52 leaves no
      // fraction for values below 2^52 (here below 1e13).
      const double scaled = (magnitude * kScale[decimals] + 0x1p52) - 0x1p52;
      if (scaled / kScale[decimals] != magnitude) continue;  // exact division: reads back?
      auto units = static_cast<std::uint64_t>(scaled);
      int places = decimals;
      while (places > 0 && units % 10 == 0) {
        units /= 10;
        --places;
      }
      std::uint64_t pow10 = 1;
      for (int i = 0; i < places; ++i) pow10 *= 10;
      if (value < 0) *out++ = '-';
      out = std::to_chars(out, out + kMaxIntegerText, units / pow10).ptr;
      *out++ = '.';
      if (places == 0) {
        *out++ = '0';
        return out;
      }
      char fraction[8];
      std::uint64_t rest = units % pow10;
      for (int i = places - 1; i >= 0; --i) {
        fraction[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      }
      std::memcpy(out, fraction, static_cast<std::size_t>(places));
      return out + places;
    }
  }
  // "d.ddde+XX" or "de+XX": at most 17 digits.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const int n = exponent + 1;  // position of the decimal point relative to the digits
  const auto put = [&out](const char* from, int count) {
    std::memcpy(out, from, static_cast<std::size_t>(count));
    out += count;
  };
  const auto zeros = [&out](int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    out += count;
  };
  if (k <= n && n <= 15) {
    put(digits, k);
    zeros(n - k);
    put(".0", 2);
  } else if (0 < n && n <= 15) {
    put(digits, n);
    *out++ = '.';
    put(digits + n, k - n);
  } else if (-4 < n && n <= 0) {
    put("0.", 2);
    zeros(-n);
    put(digits, k);
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      put(digits + 1, k - 1);
    }
    const int e = n - 1;
    put(e < 0 ? "e-" : "e+", 2);
    out = exponent_digits(out, e < 0 ? -e : e);
  }
  return out;
}

char* write_string(char* out, std::string_view text) {
  // Plain ASCII is valid as it is; only other bytes need the full check.
  bool ascii = true;
  bool plain = true;  // nothing to escape
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    ascii &= c < 0x80;
    plain &= c >= 0x20 && c != '"' && c != '\\';
  }
  if (ascii && plain) {
    *out++ = '"';
    if (!text.empty()) {  // an empty view may hold no pointer at all
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    }
    *out++ = '"';
    return out;
  }
  if (!ascii && !error::is_valid_utf8(text)) {
    // Rare: let the tree writer's replacement rules decide.
    const std::string replaced = dump_compact(Json(std::string(text)));
    std::memcpy(out, replaced.data(), replaced.size());
    return out + replaced.size();
  }
  return escaped_string(out, text);
}

void TextWriter::integer(std::int64_t value) {
  separate();
  char buf[kMaxIntegerText];
  out_.append(buf, write_integer(buf, value));
}

void TextWriter::unsigned_integer(std::uint64_t value) {
  separate();
  char buf[kMaxIntegerText];
  out_.append(buf, write_unsigned(buf, value));
}

void TextWriter::number(double value) {
  separate();
  char buf[kMaxNumberText];
  out_.append(buf, write_number(buf, value));
}

void TextWriter::append_string(std::string_view text) {
  const std::size_t before = out_.size();
  out_.resize_and_overwrite(before + string_text_bound(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_string(data + before, text) - data);
  });
}

}  // namespace kestrova_core::json
