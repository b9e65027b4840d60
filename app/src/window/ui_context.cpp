#include "app/src/window/ui_context.h"

#include "app/ui/embedded_assets.h"

namespace kestrova2::ui_context {

namespace webview = kestrova_platform::webview;

namespace {

// A 32x32 window icon: a dark tile with a green rising bar, drawn in code so no image
// file ships with the program.
webview::Icon make_icon() {
  webview::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      auto* px = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      const bool bar = x >= 6 && x < 26 && (31 - y) < 4 + (x - 6);
      px[0] = bar ? 0x2e : 0x16;
      px[1] = bar ? 0xc2 : 0x1b;
      px[2] = bar ? 0x6f : 0x22;
      px[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

webview::AppContext build_context() {
  webview::AppContext context;
  context.identity = {"kestrova2", "0.9.0", "com.brisklane.kestrova2"};

  webview::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "kestrova2";
  main.inner_size = {1400, 800};
  main.min_inner_size = webview::Size{800, 400};
  // Control+w ends the program at once, also while the page is busy with a live ladder.
  main.close_on_control_w = true;
  context.windows.push_back(main);

  context.security.csp = kContentSecurityPolicy;
  context.security.window_labels = {"main", "detached-panel", "locator-panel"};
  context.security.window_permissions = {"close",        "hide",     "show",     "set_always_on_top",
                                         "set_position", "set_size", "set_title"};

  for (const auto& asset : kestrova2::ui::embedded_assets()) {
    context.assets.add(std::string(asset.path), std::string(asset.content_type), asset.brotli,
                       webview::Encoding::Brotli);
    if (!asset.csp_hash.empty()) context.assets.add_global_script_hash(std::string(asset.csp_hash));
  }
  context.icon = make_icon();
  return context;
}

}  // namespace kestrova2::ui_context
