// Fuzz entry point: one web API reply body, read by every reader of the session's
// replies (start page, search, instrument, order pre-check, refusals, short locates).
#include "core/src/dxtrade/convert.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace convert = kestrova_core::dxtrade::convert;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)convert::page_token(body);
  (void)convert::read_suggestions(body);
  (void)convert::read_instrument(body);
  (void)convert::precheck_line(body);
  (void)convert::refusal_reason(body);
  (void)convert::parse_sls_error(body);
  (void)convert::read_locate_reply(body);
  return 0;
}
