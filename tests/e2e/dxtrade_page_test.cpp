// The trading page over a DXtrade session: the real application in this process connects
// at start to the fake DXtrade server on 127.0.0.1 with the credentials of a real Secret
// Service, and the page shows the connection and what the push channel delivers.
#include "app/src/settings/settings_file.h"
#include "core/src/config.h"
#include "core/src/debug.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/e2e/toolbar_place.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using FakeJson = kestrova_test::FakeDxtradeServer::Json;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
constexpr const char* kAccount = "default:D111";
constexpr const char* kPassword = "S3cr3t-Pa55word";

FakeJson message(const std::string& type, const FakeJson& body) {
  return FakeJson{{"message", {{"type", type}, {"accountId", kAccount}, {"body", body}}}};
}

FakeJson order(int id, double price) {
  return FakeJson{{"account", kAccount}, {"orderId", id},       {"orderCode", "01HB" + std::to_string(id)},
                  {"version", 1},        {"type", "LIMIT"},     {"status", "WORKING"},
                  {"orderChainId", id},  {"limitPrice", price}, {"filledQuantity", 0},
                  {"remainingQuantity", 10}, {"side", "BUY"},   {"instrument", "AAPL"},
                  {"quantity", 10},      {"tif", "DAY"}};
}

std::string text_of(const std::string& selector) {
  Json v = D::value(kMain, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Starts the application against the DXtrade server at `base_url` (its credentials saved),
// connecting at start with the depth source given (none: the default), and waits until the
// main window shows the broker connected and the splash has been dismissed.
void start_connected(const std::string& base_url, const std::string& market_data_source = {},
                     const std::vector<kestrova_core::config::HotkeyBinding>& hotkeys = {}) {
  kestrova2::config::Kestrova2Config settings;
  settings.broker.broker_type = kestrova_core::config::BrokerType::Dxtrade;
  settings.broker.base_url = base_url;
  settings.account.id = kAccount;
  settings.ui.auto_connect_broker = true;
  if (!market_data_source.empty()) settings.l2.market_data_source = market_data_source;
  if (!hotkeys.empty()) settings.hotkeys = hotkeys;
  ASSERT_TRUE(settings.save().has_value());
  auto failed = D::start(kestrova2::config::Kestrova2Config::load());
  ASSERT_FALSE(failed.has_value()) << *failed;
  ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
  ASSERT_TRUE(D::pump_until([] { return D::handle().title(kMain).value_or("") == kMainTitle; }));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.broker-status')?.textContent === 'dxTrade: Connected'"))
      << text_of(".toolbar");
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DxtradePage, ConnectsAtStartAndShowsWhatThePushChannelDelivers) {
  auto wm = shared_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();

  // The channel opens with the instrument and the account, then the server's heartbeat
  // every second; connect's switch to the account brings its position and order.
  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  FakeJson opening = FakeJson::array(
      {message("INSTRUMENTS", {{{"id", 3301}, {"symbol", "AAPL"}, {"type", "STOCK"}}}), FakeJson{{"accounts", true}}});
  for (int i = 0; i < 15; ++i) {
    opening.push_back(FakeJson{{"sleep_ms", 1000}});
    opening.push_back("X");
  }
  const FakeJson switched = FakeJson::array(
      {message("ACCOUNT_SWITCHED", {{"accountId", kAccount}}),
       message("ACCOUNTS", {{"currentAccount", me}, {"availableAccounts", FakeJson::array({me})}}),
       message("POSITIONS", FakeJson::array({{{"uid", "p-1"},
                                              {"accountId", kAccount},
                                              {"positionKey", {{"instrumentId", 3301}, {"positionCode", "pc-aapl"}}},
                                              {"quantity", 100},
                                              {"cost", 15025.0}}})),
       message("ORDERS", FakeJson::array({order(700001, 150.25)}))});
  kestrova_test::FakeDxtradeServer fake(FakeJson{
      {"username", "trader-7"},
      {"password", kPassword},
      {"accounts", FakeJson::array({me})},
      {"push_on_open", opening},
      {"routes",
       {{"POST /api/accounts/switch", {{"status", 200}, {"push", switched}}},
        {"DELETE /api/orders/cancel",
         {{"status", 404}, {"body", {{"error", "Not Found"}, {"message", "order chain 700001 not found"}}}}}}},
  });
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", kPassword).has_value());
  const std::filesystem::path home = std::getenv("HOME");
  const auto debug_log = home / "kestrova2-debug.log";
  kestrova_core::debug::LOG_PATH.set(debug_log.string());
  kestrova_core::debug::DEBUG_ENABLED.store(true);

  ASSERT_NO_FATAL_FAILURE(start_connected(fake.base_url()));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.positions-panel tbody')?.textContent.includes('AAPL100')"))
      << text_of(".positions-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel tbody')?.textContent.includes('150.25')"))
      << text_of(".orders-panel");

  // A new order pushed while the session runs reaches the table.
  fake.push(FakeJson::array({message("ORDERS", FakeJson::array({order(700002, 149.5)}))}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.orders-panel tbody')?.textContent.includes('149.50')"))
      << text_of(".orders-panel");
  EXPECT_TRUE(D::screenshot("dxtrade.png"));

  // The server refuses a cancel: the row stays as it was and the status bar shows why.
  const std::string row =
      "[...document.querySelectorAll('.orders-panel tbody tr')].find((r) => r.textContent.includes('150.25'))";
  ASSERT_EQ(D::call(kMain, "(" + row + ".querySelector('.row-btn').click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(
      kMain, "document.querySelector('.status-bar .order-error')?.textContent.includes('order chain 700001 not found')"))
      << text_of(".status-bar");
  EXPECT_EQ(fake.requests("DELETE", "/api/orders/cancel").size(), 1u);
  EXPECT_EQ(D::value(kMain, row + ".querySelector('.status').textContent.trim()"), "WORKING");
  EXPECT_EQ(D::value(kMain, row + ".querySelector('.row-btn')?.textContent"), "Cancel");
  EXPECT_TRUE(D::screenshot("dxtrade-cancel-refused.png"));

  // The debug log holds the session's lines but never the password or a cookie value.
  const std::string log = read_text(debug_log);
  EXPECT_NE(log.find("[connect] Final cookie keys:"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  const auto with_session = fake.requests("POST", "/api/accounts/switch");
  ASSERT_FALSE(with_session.empty());
  const auto cookie = kestrova_test::FakeDxtradeServer::header(with_session[0], "Cookie").value_or("");
  const auto at = cookie.find("DXSESSION=");
  ASSERT_NE(at, std::string::npos) << cookie;
  const auto value = cookie.substr(at + 10, cookie.find(';', at) == std::string::npos ? std::string::npos
                                                                                    : cookie.find(';', at) - at - 10);
  ASSERT_GT(value.size(), 8u);
  EXPECT_EQ(log.find(value), std::string::npos);
}

// The server answers the depth and time-and-sale subscriptions at once with the symbol's
// book and prints, while the quote subscription after them takes its time: the first book
// and prints are shown, without the server sending them again.
TEST(DxtradePage, TheFirstBookAndPrintsAfterABrokerSubscriptionAreShown) {
  auto wm = shared_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();

  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  FakeJson opening = FakeJson::array({FakeJson{{"accounts", true}}});
  for (int i = 0; i < 30; ++i) {
    opening.push_back(FakeJson{{"sleep_ms", 1000}});
    opening.push_back("X");
  }
  const FakeJson venues =
      FakeJson::array({{{"exchangeCode", "NSDQ"}, {"size", 600}}, {{"exchangeCode", "ARCA"}, {"size", 400}}});
  const FakeJson book = message(
      "LADDER", FakeJson::array({{{"orderBookSymbol", {{"symbol", "AAPL"}, {"modelFilter", "ORDER"}}},
                                  {"bids", {{{"price", 150.10}, {"size", 1000}, {"marketMakerTOs", venues}},
                                            {{"price", 150.09}, {"size", 200}, {"marketMakerTOs", FakeJson::array()}}}},
                                  {"asks", {{{"price", 150.20}, {"size", 1000}, {"marketMakerTOs", venues}}}}}}));
  const FakeJson prints = message(
      "TIME_AND_SALE",
      FakeJson::array({{{"symbol", "AAPL"},
                        {"list", {{{"time", 1700000001000}, {"exchangeCode", "Q"}, {"price", 150.12}, {"size", 300}},
                                  {{"time", 1700000001500}, {"exchangeCode", "P"}, {"price", 150.20}, {"size", 500}}}}}}));
  kestrova_test::FakeDxtradeServer fake(FakeJson{
      {"username", "trader-7"},
      {"password", kPassword},
      {"accounts", FakeJson::array({me})},
      {"push_on_open", opening},
      {"routes",
       {{"PUT /api/marketdepth", {{"status", 200}, {"body", {{"status", "OK"}}}, {"push", FakeJson::array({book})}}},
        {"PUT /api/timeandsale", {{"status", 200}, {"body", {{"status", "OK"}}}, {"push", FakeJson::array({prints})}}},
        {"PUT /api/marketdata", {{"status", 200}, {"body", {{"status", "OK"}}}, {"delay_ms", 400}}}}},
  });
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", kPassword).has_value());

  ASSERT_NO_FATAL_FAILURE(start_connected(fake.base_url(), "broker"));

  // The trader types the symbol and presses Enter.
  ASSERT_TRUE(D::value(kMain, "(document.querySelector('.toolbar input.symbol').focus(), true)") == true);
  ASSERT_TRUE(D::press(kMainTitle, {"a", "a", "p", "l", "Return"}));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .protocol')?.textContent === 'BROKER'"))
      << text_of(".toolbar");
  ASSERT_TRUE(D::pump_until([&] { return !fake.requests("PUT", "/api/timeandsale").empty(); }));

  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '150.10'", 15s))
      << text_of(".l2-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr.print').length === 2", 15s))
      << text_of(".tas");
  const std::string ladder =
      D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')].map((r) => [...r.children]"
                      ".map((c) => c.textContent).join('|'))")
          .dump();
  EXPECT_NE(ladder.find("150.09"), std::string::npos) << ladder;
  EXPECT_NE(ladder.find("150.20"), std::string::npos) << ladder;
  const std::string tape =
      D::value(kMain, "[...document.querySelectorAll('.tas tbody tr.print')].map((r) => [...r.children]"
                      ".map((c) => c.textContent).join('|'))")
          .dump();
  EXPECT_NE(tape.find("150.12|300|NASDAQ"), std::string::npos) << tape;
  EXPECT_NE(tape.find("150.20|500|ARCA"), std::string::npos) << tape;
  // Each was sent once: what the window shows is the server's first word.
  EXPECT_EQ(fake.requests("PUT", "/api/marketdepth").size(), 1u);
  EXPECT_EQ(fake.requests("PUT", "/api/timeandsale").size(), 1u);
  EXPECT_TRUE(D::screenshot("dxtrade-broker-depth.png"));

  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_l2')")["ok"], true);
  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_broker')")["ok"], true);
}

// The symbol box stays where it is at every window width when DXtrade connects, with the
// account list it brings, and after the disconnect: the trader connects after start.
TEST(DxtradePage, TheSymbolBoxStaysInPlaceAsDxtradeConnects) {
  auto wm = shared_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();

  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  const FakeJson other{{"id", "default:D222"}, {"accountCode", "D222"}, {"paperMoney", true}, {"currency", "USD"}};
  FakeJson opening = FakeJson::array({FakeJson{{"accounts", true}}});
  for (int i = 0; i < 90; ++i) {
    opening.push_back(FakeJson{{"sleep_ms", 1000}});
    opening.push_back("X");
  }
  kestrova_test::FakeDxtradeServer fake(FakeJson{{"username", "trader-7"},
                                                 {"password", kPassword},
                                                 {"accounts", FakeJson::array({me, other})},
                                                 {"push_on_open", opening}});
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", kPassword).has_value());
  kestrova2::config::Kestrova2Config settings;
  settings.broker.broker_type = kestrova_core::config::BrokerType::Dxtrade;
  settings.broker.base_url = fake.base_url();
  settings.account.id = kAccount;
  ASSERT_TRUE(settings.save().has_value());
  auto failed = D::start(kestrova2::config::Kestrova2Config::load());
  ASSERT_FALSE(failed.has_value()) << *failed;
  ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
  ASSERT_TRUE(D::pump_until([] { return D::handle().title(kMain).value_or("") == kMainTitle; }));
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));

  const std::string button = "document.querySelector('.toolbar .connect')";
  ASSERT_TRUE(D::await_true(kMain, button + ".textContent.trim() === 'Connect dxTrade'")) << text_of(".toolbar");
  const Json before = toolbar_at_widths(kMain);
  ASSERT_NO_FATAL_FAILURE(expect_symbol_box_in_place(before, before));

  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.broker-status')?.textContent === 'dxTrade: Connected' &&"
                                   " document.querySelector('.toolbar .accounts')?.options.length === 2"))
      << text_of(".toolbar");
  const Json connected = toolbar_at_widths(kMain);
  expect_symbol_box_in_place(connected, before);
  EXPECT_EQ(connected[0]["choice"]["text"], "D111 (paper)") << connected.dump();
  EXPECT_TRUE(D::screenshot("toolbar-dxtrade-connected.png"));

  ASSERT_EQ(D::call(kMain, "(" + button + ".click(), true)")["ok"], true);
  ASSERT_TRUE(D::await_true(kMain, button + ".textContent.trim() === 'Connect dxTrade'")) << text_of(".toolbar");
  expect_symbol_box_in_place(toolbar_at_widths(kMain), before);
  EXPECT_EQ(D::close_main_window(kMainTitle), 0);
}

// The positions-and-orders window, opened with t, once it has read the session.
void open_detached() {
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  ASSERT_EQ(D::await_visible("Positions & Orders").size(), 1u);
  ASSERT_TRUE(D::await_page("detached-panel"));
  ASSERT_TRUE(
      D::await_true("detached-panel", "document.querySelector('.detached-root')?.getAttribute('aria-busy') === 'false'"));
}

// A window's orders table: each row as "symbol status" (the status without its reason),
// sorted, and the count its header shows.
std::string orders_of(const std::string& label) {
  return D::value(label, "JSON.stringify([[...document.querySelectorAll('.orders-panel tbody tr')].filter((r) => r.querySelector('.sym'))"
                         ".map((r) => "
                         "r.querySelector('.sym')?.textContent + ' ' + "
                         "r.querySelector('.status')?.firstChild?.textContent.trim()).sort(), "
                         "document.querySelector('.orders-panel .count')?.textContent ?? null])")
      .get<std::string>();
}

// Waits until a window's orders table is `rows` under their count.
bool lists(const std::string& label, const std::vector<std::string>& rows, std::chrono::milliseconds limit = 20s) {
  const std::string want = Json::array({Json(rows), std::to_string(rows.size())}).dump();
  return D::await_true(label, "JSON.stringify([[...document.querySelectorAll('.orders-panel tbody tr')].filter((r) => r.querySelector('.sym'))"
                         ".map((r) => "
                              "r.querySelector('.sym')?.textContent + ' ' + "
                              "r.querySelector('.status')?.firstChild?.textContent.trim()).sort(), "
                              "document.querySelector('.orders-panel .count')?.textContent ?? null]) === " +
                              js(want),
                       limit);
}

// An order sent from the main window that the server answers late (once the test has looked
// at every window meanwhile, however long a busy machine takes): every window lists it
// once from its send, as sent while the server says nothing of it (the positions-and-orders
// window, opened a moment after the send, too), then as the server's working order with its
// Cancel once the server has answered, and as cancelled after the trader's cancel; never a
// row as sent beside the server's word, whichever window is looked at.
TEST(DxtradePage, AnOrderAnsweredLateIsListedOnceInEveryWindow) {
  auto wm = shared_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  kestrova_test::FakeDxtradeServer fake(FakeJson{{"username", "trader-7"},
                                                 {"password", kPassword},
                                                 {"accounts", FakeJson::array({me})},
                                                 {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
                                                 {"order_flow", {{"hold_answers", true}}}});
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", kPassword).has_value());
  ASSERT_NO_FATAL_FAILURE(start_connected(fake.base_url(), {},
                                          {kestrova_core::config::HotkeyBinding{"Shift+!", "limit_buy", 10.0, 0.05}}));
  // AAPL in the depth view, as the depth session would show it: the limit price's quote.
  D::emit("l2-connection-status", Json{{"connected", true}, {"symbol", "AAPL"}, {"protocol", "broker"}, {"level", "l2"}});
  D::emit("depth-update", Json{{"bids", Json::array({Json{{"price", 150.0}, {"total_size", 100}}})},
                               {"asks", Json::array({Json{{"price", 150.1}, {"total_size", 100}}})},
                               {"best_bid", 150.0},
                               {"best_ask", 150.1}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '150.00'"));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(lists(kMain, {}));

  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  ASSERT_TRUE(D::pump_until([&] { return !fake.requests("POST", "/api/orders/single").empty(); }));
  EXPECT_TRUE(lists(kMain, {"AAPL UNKNOWN"})) << orders_of(kMain);
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_TRUE(lists("detached-panel", {"AAPL UNKNOWN"})) << orders_of("detached-panel");
  EXPECT_TRUE(D::screenshot("dxtrade-order-unanswered.png", "detached-panel"));
  // The server's answer, once the test has looked.
  fake.release_answers();
  EXPECT_TRUE(lists("detached-panel", {"AAPL WORKING"}, 30s)) << orders_of("detached-panel");
  EXPECT_EQ(D::value("detached-panel", "[...document.querySelectorAll('.orders-panel tbody .row-btn')]"
                                       ".map((b) => b.textContent)"),
            Json::array({"Cancel"}));
  EXPECT_TRUE(D::screenshot("dxtrade-order-answered.png", "detached-panel"));
  ASSERT_EQ(D::call("detached-panel", "(document.querySelector('.orders-panel tbody .row-btn').click(), true)")["ok"],
            true);
  EXPECT_TRUE(lists("detached-panel", {"AAPL CANCELED"})) << orders_of("detached-panel");
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  EXPECT_TRUE(lists(kMain, {"AAPL CANCELED"})) << orders_of(kMain);
  EXPECT_EQ(fake.requests("POST", "/api/orders/single").size(), 1u);
}


// The Cancel buttons of a window's orders table, sorted: "Cancel", or "Cancel marked" while a
// cancel of the order is on its way and the button cannot be pressed.
constexpr const char* kCancelButtons =
    "JSON.stringify([...document.querySelectorAll('.orders-panel tbody .row-btn')].map((b) => b.textContent.trim() +"
    " (b.disabled ? ' marked' : '')).sort())";
// Presses the marked Cancel of a window's orders table.
constexpr const char* kPressMarkedCancel =
    "([...document.querySelectorAll('.orders-panel tbody .row-btn')].find((b) => b.disabled).click(), true)";

// The server answers a cancel only when the test says: from the press until its answer every
// window shows the order being cancelled (the positions-and-orders window opened meanwhile
// too), its Cancel marked, and none sends it again, also when the server pushes the account's
// list again meanwhile (another order placed); the server's answer ends it in both. Then the
// server refuses an order the order bar sent, pushing the refusal before its answer, in the
// layout without an orders list: the bar says "Rejected" and the server's reason.
TEST(DxtradePage, ACancelUnderWayAndARefusalOfTheBarsOrderAreShownAsTheyAre) {
  auto wm = shared_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  kestrova_test::FakeDxtradeServer fake(
      FakeJson{{"username", "trader-7"},
               {"password", kPassword},
               {"accounts", FakeJson::array({me})},
               {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
               {"order_flow", {{"hold_cancels", true}, {"reject", {{"REJ", "Insufficient buying power"}}}}}});
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", kPassword).has_value());
  ASSERT_NO_FATAL_FAILURE(start_connected(fake.base_url(), {},
                                          {kestrova_core::config::HotkeyBinding{"Shift+!", "limit_buy", 10.0, 0.05}}));
  const auto show_depth = [](const std::string& symbol, double bid) {
    D::emit("l2-connection-status",
            Json{{"connected", true}, {"symbol", symbol}, {"protocol", "broker"}, {"level", "l2"}});
    D::emit("depth-update", Json{{"bids", Json::array({Json{{"price", bid}, {"total_size", 100}}})},
                                 {"asks", Json::array({Json{{"price", bid + 0.1}, {"total_size", 100}}})},
                                 {"best_bid", bid},
                                 {"best_ask", bid + 0.1}});
    return D::await_true(kMain, "document.querySelector('.order-bar .symbol')?.textContent === " + js(symbol));
  };
  ASSERT_TRUE(show_depth("AAPL", 150.0));
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  ASSERT_TRUE(lists(kMain, {"AAPL WORKING"})) << orders_of(kMain);

  ASSERT_EQ(D::call(kMain, "(document.querySelector('.orders-panel tbody .row-btn').click(), true)")["ok"], true);
  ASSERT_TRUE(D::pump_until([&] { return !fake.requests("DELETE", "/api/orders/cancel").empty(); }));
  EXPECT_TRUE(lists(kMain, {"AAPL PENDINGCANCEL"})) << orders_of(kMain);
  EXPECT_TRUE(D::await_true(kMain, std::string(kCancelButtons) + " === '[\"Cancel marked\"]'"))
      << D::value(kMain, kCancelButtons).dump();
  // Another order: the server pushes the account's list again, the first order in it as working.
  ASSERT_TRUE(D::press(kMainTitle, {"shift+1"}));
  EXPECT_TRUE(lists(kMain, {"AAPL PENDINGCANCEL", "AAPL WORKING"})) << orders_of(kMain);
  ASSERT_NO_FATAL_FAILURE(open_detached());
  EXPECT_TRUE(lists("detached-panel", {"AAPL PENDINGCANCEL", "AAPL WORKING"})) << orders_of("detached-panel");
  EXPECT_TRUE(D::await_true("detached-panel", std::string(kCancelButtons) + " === '[\"Cancel\",\"Cancel marked\"]'"))
      << D::value("detached-panel", kCancelButtons).dump();
  EXPECT_TRUE(D::screenshot("dxtrade-cancel-under-way.png", "detached-panel"));
  ASSERT_EQ(D::call("detached-panel", kPressMarkedCancel)["ok"], true);

  fake.answer_cancels();
  EXPECT_TRUE(lists("detached-panel", {"AAPL CANCELED", "AAPL WORKING"})) << orders_of("detached-panel");
  ASSERT_TRUE(D::press(kMainTitle, {"t"}));
  EXPECT_TRUE(lists(kMain, {"AAPL CANCELED", "AAPL WORKING"})) << orders_of(kMain);
  EXPECT_EQ(fake.requests("DELETE", "/api/orders/cancel").size(), 1u) << "the order was cancelled once";

  // The server refuses the bar's order as it takes it.
  ASSERT_TRUE(D::press(kMainTitle, {"o"}));
  ASSERT_TRUE(D::await_true(kMain, "!document.querySelector('.orders-panel')"));
  ASSERT_TRUE(show_depth("REJ", 5.0));
  ASSERT_EQ(D::call(kMain, "(() => { const bar = document.querySelector('.order-bar');"
                           " const price = bar.querySelector('.price'); price.value = '5.01';"
                           " price.dispatchEvent(new Event('input', {bubbles: true}));"
                           " bar.querySelector('.send').click(); return true; })()")["ok"],
            true);
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.order-bar .status')?.textContent === "
                                   "'Rejected: Insufficient buying power'"))
      << text_of(".order-bar");
  EXPECT_EQ(fake.requests("POST", "/api/orders/single").size(), 3u);
  EXPECT_TRUE(D::screenshot("dxtrade-order-bar-rejected.png"));
}

}  // namespace
