#include "platform/webview/web_context.h"

#include "platform/webview/asset_scheme.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace kestrova_platform::webview {

WebKitWebContext* new_web_context(const Identity& identity, const AssetTable& assets,
                                  const std::string& policy) {
  const std::string& id = identity.identifier.empty() ? identity.product_name : identity.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  g_mkdir_with_parents(data_dir, 0700);
  g_mkdir_with_parents(cache_dir, 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitMemoryPressureSettings* mp = nullptr;
  if (const char* v = getenv("KX_MP")) {
    mp = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(mp, static_cast<guint>(atoi(v)));
    if (const char* c = getenv("KX_MP_CONS")) webkit_memory_pressure_settings_set_conservative_threshold(mp, atof(c));
    if (const char* c = getenv("KX_MP_STRICT")) webkit_memory_pressure_settings_set_strict_threshold(mp, atof(c));
    if (const char* c = getenv("KX_MP_POLL")) webkit_memory_pressure_settings_set_poll_interval(mp, atof(c));
    if (getenv("KX_MP_NET")) webkit_website_data_manager_set_memory_pressure_settings(mp);
  }
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, mp ? "memory-pressure-settings" : nullptr, mp, nullptr));
  if (mp) webkit_memory_pressure_settings_free(mp);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context, assets, policy);
  return context;
}

WebKitSettings* new_page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  // EXPERIMENT knobs
  if (const char* v = getenv("KX_HW")) {
    webkit_settings_set_hardware_acceleration_policy(settings, std::string(v) == "never" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  if (getenv("KX_NOWEBGL")) webkit_settings_set_enable_webgl(settings, FALSE);
  if (getenv("KX_NOMEDIA")) { webkit_settings_set_enable_media(settings, FALSE); webkit_settings_set_enable_webaudio(settings, FALSE); webkit_settings_set_enable_mediasource(settings, FALSE); webkit_settings_set_enable_encrypted_media(settings, FALSE); webkit_settings_set_enable_media_stream(settings, FALSE); webkit_settings_set_enable_webrtc(settings, FALSE);}
  if (getenv("KX_NOPAGECACHE")) webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

}  // namespace kestrova_platform::webview
