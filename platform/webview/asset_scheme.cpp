/*
 * Serves the application's own URI scheme from memory. register_asset_scheme marks the scheme
 * secure and CORS-enabled on a WebKit context and installs serve as its handler, passing a heap
 * SchemeSource that WebKit frees through the destroy callback. Each request is parsed; only host
 * "localhost" with GET, or with no method reported, reaches AssetTable::serve, and every other
 * case gets the same not-found error. A found asset's body goes to WebKit as a memory stream with
 * status 200, its content type, nosniff and, for documents, the Content-Security-Policy header.
 */
#include "platform/webview/asset_scheme.h"

#include "platform/webview/app.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace kestrova_platform::webview {

namespace {

// Holds pointers only, so the table and policy given to register_asset_scheme must outlive the
// context.
struct SchemeSource {
  const AssetTable* assets;
  const std::string* policy;
};

// Used for every refusal, so an unparsable URI, a wrong host or method, and a missing asset all
// look the same to the page.
void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const SchemeSource*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // G_URI_FLAGS_ENCODED keeps the path percent-encoded, as AssetTable::serve expects; a URI that
  // fails to parse leaves asset empty.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::optional<ServedAsset> asset;
  if (parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A request that reports no method is treated as a GET.
    bool method_ok = method == nullptr || g_strcmp0(method, "GET") == 0;
    if (host != nullptr && g_ascii_strcasecmp(host, "localhost") == 0 && method_ok) {
      asset = source->assets->serve(g_uri_get_path(parsed), *source->policy);
    }
    g_uri_unref(parsed);
  }
  if (!asset) {
    finish_not_found(request);
    return;
  }
  // The body is moved into a heap string so the GBytes can point at its data without another copy;
  // the free function deletes the string when the last reference to the bytes is dropped.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize length = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // The header list replaces the content type set above, so it carries it again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets,
                           const std::string& policy) {
  const std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The destroy notify deletes the SchemeSource when WebKit drops the scheme handler.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), &serve, new SchemeSource{&assets, &policy},
      [](gpointer data) { delete static_cast<SchemeSource*>(data); });
}

}  // namespace kestrova_platform::webview
