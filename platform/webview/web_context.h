// The WebKit side shared by every window: one web context (data folders, cache model,
// memory limits, the application's scheme) and one set of page settings.
#pragma once

#include "platform/webview/app.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace kestrova_platform::webview {

// The context keeps its data under <user data dir>/<identifier> and its cache under
// <user cache dir>/<identifier>. `assets` and `policy` must outlive it.
WebKitWebContext* new_web_context(const Identity& identity, const AssetTable& assets,
                                  const std::string& policy);

// The settings every window's view shares: only what the page uses is switched on.
WebKitSettings* new_page_settings();

}  // namespace kestrova_platform::webview
