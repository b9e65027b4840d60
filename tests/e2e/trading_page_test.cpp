// The trading page as a trader uses it: the real application in this process (window,
// page, dispatcher, Interactive Brokers adapter) connected to the fake TWS gateway on
// 127.0.0.1, keys pressed with xdotool under a window manager, settings saved into the
// settings file and a real Secret Service. What the gateway receives and what the page
// shows are both checked; depth and trades the core cannot produce in this build are
// emitted to the pages as the core would.
#include "app/src/settings/settings_file.h"
#include "app/src/trading/order_log.h"
#include "core/src/config.h"
#include "core/src/debug.h"
#include "core/src/secret_store.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/e2e/toolbar_place.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"
#include "tests/harness/earlier_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
       "order_type": "LMT", "lmt_price": "9.5", "tif": "DAY", "account": "DU111", "status": "Submitted",
       "client_id": 2001},
      {"type": "order_status", "order_id": 11, "status": "Submitted", "remaining": "10", "client_id": 2001}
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
              {"cum100", 37.42},
              {"cum20", 0.0},
              {"cum5", -2.13},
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
  void SetUp() override {
    auto wm = shared_window_manager();
    ASSERT_TRUE(wm.has_value()) << wm.error();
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

  // An Interactive Brokers session against the fake gateway, connected at start (or, without
  // `connected`, by the trader later).
  void start_trading(const GJson& scenario = gateway_scenario(), bool connected = true) {
    gateway_ = std::make_unique<kestrova_test::FakeTwsGateway>(176, scenario);
    Kestrova2Config c;
    c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
    c.broker.gateway_address = gateway_->address();
    c.account.id = "DU111";
    c.ui.auto_connect_broker = connected;
    c.orders.close_order_type = "limit";
    c.orders.close_price_offset = 0.0;
    c.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 100.0, 0.05}, HotkeyBinding{"Alt+1", "limit_sell", 50.0, 0.05},
                 HotkeyBinding{"x", "close_position", std::nullopt, std::nullopt},
                 HotkeyBinding{"Shift+X", "close_half", std::nullopt, std::nullopt}};
    start(c);
    if (connected) {
      ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"))
          << D::value(kMain, "document.querySelector('.toolbar')?.textContent").dump();
    }
    ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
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

  // Reports every later "state-update" the page receives, with the ids of its orders; the
  // page's own listeners were registered first, so the page has taken each one reported.
  static void report_state_updates() {
    ASSERT_EQ(D::call(kMain, "(K.listen('state-update', (e) => K.invoke('__e2e_report', {id: 'event', out:"
                             " {event: 'state-update', orders: (e.payload?.state?.orders ?? [])"
                             ".map((o) => o.orderId)}})), true)")["ok"],
              true);
  }

  static std::vector<Json> state_updates() {
    std::vector<Json> out;
    for (auto& e : D::reported_events()) {
      if (e.value("event", "") == "state-update") out.push_back(e["orders"]);
    }
    return out;
  }

  // Picks an account in the toolbar's account list, as a trader does.
  static void pick_account(const std::string& id) {
    ASSERT_EQ(D::call(kMain, "(() => { const l = document.querySelector('.toolbar .accounts'); l.value = " + js(id) +
                                 "; l.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")["ok"],
              true);
  }

  // The instruments of the orders table's rows, sorted.
  static Json order_rows() {
    return D::value(kMain, "[...document.querySelectorAll('.orders-panel tbody tr .sym')].map((c) => c.textContent).sort()");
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
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));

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
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr.print').length === 3"));
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.tas tbody tr.print')].map((r) => ['buy','sell','neutral']"
                            ".find((c) => r.classList.contains(c)))"),
            Json::parse(R"(["neutral", "sell", "buy"])"));
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')].map((r) => [...r.children]"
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
    return "(document.querySelector('.order-bar .status')?.textContent ?? '')";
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
  auto cancels = D::off_thread([&] { return gateway_->wait_for(4, 1, std::chrono::seconds(30)); });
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
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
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
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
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
  const Json saved_geo = D::value(kMain, "localStorage.getItem('kestrova2-window-geo')");

  // The page starts again (as after a restart): layout, always-on-top and size come back.
  ASSERT_TRUE(D::handle().set_always_on_top(kMain, false).has_value());
  ASSERT_TRUE(D::pump_until([&] {
    return D::off_thread([&] { return window_property(main_id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") ==
           std::string::npos;
  }));
  ASSERT_TRUE(D::off_thread([&] { return run({"xdotool", "windowsize", main_id, "900", "500"}).exit_code == 0; }));
  ASSERT_TRUE(D::pump_until([&] { return D::off_thread([&] { return window_geometry(main_id); })->width == 900; }));
  // The page saves that resize too once it settles (how soon depends on the machine's load):
  // wait for it, then put back what the earlier session stored, in the same turn as the
  // reload so no save comes between.
  ASSERT_TRUE(D::await_true(kMain, "JSON.parse(localStorage.getItem('kestrova2-window-geo') || '{}').width === 900"));
  ASSERT_EQ(D::call(kMain, "(localStorage.setItem('kestrova2-window-geo', " + saved_geo.dump() +
                               "), location.reload(), true)")["ok"],
            true);
  ASSERT_TRUE(D::await_page(kMain));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view')?.dataset.layout === 'wide'"));
  EXPECT_TRUE(D::pump_until([&] {
    return D::off_thread([&] { return window_property(main_id, "_NET_WM_STATE"); }).find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  }));
  EXPECT_TRUE(D::pump_until([&] { return D::off_thread([&] { return window_geometry(main_id); })->width == 1100; }));
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));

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

  // With a destination, a quantity of 0 is refused with its reason.
  D::emit("short-locate-destinations", Json::array({"LOCATE1"}));
  ASSERT_TRUE(D::await_true("locator-panel", "document.querySelector('.input-dest').value === 'LOCATE1'"));
  ASSERT_EQ(D::call("locator-panel", "(() => { const set = (sel, v) => { const el = document.querySelector(sel);"
                                     " el.value = v; el.dispatchEvent(new Event('input', {bubbles: true})); };"
                                     " set('.input-sym', 'GME'); set('.input-qty', '0'); return true; })()")["ok"],
            true);
  ASSERT_TRUE(D::await_true("locator-panel", "!document.querySelector('.btn-request').disabled"));
  ASSERT_EQ(D::call("locator-panel", "(document.querySelector('.btn-request').click(), true)")["ok"], true);
  EXPECT_TRUE(D::await_true("locator-panel", "document.querySelector('.locate-status.error')?.textContent"
                                             " === 'Error: Quantity must be at least 1'"));
  EXPECT_TRUE(D::screenshot("locator-refused-quantity.png", "locator-panel"));
}

// Two working orders at connect, then an order of the trader's own: the core's trading
// state holds only the changed order after that update, and the orders table, hidden all
// the while, must still list all three when shown; after the gateway is lost and the
// trader reconnects to the same account, the three stay, and the trader's own, which the
// gateway no longer lists, shows that its end is not known and can no longer be cancelled.
TEST_F(TradingPage, EveryOrderTheSessionSawStaysInTheOrdersTableAcrossAReconnect) {
  GJson scenario = gateway_scenario();
  scenario["open_orders"] = GJson::parse(R"([
    {"type": "open_order", "order_id": 11, "symbol": "AAPL", "action": "BUY", "total_quantity": "10",
     "order_type": "LMT", "lmt_price": "9.5", "tif": "DAY", "account": "DU111", "status": "Submitted"},
    {"type": "order_status", "order_id": 11, "status": "Submitted", "remaining": "10"},
    {"type": "open_order", "order_id": 12, "symbol": "MSFT", "action": "SELL", "total_quantity": "5",
     "order_type": "LMT", "lmt_price": "450", "tif": "DAY", "account": "DU111", "status": "Submitted"},
    {"type": "order_status", "order_id": 12, "status": "Submitted", "remaining": "5"}
  ])");
  start_trading(scenario);
  report_state_updates();
  show_depth("TSLA", 200.00, 200.10);
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  ASSERT_EQ(placed(1).size(), 1u);
  // The page has taken the state that holds only the new order.
  ASSERT_TRUE(D::pump_until([] {
    auto updates = state_updates();
    return !updates.empty() && updates.back() == Json::parse(R"(["100"])");
  })) << Json(state_updates()).dump();
  EXPECT_EQ(D::value(kMain, "document.querySelector('.orders-panel')"), nullptr);

  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  EXPECT_TRUE(D::await_true(kMain, "document.querySelectorAll('.orders-panel tbody tr .sym').length === 3"))
      << order_rows().dump();
  EXPECT_EQ(order_rows(), Json::parse(R"(["AAPL", "MSFT", "TSLA"])"));
  EXPECT_TRUE(D::screenshot("orders-all-three.png"));

  // The order bar as the trader left it: SELL, MKT, 500.
  ASSERT_EQ(D::call(kMain, "(async () => { const bar = document.querySelector('.order-bar');"
                           " bar.querySelector('.side.sell').click();"
                           " const set = (el, v, kind) => { el.value = v; el.dispatchEvent(new Event(kind, {bubbles: true})); };"
                           " set(bar.querySelector('.type'), 'MARKET', 'change'); set(bar.querySelector('.qty'), '500', 'input');"
                           " return true; })()")["ok"],
            true);
  const std::string bar_fields =
      "(() => { const bar = document.querySelector('.order-bar'); return bar && [bar.querySelector('.side.active')"
      "?.textContent, bar.querySelector('.type').value, bar.querySelector('.qty').value,"
      " bar.querySelector('.price')?.value ?? null]; })()";
  ASSERT_TRUE(D::await_true(kMain, bar_fields + ".join() === 'SELL,MARKET,500,'"));

  // The gateway goes away; the trader connects again to the same account.
  gateway_->hang_up();
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .broker-status')?.textContent"
                                   " === 'Disconnected (server closed connection)'"));
  // No table now, so the header counts nothing; the orders are kept for the reconnect.
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel .connect-hint')"));
  EXPECT_EQ(text_of(".orders-panel .panel-header"), "Orders");
  EXPECT_EQ(text_of(".orders-panel .count"), "");
  const std::size_t before = state_updates().size();
  ASSERT_TRUE(D::press(kMainTitle, {"c"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"));
  // The connect's state holds the two working orders only (the gateway's order updates
  // that follow hold one order each).
  const Json reloaded = Json::parse(R"(["11", "12"])");
  ASSERT_TRUE(D::pump_until([&] {
    auto updates = state_updates();
    return std::find(updates.begin() + static_cast<std::ptrdiff_t>(before), updates.end(), reloaded) != updates.end();
  })) << Json(state_updates()).dump();
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel tbody tr .sym')"));
  EXPECT_EQ(order_rows(), Json::parse(R"(["AAPL", "MSFT", "TSLA"])"));
  EXPECT_EQ(text_of(".orders-panel .count"), "3");
  const std::string rows_shown =
      "[...document.querySelectorAll('.orders-panel tbody tr')].map((r) => [r.querySelector('.sym').textContent,"
      " r.querySelector('.status').firstChild.textContent.trim(), r.querySelector('.reason')?.textContent.trim() ?? null,"
      " r.querySelector('.row-btn')?.textContent ?? null]).sort()";
  EXPECT_TRUE(D::await_true(kMain, rows_shown + ".flat().join('|') === " +
                                       js("AAPL|WORKING||Cancel|MSFT|WORKING||Cancel|TSLA|UNKNOWN|No longer listed by "
                                          "the broker: its end is not known. Check it with the broker.|")))
      << D::value(kMain, rows_shown).dump();
  // The order bar came back fresh.
  EXPECT_EQ(D::value(kMain, bar_fields), Json::parse(R"(["BUY", "LIMIT", "1", ""])"));
  EXPECT_TRUE(D::screenshot("orders-after-reconnect.png"));
}

// With live accounts not allowed, picking the live account is refused: the list goes back
// to the account orders go to and the status bar says why; the next order goes there.
TEST_F(TradingPage, ARefusedAccountSwitchPutsTheListBackAndSaysWhy) {
  GJson scenario = gateway_scenario();
  scenario["accounts"] = GJson::array({"DU111", "U222"});
  start_trading(scenario);
  const std::string list = "document.querySelector('.toolbar .accounts')";
  ASSERT_TRUE(D::await_true(kMain, list + "?.options.length === 2")) << text_of(".toolbar");
  EXPECT_EQ(D::value(kMain, "[..." + list + ".options].map((o) => o.textContent)"),
            Json::parse(R"j(["DU111 (paper)", "U222"])j"));
  pick_account("U222");
  const std::string why = "Blocked: U222 is a live account (turn on Allow Live in Settings → Broker)";
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar .order-error')?.textContent === " + js(why)))
      << text_of(".status-bar");
  EXPECT_EQ(D::value(kMain, list + ".value"), "DU111");
  EXPECT_EQ(D::value(kMain, list + ".selectedOptions[0].textContent"), "DU111 (paper)");
  EXPECT_TRUE(D::screenshot("account-switch-refused.png"));
  EXPECT_TRUE(D::await_true(kMain, "K.invoke('get_trading_state').then((s) => s.account === 'DU111')"));

  show_depth("TSLA", 200.00, 200.10);
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  const auto sent = placed(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"].value("account", ""), "DU111");
}

// The symbol box stays where it is at every window width whatever the broker's state:
// before the connect, connected with an account list, with a symbol open (the widest
// protocol mark and a company name after the box), and after the disconnect.
TEST_F(TradingPage, TheSymbolBoxStaysInPlaceWhateverTheBrokersState) {
  GJson scenario = gateway_scenario();
  scenario["accounts"] = GJson::array({"DU111", "DU222"});
  ASSERT_NO_FATAL_FAILURE(start_trading(scenario, false));
  const std::string button = "document.querySelector('.toolbar .connect')";
  ASSERT_EQ(D::value(kMain, button + ".textContent.trim()"), "Connect IBKR");
  const Json before = toolbar_at_widths(kMain);
  ASSERT_NO_FATAL_FAILURE(expect_symbol_box_in_place(before, before));
  EXPECT_TRUE(D::screenshot("toolbar-ibkr-before.png"));

  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, button + ".textContent.trim() === 'Disconnect' &&"
                                   " document.querySelector('.toolbar .accounts')?.options.length === 2"))
      << text_of(".toolbar");
  const Json connected = toolbar_at_widths(kMain);
  expect_symbol_box_in_place(connected, before);
  EXPECT_EQ(connected[0]["choice"]["text"], "DU111 (paper)") << connected.dump();
  EXPECT_EQ(connected[0]["status"]["text"], "IBKR: Connected") << connected.dump();
  EXPECT_TRUE(D::screenshot("toolbar-ibkr-connected.png"));

  D::emit("l2-connection-status",
          Json{{"connected", true}, {"symbol", "AAPL"}, {"protocol", "quic-tunnel"}, {"level", "l2"}});
  D::emit("company-info", Json{{"long_name", "Apple Inc."}, {"industry", "Technology"}, {"category", "Hardware"}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .company')?.textContent.includes('Apple Inc.')"));
  const Json with_symbol = toolbar_at_widths(kMain);
  expect_symbol_box_in_place(with_symbol, before);
  EXPECT_EQ(with_symbol[0]["company"]["text"], "· Apple Inc.") << with_symbol.dump();

  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, button + ".textContent.trim() === 'Connect IBKR'")) << text_of(".toolbar");
  expect_symbol_box_in_place(toolbar_at_widths(kMain), before);
  EXPECT_EQ(D::close_main_window(kMainTitle), 0);
}

// The connect button while the core connects, and the core's own refusal afterwards.
TEST_F(TradingPage, ConnectButtonWaitsThenShowsTheCoresRefusal) {
  GJson scenario = gateway_scenario();
  scenario["handshake"] = "silent";  // the gateway takes the connection and never answers
  gateway_ = std::make_unique<kestrova_test::FakeTwsGateway>(176, scenario);
  Kestrova2Config c;
  c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
  c.broker.gateway_address = gateway_->address();
  start(c);
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  const std::string button = "document.querySelector('.toolbar .connect')";
  ASSERT_EQ(D::value(kMain, button + ".textContent.trim()"), "Connect IBKR");
  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  EXPECT_TRUE(D::await_true(kMain, button + ".textContent.trim() === '...' && " + button + ".disabled"));
  EXPECT_EQ(text_of(".toolbar .broker-status"), "Connecting...");
  EXPECT_TRUE(D::screenshot("connect-waiting.png"));
  ASSERT_TRUE(D::await_true(kMain, button + ".textContent.trim() === 'Connect IBKR' && !" + button + ".disabled"));
  const std::string status = text_of(".toolbar .broker-status");
  EXPECT_EQ(status.rfind("Error: Connection failed: ", 0), 0u) << status;
  EXPECT_NE(status.find("Failed to connect to TWS/Gateway at " + gateway_->address()), std::string::npos) << status;
  EXPECT_EQ(D::value(kMain, "document.querySelector('.toolbar .broker-status').classList.contains('error')"), true);
  EXPECT_TRUE(D::screenshot("connect-refused.png"));
}

// The account list, the debug switch and the depth select, each through the real core.
TEST_F(TradingPage, AccountSwitchDebugSwitchAndDepthSelectGoThroughTheCore) {
  const std::string log_path = home() + "/kestrova2-debug.log";
  kestrova_core::debug::LOG_PATH.set(log_path);
  GJson scenario = gateway_scenario();
  scenario["accounts"] = GJson::array({"DU111", "DU222"});
  start_trading(scenario);

  const std::string list = "document.querySelector('.toolbar .accounts')";
  ASSERT_TRUE(D::await_true(kMain, list + "?.options.length === 2")) << text_of(".toolbar");
  EXPECT_EQ(D::value(kMain, "[..." + list + ".options].map((o) => o.textContent)"),
            Json::parse(R"j(["DU111 (paper)", "DU222 (paper)"])j"));
  EXPECT_EQ(D::value(kMain, list + ".value"), "DU111");
  pick_account("DU222");
  EXPECT_TRUE(D::await_true(kMain, "K.invoke('get_trading_state').then((s) => s.account === 'DU222')"));
  EXPECT_TRUE(D::await_true(kMain, list + ".value === 'DU222'"));
  EXPECT_EQ(text_of(".toolbar .broker-status"), "IBKR: Connected");

  // Shift+D: the core switches its debug log on and names it; the notice goes after 3 s.
  // Each text the notice shows is recorded as it appears, so a busy machine that polls
  // slowly still sees a notice that was on screen for its 3 s.
  // In parentheses: "?? ''" binds looser than a comparison that follows it.
  const std::string notice = "(document.querySelector('.status-bar .depth-status')?.textContent ?? '')";
  ASSERT_EQ(D::call(kMain, "(() => { window.shownNotices = [];"
                           " const note = () => { const t = " + notice + ";"
                           " if (t !== window.shownNotices.at(-1)) window.shownNotices.push(t); };"
                           " new MutationObserver(note).observe(document.body,"
                           " {subtree: true, childList: true, characterData: true}); return true; })()")["ok"],
            true);
  const auto shown = [](const std::string& text) { return "window.shownNotices.includes(" + js(text) + ")"; };
  ASSERT_TRUE(D::press(kMainTitle, {"shift+d"}));
  EXPECT_TRUE(D::await_true(kMain, shown("Debug ON \u2192 " + log_path)))
      << D::value(kMain, "window.shownNotices").dump();
  EXPECT_TRUE(D::screenshot("debug-on.png"));
  EXPECT_TRUE(D::await_true(kMain, notice + " === ''"));
  EXPECT_NE(read_text(log_path).find("Debug logging ENABLED by user"), std::string::npos);
  ASSERT_TRUE(D::press(kMainTitle, {"shift+d"}));
  EXPECT_TRUE(D::await_true(kMain, shown("Debug OFF"))) << D::value(kMain, "window.shownNotices").dump();
  EXPECT_TRUE(D::await_true(kMain, notice + " === ''"));

  // The depth select: the core keeps the chosen depth in the settings file.
  D::emit("l2-connection-status", Json{{"connected", true}, {"symbol", "AAPL"}, {"protocol", "quic"}, {"level", "l2"}});
  const std::string select = "document.querySelector('.l2-panel .depth-select')";
  ASSERT_TRUE(D::await_true(kMain, select + "?.value === '10'"));
  ASSERT_EQ(D::call(kMain, "(() => { const s = " + select + "; s.value = '20';"
                           " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")["ok"],
            true);
  EXPECT_TRUE(D::pump_until([] { return Kestrova2Config::load().l2.depth == 20; }));
  EXPECT_EQ(D::value(kMain, select + ".value"), "20");
}

// Measures the ladder, the top of book, the tape and the statistics strip in the page:
// positions of cells and of their texts, the middle of the book's pane.
Json measure_depth_layout() {
  return D::value(kMain, R"((() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom }; };
    const text = (el) => { const g = document.createRange(); g.selectNodeContents(el); return box(g); };
    const middle = (el) => { const r = el.getBoundingClientRect(); return r.left + el.clientLeft + el.clientWidth / 2; };
    const body = document.querySelector('.l2-panel .body');
    const row = [...document.querySelector('.l2-panel tbody tr').children];
    const list = document.querySelector('.tas .list');
    const prints = [...document.querySelector('.tas tbody tr.print').children];
    return {
      window: innerWidth,
      bookMiddle: middle(body),
      bookWidth: body.clientWidth,
      book: box(document.querySelector('.l2-panel .book')),
      cells: row.map(box),
      texts: row.map(text),
      bestBid: text(document.querySelector('.l2-panel .best-bid')),
      bestAsk: text(document.querySelector('.l2-panel .best-ask')),
      tapeMiddle: middle(list),
      tapeWidth: list.clientWidth,
      prints: prints.map(box),
      stats: [...document.querySelectorAll('.l2-stats .row')].map((r) => [...r.querySelectorAll('.pair')].map(box)),
    };
  })())");
}

// What a wide window must show: each side's cells together, the price columns meeting in
// the middle under the top of book, the tape's columns together in the middle of its pane,
// the statistics on two rows.
void expect_depth_layout(const Json& m) {
  SCOPED_TRACE(m.dump());
  ASSERT_TRUE(m.is_object());
  const auto& cells = m["cells"];
  const auto& texts = m["texts"];
  ASSERT_EQ(cells.size(), 6u);
  const double middle = m["bookMiddle"];
  EXPECT_NEAR(cells[2]["r"].get<double>(), middle, 1.0) << "bid price column ends in the middle";
  EXPECT_NEAR(cells[3]["l"].get<double>(), middle, 1.0) << "ask price column starts in the middle";
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_NEAR(cells[i]["l"].get<double>(), cells[i - 1]["r"].get<double>(), 1.0) << "cell " << i << " touches its neighbour";
  }
  // Size to price: one exchange column and the paddings apart, not the pane's width.
  EXPECT_LT(texts[2]["l"].get<double>() - texts[0]["r"].get<double>(), 90.0);
  EXPECT_LT(texts[5]["l"].get<double>() - texts[3]["r"].get<double>(), 90.0);
  EXPECT_LE(m["book"]["r"].get<double>() - m["book"]["l"].get<double>(), m["bookWidth"].get<double>() + 0.5);
  // The top of book's prices stand over the table's price columns.
  EXPECT_NEAR(m["bestBid"]["r"].get<double>(), texts[2]["r"].get<double>(), 1.0);
  EXPECT_NEAR(m["bestAsk"]["l"].get<double>(), texts[3]["l"].get<double>(), 1.0);

  const auto& prints = m["prints"];
  ASSERT_EQ(prints.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NEAR(prints[i]["l"].get<double>(), prints[i - 1]["r"].get<double>(), 1.0) << "tape cell " << i;
  }
  // The tape draws only the prints in view and counts on every row being 13 px tall.
  for (const auto& cell : prints) EXPECT_NEAR(cell["b"].get<double>() - cell["t"].get<double>(), 13.0, 0.01);
  const double tape_left = prints[0]["l"];
  const double tape_right = prints[3]["r"];
  EXPECT_LT(tape_right - tape_left, 320.0);
  EXPECT_NEAR((tape_left + tape_right) / 2, m["tapeMiddle"].get<double>(), 1.0);

  const auto& stats = m["stats"];
  ASSERT_EQ(stats.size(), 2u);
  for (const auto& row : stats) {
    for (const auto& pair : row) EXPECT_NEAR(pair["t"].get<double>(), row[0]["t"].get<double>(), 1.0) << "one line per row";
  }
  EXPECT_GT(stats[1][0]["t"].get<double>(), stats[0][0]["t"].get<double>());
}

TEST_F(TradingPage, LadderAndTapeKeepTheirColumnsTogetherOnAWideWindow) {
  start(Kestrova2Config{}, false);
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  ASSERT_TRUE(D::handle().set_size(kMain, webview::Size{1920, 1000}).has_value());
  ASSERT_TRUE(D::await_true(kMain, "innerWidth === 1920")) << D::value(kMain, "innerWidth").dump();
  show_depth("AAPL", 10.00, 10.10);
  D::emit("trades-batch", Json::parse(R"([{"time": "09:30:00.125", "price": 10.10, "size": 300, "exchange": "Q"},
                                          {"time": "09:30:00.250", "price": 10.00, "size": 1500, "exchange": "N"}])"));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr.print').length === 2"));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.l2-stats .row').length === 2"));

  // Standard layout, the depth block across the whole window.
  Json wide = measure_depth_layout();
  EXPECT_EQ(wide["window"], 1920);
  EXPECT_GT(wide["bookWidth"].get<double>(), 1800.0);
  expect_depth_layout(wide);
  EXPECT_TRUE(D::screenshot("wide-window-standard.png"));

  // The narrow right-hand column beside positions and orders.
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel')"));
  Json narrow = measure_depth_layout();
  EXPECT_LT(narrow["bookWidth"].get<double>(), 400.0);
  expect_depth_layout(narrow);
  EXPECT_TRUE(D::screenshot("wide-window-narrow-column.png"));

  // The wide arrangement: book and tape side by side.
  ASSERT_TRUE(D::press(kMainTitle, {"o", "m"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view').dataset.layout === 'wide'"));
  expect_depth_layout(measure_depth_layout());
  EXPECT_TRUE(D::screenshot("wide-window-wide-layout.png"));
}

// ---- One list of orders in every window ---------------------------------------------------

// What an earlier run of the program logged today for DU111, a minute before this run:
// an order filled and one cancelled, whose ends are known, and one still working, which
// the gateway no longer lists.
void log_an_earlier_run() {
  const auto dir = kestrova2::config::config_dir();
  ASSERT_TRUE(dir.has_value());
  const auto db = *dir / "orders.db";
  auto logger = kestrova2::order_logger::OrderLogger::start(db, {"ibkr", ""});
  ASSERT_TRUE(logger.has_value()) << logger.error();
  auto order = [](const char* id, const char* symbol, const char* side, const char* status, double filled) {
    kestrova_core::types::Order o;
    o.account = "DU111";
    o.orderId = id;
    o.orderChainId = id;
    o.instrument = symbol;
    o.side = side;
    o.type = "LIMIT";
    o.status = status;
    o.quantity = 10;
    o.limitPrice = 100.5;
    o.filledQuantity = filled;
    o.issueTime = "2024-01-02T14:30:00Z";
    o.clientId = 2001;
    return o;
  };
  logger->log_orders("DU111", {order("5", "AAPL", "BUY", "FILLED", 10), order("6", "MSFT", "SELL", "CANCELLED", 0),
                               order("7", "TSLA", "BUY", "WORKING", 0)});
  logger->shutdown();
  ASSERT_EQ(logger->ended().wait_for(kPatience), std::future_status::ready);
  const RunResult backdated = run({"sqlite3", "-batch", "-cmd", ".timeout 5000", db.string(),
                                   "UPDATE order_log SET logged_at = max(date('now') || ' 00:00:00', "
                                   "datetime('now', '-60 seconds'));"});
  ASSERT_EQ(backdated.exit_code, 0) << backdated.err;
}

// Every cell of the orders table's rows, a row a text, in the table's order.
constexpr const char* kOrderRows =
    "[...document.querySelectorAll('.orders-panel tbody tr')].map((r) => [...r.children]"
    ".map((c) => c.textContent.trim()).join('|'))";
constexpr const char* kOrderCount = "document.querySelector('.orders-panel .count')?.textContent ?? null";
constexpr const char* kDetached = "detached-panel";
constexpr const char* kDetachedTitle = "Positions & Orders";

GJson two_working_orders() {
  GJson scenario = gateway_scenario();
  scenario["open_orders"] = GJson::parse(R"([
    {"type": "open_order", "order_id": 11, "symbol": "AAPL", "action": "BUY", "total_quantity": "10",
     "order_type": "LMT", "lmt_price": "9.5", "tif": "DAY", "account": "DU111", "status": "Submitted",
     "client_id": 2001},
    {"type": "order_status", "order_id": 11, "status": "Submitted", "remaining": "10", "client_id": 2001},
    {"type": "open_order", "order_id": 12, "symbol": "MSFT", "action": "SELL", "total_quantity": "5",
     "order_type": "LMT", "lmt_price": "450", "tif": "DAY", "account": "DU111", "status": "Submitted",
     "client_id": 2001},
    {"type": "order_status", "order_id": 12, "status": "Submitted", "remaining": "5", "client_id": 2001}
  ])");
  return scenario;
}

class OneOrderList : public TradingPage {
 protected:
  // The positions-and-orders window, opened with t, once it has read the session.
  static void open_detached() {
    ASSERT_TRUE(D::press(kMainTitle, {"t"}));
    ASSERT_EQ(D::await_visible(kDetachedTitle).size(), 1u);
    ASSERT_TRUE(D::await_page(kDetached));
    ASSERT_TRUE(D::await_true(kDetached, "document.querySelector('.detached-root')?.getAttribute('aria-busy') === 'false'"));
  }

  // The main window's orders table (shown while the other window is closed), once its rows
  // are the orders `shown` ("symbol status", sorted) under their count.
  static Json main_rows(const std::vector<std::string>& shown) {
    const std::string summary =
        "[...document.querySelectorAll('.orders-panel tbody tr')].map((r) => r.querySelector('.sym')?.textContent + ' ' "
        "+ r.querySelector('.status')?.firstChild?.textContent.trim()).sort()";
    EXPECT_TRUE(D::await_true(kMain, "JSON.stringify(" + summary + ") === " + js(Json(shown).dump())))
        << D::value(kMain, kOrderRows).dump();
    EXPECT_EQ(D::value(kMain, kOrderCount), std::to_string(shown.size()));
    return D::value(kMain, kOrderRows);
  }

  // The positions-and-orders window lists the same rows, in the same order, under the
  // same count.
  static void expect_same_rows(const Json& rows) {
    ASSERT_TRUE(rows.is_array());
    EXPECT_TRUE(D::await_true(kDetached, "JSON.stringify(" + std::string(kOrderRows) + ") === " + js(rows.dump()), 20s))
        << "main window: " << rows.dump() << "\npositions-and-orders window: " << D::value(kDetached, kOrderRows).dump();
    EXPECT_EQ(D::value(kDetached, kOrderCount), std::to_string(rows.size()));
  }
};

// The day's orders: the two the gateway lists, the earlier run's working order, whose end
// is now not known, and the two that ended in the earlier run.
const std::vector<std::string> kToday = {"AAPL FILLED", "AAPL WORKING", "MSFT CANCELLED", "MSFT WORKING",
                                         "TSLA UNKNOWN"};

TEST_F(OneOrderList, AfterARestartTheWindowOpenedLaterListsWhatTheMainWindowLists) {
  ASSERT_NO_FATAL_FAILURE(log_an_earlier_run());
  ASSERT_NO_FATAL_FAILURE(start_trading(two_working_orders()));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  const Json rows = main_rows(kToday);
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_TRUE(D::screenshot("orders-window-after-restart.png", kDetached));
  expect_same_rows(rows);
  // Closed again: the main window's table is as it was.
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  EXPECT_EQ(main_rows(kToday), rows);
}

TEST_F(OneOrderList, AfterARestartTheWindowOpenedFirstListsWhatTheMainWindowLists) {
  ASSERT_NO_FATAL_FAILURE(log_an_earlier_run());
  ASSERT_NO_FATAL_FAILURE(start_trading(two_working_orders(), /*connected=*/false));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_NE(D::value(kDetached, "document.body.textContent").get<std::string>().find("Connect to view orders"),
            std::string::npos);
  ASSERT_TRUE(D::press(kMainTitle, {"c"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"));
  ASSERT_TRUE(D::await_true(kDetached, std::string(kOrderRows) + ".some((r) => r.startsWith('TSLA|'))"))
      << D::value(kDetached, kOrderRows).dump();
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  expect_same_rows(main_rows(kToday));
  EXPECT_TRUE(D::screenshot("orders-main-after-restart.png"));
}

// The broker's list cannot be read at the connect: the earlier run's working order is kept
// as last known. After an order of the trader's, whose update leaves only that order in the
// trading state, the window opened then still lists it, with the day's ended orders.
TEST_F(OneOrderList, AnOrderKeptAsLastKnownIsInTheWindowOpenedLater) {
  GJson scenario = gateway_scenario();
  scenario["listing_errors"] = {{"16", {{-1, 321, "Error validating request"}}}};
  ASSERT_NO_FATAL_FAILURE(log_an_earlier_run());
  ASSERT_NO_FATAL_FAILURE(start_trading(scenario));
  show_depth("AAPL", 10.00, 10.10);
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  ASSERT_EQ(placed(1).size(), 1u);
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  const Json rows = main_rows({"AAPL FILLED", "AAPL WORKING", "MSFT CANCELLED", "TSLA WORKING"});
  ASSERT_NO_FATAL_FAILURE(open_detached());
  expect_same_rows(rows);
}

// The order of the trader's own, which the gateway leaves unanswered for as long as the test
// takes (its answer held back; the gateway answers everything else, so the session stands
// however busy the machine is): every window lists it once from its send, as sent while the
// gateway says nothing of it (the positions-and-orders window opened meanwhile too), and as
// the gateway's word once it has answered under a permanent id of its own; never twice, never
// with a row as sent beside the gateway's word.
TEST_F(OneOrderList, AnOrderSentWhileTheGatewayHoldsItsAnswerIsListedOnceInEveryWindow) {
  GJson scenario = gateway_scenario();
  scenario["place_script"] = GJson::parse(R"([
    {"type": "hold"},
    {"type": "open_order", "perm_id": 880100, "status": "Submitted"},
    {"type": "order_status", "perm_id": 880100, "status": "Submitted", "remaining": "100"}])");
  ASSERT_NO_FATAL_FAILURE(start_trading(scenario));
  show_depth("AAPL", 10.00, 10.10);
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  main_rows({"AAPL WORKING"});
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  const Json sent = main_rows({"AAPL UNKNOWN", "AAPL WORKING"});
  ASSERT_NO_FATAL_FAILURE(open_detached());
  expect_same_rows(sent);
  EXPECT_TRUE(D::screenshot("orders-window-order-unanswered.png", kDetached));
  gateway_->release_held();
  // The gateway's word: the order works, listed once in the window opened meanwhile.
  EXPECT_TRUE(D::await_true(kDetached, "JSON.stringify(" + std::string(kOrderRows) +
                                           ".map((r) => r.split('|')[0] + ' ' + r.split('|')[7]).sort()) === " +
                                           js(Json::array({"AAPL WORKING", "AAPL WORKING"}).dump()),
                            20s))
      << D::value(kDetached, kOrderRows).dump();
  EXPECT_EQ(D::value(kDetached, kOrderCount), "2");
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  expect_same_rows(main_rows({"AAPL WORKING", "AAPL WORKING"}));
}

// ---- The day's orders after a restart -----------------------------------------------------

// Run 1 is the core without a window (the command harness, tests/harness/earlier_run.h): as
// client 7 it fills A (AAPL, at 190.20) and cancels B (MSFT) on DU111, and fills C (NVDA) on
// DU222. Run 2 is this program, started afterwards against a fresh gateway that lists no
// open order of DU111: both windows list the same rows, the morning's A FILLED and B
// CANCELLED among them, never another account's C.
class DaysOrders : public OneOrderList {
 protected:
  void SetUp() override {
    OneOrderList::SetUp();
    // Run 1 writes where the harness keeps its settings: this HOME's "config" folder.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home() + "/config").c_str(), 1), 0);
  }

  // Run 1, then run 2 against a gateway whose completed orders are `completed`; connected
  // at start, or not.
  void restart_after_run_1(const GJson& completed, bool connected) {
    const auto run_1 = kestrova2::harness_support::trade_an_earlier_run(home());
    ASSERT_FALSE(run_1.has_value()) << *run_1;
    GJson scenario = gateway_scenario();
    scenario["open_orders"] = GJson::array();
    scenario["completed_orders"] = completed;
    gateway_ = std::make_unique<kestrova_test::FakeTwsGateway>(176, scenario);
    Kestrova2Config c;
    c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
    c.broker.gateway_address = gateway_->address();
    c.broker.client_id = kestrova2::harness_support::kEarlierClientId;
    c.account.id = "DU111";
    c.ui.auto_connect_broker = connected;
    start(c);
    if (connected) {
      ASSERT_NO_FATAL_FAILURE(await_connected());
    }
    ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  }

  static void await_connected() {
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"))
        << D::value(kMain, "document.querySelector('.toolbar')?.textContent").dump();
  }

  // The Fill cell of the row of `symbol` in `label`'s orders table.
  static Json fill_of(const std::string& label, const std::string& symbol) {
    return D::value(label, std::string(kOrderRows) + ".find((r) => r.startsWith(" + js(symbol + "|") +
                               "))?.split('|')[5] ?? null");
  }
};

const std::vector<std::string> kMorning = {"AAPL FILLED", "MSFT CANCELLED"};

// The main window lists the morning's orders from the start; the positions-and-orders
// window, opened later, lists the same rows.
TEST_F(DaysOrders, AfterARestartAgainstAGatewayThatListsNeitherBothWindowsListTheMorningsOrders) {
  ASSERT_NO_FATAL_FAILURE(restart_after_run_1(GJson::array(), /*connected=*/true));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  const Json rows = main_rows(kMorning);
  EXPECT_EQ(fill_of(kMain, "AAPL"), "190.20");
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_TRUE(D::screenshot("days-orders-after-restart.png", kDetached));
  expect_same_rows(rows);
  EXPECT_EQ(fill_of(kDetached, "AAPL"), "190.20");
}

// The gateway lists both as completed, which carries no fill price: the fill price the
// morning logged stays, in both windows. The positions-and-orders window is opened first,
// before the connect.
TEST_F(DaysOrders, AfterARestartAgainstAGatewayThatListsBothAsCompletedTheFillPriceStays) {
  const GJson completed = GJson::parse(R"([
    {"symbol": "AAPL", "perm_id": 880001, "status": "Filled", "action": "BUY", "total_quantity": "10",
     "filled_quantity": "10", "order_type": "LMT", "lmt_price": "190.25", "account": "DU111"},
    {"symbol": "MSFT", "perm_id": 880002, "status": "Cancelled", "action": "SELL", "total_quantity": "5",
     "filled_quantity": "0", "order_type": "LMT", "lmt_price": "410.5", "account": "DU111"}
  ])");
  ASSERT_NO_FATAL_FAILURE(restart_after_run_1(completed, /*connected=*/false));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_NO_FATAL_FAILURE(open_detached());
  ASSERT_TRUE(D::press(kMainTitle, {"c"}));
  ASSERT_NO_FATAL_FAILURE(await_connected());
  ASSERT_TRUE(D::await_true(kDetached, std::string(kOrderRows) + ".length === 2")) << D::value(kDetached, kOrderRows).dump();
  EXPECT_EQ(fill_of(kDetached, "AAPL"), "190.20");
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  expect_same_rows(main_rows(kMorning));
  EXPECT_EQ(fill_of(kMain, "AAPL"), "190.20");
  EXPECT_TRUE(D::screenshot("days-orders-completed-after-restart.png"));
}

// ---- The symbol after a restart ---------------------------------------------------------

// A symbol entered in one run is stored; when the page starts again, the symbol box stays
// empty while the ladder has no symbol either.
TEST_F(TradingPage, AfterARestartTheSymbolBoxIsEmptyAsTheLadderIs) {
  start_trading();
  const std::string box = "document.querySelector('.toolbar .symbol')";
  ASSERT_EQ(D::call(kMain, "(() => { const b = " + box + "; b.value = 'aapl';"
                           " b.dispatchEvent(new Event('input', {bubbles: true}));"
                           " b.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                           " return true; })()")["ok"],
            true);
  // No depth source in these settings: the core says so and keeps the symbol.
  ASSERT_TRUE(D::await_true(kMain, "localStorage.getItem('kestrova2-last-symbol') === 'AAPL' && " + box +
                                       ".placeholder === 'AAPL'"));
  ASSERT_EQ(D::call(kMain, "(location.reload(), true)")["ok"], true);
  ASSERT_TRUE(D::await_page(kMain));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"));
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  EXPECT_EQ(D::value(kMain, box + ".placeholder"), "Symbol...");
  EXPECT_EQ(D::value(kMain, box + ".value"), "");
  EXPECT_EQ(text_of(".l2-panel .body"), "Enter a symbol to view L2");
  EXPECT_EQ(D::value(kMain, "localStorage.getItem('kestrova2-last-symbol')"), "AAPL") << "kept for the connect key";
}

// ---- Long texts in the toolbar and the status bar ------------------------------------------

// A port on 127.0.0.1 that nothing listens on (taken from the system, then let go).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The boxes of the toolbar's and the status bar's parts, as the window lays them out.
Json measure_bars() {
  return D::value(kMain, R"((() => {
    const box = (el) => {
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { l: r.left, r: r.right, t: r.top, b: r.bottom, w: r.width, h: r.height,
               sw: el.scrollWidth, cw: el.clientWidth, sh: el.scrollHeight, ch: el.clientHeight,
               title: el.getAttribute('title'), text: el.textContent.trim() };
    };
    const q = (sel) => box(document.querySelector(sel));
    const hints = [...document.querySelectorAll('.status-bar .hint')];
    return {
      width: innerWidth,
      toolbar: q('.toolbar'), connect: q('.toolbar .connect'), status: q('.toolbar .broker-status'),
      group: q('.toolbar .symbol-group'), symbol: q('.toolbar .symbol'), company: q('.toolbar .company'),
      settings: q('.toolbar .settings'),
      bar: q('.status-bar'), version: box(hints.find((h) => h.textContent.startsWith('v'))),
      hint: box(hints.find((h) => h.textContent === 'Esc: Config')),
      messages: [...document.querySelectorAll('.status-bar .msg')].map(box),
    };
  })())");
}

// The boxes that must not move or change size, whatever the texts: the symbol box, the
// company name, the tool buttons, the status bar's hint and version, the two bars' heights.
void expect_in_place(const Json& m, const Json& base) {
  SCOPED_TRACE(m.dump());
  for (const char* part : {"symbol", "company", "settings", "version", "hint"}) {
    for (const char* side : {"l", "w"}) {
      EXPECT_NEAR(m[part][side].get<double>(), base[part][side].get<double>(), 0.5) << part << " " << side;
    }
  }
  EXPECT_NEAR(m["toolbar"]["h"].get<double>(), base["toolbar"]["h"].get<double>(), 0.5);
  EXPECT_NEAR(m["bar"]["h"].get<double>(), base["bar"]["h"].get<double>(), 0.5);
}

// Each text of the bars shows whole or, cut, keeps its whole in its tooltip, and stays in
// its own place: the company name and the version whole, the status beside the symbol box.
void expect_readable(const Json& m) {
  SCOPED_TRACE(m.dump());
  EXPECT_EQ(m["width"], 800);
  EXPECT_LE(m["company"]["sw"].get<double>(), m["company"]["cw"].get<double>()) << "company name cut";
  EXPECT_EQ(m["company"]["text"], "· Apple Inc.");
  EXPECT_LE(m["version"]["sw"].get<double>(), m["version"]["cw"].get<double>()) << "version cut";
  EXPECT_EQ(m["version"]["text"], "v0.1.1374 (0636e354)");
  EXPECT_LE(m["version"]["r"].get<double>(), m["bar"]["r"].get<double>());
  EXPECT_LE(m["settings"]["r"].get<double>(), m["width"].get<double>());
  EXPECT_LE(m["status"]["r"].get<double>(), m["group"]["l"].get<double>());
  EXPECT_LE(m["status"]["b"].get<double>(), m["toolbar"]["b"].get<double>());
  EXPECT_EQ(m["status"]["title"], m["status"]["text"]);
  for (const auto& msg : m["messages"]) {
    EXPECT_EQ(msg["title"], msg["text"]);
    EXPECT_LE(msg["r"].get<double>(), m["hint"]["l"].get<double>());
  }
}

// At the main window's smallest size, the longest texts the bars carry (a refused connect,
// a connection under another client id, a notice beside a depth warning) move nothing else.
TEST_F(TradingPage, LongTextsKeepToTheirOwnPlaceInTheBarsAt800By400) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  Kestrova2Config c;
  c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
  c.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
  start(c);
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  ASSERT_TRUE(D::handle().set_size(kMain, webview::Size{800, 400}).has_value());
  ASSERT_TRUE(D::await_true(kMain, "innerWidth === 800 && innerHeight === 400"))
      << D::value(kMain, "[innerWidth, innerHeight]").dump();
  D::emit("l2-connection-status", Json{{"connected", true}, {"symbol", "AAPL"}, {"protocol", "quic"}, {"level", "l2"}});
  D::emit("company-info", Json{{"long_name", "Apple Inc."}, {"industry", "Technology"}, {"category", "Hardware"}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .company')?.textContent.includes('Apple Inc.')"));
  const Json base = measure_bars();
  ASSERT_TRUE(base.is_object()) << base.dump();
  expect_readable(base);

  // The core's refusal of a connect to a gateway that is not there.
  const std::string button = "document.querySelector('.toolbar .connect')";
  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .broker-status').textContent.includes("
                                   "'is TWS/Gateway running') && !" + button + ".disabled"))
      << text_of(".toolbar");
  const Json refused = measure_bars();
  const std::string refusal = refused["status"]["text"].get<std::string>();
  EXPECT_EQ(refusal.rfind("Error: Connection failed: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Failed to connect to TWS/Gateway at 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << refusal;
  EXPECT_GT(refused["status"]["sh"].get<double>(), refused["status"]["ch"].get<double>()) << "cut, not whole";
  expect_in_place(refused, base);
  expect_readable(refused);
  EXPECT_TRUE(D::screenshot("bars-800-refused.png"));

  // Connected under another client id, with a notice and a depth warning.
  const std::string status =
      "Connected as client 8: client 7 is still held by the gateway; its orders can be cancelled after a reconnect "
      "as client 7";
  const std::string notice =
      "Could not read the broker's order list: the open orders: TWS/Gateway did not finish the answer within 5000 ms";
  const std::string warning = "L2: TWS connection lost for AAPL: the gateway did not answer the time asked for within 5 s";
  D::emit("connection-status", Json{{"connected", true}, {"account", "DU111"}, {"status", status}, {"notice", notice}});
  D::emit("depth-status", warning);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.status-bar .msg').length === 2 && " + button +
                                       ".textContent.trim() === 'Disconnect'"))
      << text_of(".status-bar");
  const Json connected = measure_bars();
  EXPECT_EQ(connected["status"]["title"], status);
  expect_in_place(connected, base);
  expect_readable(connected);
  EXPECT_EQ(connected["messages"][0]["title"], notice);
  EXPECT_EQ(connected["messages"][1]["title"], warning);
  EXPECT_TRUE(D::screenshot("bars-800-connected.png"));
}


// ---- What is under way and what the broker said ---------------------------------------------

// The Cancel buttons of a window's orders table: "Cancel", or "Cancel marked" while a cancel of
// the order is on its way and the button cannot be pressed.
constexpr const char* kCancelButtons =
    "[...document.querySelectorAll('.orders-panel tbody .row-btn')].map((b) => b.textContent.trim() +"
    " (b.disabled ? ' marked' : ''))";

// The gateway answers a cancel only when the test says (a file appears): from the press until
// its answer every window shows the order being cancelled (the positions-and-orders window
// opened meanwhile too), its Cancel marked, and none sends it again; the gateway's answer
// ends it in both. Then the gateway refuses an order the order bar sent, in the layout without
// an orders list: the bar says "Rejected" and the gateway's reason in place of "Sent".
TEST_F(OneOrderList, ACancelUnderWayAndARefusalOfTheBarsOrderAreShownAsTheyAre) {
  const std::filesystem::path answer_now = std::filesystem::path(home()) / "gateway-answers-cancels";
  GJson scenario = gateway_scenario();
  scenario["cancel_held_until"] = answer_now.string();
  ASSERT_NO_FATAL_FAILURE(start_trading(scenario));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  main_rows({"AAPL WORKING"});
  ASSERT_TRUE(D::call(kMain, "(document.querySelector('.orders-panel tbody .row-btn').click(), true)").value("ok", false));
  ASSERT_EQ(D::off_thread([&] { return gateway_->wait_for(4, 1, std::chrono::seconds(30)); }).size(), 1u);
  main_rows({"AAPL PENDINGCANCEL"});
  EXPECT_TRUE(D::await_true(kMain, "JSON.stringify(" + std::string(kCancelButtons) + ") === '[\"Cancel marked\"]'"))
      << D::value(kMain, kCancelButtons).dump();
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_TRUE(D::await_true(kDetached, "JSON.stringify(" + std::string(kCancelButtons) + ") === '[\"Cancel marked\"]'"))
      << D::value(kDetached, kOrderRows).dump();
  EXPECT_NE(D::value(kDetached, kOrderRows).dump().find("PENDINGCANCEL"), std::string::npos)
      << D::value(kDetached, kOrderRows).dump();
  EXPECT_TRUE(D::screenshot("orders-window-cancel-under-way.png", kDetached));
  ASSERT_TRUE(D::call(kDetached, "(document.querySelector('.orders-panel tbody .row-btn').click(), true)").value("ok", false));

  std::ofstream(answer_now).put('\n');
  EXPECT_TRUE(D::await_true(kDetached, "JSON.stringify(" + std::string(kOrderRows) +
                                           ".map((r) => r.split('|')[0] + ' ' + r.split('|')[7])) === " +
                                           js(Json::array({"AAPL CANCELLED"}).dump()),
                            20s))
      << D::value(kDetached, kOrderRows).dump();
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  main_rows({"AAPL CANCELLED"});
  EXPECT_EQ(gateway_->received(4).size(), 1u) << "the order was cancelled once";

  // The gateway refuses the order as it takes it.
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::await_true(kMain, "!document.querySelector('.orders-panel')"));
  show_depth("REJ", 5.00, 5.02);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.order-bar .symbol')?.textContent === 'REJ'"));
  ASSERT_TRUE(D::call(kMain, "(() => { const bar = document.querySelector('.order-bar');"
                             " const price = bar.querySelector('.price'); price.value = '5.01';"
                             " price.dispatchEvent(new Event('input', {bubbles: true}));"
                             " bar.querySelector('.send').click(); return true; })()")
                  .value("ok", false));
  ASSERT_EQ(placed(1).size(), 1u);
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.order-bar .status')?.textContent === "
                                   "'Rejected: Order rejected - reason:Insufficient buying power'"))
      << text_of(".order-bar");
  EXPECT_TRUE(D::screenshot("order-bar-rejected.png"));
}

}  // namespace
