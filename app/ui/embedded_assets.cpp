/*
 * Finds the embedded file stored under exactly this path by a linear scan, or returns null.
 */
#include "app/ui/embedded_assets.h"

namespace kestrova2::ui {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace kestrova2::ui
