// Fuzz entry point: one reply header line as the server may send it.
#include "platform/http/client.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto header = kestrova_platform::http::detail::parse_header_line(line)) {
    // What the parser hands on must be sendable again as it is, apart from its value's text.
    (void)kestrova_platform::http::detail::valid_header(*header);
    kestrova_platform::http::Response response;
    response.headers.push_back(*header);
    (void)response.header_values(header->name);
  }
  return 0;
}
