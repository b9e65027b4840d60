// Checks the page as the executable carries it: every file decodes, has its content
// type, the script hash matches the script, and the document loads only our own files.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/ui/embedded_assets.h"

namespace {

using kestrova2::ui::EmbeddedAsset;

// Inflates one entry by calling the streaming decoder repeatedly into a 16 KiB buffer. The loop
// continues only while the decoder reports that the buffer is full, so it stops on success, on
// error, or on input that ends too soon. The checks after it report any non-success and any bytes
// left after the stream.
std::string decode(const EmbeddedAsset& asset) {
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t avail_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  // This starting value makes the loop run at least once.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 16384> buf{};
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder wrote buf.size() - avail_out bytes this round; for example, 16384 - 0 when the
    // buffer was filled.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  EXPECT_EQ(r, BROTLI_DECODER_RESULT_SUCCESS) << asset.path;
  EXPECT_EQ(avail_in, 0u) << asset.path << ": bytes after the stream";
  return out;
}

// A SHA-256 digest is 32 bytes, which base64 turns into 44 characters. Wrapped as 'sha256-…' this
// gives 8 + 44 + 1 = 53 characters, the length checked below. The 64-byte buffer holds the 44
// characters plus the terminator that EncodeBlock writes.
std::string csp_hash_of(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::array<unsigned char, 64> b64{};
  const int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, EveryFileDecodesWithItsContentTypeAndScriptHash) {
  const auto assets = kestrova2::ui::embedded_assets();
  // At least the document, one script and one stylesheet.
  ASSERT_GE(assets.size(), 3u);
  int scripts = 0, styles = 0;
  std::set<std::string_view> paths;
  for (const EmbeddedAsset& a : assets) {
    // insert reports false for a path already seen.
    EXPECT_TRUE(paths.insert(a.path).second) << "duplicate " << a.path;
    ASSERT_TRUE(a.path.starts_with("/")) << a.path;
    const std::string body = decode(a);
    EXPECT_FALSE(body.empty()) << a.path;
    if (a.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.content_type, "text/javascript");
      EXPECT_EQ(a.csp_hash.size(), 53u);
      EXPECT_EQ(a.csp_hash, csp_hash_of(body));
      EXPECT_EQ(body.find("eval("), std::string::npos) << "the policy forbids eval";
    } else {
      EXPECT_TRUE(a.csp_hash.empty()) << a.path;
    }
    if (a.path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(a.content_type, "text/css");
    }
    if (a.path.ends_with(".html")) {
      EXPECT_EQ(a.content_type, "text/html");
    }
  }
  // Exactly one script and one stylesheet, whatever their hashed names.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(EmbeddedAssets, DocumentLoadsOnlyOwnModuleScriptAndStylesheet) {
  const EmbeddedAsset* doc = kestrova2::ui::find_embedded_asset("/index.html");
  ASSERT_NE(doc, nullptr);
  const std::string html = decode(*doc);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  // Every script and stylesheet the document names is one of our entries.
  const std::regex ref(R"re((src|href)="([^"]+)")re");
  std::vector<std::string> refs;
  // Group 2 is the quoted attribute value.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    refs.push_back((*it)[2].str());
  }
  // Only the module script and the stylesheet are referenced.
  ASSERT_EQ(refs.size(), 2u) << html;
  for (const std::string& r : refs) {
    // Lookup is exact, so each reference must be absolute and carry no query.
    EXPECT_NE(kestrova2::ui::find_embedded_asset(r), nullptr) << r;
  }
  EXPECT_NE(html.find("<script type=\"module\""), std::string::npos);

  // No inline script: every script element has a source and an empty body.
  const std::regex script(R"re(<script([^>]*)>([\s\S]*?)</script>)re");
  // The lazy body match stops at the first closing tag, so each script element is checked on its
  // own.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos);
    EXPECT_TRUE((*it)[2].str().empty());
  }
}

// No normalising: a missing leading slash or an added query string finds nothing.
TEST(EmbeddedAssets, LookupIsExact) {
  EXPECT_NE(kestrova2::ui::find_embedded_asset("/index.html"), nullptr);
  EXPECT_EQ(kestrova2::ui::find_embedded_asset("index.html"), nullptr);
  EXPECT_EQ(kestrova2::ui::find_embedded_asset("/index.html?view=detached"), nullptr);
  EXPECT_EQ(kestrova2::ui::find_embedded_asset("/missing.js"), nullptr);
}

}  // namespace
