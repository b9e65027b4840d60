/*
 * Keeps the page's files in memory and answers requests for them. AssetTable stores entries in a
 * sorted map with a transparent comparator, so string_view keys are found without building a
 * string. serve normalises the request path, tries four candidate keys in turn, and gets the body
 * through lookup, which runs brotli_decode for Brotli entries. For keys ending in ".html" it
 * builds the Content-Security-Policy with build_csp from the policy plus the global and
 * per-document script hashes. The free functions compute SHA-256 hash sources, decode percent
 * escapes and pick content types by extension.
 */
#include "platform/webview/assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kestrova_platform::webview {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits on space, tab, newline and carriage return and drops empty runs, so "  script-src  'self'
// " gives "script-src" and "'self'".
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Returns -1 for any character that is not a hex digit, which makes percent_decode keep that
// escape literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AssetTable::add(std::string key, std::string content_type,
                     std::span<const std::uint8_t> bytes, Encoding encoding) {
  // The derived type is empty for an unknown extension and is stored that way.
  if (content_type.empty()) content_type = content_type_for(key);
  // insert_or_assign makes a repeated key replace the earlier entry instead of being ignored.
  entries_.insert_or_assign(std::move(key),
                            Entry{std::move(content_type),
                                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()), encoding});
}

void AssetTable::add(std::string key, std::string content_type, std::string_view bytes,
                     Encoding encoding) {
  add(std::move(key), std::move(content_type),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      encoding);
}

void AssetTable::add_global_script_hash(std::string source) {
  global_hashes_.push_back(std::move(source));
}

void AssetTable::add_document_script_hash(const std::string& key, std::string source) {
  // operator[] creates the key's list on first use; duplicates are not removed here, but build_csp
  // adds each source once.
  document_hashes_[key].push_back(std::move(source));
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  // Brotli entries are decoded again on every lookup; a stream that does not decode yields
  // nothing.
  if (entry.encoding == Encoding::Brotli) return brotli_decode(entry.bytes);
  return std::string(entry.bytes.begin(), entry.bytes.end());
}

std::vector<std::string> AssetTable::script_hashes(std::string_view key) const {
  // Global hashes come first, then the document's own, which is the order they are appended to
  // script-src.
  std::vector<std::string> out = global_hashes_;
  if (auto it = document_hashes_.find(key); it != document_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<ServedAsset> AssetTable::serve(std::string_view url_path,
                                             std::string_view policy) const {
  std::string_view raw = url_path;
  // The query or fragment is cut before decoding, so an encoded "%3F" stays part of the path.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  // Only one trailing slash is removed: "/docs/" becomes "/docs", which then tries "/docs",
  // "/docs.html", "/docs/index.html".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // A request for "/" or an empty path becomes index.html, so the first and last candidates are
  // then both "/index.html".
  if (path.empty()) path = "index.html";

  // Example for "/about": "/about", "/about.html", "/about/index.html", then "/index.html"; the
  // last fallback means any unknown path gets the main document when the table has one.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                 "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    auto body = lookup(key);
    if (!body) continue;  // a stream that does not decode counts as missing
    ServedAsset served{key, it->second.content_type, std::move(*body), std::nullopt};
    // Only keys ending in ".html" get a policy, including a document reached through the
    // fallbacks.
    if (ends_with(key, ".html")) served.csp = build_csp(policy, script_hashes(key));
    return served;
  }
  return std::nullopt;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The loop continues only while the decoder reports a full output chunk; running out of input or
  // an error ends it and is caught by the check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // Appends only what this round produced: the chunk size minus the space left unused.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end mean the entry is not one clean stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string sha256_csp_source(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  std::array<guint8, 32> digest{};
  // In and out parameter: the buffer size going in, the digest length (32 for SHA-256) coming out.
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest.data(), length);
  // The Base64 text of a 32-byte digest is 44 characters, so the result is 53 characters including
  // the quotes and prefix.
  std::string out = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return out;
}

std::string build_csp(std::string_view policy, const std::vector<std::string>& script_sources) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The "<=" lets the segment after the last ';' be read; start then passes the size and the loop
  // stops. Empty segments, as from a trailing ";", are skipped, so "default-src 'self'; img-src
  // data:;" gives two directives.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{std::string(words.front()), {}};
      for (std::size_t i = 1; i < words.size(); ++i) d.sources.emplace_back(words[i]);
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }

  // With no script sources the policy is only rewritten, which still normalises its spacing.
  if (!script_sources.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    if (it == directives.end()) {
      directives.push_back({"script-src", {"'self'"}});
      it = std::prev(directives.end());
    }
    for (const auto& s : script_sources) {
      // A source already in script-src is not added again.
      if (std::find(it->sources.begin(), it->sources.end(), s) == it->sources.end()) {
        it->sources.push_back(s);
      }
    }
  }

  // Directives are joined with "; " and sources with one space, whatever blanks the input policy
  // used.
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes when both following characters are hex digits, giving hi * 16 + lo, so "a%2Fb"
    // becomes "a/b"; otherwise the '%' is copied and scanning continues at the next character.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  // Matches by suffix in table order, and the first match wins; a key with no listed extension
  // gets an empty type.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return {};
}

}  // namespace kestrova_platform::webview
