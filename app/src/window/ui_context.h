// The fixed configuration the window host starts from: identity, the main window, the
// content security policy, the window operations the page may call, and the embedded
// page assets with their script hashes.
#pragma once

#include "platform/webview/app.h"

namespace kestrova2::ui_context {

inline constexpr const char* kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

kestrova_platform::webview::AppContext build_context();

}  // namespace kestrova2::ui_context
