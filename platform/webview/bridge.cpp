/*
 * Checks and routes calls posted by the page, and prepares what goes back to it. read_page_message
 * parses the posted JSON and takes its "cmd". Bridge::handle refuses a call unless the document is
 * on the app origin, the message carries the window's token and names a command with parseable
 * arguments; it then sends commands with kWindowOpPrefix to window_op and all others to the
 * CommandRoute. window_op checks the grant against the SecurityConfig labels and permissions and
 * maps each operation onto WindowControl. The remaining helpers turn outcomes into reply text,
 * make window tokens, build resize and move notices, and pick which windows receive an event.
 */
#include "platform/webview/bridge.h"

#include "platform/webview/bridge_script.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <random>

namespace kestrova_platform::webview {

namespace {

// Read-only queries every granted window may make.
constexpr std::string_view kReadOnlyOps[] = {"inner_size",    "outer_size", "inner_position",
                                            "outer_position", "scale_factor", "title",
                                            "is_visible"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Parsing does not throw: malformed text yields a discarded value and no text leaves the body
// null; either way the command stays empty and handle refuses the call at the token check.
PageMessage read_page_message(std::optional<std::string_view> json_text) {
  PageMessage message;
  if (json_text) message.body = Json::parse(*json_text, nullptr, false);
  const Json& body = message.body;
  if (body.is_object() && body.contains("cmd") && body["cmd"].is_string()) {
    message.command = body["cmd"].get<std::string>();
  }
  return message;
}

void Bridge::handle(const CallOrigin& origin, PageMessage message, Reply reply,
                    WindowControl& windows, const CommandRoute& route) const {
  // The origin is checked first, so a call from a foreign document is refused before its body is
  // looked at.
  if (!origin.document || !is_app_uri(*origin.document)) {
    log_line("call refused from " + shorten(origin.document ? *origin.document : "(no document)"));
    reply.reject("Call refused: the document is not the application's own");
    return;
  }
  const Json& body = message.body;
  const Json* token = body.is_object() && body.contains("token") ? &body["token"] : nullptr;
  // The token must equal this window's token exactly; a missing, non-string or different token is
  // refused.
  if (token == nullptr || !token->is_string() || token->get<std::string>() != origin.window_token) {
    log_line("call refused in window " + std::string(origin.window_label) +
             ": not from the window's own page");
    reply.reject("Call refused: not from the application's page");
    return;
  }
  const std::string& command = message.command;
  if (command.empty()) {
    reply.reject("Call refused: a call names its command in \"cmd\"");
    return;
  }
  // The bridge script sends the arguments as JSON text, so their members keep their order.
  Json args = Json::object();
  // Absent or null args, or a string that parses to null, leave the empty object; a string is
  // parsed as JSON, and any other JSON value is used as it is.
  if (auto it = body.find("args"); it != body.end() && !it->is_null()) {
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

  const std::string label(origin.window_label);
  // Window operations are answered here and never reach the route.
  if (command.starts_with(kWindowOpPrefix)) {
    reply.complete(window_op(windows, label, command.substr(kWindowOpPrefix.size()), args));
    return;
  }
  Invocation call{label, command, std::move(args)};
  bool handled = false;
  // An exception derived from std::exception becomes a rejection with its text; an empty route
  // leaves handled false, so every other command is "not found".
  try {
    if (route) handled = route(call, reply);
  } catch (const std::exception& e) {
    reply.reject(e.what());
    return;
  }
  if (!handled) reply.reject("Command " + command + " not found");
}

// The label must be listed first; read-only queries are then allowed, and every other operation
// must be named in window_permissions. An unlisted operation is refused here as "not allowed"
// before window_op can call it unsupported.
bool Bridge::granted(std::string_view label, std::string_view op) const {
  if (!contains(security_.window_labels, label)) return false;
  if (std::find(std::begin(kReadOnlyOps), std::end(kReadOnlyOps), op) != std::end(kReadOnlyOps)) {
    return true;
  }
  return contains(security_.window_permissions, op);
}

CallOutcome Bridge::window_op(WindowControl& windows, const std::string& label,
                              const std::string& op, const Json& args) const {
  if (!granted(label, op)) {
    return std::unexpected("window." + op + " not allowed on window " + label);
  }
  // Accepts any JSON number, integer or floating, read as a double.
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto bad_args = [&](const char* what) {
    return std::unexpected("invalid args for window." + op + ": " + what);
  };
  // Operations that change the window reply with JSON null on success.
  auto to_outcome = [](std::expected<void, std::string> r) -> CallOutcome {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  };
  if (op == "set_title") {
    auto it = args.find("title");
    if (it == args.end() || !it->is_string()) return bad_args("title must be a string");
    return to_outcome(windows.set_title(label, it->get<std::string>()));
  }
  if (op == "set_always_on_top") {
    auto it = args.find("alwaysOnTop");
    if (it == args.end() || !it->is_boolean()) return bad_args("alwaysOnTop must be a boolean");
    return to_outcome(windows.set_always_on_top(label, it->get<bool>()));
  }
  if (op == "set_size") {
    auto w = number("width");
    auto h = number("height");
    // The range is checked on the double before the cast truncates, so 800.7 becomes 800 and 0.5
    // is refused.
    if (!w || !h || *w < 1 || *h < 1 || *w > 100000 || *h > 100000) {
      return bad_args("width and height must be positive numbers");
    }
    return to_outcome(windows.set_size(label, Size{static_cast<int>(*w), static_cast<int>(*h)}));
  }
  if (op == "set_position") {
    auto x = number("x");
    auto y = number("y");
    if (!x || !y || *x < -100000 || *y < -100000 || *x > 100000 || *y > 100000) {
      return bad_args("x and y must be numbers");
    }
    return to_outcome(
        windows.set_position(label, Position{static_cast<int>(*x), static_cast<int>(*y)}));
  }
  if (op == "inner_size" || op == "outer_size") {
    auto s = op == "inner_size" ? windows.inner_size(label) : windows.outer_size(label);
    if (!s) return std::unexpected(s.error());
    return Json{{"width", s->width}, {"height", s->height}};
  }
  if (op == "inner_position" || op == "outer_position") {
    auto p = op == "inner_position" ? windows.inner_position(label) : windows.outer_position(label);
    if (!p) return std::unexpected(p.error());
    return Json{{"x", p->x}, {"y", p->y}};
  }
  // The only query with no failure path.
  if (op == "scale_factor") return Json(windows.scale_factor(label));
  if (op == "title") {
    auto t = windows.title(label);
    if (!t) return std::unexpected(t.error());
    return Json(*t);
  }
  if (op == "is_visible") {
    auto v = windows.is_visible(label);
    if (!v) return std::unexpected(v.error());
    return Json(*v);
  }
  if (op == "close") return to_outcome(windows.close(label));
  if (op == "hide") return to_outcome(windows.hide(label));
  if (op == "show") return to_outcome(windows.show(label));
  // Reached by a granted operation name that has no branch above, such as a permission listed in
  // window_permissions that this code does not handle.
  return std::unexpected("window." + op + " is not supported");
}

ReplyText reply_text(CallOutcome outcome) {
  // A failure carries its message text unchanged; a success is sent as compact JSON text.
  if (outcome) return {true, json_text(*outcome)};
  return {false, std::move(outcome.error())};
}

std::string json_text(const Json& value) {
  // An indent of -1 gives compact output, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  const std::string_view origin = kAppOrigin;
  return uri == origin || (uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
                           (uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
                            uri[origin.size()] == '#'));
}

std::string new_window_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits from the low four bits of each random_device draw, 128 bits in all.
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 0xF];
  return out;
}

// The payload is compact JSON text, e.g. {"width":800,"height":600}.
PageEvent resize_notice(std::string_view label, Size size) {
  return {std::string(kResizeEvent), std::string(label),
          json_text(Json{{"width", size.width}, {"height", size.height}})};
}

PageEvent move_notice(std::string_view label, Position position) {
  return {std::string(kMoveEvent), std::string(label), json_text(Json{{"x", position.x}, {"y", position.y}})};
}

// With only set, every other label is skipped; a window whose document is missing or off the app
// origin gets nothing. The order of windows is kept.
std::vector<std::string_view> event_recipients(const std::vector<EventWindow>& windows,
                                               std::optional<std::string_view> only) {
  std::vector<std::string_view> out;
  for (const auto& w : windows) {
    if (only && w.label != *only) continue;
    if (!w.document || !is_app_uri(*w.document)) continue;
    out.push_back(w.label);
  }
  return out;
}

void log_line(const std::string& line) { std::fprintf(stderr, "[webview] %s\n", line.c_str()); }

std::string shorten(std::string_view text) {
  constexpr std::size_t kMax = 200;
  // Texts over 200 bytes are cut to their first 200 bytes with an ellipsis appended.
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "…";
}

}  // namespace kestrova_platform::webview
