// The application's own URI scheme ("kestrova://localhost/..."): every request is answered
// from the asset table in memory, documents with their Content-Security-Policy.
#pragma once

#include "platform/webview/assets.h"

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace kestrova_platform::webview {

// Registers the scheme on `context` as secure and CORS-enabled and serves it from
// `assets`, documents under `policy`. Both must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           const std::string& policy);

}  // namespace kestrova_platform::webview
