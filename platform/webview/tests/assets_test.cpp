// Serving the page from memory: lookup and fallbacks, Brotli, content types, policies.
#include "platform/webview/assets.h"
#include "platform/webview/bridge_script.h"
#include "platform/webview/tests/test_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kestrova_platform::webview;

namespace {

// The policy has no script-src, so serving a document must add one, as
// DocumentPolicyCarriesTheScriptHash spells out.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

class AssetTableTest : public ::testing::Test {
 protected:
  // The table mixes Brotli and plain entries, one entry with no content type and one that claims
  // Brotli but holds plain text, so each fallback and the failure path can be reached.
  void SetUp() override {
    table.add("/index.html", "text/html", webview_test::brotli_compress(kDoc), Encoding::Brotli);
    table.add("/assets/index-abc.js", "text/javascript", webview_test::brotli_compress(kScript),
              Encoding::Brotli);
    // The empty type makes serve derive it from the .css extension.
    table.add("/assets/index-abc.css", "", std::string_view("body{}"), Encoding::Identity);
    table.add("/docs/index.html", "text/html", std::string_view("<p>docs</p>"), Encoding::Identity);
    table.add("/about.html", "text/html", std::string_view("<p>about</p>"), Encoding::Identity);
    // These bytes are not a Brotli stream, so the entry decodes to nothing and is treated as
    // absent.
    table.add("/broken.html", "text/html", std::string_view("not brotli at all"), Encoding::Brotli);
    // The global hash is of the stored script's text and is expected in the policy and hash lists
    // of both /index.html and /about.html below.
    table.add_global_script_hash(sha256_csp_source(kScript));
  }
  static constexpr std::string_view kDoc = "<!doctype html><script type=module src=/assets/index-abc.js></script>";
  static constexpr std::string_view kScript = "console.log('hello')";
  AssetTable table;
};

// Each case names the key serve settles on: empty and "/" map to /index.html, a bare name tries
// name.html, a directory its index.html, and anything unmatched falls back to /index.html.
TEST_F(AssetTableTest, RequestPathsResolveThroughTheFallbacks) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?view=detached", "/index.html"},  // the query is the page's business
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index%2Dabc.js", "/assets/index-abc.js"},  // percent-decoded
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/broken.html", "/index.html"},  // a stream that does not decode counts as missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = table.serve(c.path, kPolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
  }
}

TEST_F(AssetTableTest, BodiesAreDecodedAndTyped) {
  auto doc = table.serve("/index.html?view=locator", kPolicy);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->body, kDoc);
  EXPECT_EQ(doc->content_type, "text/html");
  auto script = table.serve("/assets/index-abc.js", kPolicy);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, kScript);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->csp.has_value());  // only documents carry the policy
  auto css = table.serve("/assets/index-abc.css", kPolicy);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");  // derived from the extension
  // Serving twice gives the same bytes: the stored stream is never altered.
  EXPECT_EQ(table.serve("/", kPolicy)->body, kDoc);
  // lookup has none of serve's fallbacks: a missing key and an undecodable entry both give
  // nullopt.
  EXPECT_EQ(table.lookup("/missing"), std::nullopt);
  EXPECT_EQ(table.lookup("/broken.html"), std::nullopt);
}

TEST_F(AssetTableTest, DocumentPolicyCarriesTheScriptHash) {
  auto doc = table.serve("/index.html", kPolicy);
  ASSERT_TRUE(doc && doc->csp);
  // With no script-src in the policy, one is appended with 'self' first and the hash after it, and
  // the policy's trailing semicolon is not kept.
  EXPECT_EQ(*doc->csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                           sha256_csp_source(kScript));
  // A document hash belongs only to its own key, so /about.html lists the global hash then its own
  // while /index.html keeps just the global one.
  table.add_document_script_hash("/about.html", "'sha256-doc'");
  EXPECT_EQ(table.script_hashes("/about.html"),
            (std::vector<std::string>{sha256_csp_source(kScript), "'sha256-doc'"}));
  EXPECT_EQ(table.script_hashes("/index.html"),
            (std::vector<std::string>{sha256_csp_source(kScript)}));
}

TEST_F(AssetTableTest, MissingTableAnswersNothing) {
  AssetTable empty;
  EXPECT_FALSE(empty.serve("/index.html", kPolicy).has_value());
}

TEST(BuildCsp, AddsSourcesToScriptSrc) {
  struct Case {
    const char* policy;
    std::vector<std::string> sources;
    const char* expected;
  };
  // The cases cover a policy without script-src, one with it plus a repeated source, no sources
  // with stray spaces and an empty directive, which only normalises spacing, and an empty policy,
  // which gets a lone script-src 'self'.
  const Case cases[] = {
      // A created script-src keeps the page's own scripts allowed.
      {"default-src 'self'; style-src 'self' 'unsafe-inline';", {"'sha256-A'"},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A'"},
      // An existing one is extended as written, without duplicates.
      {"script-src 'none'; img-src data:", {"'sha256-A'", "'sha256-B'", "'sha256-A'"},
       "script-src 'none' 'sha256-A' 'sha256-B'; img-src data:"},
      {"default-src  'self' ;;  object-src 'none'", {}, "default-src 'self'; object-src 'none'"},
      {"", {"'sha256-A'"}, "script-src 'self' 'sha256-A'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(build_csp(c.policy, c.sources), c.expected);
  }
}

TEST(Sha256CspSource, MatchesKnownDigests) {
  EXPECT_EQ(sha256_csp_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(sha256_csp_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 characters are the two quotes, the seven-character sha256- prefix and 44 base64 characters
  // for a 32-byte digest.
  EXPECT_EQ(sha256_csp_source("abc").size(), 53u);
}

TEST(BrotliDecode, RoundTripsAndRefusesDamagedStreams) {
  std::string big;
  // The rows add up to about 189,000 bytes of text, so decoding has to produce output across
  // several rounds.
  for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";  // > one chunk
  const std::string packed = webview_test::brotli_compress(big);
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(brotli_decode(bytes(packed)), big);
  // A stream cut in half and a finished stream with bytes after it must both give nullopt rather
  // than partial text.
  EXPECT_EQ(brotli_decode(bytes(packed.substr(0, packed.size() / 2))), std::nullopt);  // truncated
  EXPECT_EQ(brotli_decode(bytes(packed + "xx")), std::nullopt);  // trailing garbage
  EXPECT_EQ(brotli_decode(bytes(webview_test::brotli_compress(""))), "");
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  // A % without two hex digits after it is copied through as is, and escapes decode byte by byte,
  // so a UTF-8 pair comes out as its two raw bytes.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C3%BC"), "\xC3\xBC");
}

}  // namespace
