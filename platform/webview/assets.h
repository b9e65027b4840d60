// The page's files, served from memory: lookup with the document fallbacks, Brotli
// decoding, and the document's Content-Security-Policy with the script hashes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::webview {

enum class Encoding { Identity, Brotli };

// What one request is answered with.
struct ServedAsset {
  std::string key;           // the table key that answered, e.g. "/index.html"
  std::string content_type;  // e.g. "text/html"
  std::string body;          // decoded bytes
  std::optional<std::string> csp;  // only for documents (keys ending in ".html")
};

class AssetTable {
 public:
  // Registers one file under `key` ("/index.html", "/assets/x.js"); a later entry with
  // the same key replaces the earlier one. An empty content type is derived from the
  // key's extension. The bytes are copied.
  void add(std::string key, std::string content_type, std::span<const std::uint8_t> bytes,
           Encoding encoding);
  void add(std::string key, std::string content_type, std::string_view bytes,
           Encoding encoding);

  // Hash sources ("'sha256-…'") added to "script-src" of every document.
  void add_global_script_hash(std::string source);
  // Hash sources added to one document only.
  void add_document_script_hash(const std::string& key, std::string source);

  // The decoded bytes of one entry; nothing when the key is missing or does not decode.
  std::optional<std::string> lookup(std::string_view key) const;
  // The global script hashes followed by those of `key`.
  std::vector<std::string> script_hashes(std::string_view key) const;
  bool contains(std::string_view key) const { return entries_.contains(std::string(key)); }

  // Answers a request for `url_path` (the URL's path, still percent-encoded, without
  // query): the entry itself, else the path with ".html", else "<path>/index.html",
  // else "/index.html". Documents carry `policy` with the script hashes added.
  std::optional<ServedAsset> serve(std::string_view url_path, std::string_view policy) const;

 private:
  struct Entry {
    std::string content_type;
    std::vector<std::uint8_t> bytes;
    Encoding encoding;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> document_hashes_;
};

// The whole Brotli stream decoded; nothing when it is corrupt or truncated.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

// "'sha256-<Base64 of the SHA-256 digest>'", the CSP hash source of a script.
std::string sha256_csp_source(std::string_view bytes);

// Adds `script_sources` to the policy's "script-src", creating that directive when the
// policy has none. A created "script-src" also gets 'self': without it the directive
// would stop the document's own external script, which hashes alone do not admit.
std::string build_csp(std::string_view policy, const std::vector<std::string>& script_sources);

// "%41" → "A"; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);

// Content type of a key by its extension (".html", ".js", ".css", …); empty if unknown.
std::string content_type_for(std::string_view key);

}  // namespace kestrova_platform::webview
