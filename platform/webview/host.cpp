// Everything that touches GTK, WebKit and libsoup lives in this file.
#include "platform/webview/app.h"
#include "platform/webview/bridge_script.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kestrova_platform::webview {

namespace {

// Indent -1 gives single-line text. The replace handler turns invalid UTF-8 inside strings into
// U+FFFD instead of throwing, so serialising a payload or a reply cannot fail on bad bytes.
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Caps log text at 200 bytes. For example, a 250-byte URI becomes its first 200 bytes followed by
// an ellipsis, while a 200-byte one is returned whole.
std::string shorten(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "…";
}

void log_line(const std::string& line) { std::fprintf(stderr, "[webview] %s\n", line.c_str()); }

// Queues `fn` on the default main context. Never runs it in place: g_main_context_invoke
// would run it on the calling thread whenever the context is momentarily unowned.
void post_to_main(std::function<void()> fn) {
  // The function is boxed on the heap and owned by the source. The destroy notify deletes it once
  // the source is removed, which happens right after its single run because the callback returns
  // G_SOURCE_REMOVE.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Raises the source from the idle priority to G_PRIORITY_DEFAULT, so queued work is dispatched
  // alongside ordinary events rather than waiting for the loop to go idle.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // A null context means the default main context, which the GTK thread runs, so the work lands on
  // that thread whichever thread posted it.
  g_source_attach(source, nullptr);
  // After attaching, the context holds its own reference, so dropping this one leaves the source
  // alive until it has run.
  g_source_unref(source);
}

// Builds 32 hex digits, each taken from the low 4 bits of one random_device draw, for 128 bits in
// all. The token is baked into a window's bridge script and compared in handle_message.
std::string random_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 0xF];
  return out;
}

// Accepts the origin itself, or the origin followed by '/', '?' or '#'. So the origin plus
// "/index.html" or "?x" passes, but the origin plus ".other" or ":8080" fails, because the
// character after the origin must be a separator.
bool is_app_uri(std::string_view uri) {
  std::string origin(kAppOrigin);
  return uri == origin || (uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
                           (uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
                            uri[origin.size()] == '#'));
}

// Read-only queries every granted window may make.
constexpr std::string_view kReadOnlyOps[] = {"inner_size",    "outer_size", "inner_position",
                                            "outer_position", "scale_factor", "title",
                                            "is_visible"};

}  // namespace

// Per-window record, owned by Host::windows through a unique_ptr. Its address is the user data of
// every GTK and WebKit signal connected in create_window, so it must outlive those connections;
// on_destroy disconnects them before the record is freed.
struct WindowRec {
  // Back-pointer that lets the static signal callbacks reach their Host.
  Host* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Secret that the page's bridge script must echo back in every call.
  std::string token;
  // last_size, last_position and have_geometry hold the last geometry seen by geometry_changed, so
  // resize and move events fire only on change.
  Size last_size{};
  Position last_position{};
  bool have_geometry = false;
};

// Owned through shared_ptr (build uses make_shared). shared_from_this and weak_from_this depend on
// that ownership: closures queued on the main loop hold weak pointers and do nothing once the Host
// is gone.
class Host : public std::enable_shared_from_this<Host> {
 public:
  AppContext ctx;
  CommandHandler handler;
  // The thread that called AppBuilder::build. Window operations and window queries succeed only on
  // it.
  std::thread::id gtk_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  // Keyed by label, not by window. Entries are cleared only in shutdown, so handlers registered
  // for a label also fire for a later window given the same label.
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> window_handlers;
  // exit_code and exit_requested are atomics because request_exit may be reached from other
  // threads while run reads them.
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  // Set once by shutdown. It stops re-entry, and while set, on_destroy fires no Destroyed event
  // and requests no exit, and post_event_text skips delivery.
  bool shutting_down = false;

  // Guards only managed, so put_state and get_state may be called from any thread.
  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  // App::~App also calls shutdown; the shutting_down flag makes the second call a no-op.
  ~Host() { shutdown(); }

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  // shared_from_this throws std::bad_weak_ptr if the Host is not owned by a shared_ptr.
  AppHandle handle() { return AppHandle(shared_from_this()); }

  WindowRec* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Checks the thread first, so a call from another thread is refused even when the label exists.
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
    // The per-application directory name is the identifier, falling back to the product name when
    // the identifier is empty.
    const std::string& id = ctx.identity.identifier.empty() ? ctx.identity.product_name
                                                            : ctx.identity.identifier;
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    // 0700 keeps the stored page data and cache readable only by the user.
    g_mkdir_with_parents(data_dir, 0700);
    g_mkdir_with_parents(cache_dir, 0700);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    // The context keeps its own reference to the data manager, so the local one is dropped right
    // away.
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    std::string scheme(kAppScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Marking the scheme secure makes its pages secure contexts, and CORS-enabled lets them make
    // fetch-style requests to it. The scheme handler then routes every request for it to serve().
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Host::on_scheme_request,
                                           this, nullptr);

    // One settings object is shared by every web view this Host creates.
    settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Local storage is kept in the data directory chosen above; shutdown destroys the windows so
    // that WebKit writes it out.
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);

    // The icon is used only when the buffer holds exactly width × height × 4 bytes; a 32×32 icon,
    // for example, needs 4096. Otherwise icon stays null and windows get no icon.
    if (ctx.icon && ctx.icon->width > 0 && ctx.icon->height > 0 &&
        ctx.icon->rgba.size() == static_cast<std::size_t>(ctx.icon->width) *
                                     static_cast<std::size_t>(ctx.icon->height) * 4) {
      // g_bytes_new copies the pixels, so the pixbuf does not depend on ctx.icon staying alive.
      GBytes* bytes = g_bytes_new(ctx.icon->rgba.data(), ctx.icon->rgba.size());
      // RGB with alpha, 8 bits per sample, and a row stride of width × 4 bytes to match the
      // tightly packed RGBA buffer.
      icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon->width,
                                       ctx.icon->height, ctx.icon->width * 4);
      // The pixbuf holds its own reference to the bytes.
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
    // Cleared only after the windows are gone, so no handler outlives the teardown.
    window_handlers.clear();
    if (settings != nullptr) g_object_unref(settings);
    if (icon != nullptr) g_object_unref(icon);
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
    // The pointers are nulled so run() sees no loop afterwards and returns 1.
    settings = nullptr;
    icon = nullptr;
    web_context = nullptr;
    loop = nullptr;
  }

  // ---- windows ------------------------------------------------------------------

  std::expected<void, std::string> create_window(const WindowConfig& cfg) {
    // Runs the same checks as window_for_op, and also refuses an empty label or a label already in
    // use.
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

    // The record is built before any widget exists so that its address can be handed to the signal
    // connections. Moving the unique_ptr into the map later does not move the record itself.
    auto rec = std::make_unique<WindowRec>();
    rec->host = this;
    rec->label = cfg.label;
    rec->token = random_token();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string handler_name(kMessageHandlerName);
    // The null world name registers the handler in the default script world, where the injected
    // bridge script runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, handler_name.c_str(), nullptr);
    // The detailed signal name limits the connection to messages sent to this handler name.
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&Host::on_script_message), rec.get());
    // The script carries this window's label and token. It is injected into the top frame only, at
    // document start, so it runs before the page's own scripts and subframes never receive the
    // token.
    std::string script = bridge_script(rec->label, rec->token);
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, user_script);
    webkit_user_script_unref(user_script);

    // Every view shares the Host's web context and settings but has its own content manager, so
    // each window's bridge carries its own token.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, "settings", settings,
                                              nullptr));
    g_object_unref(ucm);  // the view holds it
    rec->view = view;
    // Policy, create and drag signals all get the record as data; on_destroy disconnects them by
    // that same pointer.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Host::on_decide_policy), rec.get());
    g_signal_connect(view, "create", G_CALLBACK(&Host::on_create), rec.get());
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Host::on_drag_motion), rec.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Host::on_drag_drop), rec.get());

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    rec->window = window;
    gtk_window_set_title(window, cfg.title.c_str());
    // Clamps zero or negative configured sizes to 1, because GTK needs a positive default size.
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
    // When focused is false, mapping the window does not take the keyboard focus.
    gtk_window_set_focus_on_map(window, cfg.focused ? TRUE : FALSE);
    if (cfg.position) gtk_window_move(window, cfg.position->x, cfg.position->y);
    if (icon != nullptr) gtk_window_set_icon(window, icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // delete-event lets CloseRequested handlers veto a close, destroy tears the record down, and
    // configure-event tracks geometry.
    g_signal_connect(window, "delete-event", G_CALLBACK(&Host::on_delete), rec.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&Host::on_destroy), rec.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&Host::on_configure), rec.get());

    // The record is inserted before loading and showing, so configure events triggered by showing
    // find it through find(label) in geometry_changed.
    windows.emplace(cfg.label, std::move(rec));
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    // Visible and focused windows are presented (shown, raised and focused). Visible but unfocused
    // windows are only shown. Invisible windows stay hidden until show() is called.
    if (cfg.visible) {
      if (cfg.focused) {
        gtk_window_present(window);
      } else {
        gtk_widget_show(GTK_WIDGET(window));
      }
    }
    return {};
  }

  void fire(WindowEvent& event) {
    // Only the handlers registered for event.label run.
    auto it = window_handlers.find(event.label);
    if (it == window_handlers.end()) return;
    AppHandle app = handle();
    // Iterates over a copy, so a handler that registers more handlers for this label does not
    // invalidate the loop; the new ones run from the next event onward.
    auto handlers = it->second;  // a handler may register further handlers
    for (auto& h : handlers) {
      // Each handler is isolated: a std::exception is logged and the remaining handlers still run.
      try {
        h(app, event);
      } catch (const std::exception& e) {
        log_line("window event handler failed: " + std::string(e.what()));
      }
    }
  }

  // ---- events to the page ---------------------------------------------------------

  void deliver(const std::string& script, const WindowRec* only) {
    // A null only means every window; otherwise only the matching record gets the script.
    // Evaluation is fire-and-forget, with no result callback.
    for (auto& [label, rec] : windows) {
      if (only != nullptr && rec.get() != only) continue;
      webkit_web_view_evaluate_javascript(rec->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  void post_event(std::string_view target, std::string_view event, const Json& payload) {
    post_event_text(target, event, dump_json(payload));
  }

  // The script is built on the calling thread and delivered on the main thread. deliver is given
  // no window, so every window runs the script and the target travels only inside the script text.
  // The weak pointer and shutting_down check make a delivery queued after teardown a no-op.
  void post_event_text(std::string_view target, std::string_view event, const std::string& payload_json) {
    std::string script = event_dispatch_script(event, target, payload_json);
    std::weak_ptr<Host> weak = weak_from_this();
    post_to_main([weak, script = std::move(script)] {
      if (auto host = weak.lock(); host && !host->shutting_down) host->deliver(script, nullptr);
    });
  }

  // ---- the bridge -----------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    // Returning TRUE tells WebKit this handler owns the reply, which is answered later through
    // make_reply's closure.
    auto* rec = static_cast<WindowRec*>(data);
    rec->host->handle_message(*rec, value, reply);
    return TRUE;
  }

  // Takes references on the JavaScript context and the reply so both survive until the outcome
  // arrives, possibly on another thread. The closure posted to the main thread drops them after
  // answering.
  static Reply make_reply(const std::string& command, JSCValue* value,
                          WebKitScriptMessageReply* reply) {
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    return Reply::make(command, [js, reply](CallOutcome outcome) {
      // Serialise here, on the completing thread; JavaScriptCore is touched only on
      // the window thread.
      bool ok = outcome.has_value();
      // Both results are reduced to plain text before crossing threads: JSON for success, the
      // error string for failure.
      std::string text = ok ? dump_json(*outcome) : std::move(outcome.error());
      post_to_main([js, reply, ok, text = std::move(text)] {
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

  // The command is extracted and the Reply made before any check, so every refusal answers the
  // page and names the command. The checks run in order: the document is on the app origin, the
  // token matches, the command is non-empty, the args parse.
  void handle_message(WindowRec& rec, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    Json message;
    if (jsc_value_is_object(value)) {
      // A message that is not an object, or that fails to serialise or parse, leaves message as
      // null; the token check then refuses it.
      gchar* text = jsc_value_to_json(value, 0);
      if (text != nullptr) {
        // The false argument disables exceptions, so bad text yields a discarded value instead of
        // throwing.
        message = Json::parse(text, nullptr, false);
        g_free(text);
      }
    }
    std::string command;
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
      command = message["cmd"].get<std::string>();
    }
    Reply reply = make_reply(command, value, raw_reply);

    const char* uri = webkit_web_view_get_uri(rec.view);
    // Refuses calls whose current document is not on the app origin, for example after a page load
    // the navigation lock did not catch.
    if (uri == nullptr || !is_app_uri(uri)) {
      log_line("call refused from " + shorten(uri ? uri : "(no document)"));
      reply.reject("Call refused: the document is not the application's own");
      return;
    }
    const Json* token = message.is_object() && message.contains("token") ? &message["token"]
                                                                           : nullptr;
    // The token must be a string equal to this window's own token. A missing or non-string token
    // is refused the same way.
    if (token == nullptr || !token->is_string() || token->get<std::string>() != rec.token) {
      log_line("call refused in window " + rec.label + ": not from the window's own page");
      reply.reject("Call refused: not from the application's page");
      return;
    }
    if (command.empty()) {
      reply.reject("Call refused: a call names its command in \"cmd\"");
      return;
    }
    // The bridge sends the arguments as JSON text, so their members keep their order.
    Json args = Json::object();
    // A missing or null args value becomes an empty object. A string is parsed, and the string
    // "null" also leaves the empty object. Any other JSON value is used as it stands.
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
      if (it->is_string()) {
        Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
        if (parsed.is_discarded()) {
          reply.reject("Call refused: the arguments are not JSON");
          return;
        }
        if (!parsed.is_null()) args = std::move(parsed);
      } else {
        args = *it;
      }
    }

    // The prefix is stripped and the rest names the operation, so a command of the prefix plus
    // "set_title" runs op "set_title".
    if (command.starts_with(kWindowOpPrefix)) {
      reply.complete(window_op(rec, command.substr(kWindowOpPrefix.size()), args));
      return;
    }
    Invocation call{rec.label, command, std::move(args)};
    bool handled = false;
    try {
      // With no handler installed, handled stays false and the command is reported as not found. A
      // handler returning true owns the reply and may complete it later.
      if (handler) {
        AppHandle app = handle();
        handled = handler(app, call, reply);
      }
    } catch (const std::exception& e) {
      reply.reject(e.what());
      return;
    }
    if (!handled) reply.reject("Command " + command + " not found");
  }

  // First the window's label must appear in window_labels, or nothing is allowed. Then read-only
  // queries pass, and any other op must be listed in window_permissions. For a listed window,
  // "title" passes, while "close" needs "close" in the permissions.
  bool window_granted(const WindowRec& rec, std::string_view op) const {
    const auto& sec = ctx.security;
    if (std::find(sec.window_labels.begin(), sec.window_labels.end(), rec.label) ==
        sec.window_labels.end()) {
      return false;
    }
    if (std::find(std::begin(kReadOnlyOps), std::end(kReadOnlyOps), op) != std::end(kReadOnlyOps)) {
      return true;
    }
    return std::find(sec.window_permissions.begin(), sec.window_permissions.end(), op) !=
           sec.window_permissions.end();
  }

  // The grant check runs before the op is recognised, so an unknown op fails as "not allowed"
  // unless it is listed in the permissions, and only then as "not supported".
  CallOutcome window_op(WindowRec& rec, const std::string& op, const Json& args) {
    if (!window_granted(rec, op)) {
      return std::unexpected("window." + op + " not allowed on window " + rec.label);
    }
    // Accepts any JSON number, integer or floating, as a double; anything else counts as missing.
    auto number = [&](const char* key) -> std::optional<double> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    auto bad_args = [&](const char* what) {
      return std::unexpected("invalid args for window." + op + ": " + what);
    };
    // Operations without a result answer the page with JSON null.
    auto to_outcome = [](std::expected<void, std::string> r) -> CallOutcome {
      if (!r) return std::unexpected(r.error());
      return Json(nullptr);
    };
    const std::string& label = rec.label;
    // Calls go through AppHandle, which checks the thread and the label again.
    AppHandle app = handle();
    if (op == "set_title") {
      auto it = args.find("title");
      if (it == args.end() || !it->is_string()) return bad_args("title must be a string");
      return to_outcome(app.set_title(label, it->get<std::string>()));
    }
    if (op == "set_always_on_top") {
      auto it = args.find("alwaysOnTop");
      if (it == args.end() || !it->is_boolean()) return bad_args("alwaysOnTop must be a boolean");
      return to_outcome(app.set_always_on_top(label, it->get<bool>()));
    }
    if (op == "set_size") {
      auto w = number("width");
      auto h = number("height");
      // Range checks run before the int casts so the casts cannot overflow; fractions are
      // truncated, so a width of 800.7 becomes 800.
      if (!w || !h || *w < 1 || *h < 1 || *w > 100000 || *h > 100000) {
        return bad_args("width and height must be positive numbers");
      }
      return to_outcome(app.set_size(label, Size{static_cast<int>(*w), static_cast<int>(*h)}));
    }
    if (op == "set_position") {
      auto x = number("x");
      auto y = number("y");
      if (!x || !y || *x < -100000 || *y < -100000 || *x > 100000 || *y > 100000) {
        return bad_args("x and y must be numbers");
      }
      return to_outcome(
          app.set_position(label, Position{static_cast<int>(*x), static_cast<int>(*y)}));
    }
    if (op == "inner_size" || op == "outer_size") {
      auto s = op == "inner_size" ? app.inner_size(label) : app.outer_size(label);
      if (!s) return std::unexpected(s.error());
      return Json{{"width", s->width}, {"height", s->height}};
    }
    if (op == "inner_position" || op == "outer_position") {
      auto p = op == "inner_position" ? app.inner_position(label) : app.outer_position(label);
      if (!p) return std::unexpected(p.error());
      return Json{{"x", p->x}, {"y", p->y}};
    }
    // The integer GTK scale factor, for example 2 on a doubled display.
    if (op == "scale_factor") return Json(gtk_widget_get_scale_factor(GTK_WIDGET(rec.window)));
    if (op == "title") {
      auto t = app.title(label);
      if (!t) return std::unexpected(t.error());
      return Json(*t);
    }
    if (op == "is_visible") {
      auto v = app.is_visible(label);
      if (!v) return std::unexpected(v.error());
      return Json(*v);
    }
    // close goes through gtk_window_close, so it raises delete-event and CloseRequested handlers
    // can still veto it.
    if (op == "close") return to_outcome(app.close(label));
    if (op == "hide") return to_outcome(app.hide(label));
    if (op == "show") return to_outcome(app.show(label));
    return std::unexpected("window." + op + " is not supported");
  }

  // ---- custom scheme ----------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Host*>(data)->serve(request);
  }

  // Serves only the host "localhost" with GET, or with no method reported. Any other host or
  // method, an unparsable URI, or an asset the store does not have ends with a not-found error.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // G_URI_FLAGS_ENCODED keeps percent-escapes in the path as sent, so assets.serve receives the
    // encoded path.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    std::optional<ServedAsset> asset;
    if (parsed != nullptr) {
      const char* host = g_uri_get_host(parsed);
      const char* method = webkit_uri_scheme_request_get_http_method(request);
      bool method_ok = method == nullptr || g_strcmp0(method, "GET") == 0;
      if (host != nullptr && g_ascii_strcasecmp(host, "localhost") == 0 && method_ok) {
        asset = ctx.assets.serve(g_uri_get_path(parsed), ctx.security.csp);
      }
      g_uri_unref(parsed);
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body is moved into a heap string that the GBytes owns and deletes when its last
    // reference goes, so the asset is not copied again.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gsize length = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // The header list replaces the content type set above, so it carries it again.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    // Stops the engine from guessing a different type than the one declared.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->csp) {
      soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request now holds what it needs, so the local references to the response, the stream and
    // the bytes are dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- navigation lock, new windows, dropped files -------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    // Returning FALSE leaves response decisions to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw != nullptr ? raw : "";
    // Only navigation actions to the app origin are allowed. New-window actions are refused even
    // when they point at the app origin, and so is every other URI; a link to an outside site, for
    // example, is ignored and raises NavigationRefused with that URI.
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
    // TRUE because a decision has been made, so WebKit applies no default of its own.
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // A null widget tells WebKit that no view was created for the request.
    return nullptr;  // pages never open windows of their own
  }

  // Drags from outside the application (files, links) are refused; drags inside the
  // page keep working.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
    // A non-null source widget means the drag started inside this process, so the web view handles
    // it as usual.
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    // An empty action refuses the drop target while the drag hovers.
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer) {
    if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    // Ends the drop as failed without delivering any data.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }

  // ---- window events -------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Handlers may set prevent_close; returning TRUE then stops GTK from destroying the window.
    auto* rec = static_cast<WindowRec*>(data);
    WindowEvent event{WindowEventKind::CloseRequested, rec->label};
    rec->host->fire(event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    Host* host = rec->host;
    // Disconnects every handler that uses this record as data, on the view, its content manager
    // and the window, before the record is freed, so no later signal reaches freed memory.
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(rec->view), rec);
    g_signal_handlers_disconnect_by_data(rec->window, rec);
    std::string label = rec->label;
    // The extracted node owns the record until this function returns, so rec and host stay usable
    // while the handlers fire.
    auto node = host->windows.extract(label);  // keeps the record alive until we return
    if (!host->shutting_down) {
      WindowEvent event{WindowEventKind::Destroyed, label};
      host->fire(event);
      // Closing the last window outside shutdown ends the loop with exit code 0.
      if (host->windows.empty()) host->request_exit(0);
    }
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->host->geometry_changed(*rec);
    // FALSE lets GTK go on with its own handling of the configure event.
    return FALSE;
  }

  // Converts GTK's logical size and position to physical pixels; for example, 800×600 at scale 2
  // becomes 1600×1200. The first call reports both a resize and a move. Each change goes first to
  // this window's page and then to the window handlers.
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
      deliver(event_dispatch_script(kResizeEvent, label,
                                    dump_json(Json{{"width", size.width}, {"height", size.height}})),
              &rec);
      WindowEvent event{WindowEventKind::Resized, label, size};
      fire(event);
    }
    // Looked up again because a Resized handler may have closed the window, which erases the
    // record and would leave rec dangling.
    WindowRec* still = find(label);
    if (moved && still != nullptr) {
      deliver(event_dispatch_script(kMoveEvent, label,
                                    dump_json(Json{{"x", position.x}, {"y", position.y}})),
              still);
      WindowEvent event{WindowEventKind::Moved, label};
      event.position = position;
      fire(event);
    }
  }

  // The code and flag are stored before the quit is queued, so a request made before run() starts
  // makes run() return at once. A later call overwrites the code.
  void request_exit(int code) {
    exit_code.store(code);
    exit_requested.store(true);
    std::weak_ptr<Host> weak = weak_from_this();
    post_to_main([weak] {
      // The weak pointer keeps a quit queued after the Host is gone from doing anything.
      if (auto host = weak.lock(); host && host->loop != nullptr) g_main_loop_quit(host->loop);
    });
  }
};

// ---- AppHandle ---------------------------------------------------------------------------

namespace {
std::unexpected<std::string> no_app() { return std::unexpected(std::string("no application")); }
}  // namespace

void AppHandle::emit(std::string_view event, const Json& payload) {
  // An empty target string is passed for a broadcast.
  if (host_) host_->post_event({}, event, payload);
}

void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (host_) host_->post_event(label, event, payload);
}

void AppHandle::emit_text_to(std::string_view label, std::string_view event, std::string payload_json) {
  // The payload text is passed on as it is, with no check that it is JSON.
  if (host_) host_->post_event_text(label, event, payload_json);
}

void AppHandle::exit(int code) {
  if (host_) host_->request_exit(code);
}

// Needs no Host: the work goes straight to the default main context.
void AppHandle::run_on_main_thread(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool AppHandle::on_main_thread() const { return host_ && host_->on_gtk_thread(); }

std::expected<void, std::string> AppHandle::create_window(const WindowConfig& config) {
  if (!host_) return no_app();
  return host_->create_window(config);
}

// Answers false off the GTK thread rather than reporting an error.
bool AppHandle::has_window(std::string_view label) const {
  return host_ && host_->on_gtk_thread() && host_->find(label) != nullptr;
}

// Labels come out sorted, because the map is ordered. Off the GTK thread the list is empty.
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

// Presenting shows, raises and focuses the window.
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

// Converts physical pixels to GTK's logical units by integer division, for example 1601 at scale 2
// gives 800. The result is clamped to at least 1.
std::expected<void, std::string> AppHandle::set_size(std::string_view label, Size physical) {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  // max(1, …) keeps the division from ever using a zero scale.
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET((*rec)->window)));
  gtk_window_resize((*rec)->window, std::max(1, physical.width / scale),
                    std::max(1, physical.height / scale));
  return {};
}

// Position has no clamp, and the integer division truncates toward zero, so -3 at scale 2 gives
// -1.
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
  // The window's size excluding the frame, in logical units.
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
  // Frame extents are in logical units and are scaled like the other results.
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
  // Before the window is realised there is no GdkWindow to ask, so the position GTK has stored is
  // used.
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
  // If the translation fails, the toplevel's origin is returned alone.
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
  // GTK's own idea of the window position, which includes the frame.
  gtk_window_get_position((*rec)->window, &x, &y);
  return Position{x * scale, y * scale};
}

std::expected<std::string, std::string> AppHandle::title(std::string_view label) const {
  if (!host_) return no_app();
  auto rec = host_->window_for_op(label);
  if (!rec) return std::unexpected(rec.error());
  const char* t = gtk_window_get_title((*rec)->window);
  // A window with no title yields an empty string.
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
  // The explicit length means the string_view need not be null-terminated.
  webkit_web_view_evaluate_javascript((*rec)->view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void AppHandle::on_window_event(std::string_view label, WindowEventHandler handler) {
  if (!host_ || !handler) return;
  // On the GTK thread the handler is added at once. From other threads it is queued, so it only
  // takes effect once the loop runs it, and it is dropped if the Host is gone by then.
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
  // Without a Host, a static empty identity is returned so the reference stays valid.
  static const Identity kNone{};
  return host_ ? host_->ctx.identity : kNone;
}

void AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) {
  if (!host_) return;
  std::lock_guard lock(host_->state_mutex);
  // One value per type; storing again under a type replaces the earlier value.
  host_->managed[type] = std::move(value);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  if (!host_) return nullptr;
  std::lock_guard lock(host_->state_mutex);
  auto it = host_->managed.find(type);
  return it == host_->managed.end() ? nullptr : it->second;
}

// ---- App and AppBuilder -----------------------------------------------------------------

App::App(std::shared_ptr<Host> host) : host_(std::move(host)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

// Tears the windows and GTK objects down. The Host object itself lives on while any AppHandle
// still holds it.
App::~App() {
  if (host_) host_->shutdown();
}

AppHandle App::handle() const { return AppHandle(host_); }

// Returns 1 when there is no Host, when it is called off the build thread, or when the loop is
// gone after shutdown.
int App::run() {
  if (!host_ || !host_->on_gtk_thread() || host_->loop == nullptr) return 1;
  // Skips the loop when exit was already requested, for example from the setup hook, and returns
  // the stored code.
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

// Steps run in order: program names, GTK, the Host and its web context, the configured windows,
// then the setup hook. A failing step returns an error, and the App goes out of scope and shuts
// down whatever was already created.
std::expected<App, std::string> AppBuilder::build(AppContext context) {
  if (!context.identity.product_name.empty()) {
    g_set_prgname(context.identity.product_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
  }
  // gtk_init_check fails instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto host = std::make_shared<Host>();
  // Recorded before any window is created, because create_window checks it.
  host->gtk_thread = std::this_thread::get_id();
  host->ctx = std::move(context);
  host->handler = std::move(handler_);
  host->loop = g_main_loop_new(nullptr, FALSE);
  if (auto r = host->init_web_context(); !r) return std::unexpected(r.error());
  // The App is created before the windows, so an early return still runs ~App and destroys the
  // windows already made.
  App app(host);
  // Copy the configs first: creating a window must not hold references into ctx.
  std::vector<WindowConfig> configs = host->ctx.windows;
  for (const auto& cfg : configs) {
    // The first failing config aborts the build; the windows created before it are torn down with
    // the App.
    if (auto r = host->create_window(cfg); !r) return std::unexpected(r.error());
  }
  if (setup_) {
    AppHandle handle = app.handle();
    std::expected<void, std::string> r;
    // Exceptions thrown by the hook are turned into the same "setup failed" error as a returned
    // failure.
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
