// Fuzz entry point: the set-cookie headers of one reply, one per line.
#include "core/src/dxtrade/cookies.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrova_core::dxtrade::auth::CookieJar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestrova_platform::http::Response reply;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    reply.headers.push_back({"Set-Cookie", std::string(input.substr(start, end - start))});
    start = end + 1;
  }
  CookieJar jar;
  jar.merge_from_response(reply);
  const std::string text = jar.to_header_string();
  (void)kestrova_core::dxtrade::auth::cookie_name_list(text);
  (void)kestrova_core::dxtrade::auth::cookie_keys_line(jar);
  return 0;
}
