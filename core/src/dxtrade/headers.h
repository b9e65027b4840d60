// The request headers of the DXtrade session, one set per kind of request, each in the
// order a browser page sends them. The HTTP client adds the agent's User-Agent and its
// own transport headers. An empty page token, tracking id or cookie text is sent as an
// empty header, never left out.
#pragma once

#include "platform/http/message.h"

#include <string_view>

namespace kestrova_core::dxtrade::auth {

using kestrova_platform::http::Headers;

// The browser the session presents itself as (sent by the HTTP agent on every request).
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// In the functions below `base_url` is the session's base address without trailing "/",
// and `cookies` the jar's header text at the time the request is built.

// The GET of the server's start page: no Cookie, Origin or Referer.
Headers document_headers();
// The login POST: no page token and no tracking id.
Headers login_headers(std::string_view base_url, std::string_view cookies);
// The web API requests (the handle's auth_headers): 16 headers.
Headers api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                    std::string_view cookies);
// The account switch POST: the API headers without the tracking id.
Headers switch_headers(std::string_view base_url, std::string_view csrf_token, std::string_view cookies);
// The user-settings PUT during connect.
Headers settings_write_headers(std::string_view csrf_token, std::string_view cookies);
// The push thread's session-refresh GET.
Headers refresh_headers(std::string_view csrf_token, std::string_view tracking_id, std::string_view cookies);

}  // namespace kestrova_core::dxtrade::auth
