// Fuzz entry point for the push channel's JSON reader, checked against the general JSON
// library: both must accept and refuse the same texts and build equal trees. They differ
// on purpose only in nesting beyond 128 levels (refused here), a leading byte-order mark
// (skipped by the library) and a NUL byte (the end of the text for the library); such
// inputs are only checked not to crash.
#include "core/src/dxtrade/push_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = kestrova_core::dxtrade::types::parse_json(text);
  if (ours) {
    // Written back and read again, the tree is the same (members now in key order).
    const std::string text_back = kestrova_core::dxtrade::types::compact_text(*ours);
    auto again = kestrova_core::dxtrade::types::parse_json(text_back);
    if (!again || kestrova_core::dxtrade::types::compact_text(*again) != text_back) {
      std::fprintf(stderr, "compact text does not read back\n");
      std::abort();
    }
  }
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  if (!ours && ours.error().message.starts_with("recursion limit exceeded")) return 0;
  nlohmann::ordered_json theirs;
  bool theirs_ok = true;
  try {
    theirs = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  if (ours.has_value() != theirs_ok) {
    std::fprintf(stderr, "readers disagree: ours %s, theirs %s\n", ours ? "accepts" : ours.error().message.c_str(),
                 theirs_ok ? "accepts" : "refuses");
    std::abort();
  }
  if (ours && *ours != theirs) {
    std::fprintf(stderr, "trees differ\n");
    std::abort();
  }
  return 0;
}
