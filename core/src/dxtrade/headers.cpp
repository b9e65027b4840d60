#include "core/src/dxtrade/headers.h"

#include <string>

namespace kestrova_core::dxtrade::auth {

namespace {

constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";
constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";
constexpr const char* kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr const char* kSecChUaPlatform = R"("Linux")";
constexpr const char* kJson = "application/json; charset=UTF-8";

std::string text(std::string_view value) { return std::string(value); }

// The headers of the page's own XHR calls; the token and the tracking id are left out
// where a request kind does not send them.
Headers xhr_headers(std::string_view base_url, const std::string_view* csrf_token, const std::string_view* tracking_id,
                    std::string_view cookies) {
  Headers h{
      {"Content-Type", kJson},
      {"Accept", "*/*"},
      {"Accept-Language", kAcceptLanguage},
      {"Accept-Encoding", kAcceptEncoding},
      {"X-Requested-With", "XMLHttpRequest"},
  };
  if (csrf_token != nullptr) h.push_back({"X-CSRF-Token", text(*csrf_token)});
  if (tracking_id != nullptr) h.push_back({"X-Atmosphere-tracking-id", text(*tracking_id)});
  h.insert(h.end(), {
                        {"Sec-CH-UA", kSecChUa},
                        {"Sec-CH-UA-Mobile", "?0"},
                        {"Sec-CH-UA-Platform", kSecChUaPlatform},
                        {"Sec-Fetch-Dest", "empty"},
                        {"Sec-Fetch-Mode", "cors"},
                        {"Sec-Fetch-Site", "same-origin"},
                        {"Origin", text(base_url)},
                        {"Referer", text(base_url) + "/"},
                        {"Cookie", text(cookies)},
                    });
  return h;
}

}  // namespace

Headers document_headers() {
  return {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", kAcceptLanguage},
      {"Accept-Encoding", kAcceptEncoding},
      {"Sec-CH-UA", kSecChUa},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", kSecChUaPlatform},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

Headers login_headers(std::string_view base_url, std::string_view cookies) {
  return xhr_headers(base_url, nullptr, nullptr, cookies);
}

Headers api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                    std::string_view cookies) {
  return xhr_headers(base_url, &csrf_token, &tracking_id, cookies);
}

Headers switch_headers(std::string_view base_url, std::string_view csrf_token, std::string_view cookies) {
  return xhr_headers(base_url, &csrf_token, nullptr, cookies);
}

Headers settings_write_headers(std::string_view csrf_token, std::string_view cookies) {
  return {
      {"Content-Type", kJson},
      {"X-CSRF-Token", text(csrf_token)},
      {"Cookie", text(cookies)},
  };
}

Headers refresh_headers(std::string_view csrf_token, std::string_view tracking_id, std::string_view cookies) {
  return {
      {"Accept", "application/json"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", text(csrf_token)},
      {"X-Atmosphere-tracking-id", text(tracking_id)},
      {"Cookie", text(cookies)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
  };
}

}  // namespace kestrova_core::dxtrade::auth
