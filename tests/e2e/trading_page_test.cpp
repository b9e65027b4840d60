// The trading page as a trader uses it: the real application in this process (window,
// page, dispatcher, Interactive Brokers adapter) connected to the fake TWS gateway on
// 127.0.0.1, keys pressed with xdotool under a window manager, settings saved into the
// settings file and a real Secret Service. What the gateway receives and what the page
// shows are both checked; depth and trades the core cannot produce in this build are
// emitted to the pages as the core would.
#include "app/src/settings/settings_file.h"
#include "core/src/config.h"
#include "core/src/secret_store.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using kestrova2::config::Kestrova2Config;
using kestrova_core::config::HotkeyBinding;
// What the fake gateway reads and logs.
using GJson = nlohmann::json;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";

GJson gateway_scenario() {
  return GJson::parse(R"({
    "accounts": ["DU111"],
    "next_valid_id": 100,
    "positions": [
      {"account": "DU111", "con_id": 265598, "symbol": "AAPL", "position": "100", "avg_cost": 10.0},
      {"account": "DU111", "con_id": 272093, "symbol": "MSFT", "position": "-20", "avg_cost": 400.0}
    ],
    "open_orders": [
      {"type": "open_order", "order_id": 11, "symbol": "AAPL", "action": "BUY", "total_quantity": "10",
       "order_type": "LMT", "lmt_price": "9.5", "tif": "DAY", "account": "DU111", "status": "Submitted"},
      {"type": "order_status", "order_id": 11, "status": "Submitted", "remaining": "10"}
    ],
    "account_summary": [
      {"account": "DU111", "tag": "EquityWithLoanValue", "value": "125000.5"},
      {"account": "DU111", "tag": "BuyingPower", "value": "500000"},
      {"account": "DU111", "tag": "AvailableFunds", "value": "120000"},
      {"account": "DU111", "tag": "UnrealizedPnL", "value": "-250.75"}
    ],
    "pnl": [{"daily": 120.5, "unrealized": -250.75, "realized": 75.25}],
    "place_script": [{"type": "open_order", "status": "PreSubmitted"},
                     {"type": "order_status", "status": "Submitted", "remaining": "1"}],
    "place_script_by_symbol": {
      "REJ": [{"type": "open_order", "status": "Inactive"},
              {"type": "order_status", "status": "Inactive"},
              {"type": "error", "code": 201, "text": "Order rejected - reason:Insufficient buying power"}]
    }
  })");
}

Json depth_payload(double bid, double ask) {
  return Json{{"bids", Json::array({Json{{"price", bid}, {"total_size", 1500}, {"exchanges", Json::parse(R"([["Q", 1000], ["", 500]])")}},
                                    Json{{"price", bid - 0.01}, {"total_size", 300}, {"exchanges", Json::parse(R"([["N", 300]])")}}})},
              {"asks", Json::array({Json{{"price", ask}, {"total_size", 800}, {"exchanges", Json::parse(R"([["Z", 800]])")}},
                                    Json{{"price", ask + 0.01}, {"total_size", 2400}, {"exchanges", Json::parse(R"([["P", 2000], ["K", 400]])")}}})},
              {"spread", ask - bid},
              {"best_bid", bid},
              {"best_ask", ask},
              {"update_count", 0},
              {"pressure", 1.25},
              {"pressure_z", 0.8},
              {"cum100", 1200.0},
              {"cum20", 0.0},
              {"cum5", -300.0},
              {"upticks", 12},
              {"downticks", 7},
              {"total_volume", 1234567.0},
              {"vwap", 10.02}};
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One trading session per process (ctest runs every test in a process of its own).
class TradingPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::optional<Child> wm = start_window_manager();
    ASSERT_TRUE(wm.has_value()) << "openbox did not start";
  }

  // Starts the application with the settings a test writes first.
  void start(const Kestrova2Config& settings, bool write_file = true) {
    if (write_file) {
      ASSERT_TRUE(settings.save().has_value());
    }
    auto failed = D::start(Kestrova2Config::load());
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
    ASSERT_TRUE(D::pump_until([] { return D::handle().title(kMain).value_or("") == kMainTitle; }));
  }

  // An Interactive Brokers session against the fake gateway, connected at start.
  void start_trading() {
    gateway_ = std::make_unique<kestrova_test::FakeTwsGateway>(176, gateway_scenario());
    Kestrova2Config c;
    c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
    c.broker.gateway_address = gateway_->address();
    c.account.id = "DU111";
    c.ui.auto_connect_broker = true;
    c.orders.close_order_type = "limit";
    c.orders.close_price_offset = 0.0;
    c.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 100.0, 0.05}, HotkeyBinding{"Alt+1", "limit_sell", 50.0, 0.05},
                 HotkeyBinding{"x", "close_position", std::nullopt, std::nullopt},
                 HotkeyBinding{"Shift+X", "close_half", std::nullopt, std::nullopt}};
    start(c);
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"))
        << D::value(kMain, "document.querySelector('.toolbar')?.textContent").dump();
    dismiss_overlay();
  }

  void dismiss_overlay() {
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.splash')"));
    ASSERT_TRUE(D::press(kMainTitle, {"q"}));
    ASSERT_TRUE(D::await_true(kMain, "!document.querySelector('.splash')"));
  }

  static std::string text_of(const std::string& selector) {
    Json v = D::value(kMain, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Shows AAPL (or another symbol) in the depth view, as the depth session would.
  void show_depth(const std::string& symbol, double bid, double ask) {
    D::emit("l2-connection-status", Json{{"connected", true}, {"symbol", symbol}, {"protocol", "broker"}, {"level", "l2"}});
    D::emit("depth-update", depth_payload(bid, ask));
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === " +
                                         js(fmt_price(bid))));
  }

  static std::string fmt_price(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
  }

  // The PLACE_ORDER messages the gateway has received, parsed, once `count` arrived.
  std::vector<GJson> placed(std::size_t count) {
    std::vector<GJson> found;
    D::pump_until([&] { return (found = gateway_->received(3)).size() >= count; });
    return found;
  }

  std::unique_ptr<kestrova_test::FakeTwsGateway> gateway_;
};

// What one PLACE_ORDER carried, by the TWS API's field names.
struct Sent {
  const char* symbol;
  const char* action;
  const char* quantity;
  const char* type;
  const char* limit;  // "" when none
  const char* aux;    // "" when none
};

void expect_order(const GJson& record, const Sent& s) {
  const GJson& p = record["parsed"];
  SCOPED_TRACE(p.dump());
  EXPECT_EQ(record.value("unread", -1), 0);
  EXPECT_EQ(p.value("symbol", ""), s.symbol);
  EXPECT_EQ(p.value("action", ""), s.action);
  EXPECT_EQ(p.value("totalQuantity", ""), s.quantity);
  EXPECT_EQ(p.value("orderType", ""), s.type);
  const std::string unset = "1.7976931348623157E308";
  auto price = [&](const char* key) {
    const std::string v = p.value(key, "");
    return v == unset ? std::string() : v;
  };
  EXPECT_EQ(price("lmtPrice"), s.limit);
  EXPECT_EQ(price("auxPrice"), s.aux);
  EXPECT_EQ(p.value("tif", ""), "DAY");
}

TEST_F(TradingPage, FreshStartShowsTheOverlayThenTheEmptyTradingScreen) {
  start(Kestrova2Config{}, false);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.splash')"));
  const std::string splash = text_of(".splash");
  EXPECT_NE(splash.find("Kestrova2 Hotkeys"), std::string::npos) << splash;
  // A fresh install starts with six trading keys.
  EXPECT_NE(splash.find("Shift+!Limit Buy (1)"), std::string::npos) << splash;
  EXPECT_NE(splash.find("Press any key to dismiss"), std::string::npos) << splash;
  EXPECT_TRUE(D::screenshot("start-overlay.png"));
  dismiss_overlay();

  EXPECT_EQ(text_of(".toolbar .connect").find("Connect dxTrade") != std::string::npos, true) << text_of(".toolbar");
  EXPECT_NE(text_of(".toolbar .broker-status").find("Disconnected"), std::string::npos);
  EXPECT_NE(text_of(".l2-panel").find("Enter a symbol to view L2"), std::string::npos);
  const std::string status = text_of(".status-bar");
  EXPECT_NE(status.find("OFF"), std::string::npos) << status;
  EXPECT_NE(status.find("L2: OFF"), std::string::npos) << status;
  EXPECT_NE(status.find("Esc: Config"), std::string::npos) << status;
  EXPECT_NE(status.find("v0.1.1374 (0636e354)"), std::string::npos) << status;
  // The page's dark theme is in force.
  EXPECT_EQ(D::value(kMain, "getComputedStyle(document.body).backgroundColor"), "rgb(13, 13, 13)");
  EXPECT_TRUE(D::screenshot("standard-empty.png"));
}


TEST_F(TradingPage, TradesFromKeysTheOrderBarAndTheTablesAgainstTheGateway) {
  start_trading();
  // Metrics, order bar, positions and orders from the gateway's session.
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.metrics')?.textContent.includes('125000.50')"))
      << text_of(".metrics");
  EXPECT_NE(text_of(".metrics").find("500000.00"), std::string::npos) << text_of(".metrics");
  EXPECT_NE(text_of(".metrics").find("-250.75"), std::string::npos) << text_of(".metrics");
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.positions-panel tbody tr').length === 2"))
      << text_of(".positions-panel");
  const std::string positions = text_of(".positions-panel tbody");
  EXPECT_NE(positions.find("AAPL100"), std::string::npos) << positions;
  EXPECT_NE(positions.find("MSFT-20"), std::string::npos) << positions;
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel tbody')?.textContent.includes('9.50')"))
      << text_of(".orders-panel");

  show_depth("AAPL", 10.00, 10.10);
  D::emit("trades-batch", Json::parse(R"([{"time": "09:30:00.125", "price": 10.10, "size": 300, "exchange": "Q"},
                                          {"time": "09:30:00.250", "price": 10.00, "size": 1500, "exchange": "N"},
                                          {"time": "09:30:00.500", "price": 10.05, "size": 200, "exchange": ""}])"));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr').length === 3"));
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.tas tbody tr')].map((r) => ['buy','sell','neutral']"
                            ".find((c) => r.classList.contains(c)))"),
            Json::parse(R"(["neutral", "sell", "buy"])"));
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr')].map((r) => [...r.children]"
                            ".map((c) => c.textContent).join('|'))"),
            Json::parse(R"(["1.0K|NASDAQ|10.00|10.10|BZX|800", "500|L1||||",
                            "300|NYSE|9.99|10.11|ARCA|2.0K", "||||EDGX|400"])"));
  EXPECT_TRUE(D::screenshot("standard.png"));

  // Shift+1 and Alt+1: LIMIT orders at the best quote plus or minus the offset.
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  auto sent = placed(1);
  ASSERT_EQ(sent.size(), 1u) << "Shift+1 never reached the page";
  expect_order(sent[0], {"AAPL", "BUY", "100", "LMT", "10.05", ""});
  ASSERT_TRUE(D::press(kMainTitle, {"alt+1"}));
  sent = placed(2);
  ASSERT_EQ(sent.size(), 2u) << "Alt+1 never reached the page";
  expect_order(sent[1], {"AAPL", "SELL", "50", "LMT", "10.05", ""});

  // The order bar, one order type after the other.
  auto bar = [&](const std::string& type, const std::string& qty, const std::string& price, const std::string& stop) {
    const std::string script =
        "(async () => { const bar = document.querySelector('.order-bar');"
        " const set = (sel, v) => { const el = bar.querySelector(sel); if (!el) return;"
        "   el.value = v; el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };"
        " set('.type', " + js(type) + "); await new Promise((r) => setTimeout(r, 50));"
        " set('.qty', " + js(qty) + "); set('.price', " + js(price) + "); set('.stop', " + js(stop) + ");"
        " await new Promise((r) => setTimeout(r, 50)); bar.querySelector('.send').click(); return true; })()";
    return D::call(kMain, script).value("ok", false);
  };
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.order-bar .symbol')?.textContent === 'AAPL'"));
  auto bar_status = [] {
    return "document.querySelector('.order-bar .status')?.textContent ?? ''";
  };
  ASSERT_TRUE(bar("MARKET", "5", "12.34", "11"));
  sent = placed(3);
  ASSERT_EQ(sent.size(), 3u);
  expect_order(sent[2], {"AAPL", "BUY", "5", "MKT", "", ""});
  // The page sends stop orders with their stop price; this adapter takes only market and
  // limit orders, and the bar shows its answer.
  ASSERT_TRUE(bar("STOP_MARKET", "6", "12.34", "9.5"));
  EXPECT_TRUE(D::await_true(kMain, std::string(bar_status()) + ".includes('Unsupported order type: STOP_MARKET')"))
      << text_of(".order-bar");
  ASSERT_TRUE(bar("STOP_LIMIT", "7", "9.45", "9.5"));
  EXPECT_TRUE(D::await_true(kMain, std::string(bar_status()) + ".includes('Unsupported order type: STOP_LIMIT')"))
      << text_of(".order-bar");
  ASSERT_TRUE(bar("LIMIT", "8", "9.99", "9.5"));
  sent = placed(4);
  ASSERT_EQ(sent.size(), 4u) << text_of(".order-bar");
  expect_order(sent[3], {"AAPL", "BUY", "8", "LMT", "9.99", ""});
  EXPECT_TRUE(D::await_true(kMain, std::string(bar_status()) + " === 'Sent'"));
  // An empty quantity is refused in the bar; nothing goes out.
  ASSERT_TRUE(bar("LIMIT", "", "9.99", ""));
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.order-bar .status')?.textContent"
                                   " === 'Error: Quantity must be a number above 0'"));

  // Cancel in the orders table cancels at the gateway.
  ASSERT_TRUE(D::call(kMain, "(() => { const row = [...document.querySelectorAll('.orders-panel tbody tr')]"
                             ".find((r) => r.textContent.includes('9.50') && r.textContent.includes('10'));"
                             " row.querySelector('.row-btn').click(); return true; })()")
                  .value("ok", false));
  auto cancels = gateway_->wait_for(4, 1, std::chrono::seconds(30));
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["parsed"]["orderId"], "11");

  // X closes the whole long position at the best bid, Shift+X half of it.
  ASSERT_TRUE(D::press(kMainTitle, {"x"}));
  sent = placed(5);
  ASSERT_EQ(sent.size(), 5u);
  expect_order(sent[4], {"AAPL", "SELL", "100", "LMT", "10", ""});
  ASSERT_TRUE(D::press(kMainTitle, {"shift+x"}));
  sent = placed(6);
  ASSERT_EQ(sent.size(), 6u);
  expect_order(sent[5], {"AAPL", "SELL", "50", "LMT", "10", ""});

  // A rejected order shows as such in the orders table.
  show_depth("REJ", 5.00, 5.02);
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  sent = placed(7);
  ASSERT_EQ(sent.size(), 7u);
  expect_order(sent[6], {"REJ", "BUY", "100", "LMT", "5.05", ""});
  EXPECT_TRUE(D::await_true(kMain, "[...document.querySelectorAll('.orders-panel tbody tr')]"
                                   ".some((r) => r.textContent.includes('REJ') && r.textContent.includes('REJECTED'))"))
      << text_of(".orders-panel");
  EXPECT_TRUE(D::screenshot("orders-rejected.png"));

  // Escape opens and closes the settings dialog.
  ASSERT_TRUE(D::press(kMainTitle, {"Escape"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .box h2')?.textContent === 'Settings'"));
  EXPECT_TRUE(D::await_true(kMain, "!document.querySelector('.backdrop .save').disabled"));
  EXPECT_TRUE(D::screenshot("settings-dialog.png"));
  ASSERT_TRUE(D::press(kMainTitle, {"Escape"}));
  EXPECT_TRUE(D::await_true(kMain, "!document.querySelector('.backdrop')"));
  EXPECT_EQ(gateway_->received(3).size(), 7u) << "no key sent anything more";
}

TEST_F(TradingPage, BrokerTabSaveRoundTripsThroughTheFileAndTheCredentialStore) {
  start(Kestrova2Config{}, false);
  dismiss_overlay();
  ASSERT_TRUE(D::press(kMainTitle, {"Escape"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .save') && "
                                   "!document.querySelector('.backdrop .save').disabled"));
  const std::string fill =
      "(async () => { const box = document.querySelector('.backdrop .box');"
      " const tick = () => new Promise((r) => setTimeout(r, 50));"
      " const set = (el, v) => { el.value = v; el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };"
      " const field = (label) => [...box.querySelectorAll('.field')].find((f) => f.firstElementChild.textContent === label)"
      "   .querySelector('input, select');"
      " set(field('Type'), 'ibkr'); await tick();"
      " set(field('Gateway'), '127.0.0.1:4999'); set(field('Client ID'), '17'); set(field('Account ID'), 'DU999');"
      " set(field('Protocol'), 'ws'); await tick();"
      " set(field('Remote URL'), 'wss://relay.example.test/api/ws/l2'); set(field('API Key'), 'ak-e2e-secret-42');"
      " await tick(); box.querySelector('.save').click(); return true; })()";
  ASSERT_EQ(D::call(kMain, fill)["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.backdrop .status')?.textContent === 'Saved'"))
      << text_of(".backdrop .actions");
  // The key left the field, and the dialog says one is stored.
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.backdrop .secret')].map((i) => i.value)"),
            Json::parse(R"([""])"));
  EXPECT_NE(text_of(".backdrop").find("saved"), std::string::npos);

  const std::string file = read_text(home() + "/.config/kestrova2/config.toml");
  EXPECT_NE(file.find("127.0.0.1:4999"), std::string::npos) << file;
  EXPECT_NE(file.find("DU999"), std::string::npos) << file;
  EXPECT_NE(file.find("wss://relay.example.test/api/ws/l2"), std::string::npos) << file;
  EXPECT_EQ(file.find("ak-e2e-secret-42"), std::string::npos) << "the key stays out of the file";
  auto loaded = Kestrova2Config::load();
  EXPECT_EQ(loaded.broker.broker_type, kestrova_core::config::BrokerType::Ibkr);
  EXPECT_EQ(loaded.broker.client_id, 17);
  EXPECT_EQ(loaded.l2.protocol, "ws");
  auto key = D::off_thread([] { return kestrova_core::secret_store::get_password("kestrova2-l2", "api-key"); });
  ASSERT_TRUE(key.has_value()) << key.error().text;
  EXPECT_EQ(*key, "ak-e2e-secret-42");
  // The page never gets the key back.
  Json reply = D::call(kMain, "K.invoke('get_l2_settings')");
  EXPECT_EQ(reply["value"]["api_key"], "");
  EXPECT_EQ(reply["value"]["api_key_saved"], true);
}

TEST_F(TradingPage, LayoutAndAlwaysOnTopAreKeptWhileThePanelWindowsOpenFromKeys) {
  start(Kestrova2Config{}, false);
  dismiss_overlay();
  show_depth("AAPL", 10.00, 10.10);
  auto layout = [] { return D::value(kMain, "document.querySelector('.main-view').dataset.layout"); };
  EXPECT_EQ(layout(), "standard");
  ASSERT_TRUE(D::press(kMainTitle, {"m"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view').dataset.layout === 'wide'"));
  EXPECT_TRUE(D::screenshot("wide.png"));
  ASSERT_TRUE(D::press(kMainTitle, {"m"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view').dataset.layout === 'compact'"));
  EXPECT_TRUE(D::screenshot("compact.png"));
  ASSERT_TRUE(D::press(kMainTitle, {"m", "m", "a"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view').dataset.layout === 'wide'"));
  const auto main_id = D::await_visible(kMainTitle).front();
  ASSERT_TRUE(D::pump_until([&] {
    return D::off_thread([&] { return window_property(main_id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  })) << "a did not set always-on-top";

  // A user's resize is saved once it settles.
  ASSERT_TRUE(D::off_thread([&] { return run({"xdotool", "windowsize", main_id, "1100", "720"}).exit_code == 0; }));
  ASSERT_TRUE(D::await_true(kMain, "JSON.parse(localStorage.getItem('kestrova2-window-geo') || '{}').width === 1100"));

  // The page starts again (as after a restart): layout, always-on-top and size come back.
  ASSERT_TRUE(D::handle().set_always_on_top(kMain, false).has_value());
  ASSERT_TRUE(D::pump_until([&] {
    return D::off_thread([&] { return window_property(main_id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") ==
           std::string::npos;
  }));
  ASSERT_TRUE(D::off_thread([&] { return run({"xdotool", "windowsize", main_id, "900", "500"}).exit_code == 0; }));
  ASSERT_TRUE(D::pump_until([&] { return D::off_thread([&] { return window_geometry(main_id); })->width == 900; }));
  ASSERT_EQ(D::call(kMain, "(location.reload(), true)")["ok"], true);
  ASSERT_TRUE(D::await_page(kMain));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view')?.dataset.layout === 'wide'"));
  EXPECT_TRUE(D::pump_until([&] {
    return D::off_thread([&] { return window_property(main_id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  }));
  EXPECT_TRUE(D::pump_until([&] { return D::off_thread([&] { return window_geometry(main_id); })->width == 1100; }));
  dismiss_overlay();

  // t and l open the two panel windows, which show their views.
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  ASSERT_EQ(D::await_visible("Positions & Orders").size(), 1u);
  ASSERT_TRUE(D::await_page("detached-panel"));
  EXPECT_TRUE(D::await_true("detached-panel", "document.querySelector('.detached-root .positions-panel')"));
  EXPECT_NE(D::value("detached-panel", "document.body.textContent").get<std::string>().find("Connect to view positions"),
            std::string::npos);
  ASSERT_TRUE(D::press(kMainTitle, {"l"}));
  ASSERT_EQ(D::await_visible("Short Locates").size(), 1u);
  ASSERT_TRUE(D::await_page("locator-panel"));
  EXPECT_TRUE(D::await_true("locator-panel", "document.querySelector('.locator-root .input-sym')"));
  EXPECT_EQ(D::value("locator-panel", "document.querySelector('.input-dest').textContent.trim()"), "No destinations");
  EXPECT_TRUE(D::screenshot("locator.png", "locator-panel"));
}

}  // namespace
