/*
 * Builds the application context that the end-to-end tests start their windows from. It reads the
 * page and its script from the directory given by `KESTROVA_WEBVIEW_TEST_PAGE`, serves the page as
 * is and the script Brotli-compressed, and adds the script's hash to the policy. It also grants
 * the labels "main" and "panel" seven window operations. A file that cannot be read, or a failed
 * compression, throws `std::runtime_error`.
 */
#include "platform/webview/tests/test_page.h"

#include <brotli/encode.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace webview_test {

using namespace kestrova_platform::webview;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli_compress(std::string_view bytes) {
  // The buffer is sized to the encoder's worst case, so one call always has room; `size` goes in
  // as the capacity and comes back as the bytes written, which the resize below keeps.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

AppContext make_context(std::vector<WindowConfig> windows) {
  const std::string dir = KESTROVA_WEBVIEW_TEST_PAGE;
  AppContext ctx;
  ctx.identity = {"webview-test", "0.0.1", "com.example.webview-test"};
  ctx.windows = std::move(windows);
  ctx.security.csp = std::string(kTestPolicy);
  ctx.security.window_labels = {"main", "panel"};
  ctx.security.window_permissions = {"close",        "hide",     "show",     "set_always_on_top",
                                     "set_position", "set_size", "set_title"};
  const std::string html = read_file(dir + "/index.html");
  const std::string script = read_file(dir + "/test.js");
  ctx.assets.add("/index.html", "text/html", html, Encoding::Identity);
  ctx.assets.add("/assets/test.js", "text/javascript", brotli_compress(script), Encoding::Brotli);
  // The hash is taken over the uncompressed script, since that is the text the page runs.
  ctx.assets.add_global_script_hash(sha256_csp_source(script));
  ctx.icon = Icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  return ctx;
}

}  // namespace webview_test
