#pragma once
// The page (document, script, stylesheet) built at compile time and carried in the
// executable, each file as one complete Brotli stream.

#include <span>
#include <string_view>

namespace kestrova2::ui {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;  // "text/html", "text/javascript", "text/css"
  std::span<const unsigned char> brotli;
  // CSP hash source of a script ("'sha256-<base64>'"); empty for every other file.
  std::string_view csp_hash;
};

// Every file of the page, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The entry stored under `path` exactly (leading "/", no query), or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace kestrova2::ui
