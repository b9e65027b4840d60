// The windows go at once when the trader closes the program, whatever hangs behind them: with
// a DXtrade server that has stopped (its process frozen, its connections up), with or without
// a live relay depth feed, Control+w and the window manager's close take the main window off
// the screen within a second, and the process exits with status 0 within the end's one bound,
// counted from the key. The key is sent and the window's unmapping heard on an X connection
// of the test's own, so both times are the X server's order of events, not a tool's start-up.
#include "app/src/quit.h"
#include "tests/e2e/support.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

// Last: Xlib's macros (Bool, None, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace kestrova_e2e;
using PeerJson = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
constexpr const char* kDxAccount = "default:D111";

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

PeerJson dx_account() {
  return PeerJson{{"id", kDxAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
}

// One paper account: no account menu in the toolbar.
PeerJson dx_scenario() {
  const PeerJson accounts{{"currentAccount", dx_account()}, {"availableAccounts", PeerJson::array({dx_account()})}};
  const PeerJson switched = PeerJson::array(
      {PeerJson{{"message", {{"type", "ACCOUNT_SWITCHED"}, {"body", {{"accountId", kDxAccount}}}}}},
       PeerJson{{"message", {{"type", "ACCOUNTS"}, {"body", accounts}}}}});
  return PeerJson{{"username", "trader-7"},
                  {"password", "S3cr3t"},
                  {"accounts", PeerJson::array({dx_account()})},
                  {"push_on_open", PeerJson::array({PeerJson{{"accounts", true}}})},
                  {"routes", {{"POST /api/accounts/switch", {{"status", 200}, {"push", switched}}}}}};
}

// The test's own X connection: keys sent as the keyboard sends them (XTest), and the
// structure events of the windows it watches.
class XLink {
 public:
  XLink() : display_(XOpenDisplay(nullptr)) {
    // A window that is gone by the time it is asked about is no reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XLink() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XLink(const XLink&) = delete;
  XLink& operator=(const XLink&) = delete;

  bool open() const { return display_ != nullptr; }

  // From now on the window's unmapping and destruction are heard; true while it is viewable.
  bool watch(Window window) {
    XSelectInput(display_, window, StructureNotifyMask);
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // Holds `modifier`, presses and releases `key`, releases `modifier`. Returns the moment
  // just before the key went down.
  Clock::time_point chord(KeySym modifier, KeySym key) {
    const KeyCode mod = XKeysymToKeycode(display_, modifier);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, mod, True, CurrentTime);
    XSync(display_, False);
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XTestFakeKeyEvent(display_, mod, False, CurrentTime);
    XSync(display_, False);
    return pressed;
  }

  // The moment the window was heard unmapped or destroyed, waiting up to `limit`.
  std::optional<Clock::time_point> wait_gone(Window window, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if ((event.type == UnmapNotify && event.xunmap.window == window) ||
            (event.type == DestroyNotify && event.xdestroywindow.window == window)) {
          return Clock::now();
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
};

enum class How { ControlW, WindowManager };

struct CloseCase {
  const char* name;
  How how;
  bool depth = true;  // a live relay feed beside the stopped server
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class WindowGoes : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WindowGoes, AtOnceWithAStoppedServerAndTheExitKeepsTheBound) {
  const CloseCase& c = GetParam();
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  XLink x;
  ASSERT_TRUE(x.open()) << "no X display";

  kestrova_test::FakeRelayWs relay;  // plain ws on 127.0.0.1, without a key
  kestrova_test::FakeDxtradeServer dxtrade(dx_scenario());
  ASSERT_EQ(run({"sh", "-c", "printf %s trader-7 | secret-tool store --label=u service kestrova username username "
                             "target default && printf %s S3cr3t | secret-tool store --label=p service kestrova "
                             "username password target default"})
                .exit_code,
            0);
  ASSERT_EQ(run({"mkdir", "-p", home() + "/.config/kestrova2"}).exit_code, 0);
  std::ofstream(home() + "/.config/kestrova2/config.toml")
      << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << dxtrade.base_url()
      << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kDxAccount
      << "\"\n\n[ui]\nauto_connect_broker = true\n\n[l2]\nprotocol = \"ws\"\nremote = \"" << relay.url()
      << "\"\nluld_enabled = false\n";

  const std::string out = home() + "/stdout.log";
  const std::string err = home() + "/stderr.log";
  auto app = Child::start_program({KESTROVA2_BINARY}, {{"NO_COLOR", "1"}, {"KESTROVA_DEBUG", std::nullopt}}, home(),
                                  out, err);
  ASSERT_TRUE(app.has_value());
  const std::vector<std::string> ids = shown_windows_of(*app, kMainTitle);
  ASSERT_FALSE(ids.empty())
      << describe_windows() << read_file(err);
  ASSERT_TRUE(app->running()) << read_file(err);
  const std::string id = ids.front();
  ASSERT_TRUE(wait_until([&] { return read_file(out).find("Post-connect short locate state") != std::string::npos; }))
      << read_file(out) << read_file(err);

  if (c.depth) {
    // The first key only dismisses the start overlay; the symbol box comes after the connect
    // button.
    ASSERT_TRUE(press_keys(id, {"q"}));
    ASSERT_TRUE(press_keys(id, {"Tab", "Tab", "a", "a", "p", "l", "Return"}));
    ASSERT_TRUE(relay.wait_for_text(1, std::chrono::seconds(60)).has_value())
        << "the symbol was not subscribed\n" << read_file(err);
    ASSERT_TRUE(relay.wait_for([](const PeerJson& e) { return e["event"] == "open"; }).has_value());
    // The symbol is asked of the server too: the depth session's end will wait on the stopped
    // server to drop it.
    const auto subscribed = [](const PeerJson& r) {
      return r["kind"] == "http" && r["method"] == "PUT" && r["path"] == "/api/instruments/subscribeInstrumentSymbols";
    };
    ASSERT_FALSE(dxtrade.wait_for(subscribed, 1, std::chrono::seconds(60)).empty()) << read_file(err);
  }
  dxtrade.freeze();

  // Focused through the window manager, as a trader's click would.
  ASSERT_TRUE(press_keys(id, {}));
  const Window window = static_cast<Window>(std::stoul(id));
  ASSERT_TRUE(x.watch(window)) << "the main window is not on the screen\n" << describe_windows();
  const auto key = c.how == How::ControlW ? x.chord(XK_Control_L, XK_w) : x.chord(XK_Alt_L, XK_F4);

  const auto gone = x.wait_gone(window, std::chrono::seconds(30));
  ASSERT_TRUE(gone.has_value()) << "the main window stayed on the screen\n" << read_file(err);
  const auto code = app->wait_for(kPatience);
  const auto exited = Clock::now();
  ASSERT_TRUE(code.has_value()) << "the program kept running\n" << read_file(err);
  EXPECT_EQ(*code, 0) << "exit status (128 + signal when a signal ended it)\n" << read_file(err);

  using std::chrono::milliseconds;
  const auto gone_after = std::chrono::duration_cast<milliseconds>(*gone - key);
  const auto exit_after = std::chrono::duration_cast<milliseconds>(exited - key);
  std::printf("[ figures  ] %s: window gone %lld ms after the key, exit %lld ms after it\n", c.name,
              static_cast<long long>(gone_after.count()), static_cast<long long>(exit_after.count()));
  EXPECT_LT(gone_after, milliseconds(1000)) << read_file(err);
  // Within the end's one bound. Nothing waits for the stopped server past its own point (the
  // depth session's at 3 s, the push channel's answer to our Close for 2 s), so the end's
  // figure (5 s with depth, 2 s without) leaves a busy machine room for its process's own
  // way out.
  EXPECT_LT(exit_after, kestrova2::quit::Limits{}.whole) << read_file(err);
  if (c.depth) {
    // The stopped server held the depth session's end past its point: the end says so.
    EXPECT_NE(read_file(err).find("[quit] the depth session did not end by 3 s into the end"), std::string::npos)
        << read_file(err);
  } else {
    EXPECT_EQ(read_file(err).find("[quit]"), std::string::npos) << "the end was not whole:\n" << read_file(err);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowGoes,
                         ::testing::Values(CloseCase{"control_w", How::ControlW},
                                           CloseCase{"window_manager_close", How::WindowManager},
                                           CloseCase{"control_w_without_depth", How::ControlW, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

}  // namespace
