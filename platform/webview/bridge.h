// The host's side of the command bridge, apart from any toolkit: which page calls are
// answered (the document's origin, the window's token), how a call's JSON is read, the
// allow-list of window operations, and where each call goes (a window operation or the
// application's command handler). The GTK side hands in what it read from WebKit and a
// WindowControl that does the window work; tests hand in a fake.
#pragma once

#include "platform/webview/app.h"
#include "platform/webview/reply.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_platform::webview {

// The window operations a page may ask for by name. Every call comes on the window thread
// for a window that exists.
class WindowControl {
 public:
  virtual ~WindowControl() = default;

  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual std::expected<void, std::string> set_size(std::string_view label, Size physical) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label, Position physical) = 0;
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<Size, std::string> inner_size(std::string_view label) = 0;
  virtual std::expected<Size, std::string> outer_size(std::string_view label) = 0;
  virtual std::expected<Position, std::string> inner_position(std::string_view label) = 0;
  virtual std::expected<Position, std::string> outer_position(std::string_view label) = 0;
  virtual std::expected<std::string, std::string> title(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual int scale_factor(std::string_view label) = 0;
};

// One message the page posted to the message handler, read from its JSON text.
struct PageMessage {
  Json body;            // null when the message was not a JSON object
  std::string command;  // its "cmd" when that is a string, else empty
};

// `json_text` is the message as JSON text, or nothing when the page posted no object.
PageMessage read_page_message(std::optional<std::string_view> json_text);

// Where a call came from, as the window host knows it.
struct CallOrigin {
  std::string_view window_label;
  std::string_view window_token;               // the secret the window's bridge script carries
  std::optional<std::string_view> document;  // the calling view's URI; none before any document
};

// The application's commands: false when the command is unknown. May throw; the bridge
// then rejects the call with the exception's text.
using CommandRoute = std::function<bool(const Invocation& call, Reply reply)>;

class Bridge {
 public:
  Bridge() = default;
  explicit Bridge(SecurityConfig security) : security_(std::move(security)) {}

  // Checks one call and routes it; `reply` is completed here or by whoever takes the call.
  void handle(const CallOrigin& origin, PageMessage message, Reply reply, WindowControl& windows,
              const CommandRoute& route) const;

  // Whether the window with this label may run the operation ("set_title", "inner_size" ...).
  bool granted(std::string_view label, std::string_view op) const;

  // One window operation of the page, by its name without the command prefix.
  CallOutcome window_op(WindowControl& windows, const std::string& label, const std::string& op,
                        const Json& args) const;

 private:
  SecurityConfig security_;
};

// The answer to the page as text: the JSON of a success value (which the bridge script
// parses, so members keep their order) or the failure text itself.
struct ReplyText {
  bool ok = false;
  std::string text;
};
ReplyText reply_text(CallOutcome outcome);

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_text(const Json& value);

// Whether `uri` is a document of the application's own origin.
bool is_app_uri(std::string_view uri);

// A fresh random secret for one window's bridge (32 hex digits).
std::string new_window_token();

// One event on its way to the pages, its payload as compact JSON text.
struct PageEvent {
  std::string name;
  std::string target;  // the addressed window's label; empty for every window
  std::string payload_json;
};

// The events that tell one window's page of its new inner size or outer position.
PageEvent resize_notice(std::string_view label, Size size);
PageEvent move_notice(std::string_view label, Position position);

// One open window as event delivery sees it.
struct EventWindow {
  std::string_view label;
  std::optional<std::string_view> document;  // the view's URI; none before any document
};

// The windows whose pages get an event: every window that shows a document of the
// application's own origin, whatever the event's addressee (pages filter by addressee
// themselves, and a panel listens to events addressed to "main"). A window showing any
// other document, or none yet, gets nothing. `only` limits delivery to one window (the
// window notices).
std::vector<std::string_view> event_recipients(const std::vector<EventWindow>& windows,
                                               std::optional<std::string_view> only = std::nullopt);

// The host's log lines on standard error; page texts in them are cut short.
void log_line(const std::string& line);
std::string shorten(std::string_view text);

}  // namespace kestrova_platform::webview
