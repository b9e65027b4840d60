// The window host: an application of GTK windows, each showing the embedded page in a
// WebKit view. The page reaches the core through a command bridge with promise replies
// and hears the core through events. Nothing here includes GTK.
#pragma once

#include "platform/webview/assets.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace kestrova_platform::webview {

using Json = nlohmann::ordered_json;

// The page's origin. Documents are served only under it; everything else is refused.
inline constexpr std::string_view kAppScheme = "kestrova";
inline constexpr std::string_view kAppOrigin = "kestrova://localhost";
// window.webkit.messageHandlers.<name> that the injected bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "kestrova";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // a page of the app's origin, query allowed
  std::string title;
  Size inner_size{800, 600};        // logical pixels
  std::optional<Size> min_inner_size;
  std::optional<Position> position;  // none: the desktop places it
  // A shown window's label: the new window opens beside it, wholly on the work area of
  // the monitor that holds it, shrunk to that work area if need be (placement.h); the
  // position above is then not used.
  std::optional<std::string> beside;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool decorations = true;
  // Control+w asks to close the window as its close button does. The window takes the key
  // before its page does, so a page that is busy or stuck cannot hold the close up.
  bool close_on_control_w = false;
};

// RGBA, 8 bits per channel, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Identity {
  std::string product_name;  // program name and window class
  std::string version;
  std::string identifier;    // names the data folder: <user data dir>/<identifier>
};

struct SecurityConfig {
  // Sent with every document, with the asset table's script hashes added.
  std::string csp;
  // Windows granted the host's window operations (exact labels).
  std::vector<std::string> window_labels;
  // Window changes granted beyond the read-only queries, by operation name:
  // "close", "hide", "show", "set_always_on_top", "set_position", "set_size", "set_title".
  std::vector<std::string> window_permissions;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // created when the application is built
  SecurityConfig security;
  AssetTable assets;
  std::optional<Icon> icon;
};

enum class WindowEventKind {
  CloseRequested,     // set `prevent_close` to keep the window
  Resized,            // `size`: new inner size, physical pixels
  Moved,              // `position`: new outer position, physical pixels
  Destroyed,
  NavigationRefused,  // `uri`: where the page tried to go
  NewWindowRefused,   // `uri`: what the page tried to open
};

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  Size size{};
  Position position{};
  std::string uri;
  bool prevent_close = false;
};

class AppHandle;

// One page call as the dispatcher receives it.
struct Invocation {
  std::string window_label;
  std::string command;
  Json args;  // the call's arguments; an empty object when the page sent none
};

// Runs on the window thread. Returns false when it does not know the command; the
// host then rejects the call with "Command {name} not found". The reply may be
// completed later from any thread.
using CommandHandler = std::function<bool(AppHandle& app, const Invocation& call, Reply reply)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;
using WindowEventHandler = std::function<void(AppHandle& app, WindowEvent& event)>;

class Host;  // the GTK side, private to the library

// A cheap, copyable handle to the running application. emit, emit_to, exit,
// run_on_main_thread and the managed state may be used from any thread; the window
// operations only on the window thread (elsewhere they fail with a text saying so).
class AppHandle final : public EventSink {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // Every window's page gets the event; emit_to marks `label` as its addressee, and
  // page listeners filter by addressee only when they ask to.
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  // The payload is already compact JSON text: it goes to the pages without a re-parse.
  void emit_text_to(std::string_view label, std::string_view event, std::string payload_json) override;

  // Ends the event loop; App::run returns `code`.
  void exit(int code);
  // Runs `fn` on the window thread, after the work already queued there.
  void run_on_main_thread(std::function<void()> fn);
  bool on_main_thread() const;

  // Window operations (window thread only).
  std::expected<void, std::string> create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::expected<void, std::string> show(std::string_view label);
  std::expected<void, std::string> hide(std::string_view label);
  std::expected<void, std::string> set_focus(std::string_view label);
  // A close request, as from the window's close button: handlers may prevent it.
  std::expected<void, std::string> close(std::string_view label);
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on_top);
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title);
  std::expected<void, std::string> set_size(std::string_view label, Size physical);
  std::expected<void, std::string> set_position(std::string_view label, Position physical);
  // Inner: the page's area. Outer: the whole window with the desktop's frame and title
  // bar (the same as inner where the desktop draws none).
  std::expected<Size, std::string> inner_size(std::string_view label) const;
  std::expected<Size, std::string> outer_size(std::string_view label) const;
  std::expected<Position, std::string> inner_position(std::string_view label) const;
  std::expected<Position, std::string> outer_position(std::string_view label) const;
  std::expected<std::string, std::string> title(std::string_view label) const;
  std::expected<bool, std::string> is_visible(std::string_view label) const;
  // Runs `script` in the window's current document; its result and failures are
  // dropped. For tools and tests that drive a page (window thread only).
  std::expected<void, std::string> evaluate_script(std::string_view label, std::string_view script);

  // Handlers for the window with this label, now or created later (window thread).
  void on_window_event(std::string_view label, WindowEventHandler handler);

  // Application state handed to the host by the setup hook; any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    put_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

  const Identity& identity() const;
  bool valid() const { return host_ != nullptr; }

 private:
  void put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<Host> host_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();  // closes every window and releases the web context

  AppHandle handle() const;
  // Runs the event loop on the calling (main) thread until exit() or until the last
  // window is gone (code 0); returns the exit code.
  int run();
  // The code exit() asked for (or the last window's close: 0); none while none was.
  std::optional<int> exit_code() const;
  // When the end was first asked for (exit(), a signal, the last window's close); the
  // windows left the screen then. None while it was not.
  std::optional<std::chrono::steady_clock::time_point> exit_requested_at() const;

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<Host> host);
  std::shared_ptr<Host> host_;
};

// From now on `signal` (SIGTERM, SIGINT, ...) ends the application's event loop with `code`,
// as AppHandle::exit does, instead of ending the process where it stands; one that comes
// before the loop runs (while the application is built) ends the loop as soon as it starts.
// Call once per signal, on the thread that will run the event loop, as early as possible.
void exit_on_signal(int signal, int code);

class AppBuilder {
 public:
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  // Initialises GTK on the calling thread, which becomes the window thread; creates the
  // web context, the context's windows, then runs the setup hook once.
  std::expected<App, std::string> build(AppContext context);

 private:
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace kestrova_platform::webview
