// Opens the test page once, swaps the value the page keeps in local storage, prints what
// was there before as one JSON line and exits through the event loop.
#include "platform/webview/app.h"
#include "platform/webview/tests/test_page.h"

#include <iostream>

using namespace kestrova_platform::webview;

int main(int argc, char** argv) {
  const std::string value = argc > 1 ? argv[1] : "";
  AppBuilder builder;
  builder.invoke_handler([value](AppHandle& app, const Invocation& call, Reply reply) {
    if (call.command == "page_ready") {
      app.emit_to("main", "scenario", Json{{"name", "storage"}, {"value", value}});
    } else if (call.command == "report") {
      std::cout << call.args.dump() << std::endl;
      app.exit(0);
    }
    reply.resolve(nullptr);
    return true;
  });
  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Storage Probe";
  main_window.inner_size = {400, 300};
  auto app = builder.build(webview_test::make_context({main_window}));
  if (!app) {
    std::cerr << "probe: " << app.error() << std::endl;
    return 3;
  }
  return app->run();
}
