// The tiny page the window host tests load, and the application context around it.
#pragma once

#include "platform/webview/app.h"

#include <string>
#include <string_view>
#include <vector>

namespace webview_test {

std::string read_file(const std::string& path);
std::string brotli_compress(std::string_view bytes);

inline constexpr std::string_view kTestPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The document plain, the script Brotli-compressed, the script's hash in the policy;
// "main" and "panel" are granted the seven window changes.
kestrova_platform::webview::AppContext make_context(
    std::vector<kestrova_platform::webview::WindowConfig> windows);

}  // namespace webview_test
