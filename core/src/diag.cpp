/*
 * Turns values into diagnostic text and writes finished lines to standard error. text quotes and
 * escapes strings, and number renders doubles so they always read as floats. write_stderr writes
 * to the file descriptor directly, without stdio buffering.
 */
#include "core/src/diag.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrova_core::diag {

void write_stderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write resumes at the first unwritten byte; EINTR retries, and any other error drops
  // the rest of the line.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits; plain notation for everyday magnitudes (400000.0, not
  // 4e+05), exponent notation only for the very large and very small.
  const double mag = std::fabs(v);
  const auto format = (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) ? std::chars_format::fixed
                                                                   : std::chars_format::scientific;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  std::string out(buf, end);
  // ".0" is added only when the digits have neither a point nor an exponent: 400000 becomes
  // 400000.0 and 0 becomes 0.0, while 12.75 and 1e+20 stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace kestrova_core::diag
