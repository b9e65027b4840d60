// Fuzz entry point for the records read straight from their text: one JSON text read as an
// order, an instrument and account figures, both straight from the text and through a value
// tree with the trading core's readers. The two must agree on whether the text reads and,
// when it does, on every member.
#include "core/src/dxtrade/push_json.h"
#include "core/src/dxtrade/wire_records.h"
#include "core/src/types.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

namespace core = kestrova_core::types;
namespace wire = kestrova_core::dxtrade::wire;
using kestrova_core::dxtrade::types::Json;
using kestrova_core::dxtrade::types::JsonCursor;

// The record straight from the text, or nothing when it does not read.
template <class T, class... Form>
std::optional<T> straight(std::string_view text, Form... form) {
  try {
    JsonCursor cursor(text);
    wire::Reader in(cursor);
    T out{};
    wire::read(in, out, form...);
    cursor.finish();
    return out;
  } catch (const wire::Mismatch&) {
    return std::nullopt;
  }
}

// `tree_read` is null where the tree reader refused the text.
template <class T>
void agree(const std::optional<T>& straight_read, const T* tree_read) {
  if (straight_read.has_value() != (tree_read != nullptr)) std::abort();
  if (straight_read && !(*straight_read == *tree_read)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only JSON texts reach the record readers: the push channel and the replies check them first.
  const auto tree = kestrova_core::dxtrade::types::parse_json(text);
  if (!tree) return 0;
  // The core's order reader also reads the program's own `clientId` (from its order log); a
  // server's member of that name is not read at all.
  std::optional<Json> server_order;
  if (tree->is_object() && tree->contains("clientId")) {
    server_order = *tree;
    server_order->erase("clientId");
  }
  const auto order = core::order_from_json(server_order ? *server_order : *tree);
  agree(straight<core::Order>(text), order ? &*order : nullptr);
  const auto instrument = core::instrument_from_json(*tree);
  agree(straight<core::Instrument>(text, false), instrument ? &*instrument : nullptr);
  // The tree reader takes null as no figures; straight from the text, null is no record.
  const auto metrics = core::account_metrics_from_json(&*tree);
  agree(straight<core::AccountMetrics>(text), metrics && *metrics ? &**metrics : nullptr);
  return 0;
}
