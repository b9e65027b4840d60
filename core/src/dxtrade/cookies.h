// The DXtrade session's cookies: what the server sets is written back into every
// request, as a browser would. Only names and values are kept (no domain, path, expiry
// or flags); entries are added or replaced, never removed.
//
// Cookie values are session secrets: nothing here writes one to a log line or an error
// text; only cookie names are ever shown.
#pragma once

#include "platform/http/message.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova_core::dxtrade::auth {

class CookieJar {
 public:
  // "name=value" entries joined by "; "; empty for an empty jar.
  std::string to_header_string() const;

  // Merges every "set-cookie" header of the reply (any letter case, in the order
  // received). Returns how many such headers the reply had, ignored ones included.
  std::size_t merge_from_response(const kestrova_platform::http::Response& reply);

  // Merges one set-cookie header value: the text before its first ";" split at its first
  // "=" into name and value, each trimmed. False (nothing stored) when there is no "=", or
  // when the name or value holds a CR, LF or NUL byte (a debug line names the cookie).
  bool merge_set_cookie(std::string_view header_value);

  std::size_t size() const { return cookies_.size(); }
  bool empty() const { return cookies_.empty(); }
  std::optional<std::string> value(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> cookies_;
};

// The cookie names of a Cookie header text, as the diagnostic lines show them: the text
// split at every "; ", each piece cut before its first "=", written as ["a", "b"]. An
// empty text gives one empty name: [""].
std::string cookie_name_list(std::string_view header_text);

// "[sls] Cookie keys: {} (len={})" with the jar's cookie-name list and the byte length of
// its header text.
std::string cookie_keys_line(const CookieJar& jar);
// Writes cookie_keys_line to the always-log.
void log_cookie_keys(const CookieJar& jar);

// The one jar of a session, shared by the web API handle and the push thread's session
// refresh. Each call below holds the lock only for its own step; with_lock holds it for a
// whole operation (the account switch keeps it across its request).
class SharedCookieJar {
 public:
  std::string header_string() const {
    std::lock_guard lock(mutex_);
    return jar_.to_header_string();
  }

  std::size_t merge_from_response(const kestrova_platform::http::Response& reply) {
    std::lock_guard lock(mutex_);
    return jar_.merge_from_response(reply);
  }

  template <class F>
  auto with_lock(F&& operation) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(operation)(jar_);
  }

 private:
  mutable std::mutex mutex_;
  CookieJar jar_;
};

}  // namespace kestrova_core::dxtrade::auth
