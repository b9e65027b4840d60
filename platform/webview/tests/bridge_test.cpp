// The bridge without a window: which calls are refused and with what text, how the
// arguments are read, where a call goes, and the window-operation allow-list.
#include "platform/webview/bridge.h"
#include "platform/webview/bridge_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrova_platform::webview;

namespace {

// A 32-character lowercase hex token, the shape new_window_token produces; the origin and each
// message carry it, and a message with any other token is refused.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// An app-scheme document with a query, which is_app_uri accepts, so it counts as the application's
// own.
constexpr std::string_view kDocument = "kestrova://localhost/index.html?view=detached";

// Records the window operations it is asked for and answers with fixed values.
class FakeWindows final : public WindowControl {
 public:
  // Each change appends one line of operation name, label and arguments, which the tests compare
  // as exact text.
  std::vector<std::string> calls;
  // It also makes title fail; the other queries always succeed.
  std::optional<std::string> fail_with;  // every change fails with this text when set

  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    return change("set_title " + std::string(label) + " " + std::string(title));
  }
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on_top) override {
    return change("set_always_on_top " + std::string(label) + (on_top ? " true" : " false"));
  }
  std::expected<void, std::string> set_size(std::string_view label, Size s) override {
    return change("set_size " + std::string(label) + " " + std::to_string(s.width) + "x" +
                  std::to_string(s.height));
  }
  std::expected<void, std::string> set_position(std::string_view label, Position p) override {
    return change("set_position " + std::string(label) + " " + std::to_string(p.x) + "," +
                  std::to_string(p.y));
  }
  std::expected<void, std::string> close(std::string_view label) override {
    return change("close " + std::string(label));
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return change("hide " + std::string(label));
  }
  std::expected<void, std::string> show(std::string_view label) override {
    return change("show " + std::string(label));
  }
  // These fixed sizes, positions and scale factor are the JSON results
  // WindowOperationsFollowTheAllowList expects.
  std::expected<Size, std::string> inner_size(std::string_view) override { return Size{1400, 800}; }
  std::expected<Size, std::string> outer_size(std::string_view) override { return Size{1402, 830}; }
  std::expected<Position, std::string> inner_position(std::string_view) override {
    return Position{11, 42};
  }
  std::expected<Position, std::string> outer_position(std::string_view) override {
    return Position{10, 20};
  }
  std::expected<std::string, std::string> title(std::string_view) override {
    if (fail_with) return std::unexpected(*fail_with);
    return std::string("Kestrova2 v0.9.0");
  }
  std::expected<bool, std::string> is_visible(std::string_view) override { return true; }
  int scale_factor(std::string_view) override { return 2; }

 private:
  // The call is recorded before the failure is returned, so a failing change still shows up in
  // calls.
  std::expected<void, std::string> change(std::string call) {
    calls.push_back(std::move(call));
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
};

// Three labels and seven change permissions; the read-only queries need no entry because granted
// checks only the label for them.
SecurityConfig security() {
  SecurityConfig s;
  s.window_labels = {"main", "detached-panel", "locator-panel"};
  s.window_permissions = {"close",        "hide",     "show",     "set_always_on_top",
                          "set_position", "set_size", "set_title"};
  return s;
}

// A message as the bridge script posts it.
std::string message(std::string_view cmd, std::string_view args_text,
                    std::string_view token = kToken) {
  // args goes as JSON text inside the message and the bridge parses it; tests that need a missing,
  // null or object-valued args build the JSON by hand.
  return Json{{"cmd", std::string(cmd)}, {"args", std::string(args_text)}, {"token", std::string(token)}}
      .dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  // Runs one call from `document` in window `label`; returns what the page would get.
  CallOutcome call(std::optional<std::string_view> text, std::string_view label = "main",
                   std::optional<std::string_view> document = kDocument) {
    std::optional<CallOutcome> got;
    {
      // The message and reply live in this inner block so that, if handle drops the reply without
      // answering, the last copy dies here and its rejection lands in got before the check below.
      PageMessage msg = read_page_message(text);
      Reply reply = Reply::make(msg.command, [&](CallOutcome o) { got = std::move(o); });
      bridge.handle(CallOrigin{label, kToken, document}, std::move(msg), std::move(reply), windows,
                    route);
    }
    // got can be empty here only if some copy of the reply outlived the block without being
    // completed.
    EXPECT_TRUE(got.has_value()) << "the call was left without an answer";
    // The fallback text lets the caller carry on after a failed expectation.
    return got.value_or(std::unexpected(std::string("no answer")));
  }

  Bridge bridge{security()};
  FakeWindows windows;
  std::vector<Invocation> routed;
  // The route returns true when it took the command and false otherwise, which the bridge answers
  // with "Command name not found"; each invocation is logged in routed first so tests can see what
  // got through.
  CommandRoute route = [this](const Invocation& c, Reply reply) {
    routed.push_back(c);
    if (c.command == "get_version") {
      reply.resolve("0.9.0");
      return true;
    }
    if (c.command == "echo") {
      reply.resolve(c.args);
      return true;
    }
    // A throw from the route becomes a rejection carrying the exception's text, as
    // UnknownAndFailingCommandsRejectWithPlainText checks.
    if (c.command == "explode") throw std::runtime_error("settings unreadable");
    return false;
  };
};

// Each case breaks one check (the document's origin, the token, the command field or the
// arguments' JSON), and the last shows that a window operation gets the same origin check.
TEST_F(BridgeTest, CallsFromElsewhereAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string_view> document;
    const char* error;
  };
  const std::string ok = message("get_version", "{}");
  const Case cases[] = {
      {"no document", ok, std::nullopt, "Call refused: the document is not the application's own"},
      {"foreign page", ok, "http://127.0.0.1:8080/index.html",
       "Call refused: the document is not the application's own"},
      {"other host", ok, "kestrova://elsewhere/index.html",
       "Call refused: the document is not the application's own"},
      {"look-alike origin", ok, "kestrova://localhostile/",
       "Call refused: the document is not the application's own"},
      {"wrong token", message("get_version", "{}", "feedfacefeedfacefeedfacefeedface"), kDocument,
       "Call refused: not from the application's page"},
      {"no token", R"({"cmd":"get_version","args":"{}"})", kDocument,
       "Call refused: not from the application's page"},
      {"token not text", R"({"cmd":"get_version","token":7})", kDocument,
       "Call refused: not from the application's page"},
      {"not an object", std::nullopt, kDocument, "Call refused: not from the application's page"},
      {"no command", Json{{"args", "{}"}, {"token", std::string(kToken)}}.dump(), kDocument,
       "Call refused: a call names its command in \"cmd\""},
      {"command not text", Json{{"cmd", 5}, {"token", std::string(kToken)}}.dump(), kDocument,
       "Call refused: a call names its command in \"cmd\""},
      {"arguments not JSON", message("get_version", "{oops"), kDocument,
       "Call refused: the arguments are not JSON"},
      {"window op from a foreign page", message("plugin:window|set_title", R"({"title":"x"})"),
       "http://127.0.0.1:8080/", "Call refused: the document is not the application's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = call(c.text, "main", c.document);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // No refused call may reach the route or a window, so both logs stay empty.
  EXPECT_TRUE(routed.empty());
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(BridgeTest, CommandsReachTheRouteWithTheirArgumentsInOrder) {
  // A document with no path still counts as the app's own, and the label passed in reaches the
  // route as window_label.
  auto out = call(message("echo", R"({"zeta":1,"alpha":{"y":2,"b":3}})"), "locator-panel",
                  "kestrova://localhost");
  ASSERT_TRUE(out.has_value()) << out.error();
  // Keys come back in their sent order, nested ones too, since the outcome is ordered JSON.
  EXPECT_EQ(json_text(*out), R"({"zeta":1,"alpha":{"y":2,"b":3}})");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].window_label, "locator-panel");
  EXPECT_EQ(routed[0].command, "echo");

  // No arguments, JSON null and an object sent as a value all arrive as an object.
  for (const std::string& text :
       {Json{{"cmd", "echo"}, {"token", std::string(kToken)}}.dump(), message("echo", "null"),
        Json{{"cmd", "echo"}, {"args", nullptr}, {"token", std::string(kToken)}}.dump()}) {
    SCOPED_TRACE(text);
    auto r = call(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Json::object());
  }
  // args sent as a JSON object rather than as text is passed through as that object.
  auto value = call(Json{{"cmd", "echo"}, {"args", {{"k", true}}}, {"token", std::string(kToken)}}.dump());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, (Json{{"k", true}}));
}

TEST_F(BridgeTest, UnknownAndFailingCommandsRejectWithPlainText) {
  auto unknown = call(message("nope", "{}"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Command nope not found");
  auto thrown = call(message("explode", "{}"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "settings unreadable");

  // A bridge given an empty route answers every command as not found.
  Bridge bare{security()};
  std::optional<CallOutcome> got;
  PageMessage msg = read_page_message(message("get_version", "{}"));
  bare.handle(CallOrigin{"main", kToken, kDocument}, std::move(msg),
              Reply::make("get_version", [&](CallOutcome o) { got = std::move(o); }), windows, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "Command get_version not found");
}

TEST_F(BridgeTest, WindowOperationsFollowTheAllowList) {
  struct Case {
    const char* label;
    const char* op;
    const char* args;
    std::optional<std::string> result;  // JSON text of the value
    std::optional<std::string> error;
    std::optional<std::string> window_call;
  };
  // Each case gives either the result as JSON text or the error text, plus the single window call
  // expected; width 1400.7 reaches the window as 1400, a label outside security()'s three is
  // refused even for reads, maximize and set_fullscreen have no permission, 100001 and -100001 are
  // out of range, and invalid arguments never reach the window.
  const Case cases[] = {
      {"main", "set_title", R"({"title":"Kestrova2 v0.9.0"})", "null", {}, "set_title main Kestrova2 v0.9.0"},
      {"detached-panel", "set_always_on_top", R"({"alwaysOnTop":true})", "null", {},
       "set_always_on_top detached-panel true"},
      {"main", "set_size", R"({"width":1400.7,"height":800})", "null", {}, "set_size main 1400x800"},
      {"main", "set_position", R"({"x":-20,"y":30})", "null", {}, "set_position main -20,30"},
      {"locator-panel", "hide", "{}", "null", {}, "hide locator-panel"},
      {"locator-panel", "show", "{}", "null", {}, "show locator-panel"},
      {"main", "close", "{}", "null", {}, "close main"},
      {"main", "inner_size", "{}", R"({"width":1400,"height":800})", {}, {}},
      {"main", "outer_size", "{}", R"({"width":1402,"height":830})", {}, {}},
      {"main", "inner_position", "{}", R"({"x":11,"y":42})", {}, {}},
      {"main", "outer_position", "{}", R"({"x":10,"y":20})", {}, {}},
      {"main", "scale_factor", "{}", "2", {}, {}},
      {"main", "title", "{}", R"("Kestrova2 v0.9.0")", {}, {}},
      {"main", "is_visible", "{}", "true", {}, {}},
      {"main", "maximize", "{}", {}, "window.maximize not allowed on window main", {}},
      {"main", "set_fullscreen", R"({"fullscreen":true})", {},
       "window.set_fullscreen not allowed on window main", {}},
      {"popup", "set_title", R"({"title":"x"})", {}, "window.set_title not allowed on window popup", {}},
      {"popup", "inner_size", "{}", {}, "window.inner_size not allowed on window popup", {}},
      {"main", "set_title", R"({"title":5})", {}, "invalid args for window.set_title: title must be a string", {}},
      {"main", "set_always_on_top", R"({"alwaysOnTop":"yes"})", {},
       "invalid args for window.set_always_on_top: alwaysOnTop must be a boolean", {}},
      {"main", "set_size", R"({"width":0,"height":800})", {},
       "invalid args for window.set_size: width and height must be positive numbers", {}},
      {"main", "set_size", R"({"width":100001,"height":800})", {},
       "invalid args for window.set_size: width and height must be positive numbers", {}},
      {"main", "set_size", R"({"width":"800","height":800})", {},
       "invalid args for window.set_size: width and height must be positive numbers", {}},
      {"main", "set_position", R"({"x":1})", {}, "invalid args for window.set_position: x and y must be numbers", {}},
      {"main", "set_position", R"({"x":1,"y":-100001})", {},
       "invalid args for window.set_position: x and y must be numbers", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.op + " " + c.args);
    windows.calls.clear();
    // The command is kWindowOpPrefix followed by the bare operation name, the "plugin:window|"
    // form used later in this file.
    auto out = call(message(std::string(kWindowOpPrefix) + c.op, c.args), c.label);
    if (c.result) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(json_text(*out), *c.result);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
    }
    // A refused or invalid operation must leave calls empty; an allowed change leaves exactly one
    // entry.
    EXPECT_EQ(windows.calls, c.window_call ? std::vector<std::string>{*c.window_call}
                                           : std::vector<std::string>{});
  }
  EXPECT_TRUE(routed.empty());  // window operations never reach the application's commands
}

TEST_F(BridgeTest, WindowOperationGrantsAndFailures) {
  // Read-only queries need the label alone; changes need their permission too.
  SecurityConfig read_only;
  read_only.window_labels = {"main"};
  Bridge narrow{read_only};
  // Queries pass on the label alone; set_title fails because read_only grants no permissions.
  EXPECT_TRUE(narrow.granted("main", "inner_size"));
  EXPECT_TRUE(narrow.granted("main", "scale_factor"));
  EXPECT_FALSE(narrow.granted("main", "set_title"));
  // Labels must match exactly: a longer label or an empty one is not granted.
  EXPECT_FALSE(narrow.granted("mainx", "inner_size"));
  EXPECT_FALSE(narrow.granted("", "inner_size"));

  // A permission for an operation the host does not have.
  SecurityConfig odd = security();
  odd.window_permissions.push_back("minimize");
  // Called directly, window_op with minimize permitted gets past the allow-list, and the host then
  // reports that it has no such operation.
  EXPECT_EQ(Bridge{odd}.window_op(windows, "main", "minimize", Json::object()).error(),
            "window.minimize is not supported");

  // The window's own failure text reaches the page.
  windows.fail_with = "window not found: main";
  auto failed = call(message("plugin:window|set_title", R"({"title":"x"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "window not found: main");
  // A failing query passes its text through the same way a failing change does.
  auto query = call(message("plugin:window|title", "{}"));
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error(), "window not found: main");
}

TEST(BridgeText, RepliesOriginsTokensAndNotices) {
  // reply_text keeps key order and writes the non-ASCII letter as raw UTF-8 rather than as an
  // escape.
  const ReplyText value = reply_text(Json{{"b", 1}, {"a", "Z\u00fcrich"}});
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.text, "{\"b\":1,\"a\":\"Z\u00fcrich\"}");
  // A failure outcome is passed on as its plain text with ok false.
  const ReplyText error = reply_text(std::unexpected(std::string("Not connected")));
  EXPECT_FALSE(error.ok);
  EXPECT_EQ(error.text, "Not connected");
  // An invalid UTF-8 byte comes out as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(json_text(Json(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");

  // The host must be exactly localhost, optionally followed by a slash, query or fragment.
  for (const char* uri : {"kestrova://localhost", "kestrova://localhost/", "kestrova://localhost?view=x",
                          "kestrova://localhost#top", "kestrova://localhost/index.html?view=locator"}) {
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  }
  // Refused: a host that only starts with localhost, an explicit port, an upper-case scheme, no
  // host, other schemes and empty text.
  for (const char* uri : {"", "kestrova://", "kestrova://localhost.evil/", "kestrova://localhost:80/",
                          "KESTROVA://localhost/", "http://localhost/", "about:blank"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }

  std::set<std::string> tokens;
  // Fifty tokens, all 32 lowercase hex characters and no two alike.
  for (int i = 0; i < 50; ++i) {
    std::string t = new_window_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 50u);

  const PageEvent resized = resize_notice("main", Size{700, 500});
  EXPECT_EQ(resized.name, kResizeEvent);
  EXPECT_EQ(resized.target, "main");
  // Payloads are compact JSON in the field order shown.
  EXPECT_EQ(resized.payload_json, R"({"width":700,"height":500})");
  const PageEvent moved = move_notice("detached-panel", Position{-5, 12});
  EXPECT_EQ(moved.name, kMoveEvent);
  EXPECT_EQ(moved.target, "detached-panel");
  EXPECT_EQ(moved.payload_json, R"({"x":-5,"y":12})");
  // shorten keeps the first 200 characters of a longer text and appends an ellipsis.
  EXPECT_EQ(shorten(std::string(300, 'a')), std::string(200, 'a') + "…");
}

TEST(EventRecipients, EveryWindowWithTheAppsOwnDocumentAndNoOther) {
  // Listeners hear events of any addressee, so every own window gets every event; a
  // window whose view shows anything else (or nothing yet) gets none.
  const std::vector<EventWindow> windows = {
      {"main", "kestrova://localhost/index.html"},
      {"foreign", "http://127.0.0.1:9/index.html"},
      {"detached-panel", "kestrova://localhost/index.html?view=detached"},
      {"blank", "about:blank"},
      {"lookalike", "kestrova://localhost.evil/index.html"},
      {"loading", std::nullopt},
      {"locator-panel", "kestrova://localhost/index.html?view=locator"},
  };
  using Labels = std::vector<std::string_view>;
  // The app's own windows come back in the order given, skipping the foreign, blank, look-alike
  // and still-loading ones.
  EXPECT_EQ(event_recipients(windows), (Labels{"main", "detached-panel", "locator-panel"}));
  // With a target, the result is that window alone when it shows the app's document, else empty,
  // including for an unknown label such as gone.
  const std::pair<std::string_view, Labels> only[] = {
      {"detached-panel", {"detached-panel"}}, {"main", {"main"}}, {"foreign", {}},
      {"blank", {}}, {"loading", {}}, {"gone", {}},
  };
  for (const auto& [label, expected] : only) {
    EXPECT_EQ(event_recipients(windows, label), expected) << label;
  }
  EXPECT_TRUE(event_recipients({}).empty());
}

}  // namespace
