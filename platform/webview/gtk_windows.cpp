// The GTK side of the window host: the windows with their web views, the bridge's
// message handler and replies, events to the pages, and the event loop. What a page call
// may do is decided by the bridge (bridge.h); the page's files come from the asset scheme.
#include "platform/webview/app.h"
#include "platform/webview/bridge.h"
#include "platform/webview/bridge_script.h"
#include "platform/webview/placement.h"
#include "platform/webview/web_context.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kestrova_platform::webview {

namespace {
// The page's own background. The window and the view show it until the page paints, so
// start-up shows no white flash.
constexpr const char* kPageBackground = "#0d0d0d";
constexpr const char* kWindowStyleClass = "kestrova-page-window";

void install_window_background() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule =
      std::string("window.") + kWindowStyleClass + " { background-color: " + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Queues `fn` on the default main context. Never runs it in place: g_main_context_invoke
// would run it on the calling thread whenever the context is momentarily unowned.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

struct WindowRec {
  Host* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  Size last_size{};
  Position last_position{};
  bool have_geometry = false;
};

class Host : public std::enable_shared_from_this<Host>, private WindowControl {
 public:
  AppContext ctx;
  Bridge bridge;
  CommandHandler handler;
  std::thread::id gtk_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> window_handlers;
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  // When the end was first asked for (steady clock, nanoseconds since its epoch; 0: not yet).
  std::atomic<std::int64_t> exit_requested_at{0};
  bool shutting_down = false;

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  ~Host() { shutdown(); }

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  AppHandle handle() { return AppHandle(shared_from_this()); }

  WindowRec* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  std::expected<WindowRec*, std::string> window_for_op(std::string_view label) const {
    if (!on_gtk_thread()) {
      return std::unexpected(std::string("window operations must run on the window thread"));
    }
    WindowRec* rec = find(label);
    if (rec == nullptr) return std::unexpected("window not found: " + std::string(label));
    return rec;
  }

  // ---- start-up -----------------------------------------------------------------

  std::expected<void, std::string> init_web_context() {
    web_context = new_web_context(ctx.identity, ctx.assets, ctx.security.csp);
    settings = new_page_settings();
    install_window_background();

    if (ctx.icon && ctx.icon->width > 0 && ctx.icon->height > 0 &&
        ctx.icon->rgba.size() == static_cast<std::size_t>(ctx.icon->width) *
                                     static_cast<std::size_t>(ctx.icon->height) * 4) {
      GBytes* bytes = g_bytes_new(ctx.icon->rgba.data(), ctx.icon->rgba.size());
      icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon->width,
                                       ctx.icon->height, ctx.icon->width * 4);
      g_bytes_unref(bytes);
    }
    return {};
  }

  void shutdown() {
    if (shutting_down) return;
    shutting_down = true;
    // Destroying the windows lets each web view close its page, which makes WebKit
    // write the page's local storage before the process ends.
    while (!windows.empty()) {
      GtkWindow* w = windows.begin()->second->window;
      gtk_widget_destroy(GTK_WIDGET(w));  // the destroy handler erases the record
    }
    // The event loop that would send the destruction to the X server has ended.
    flush_display();
    window_handlers.clear();
    if (settings != nullptr) g_object_unref(settings);
    if (icon != nullptr) g_object_unref(icon);
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
    settings = nullptr;
    icon = nullptr;
    web_context = nullptr;
    loop = nullptr;
  }

  // ---- windows ------------------------------------------------------------------

  std::expected<void, std::string> create_window(const WindowConfig& cfg) {
    if (!on_gtk_thread()) {
      return std::unexpected(std::string("window operations must run on the window thread"));
    }
    if (cfg.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (find(cfg.label) != nullptr) {
      return std::unexpected("a window with the label " + cfg.label + " already exists");
    }
    if (cfg.url.find("://") != std::string::npos || cfg.url.starts_with("//")) {
      return std::unexpected("a window shows only the application's own pages, not " + cfg.url);
    }
    std::string url = std::string(kAppOrigin) + "/" +
                      (cfg.url.starts_with("/") ? cfg.url.substr(1) : cfg.url);

    auto rec = std::make_unique<WindowRec>();
    rec->host = this;
    rec->label = cfg.label;
    rec->token = new_window_token();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string handler_name(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, handler_name.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&Host::on_script_message), rec.get());
    std::string script = bridge_script(rec->label, rec->token);
    // Only the application's own documents get the bridge; any other document that ever
    // showed in the view could neither call the core nor pose as the page's event entry.
    const std::string own_documents = std::string(kAppOrigin) + "/*";
    const gchar* const allow_list[] = {own_documents.c_str(), nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, "settings", settings,
                                              nullptr));
    g_object_unref(ucm);  // the view holds it
    rec->view = view;
    GdkRGBA background{};
    if (gdk_rgba_parse(&background, kPageBackground)) {
      webkit_web_view_set_background_color(view, &background);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Host::on_decide_policy), rec.get());
    g_signal_connect(view, "create", G_CALLBACK(&Host::on_create), rec.get());
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Host::on_drag_motion), rec.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Host::on_drag_drop), rec.get());

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    rec->window = window;
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), kWindowStyleClass);
    gtk_window_set_title(window, cfg.title.c_str());
    gtk_window_set_default_size(window, std::max(1, cfg.inner_size.width),
                                std::max(1, cfg.inner_size.height));
    if (cfg.min_inner_size) {
      GdkGeometry geometry{};
      geometry.min_width = cfg.min_inner_size->width;
      geometry.min_height = cfg.min_inner_size->height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, cfg.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, cfg.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, cfg.always_on_top ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, cfg.focused ? TRUE : FALSE);
    if (cfg.position) gtk_window_move(window, cfg.position->x, cfg.position->y);
    if (cfg.beside) place_beside_window(window, cfg);
    if (icon != nullptr) gtk_window_set_icon(window, icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Host::on_delete), rec.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&Host::on_destroy), rec.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&Host::on_configure), rec.get());
    if (cfg.close_on_control_w) {
      g_signal_connect(window, "key-press-event", G_CALLBACK(&Host::on_close_key), nullptr);
    }

    windows.emplace(cfg.label, std::move(rec));
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    // Once the end is asked for, no window comes on the screen any more.
    if (cfg.visible && !exit_requested.load()) {
      if (cfg.focused) {
        gtk_window_present(window);
      } else {
        gtk_widget_show(GTK_WIDGET(window));
      }
    }
    return {};
  }

  // Puts a new window beside the shown window `cfg.beside`, its frame wholly on the work
  // area of that window's monitor. Its frame is taken to be as large as that window's: the
  // same window manager draws both. Left to the desktop while that window is not shown.
  void place_beside_window(GtkWindow* window, const WindowConfig& cfg) const {
    const WindowRec* anchor = find(*cfg.beside);
    if (anchor == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(anchor->window))) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(anchor->window));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return;
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk, &outer);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    const FrameSizes frame{std::max(0, x - outer.x), std::max(0, outer.x + outer.width - x - width),
                           std::max(0, y - outer.y), std::max(0, outer.y + outer.height - y - height)};
    const Placement place = place_beside(Rect{work.x, work.y, work.width, work.height},
                                         Rect{outer.x, outer.y, outer.width, outer.height}, frame,
                                         cfg.inner_size, cfg.min_inner_size.value_or(Size{1, 1}));
    gtk_window_set_default_size(window, place.inner_size.width, place.inner_size.height);
    gtk_window_move(window, place.frame_origin.x, place.frame_origin.y);
  }

  void fire(WindowEvent& event) {
    auto it = window_handlers.find(event.label);
    if (it == window_handlers.end()) return;
    AppHandle app = handle();
    auto handlers = it->second;  // a handler may register further handlers
    for (auto& h : handlers) {
      try {
        h(app, event);
      } catch (const std::exception& e) {
        log_line("window event handler failed: " + std::string(e.what()));
      }
    }
  }

  // ---- events to the page ---------------------------------------------------------

  // Calls the page's delivery function in every window that shows one of the
  // application's own documents (or in `only`). The function's text never changes, so
  // the web process compiles it once; the event travels as three string arguments.
  void deliver(const PageEvent& event, std::optional<std::string_view> only = std::nullopt) {
    std::vector<EventWindow> open;
    open.reserve(windows.size());
    for (auto& [label, rec] : windows) {
      const char* uri = webkit_web_view_get_uri(rec->view);
      open.push_back({label, uri != nullptr ? std::optional<std::string_view>(uri) : std::nullopt});
    }
    const std::vector<std::string_view> recipients = event_recipients(open, only);
    if (recipients.empty()) return;
    GVariant* args = event_arguments(event);
    for (std::string_view label : recipients) {
      webkit_web_view_call_async_javascript_function(
          find(label)->view, kEventDeliveryBody.data(), static_cast<gssize>(kEventDeliveryBody.size()),
          args, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    g_variant_unref(args);
  }

  // {event, target, payload} as the a{sv} dictionary WebKit passes to the function.
  // GVariant strings must be UTF-8: a text with a broken byte sequence (which the JSON
  // writers should never make) gets replacement characters rather than being refused.
  static GVariant* event_arguments(const PageEvent& event) {
    auto text = [](const std::string& s) {
      if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
        return g_variant_new_string(s.c_str());
      }
      return g_variant_new_take_string(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    };
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", std::string(kEventArgName).c_str(), text(event.name));
    g_variant_builder_add(&builder, "{sv}", std::string(kEventArgTarget).c_str(), text(event.target));
    g_variant_builder_add(&builder, "{sv}", std::string(kEventArgPayload).c_str(), text(event.payload_json));
    return g_variant_ref_sink(g_variant_builder_end(&builder));
  }

  void post_event(std::string_view target, std::string_view event, const Json& payload) {
    post_event_text(target, event, json_text(payload));
  }

  void post_event_text(std::string_view target, std::string_view event, std::string payload_json) {
    std::weak_ptr<Host> weak = weak_from_this();
    post_to_main([weak, e = PageEvent{std::string(event), std::string(target), std::move(payload_json)}] {
      if (auto host = weak.lock(); host && !host->shutting_down) host->deliver(e);
    });
  }

  // ---- the bridge -----------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->host->handle_message(*rec, value, reply);
    return TRUE;
  }

  static Reply make_reply(const std::string& command, JSCValue* value,
                          WebKitScriptMessageReply* reply) {
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    return Reply::make(command, [js, reply](CallOutcome outcome) {
      // Serialise here, on the completing thread; JavaScriptCore is touched only on
      // the window thread.
      ReplyText answer = reply_text(std::move(outcome));
      post_to_main([js, reply, ok = answer.ok, text = std::move(answer.text)] {
        if (ok) {
          // The JSON text itself: the bridge parses it in the page. An object handed over
          // as a value reaches the page with its members in no fixed order.
          JSCValue* result = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
  }

  void handle_message(WindowRec& rec, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    std::optional<std::string> text;
    if (jsc_value_is_object(value)) {
      if (gchar* json = jsc_value_to_json(value, 0); json != nullptr) {
        text = json;
        g_free(json);
      }
    }
    PageMessage message = read_page_message(text);
    Reply reply = make_reply(message.command, value, raw_reply);
    const char* uri = webkit_web_view_get_uri(rec.view);
    CallOrigin origin{rec.label, rec.token,
                      uri != nullptr ? std::optional<std::string_view>(uri) : std::nullopt};
    bridge.handle(origin, std::move(message), std::move(reply), *this,
                  [this](const Invocation& call, Reply r) {
                    if (!handler) return false;
                    AppHandle app = handle();
                    return handler(app, call, std::move(r));
                  });
  }

  // ---- window operations the page asks for (the bridge checks them first) -------

  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    return handle().set_title(label, title);
  }
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on_top) override {
    return handle().set_always_on_top(label, on_top);
  }
  std::expected<void, std::string> set_size(std::string_view label, Size physical) override {
    return handle().set_size(label, physical);
  }
  std::expected<void, std::string> set_position(std::string_view label, Position physical) override {
    return handle().set_position(label, physical);
  }
  std::expected<void, std::string> close(std::string_view label) override { return handle().close(label); }
  std::expected<void, std::string> hide(std::string_view label) override { return handle().hide(label); }
  std::expected<void, std::string> show(std::string_view label) override { return handle().show(label); }
  std::expected<Size, std::string> inner_size(std::string_view label) override {
    return handle().inner_size(label);
  }
  std::expected<Size, std::string> outer_size(std::string_view label) override {
    return handle().outer_size(label);
  }
  std::expected<Position, std::string> inner_position(std::string_view label) override {
    return handle().inner_position(label);
  }
  std::expected<Position, std::string> outer_position(std::string_view label) override {
    return handle().outer_position(label);
  }
  std::expected<std::string, std::string> title(std::string_view label) override {
    return handle().title(label);
  }
  std::expected<bool, std::string> is_visible(std::string_view label) override {
    return handle().is_visible(label);
  }
  int scale_factor(std::string_view label) override {
    WindowRec* rec = find(label);
    return rec != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(rec->window)) : 1;
  }

  // ---- navigation lock, new windows, dropped files -------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    log_line(std::string(new_window ? "new window refused: " : "navigation refused: ") +
             shorten(uri));
    WindowEvent event{new_window ? WindowEventKind::NewWindowRefused
                                 : WindowEventKind::NavigationRefused,
                      rec->label};
    event.uri = uri;
    rec->host->fire(event);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // pages never open windows of their own
  }

  // Drags from outside the application (files, links) are refused; drags inside the
  // page keep working.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer) {
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }

  // ---- window events -------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    WindowEvent event{WindowEventKind::CloseRequested, rec->label};
    rec->host->fire(event);
    return event.prevent_close ? TRUE : FALSE;
  }

  // Runs before the window hands the key to its focused web view.
  static gboolean on_close_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const bool w = event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W;
    if ((event->state & GDK_CONTROL_MASK) == 0 || !w) return FALSE;
    gtk_window_close(GTK_WINDOW(widget));
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    Host* host = rec->host;
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(rec->view), rec);
    g_signal_handlers_disconnect_by_data(rec->window, rec);
    std::string label = rec->label;
    auto node = host->windows.extract(label);  // keeps the record alive until we return
    if (!host->shutting_down) {
      WindowEvent event{WindowEventKind::Destroyed, label};
      host->fire(event);
      if (host->windows.empty()) host->request_exit(0);
    }
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->host->geometry_changed(*rec);
    return FALSE;
  }

  void geometry_changed(WindowRec& rec) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(rec.window));
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(rec.window, &w, &h);
    gtk_window_get_position(rec.window, &x, &y);
    Size size{w * scale, h * scale};
    Position position{x * scale, y * scale};
    bool first = !rec.have_geometry;
    bool resized = first || size != rec.last_size;
    bool moved = first || position != rec.last_position;
    rec.have_geometry = true;
    rec.last_size = size;
    rec.last_position = position;
    // Copy what a handler might invalidate by closing the window.
    const std::string label = rec.label;
    if (resized) {
      deliver(resize_notice(label, size), label);
      WindowEvent event{WindowEventKind::Resized, label, size};
      fire(event);
    }
    WindowRec* still = find(label);
    if (moved && still != nullptr) {
      deliver(move_notice(label, position), label);
      WindowEvent event{WindowEventKind::Moved, label};
      event.position = position;
      fire(event);
    }
  }

  // The windows leave the screen the moment the end is asked for, before the loop ends and
  // whatever the end then waits for (a peer that hangs): hidden here and the X server told at
  // once, as no loop turn follows to send it. They are destroyed in shutdown().
  void hide_windows_now() {
    for (auto& [label, rec] : windows) gtk_widget_hide(GTK_WIDGET(rec->window));
    flush_display();
  }

  static void flush_display() {
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) gdk_display_flush(display);
  }

  void request_exit(int code) {
    exit_code.store(code);
    exit_requested.store(true);
    std::int64_t none = 0;
    exit_requested_at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
    if (on_gtk_thread() && !shutting_down) hide_windows_now();
    std::weak_ptr<Host> weak = weak_from_this();
    // Ahead of the page events and replies already queued: none of them is shown any more.
    post_to_main(
        [weak] {
          auto host = weak.lock();
          if (!host || host->shutting_down) return;
          host->hide_windows_now();
          if (host->loop != nullptr) g_main_loop_quit(host->loop);
        },
        G_PRIORITY_HIGH);
  }
};

// ---- AppHandle ---------------------------------------------------------------------------

namespace {
std::unexpected<std::string> no_app() { return std::unexpected(std::string("no application")); }
}  // namespace

void AppHandle::emit(std::string_view event, const Json& payload) {
  if (host_) host_->post_event({}, event, payload);
}

void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (host_) host_->post_event(label, event, payload);
}

void AppHandle::emit_text_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (host_) host_->post_event_text(label, event, std::move(payload_json));
}

void AppHandle::exit(int code) {
  if (host_) host_->request_exit(code);
}

void AppHandle::run_on_main_thread(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool AppHandle::on_main_thread() const { return host_ && host_->on_gtk_thread(); }

std::expected<void, std::string> AppHandle::create_window(const WindowConfig& config) {
  if (!host_) return no_app();
  return host_->create_window(config);
}

bool AppHandle::has_window(std::string_view label) const {
  return host_ && host_->on_gtk_thread() && host_->find(label) != nullptr;
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> out;
  if (!host_ || !host_->on_gtk_thread()) return out;
  for (const auto& [label, rec] : host_->windows) out.push_back(label);
  return out;
}

std::expected<void, std::string> AppHandle::show(std::string_view label) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_widget_show(GTK_WIDGET((*rec)->window));
  return {};
}

std::expected<void, std::string> AppHandle::hide(std::string_view label) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_widget_hide(GTK_WIDGET((*rec)->window));
  return {};
}

std::expected<void, std::string> AppHandle::set_focus(std::string_view label) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_window_present((*rec)->window);
  return {};
}

std::expected<void, std::string> AppHandle::close(std::string_view label) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_window_close((*rec)->window);
  return {};
}

std::expected<void, std::string> AppHandle::set_always_on_top(std::string_view label,
                                                              bool on_top) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_window_set_keep_above((*rec)->window, on_top ? TRUE : FALSE);
  return {};
}

std::expected<void, std::string> AppHandle::set_title(std::string_view label,
                                                      std::string_view title) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  gtk_window_set_title((*rec)->window, std::string(title).c_str());
  return {};
}

std::expected<void, std::string> AppHandle::set_size(std::string_view label, Size physical) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET((*rec)->window)));
  gtk_window_resize((*rec)->window, std::max(1, physical.width / scale),
                    std::max(1, physical.height / scale));
  return {};
}

std::expected<void, std::string> AppHandle::set_position(std::string_view label,
                                                         Position physical) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET((*rec)->window)));
  gtk_window_move((*rec)->window, physical.x / scale, physical.y / scale);
  return {};
}

std::expected<Size, std::string> AppHandle::inner_size(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET((*rec)->window));
  int w = 0, h = 0;
  gtk_window_get_size((*rec)->window, &w, &h);
  return Size{w * scale, h * scale};
}

std::expected<Size, std::string> AppHandle::outer_size(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  GtkWidget* widget = GTK_WIDGET((*rec)->window);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !gtk_widget_get_realized(widget)) {
    // Not on screen yet: no frame around it either.
    int w = 0, h = 0;
    gtk_window_get_size((*rec)->window, &w, &h);
    return Size{w * scale, h * scale};
  }
  // The frame rectangle takes in the title bar and borders the desktop draws.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return Size{frame.width * scale, frame.height * scale};
}

std::expected<Position, std::string> AppHandle::inner_position(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  GtkWidget* widget = GTK_WIDGET((*rec)->window);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr || !gtk_widget_get_realized(widget)) {
    int x = 0, y = 0;
    gtk_window_get_position((*rec)->window, &x, &y);
    return Position{x * scale, y * scale};
  }
  // The page's top-left corner on the screen: the toplevel's origin inside its frame,
  // then the web view's place inside the toplevel.
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int dx = 0, dy = 0;
  if (gtk_widget_translate_coordinates(GTK_WIDGET((*rec)->view), widget, 0, 0, &dx, &dy)) {
    x += dx;
    y += dy;
  }
  return Position{x * scale, y * scale};
}

std::expected<Position, std::string> AppHandle::outer_position(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET((*rec)->window));
  int x = 0, y = 0;
  gtk_window_get_position((*rec)->window, &x, &y);
  return Position{x * scale, y * scale};
}

std::expected<std::string, std::string> AppHandle::title(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  const char* t = gtk_window_get_title((*rec)->window);
  return std::string(t != nullptr ? t : "");
}

std::expected<bool, std::string> AppHandle::is_visible(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  return gtk_widget_get_visible(GTK_WIDGET((*rec)->window)) != FALSE;
}

std::expected<void, std::string> AppHandle::evaluate_script(std::string_view label,
                                                            std::string_view script) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  webkit_web_view_evaluate_javascript((*rec)->view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void AppHandle::on_window_event(std::string_view label, WindowEventHandler handler) {
  if (!host_ || !handler) return;
  if (host_->on_gtk_thread()) {
    host_->window_handlers[std::string(label)].push_back(std::move(handler));
    return;
  }
  std::weak_ptr<Host> weak = host_;
  post_to_main([weak, label = std::string(label), handler = std::move(handler)]() mutable {
    if (auto host = weak.lock()) host->window_handlers[label].push_back(std::move(handler));
  });
}

const Identity& AppHandle::identity() const {
  static const Identity kNone{};
  return host_ ? host_->ctx.identity : kNone;
}

void AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) {
  if (!host_) return;
  std::lock_guard lock(host_->state_mutex);
  host_->managed[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  if (!host_) return nullptr;
  std::lock_guard lock(host_->state_mutex);
  auto it = host_->managed.find(type);
  return it == host_->managed.end() ? nullptr : it->second;
}

// ---- signals ------------------------------------------------------------------------------

namespace {
// The application a signal ends (the one built last), and an exit asked for by a signal
// before there was one. Touched on the window thread only: GLib dispatches the signal's
// source from the main context, never inside the signal handler.
std::weak_ptr<Host> g_signalled_host;
std::optional<int> g_early_exit;
}  // namespace

void exit_on_signal(int signal, int code) {
  g_unix_signal_add_full(
      G_PRIORITY_HIGH, signal,
      [](gpointer data) -> gboolean {
        const int exit_code = GPOINTER_TO_INT(data);
        if (auto host = g_signalled_host.lock()) {
          host->request_exit(exit_code);
        } else if (!g_early_exit) {
          g_early_exit = exit_code;
        }
        return G_SOURCE_CONTINUE;
      },
      GINT_TO_POINTER(code), nullptr);
}

// ---- App and AppBuilder -----------------------------------------------------------------

App::App(std::shared_ptr<Host> host) : host_(std::move(host)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (host_) host_->shutdown();
}

AppHandle App::handle() const { return AppHandle(host_); }

std::optional<int> App::exit_code() const {
  if (!host_ || !host_->exit_requested.load()) return std::nullopt;
  return host_->exit_code.load();
}

std::optional<std::chrono::steady_clock::time_point> App::exit_requested_at() const {
  if (!host_) return std::nullopt;
  const std::int64_t at = host_->exit_requested_at.load();
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

int App::run() {
  if (!host_ || !host_->on_gtk_thread() || host_->loop == nullptr) return 1;
  if (!host_->exit_requested.load()) g_main_loop_run(host_->loop);
  return host_->exit_code.load();
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(AppContext context) {
  if (!context.identity.product_name.empty()) {
    g_set_prgname(context.identity.product_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto host = std::make_shared<Host>();
  host->gtk_thread = std::this_thread::get_id();
  host->ctx = std::move(context);
  host->bridge = Bridge(host->ctx.security);
  host->handler = std::move(handler_);
  host->loop = g_main_loop_new(nullptr, FALSE);
  g_signalled_host = host;
  if (g_early_exit) host->request_exit(*std::exchange(g_early_exit, std::nullopt));
  if (auto r = host->init_web_context(); !r) return std::unexpected(r.error());
  App app(host);
  // Copy the configs first: creating a window must not hold references into ctx.
  std::vector<WindowConfig> configs = host->ctx.windows;
  for (const auto& cfg : configs) {
    if (auto r = host->create_window(cfg); !r) return std::unexpected(r.error());
  }
  if (setup_) {
    AppHandle handle = app.handle();
    std::expected<void, std::string> r;
    try {
      r = setup_(handle);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    if (!r) return std::unexpected("setup failed: " + r.error());
  }
  return app;
}

}  // namespace kestrova_platform::webview
