// The windows at their small sizes, as a trader sees them: the real application in this
// process under Xvfb with a window manager. The main window at its smallest (800 by 400)
// with a live ladder from the fake relay WebSocket server on 127.0.0.1, and the
// positions-and-orders window at its first size (420 by 600) with the orders of the fake
// TWS gateway. What is shown is measured in the page: boxes, and texts against their cells.
#include "app/src/settings/settings_file.h"
#include "core/src/secret_store.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using kestrova2::config::Kestrova2Config;
using PeerJson = nlohmann::json;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
constexpr const char* kDetached = "detached-panel";

std::string text_of(const std::string& label, const std::string& selector) {
  Json v = D::value(label, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool resize_main(int width, int height) {
  if (!D::handle().set_size(kMain, webview::Size{width, height})) return false;
  return D::await_true(kMain, "innerWidth === " + std::to_string(width) + " && innerHeight === " +
                                  std::to_string(height));
}

class WindowSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wm = shared_window_manager();
    ASSERT_TRUE(wm.has_value()) << wm.error();
  }

  static void start(const Kestrova2Config& settings) {
    ASSERT_TRUE(settings.save().has_value());
    auto failed = D::start(Kestrova2Config::load());
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
    ASSERT_TRUE(D::pump_until([] { return D::handle().title(kMain).value_or("") == kMainTitle; }));
    ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
  }
};

// ---- What both windows show of the day's orders --------------------------------------------

// The day's orders as the gateway lists them: one working (it has a Cancel), one filled,
// one cancelled, in the widest texts their columns hold.
PeerJson gateway_with_orders() {
  auto order = [](int id, const char* symbol, const char* action, const char* quantity, const char* type,
                  const char* limit, const char* status, const char* filled, const char* remaining, double fill) {
    return PeerJson::array(
        {PeerJson{{"type", "open_order"}, {"order_id", id}, {"perm_id", 9000 + id}, {"symbol", symbol},
                  {"action", action}, {"total_quantity", quantity}, {"order_type", type}, {"lmt_price", limit},
                  {"tif", "DAY"}, {"account", "DU111"}, {"status", status}, {"client_id", 2001}},
         PeerJson{{"type", "order_status"}, {"order_id", id}, {"perm_id", 9000 + id}, {"status", status},
                  {"filled", filled}, {"remaining", remaining}, {"avg_fill_price", fill}, {"client_id", 2001}}});
  };
  PeerJson open = PeerJson::array();
  for (const auto& o : {order(11, "GOOGL", "SELL", "1000", "LMT", "1234.50", "Submitted", "0", "1000", 0.0),
                        order(12, "AAPL", "BUY", "100", "LMT", "190.20", "Filled", "100", "0", 190.2),
                        order(13, "MSFT", "SELL", "25", "MKT", "", "Cancelled", "0", "25", 0.0)}) {
    for (const auto& item : o) open.push_back(item);
  }
  return PeerJson{{"accounts", {"DU111"}}, {"next_valid_id", 100}, {"open_orders", open}};
}

// Every cell of the orders table (its header included): whether its text is shown whole
// (not cut by its cell nor by the table's area), and whether each Cancel is in view.
constexpr const char* kMeasureOrdersTable = R"JS((() => {
  const area = document.querySelector('.orders-panel .table-area');
  const a = area.getBoundingClientRect();
  const view = { left: Math.max(a.left, 0), right: Math.min(a.left + area.clientWidth, innerWidth) };
  const cut = [];
  for (const cell of area.querySelectorAll('th, td')) {
    const r = cell.getBoundingClientRect();
    const text = [...cell.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    const own = cell.querySelector('.row-btn');
    if (text === '' && !own) continue;
    const shown = r.left >= view.left - 0.5 && r.right <= view.right + 0.5;
    // The text's own width against the room inside the cell's padding.
    const range = document.createRange();
    range.selectNodeContents(cell);
    const c = getComputedStyle(cell);
    const room = r.width - parseFloat(c.paddingLeft) - parseFloat(c.paddingRight);
    const needs = own ? own.getBoundingClientRect().width : Math.max(...[...cell.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
      .map((n) => { const q = document.createRange(); q.selectNodeContents(n); return q.getBoundingClientRect().width; }));
    if (!shown || needs > room + 0.5) {
      cut.push({ text: own ? own.textContent : text, left: Math.round(r.left), right: Math.round(r.right),
        room: Math.round(room * 10) / 10, needs: Math.round(needs * 10) / 10 });
    }
  }
  const cancels = [...area.querySelectorAll('.row-btn')].map((b) => {
    const r = b.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
  });
  return { window: [innerWidth, innerHeight], rows: area.querySelectorAll('tbody tr').length,
    scrollsSideways: area.scrollWidth > area.clientWidth, cut, cancels,
    statuses: [...area.querySelectorAll('tbody td.status')].map((td) => td.textContent.trim()).sort() };
})())JS";

// Puts the widest time of day of the locale (two-digit hours) into every time cell of the
// orders table; true when it is at least eight characters long.
constexpr const char* kWidestTimes =
    "(() => { const wide = new Date(2024, 0, 2, 10, 31, 5).toLocaleTimeString();"
    " for (const td of document.querySelectorAll('.orders-panel tbody td.time'))"
    " td.textContent = wide; return wide.length >= 8; })()";

// ---- The main window at 800 by 400 with a live ladder ------------------------------------

PeerJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size) {
  return PeerJson{{"seq", seq},          {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
                  {"operation", 0},      {"side", side},    {"price", price},   {"size", size},
                  {"exchange", "NSDQ"}};
}

PeerJson trade(std::uint64_t seq, int n, double price, int size) {
  char time[32];
  std::snprintf(time, sizeof time, "09:30:%02d.%03d", (n / 10) % 60, (n % 10) * 100);
  return PeerJson{{"seq", seq},     {"type", "trade"}, {"symbol", "AAPL"},    {"time", time},
                  {"price", price}, {"size", size},    {"exchange", "ARCA"}};
}

// What the main window shows of the depth side: the ladder's rows shown whole (every cell
// inside the book's scrolling body, above the status bar and inside the window), the
// statistics strip, the top of book, the tape and the status bar.
constexpr const char* kMeasureDepthSide = R"JS((() => {
  const rect = (sel) => document.querySelector(sel)?.getBoundingClientRect() ?? null;
  const round = (r) => r && { top: Math.round(r.top), bottom: Math.round(r.bottom), height: Math.round(r.height) };
  const body = rect('.l2-panel .body');
  const status = rect('.status-bar');
  const whole = (r) => r.height > 0 && r.top >= body.top - 0.5 && r.bottom <= body.bottom + 0.5 &&
    r.bottom <= status.top + 0.5 && r.bottom <= innerHeight + 0.5;
  const rows = [...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')]
    .filter((tr) => [...tr.children].every((td) => whole(td.getBoundingClientRect())))
    .map((tr) => [...tr.children].map((td) => td.textContent).join('|'));
  const prints = [...document.querySelectorAll('.tas tbody tr.print')].filter((tr) => {
    const r = tr.firstElementChild.getBoundingClientRect();
    return r.height > 0 && r.bottom <= status.top + 0.5;
  }).length;
  return { window: [innerWidth, innerHeight], layout: document.querySelector('.main-view').dataset.layout,
    rows, prints, book: round(rect('.book-pane')), body: round(body), stats: round(rect('.l2-stats')),
    tob: round(rect('.l2-panel .tob')), tape: round(rect('.ts-pane')), orders: round(rect('.orders-block')),
    status: round(status), paneArea: round(rect('.pane-area')) };
})())JS";

// The relay's book as the core publishes it from the rows the test sends: eight levels a
// side; not sure, with the longest doubt the core says, when `doubt`.
Json eight_levels(bool doubt) {
  Json bids = Json::array();
  Json asks = Json::array();
  for (int level = 0; level < 8; ++level) {
    const int size = 100 * (level + 1);
    bids.push_back(Json{{"price", 10.00 - 0.01 * level}, {"total_size", size}, {"exchanges", Json::array({Json::array({"NSDQ", size})})}});
    asks.push_back(Json{{"price", 10.05 + 0.01 * level}, {"total_size", size}, {"exchanges", Json::array({Json::array({"NSDQ", size})})}});
  }
  Json book{{"bids", bids}, {"asks", asks}, {"best_bid", 10.00}, {"best_ask", 10.05}, {"spread", 0.05}};
  if (doubt) {
    book["sure"] = false;
    book["doubt"] = {{"what", "the relay started its numbering again"}, {"doing", "fetching the relay's book again"},
                     {"next_try_ms", 30000}, {"last_sure", true}};
  }
  return book;
}

// The ladder's mark of a book not sure: shown whole inside the book's pane, below the top
// of book, with the levels it leaves in view above it.
constexpr const char* kMeasureMark = R"JS((() => {
  const mark = document.querySelector('.l2-panel .doubt');
  if (!mark) return null;
  const m = mark.getBoundingClientRect();
  const pane = document.querySelector('.book-pane').getBoundingClientRect();
  const tob = document.querySelector('.l2-panel .tob').getBoundingClientRect();
  return { text: mark.textContent, height: Math.round(m.height),
    whole: mark.scrollHeight <= mark.clientHeight + 0.5 && mark.scrollWidth <= mark.clientWidth + 0.5,
    inPane: m.top >= pane.top - 0.5 && m.bottom <= pane.bottom + 0.5 && m.left >= pane.left - 0.5 && m.right <= pane.right + 0.5,
    tobAbove: tob.bottom <= m.top + 0.5,
    levelsAbove: [...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')]
      .filter((tr) => tr.firstElementChild.getBoundingClientRect().bottom <= m.top + 0.5).length };
})())JS";

class SmallMainWindow : public WindowSizes {
 protected:
  void relay_run(PeerJson cmd) {
    ASSERT_TRUE(D::run_peer(relay_, std::move(cmd))) << "the relay did not run a command";
  }

  kestrova_test::FakeRelayWs relay_;
};

// A broker session with its account's figures, so the metrics strip and the order bar take
// their rows above the panes as they do for a trader, and with the day's orders.
PeerJson gateway_with_metrics() {
  PeerJson gateway = gateway_with_orders();
  gateway.update(PeerJson::parse(R"({
    "account_summary": [
      {"account": "DU111", "tag": "EquityWithLoanValue", "value": "125000.5"},
      {"account": "DU111", "tag": "BuyingPower", "value": "500000"},
      {"account": "DU111", "tag": "AvailableFunds", "value": "120000"},
      {"account": "DU111", "tag": "UnrealizedPnL", "value": "-250.75"}
    ],
    "pnl": [{"daily": 120.5, "unrealized": -250.75, "realized": 75.25}]
  })"));
  return gateway;
}

// At its smallest the main window keeps the ladder: its statistics strip, its top of book
// and at least three levels a side stay in view in every arrangement, the tape giving up its
// height first (then the positions and orders below), and nothing runs into the status bar;
// where the orders are shown, every column of their table is whole, Cancel included, with no
// scrolling sideways. Control: at the first size the tape keeps its own height and the ladder shows every level.
TEST_F(SmallMainWindow, TheLadderKeepsItsLevelsAndStatisticsAtTheSmallestSize) {
  ASSERT_TRUE(D::off_thread([] {
    return kestrova_core::secret_store::set_password("kestrova2-l2", "api-key", "e2e key").has_value();
  }));
  kestrova_test::FakeTwsGateway gateway(176, gateway_with_metrics());
  Kestrova2Config c;
  c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
  c.broker.gateway_address = gateway.address();
  c.account.id = "DU111";
  c.ui.auto_connect_broker = true;
  c.l2.market_data_source = "relay";
  c.l2.protocol = "ws";  // plain ws on 127.0.0.1
  c.l2.remote = relay_.url();
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"))
      << text_of(kMain, ".toolbar");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.main-view > .metrics') !== null")) << text_of(kMain, ".main-view");
  ASSERT_TRUE(resize_main(800, 400)) << D::value(kMain, "[innerWidth, innerHeight]").dump();

  ASSERT_EQ(D::value(kMain, "(document.querySelector('.toolbar input.symbol').focus(), true)"), true);
  ASSERT_TRUE(D::press(kMainTitle, {"a", "a", "p", "l", "Return"}));
  // The window thread keeps running while the test waits: the keys and the page's command
  // reach the core through its main loop.
  ASSERT_TRUE(D::off_thread([&] {
    return relay_.wait_for([](const PeerJson& e) { return e["event"] == "open"; }).has_value();
  })) << text_of(kMain, ".toolbar");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .depth-dot.on') !== null"))
      << text_of(kMain, ".toolbar");
  // The status bar names the feed's link as it does a QUIC one.
  EXPECT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar .link')?.textContent === 'WS: ON'"))
      << text_of(kMain, ".status-bar");
  // The relay greets the subscriber with its book (empty yet), then its rows.
  relay_run({{"cmd", "binary"},
             {"envelope", PeerJson{{"seq", 1}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", PeerJson::array()},
                                   {"asks", PeerJson::array()}}}});
  std::uint64_t seq = 1;
  for (int level = 0; level < 8; ++level) {
    relay_run({{"cmd", "binary"}, {"envelope", depth_row(++seq, "bid", level, 10.00 - 0.01 * level, 100 * (level + 1))}});
    relay_run({{"cmd", "binary"}, {"envelope", depth_row(++seq, "ask", level, 10.05 + 0.01 * level, 100 * (level + 1))}});
  }
  for (int n = 0; n < 40; ++n) relay_run({{"cmd", "binary"}, {"envelope", trade(++seq, n, 10.00 + 0.01 * (n % 5), 100)}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.l2-panel tbody tr:not(.spare)').length === 8 &&"
                                   " document.querySelectorAll('.tas tbody tr.print').length > 0 &&"
                                   " document.querySelector('.l2-stats') !== null"))
      << text_of(kMain, ".pane-area");
  ASSERT_EQ(D::value(kMain, "(document.activeElement?.blur(), true)"), true);

  struct Arrangement {
    const char* name;
    const char* layout;  // what the layout button cycles to
    bool tape_on_top;
    bool orders;         // positions and orders shown in the main window
  };
  const Arrangement arrangements[] = {
      {"standard", "standard", false, false}, {"standard, tape on top", "standard", true, false},
      {"standard with orders", "standard", false, true}, {"wide", "wide", false, false},
      {"wide with orders", "wide", false, true}, {"compact", "compact", false, false},
      {"compact, tape on top", "compact", true, false}, {"compact with orders", "compact", false, true},
  };
  for (const auto& a : arrangements) {
    SCOPED_TRACE(a.name);
    const std::string set_up =
        "(async () => { const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        " for (let i = 0; i < 3 && document.querySelector('.main-view').dataset.layout !== " + js(a.layout) + "; i++) {"
        " document.querySelector('.toolbar button[title$=\"m to cycle\"]').click(); await painted(); }"
        " const swap = document.querySelector('.swap');"
        " const tapeOnTop = () => !!document.querySelector('.depth-block > .ts-pane:first-child');"
        " if (swap && tapeOnTop() !== " + std::string(a.tape_on_top ? "true" : "false") + ") { swap.click(); await painted(); }"
        " const shown = !!document.querySelector('.positions-panel');"
        " if (shown !== " + std::string(a.orders ? "true" : "false") + ")"
        " window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o' }));"
        " await painted(); await painted(); return document.querySelector('.main-view').dataset.layout; })()";
    ASSERT_EQ(D::value(kMain, set_up), a.layout);
    ASSERT_EQ(D::value(kMain, "!!document.querySelector('.positions-panel')"), a.orders);
    const Json m = D::value(kMain, kMeasureDepthSide);
    ASSERT_TRUE(m.is_object()) << m.dump();
    EXPECT_GE(m["rows"].size(), 3u) << m.dump();
    ASSERT_TRUE(m["stats"].is_object()) << m.dump();
    EXPECT_GT(m["stats"]["height"].get<int>(), 20) << m.dump();
    EXPECT_GE(m["stats"]["top"].get<int>(), m["paneArea"]["top"].get<int>()) << m.dump();
    EXPECT_LE(m["stats"]["bottom"].get<int>(), m["body"]["top"].get<int>()) << m.dump();
    ASSERT_TRUE(m["tob"].is_object()) << m.dump();
    EXPECT_GE(m["tob"]["top"].get<int>(), m["body"]["top"].get<int>()) << m.dump();
    EXPECT_LE(m["tob"]["bottom"].get<int>(), m["body"]["bottom"].get<int>()) << m.dump();
    // Nothing runs into the status bar, and the status bar is whole.
    EXPECT_LE(m["paneArea"]["bottom"].get<int>(), m["status"]["top"].get<int>()) << m.dump();
    EXPECT_LE(m["tape"]["bottom"].get<int>(), m["status"]["top"].get<int>()) << m.dump();
    EXPECT_LE(m["book"]["bottom"].get<int>(), m["status"]["top"].get<int>()) << m.dump();
    if (m["orders"].is_object()) {
      EXPECT_LE(m["orders"]["bottom"].get<int>(), m["status"]["top"].get<int>()) << m.dump();
    }
    EXPECT_LE(m["status"]["bottom"].get<int>(), 400) << m.dump();
    if (a.orders) {
      // Every order column whole, Cancel included, with no scrolling sideways.
      ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.orders-panel tbody td.status').length === 3"))
          << text_of(kMain, ".orders-panel");
      ASSERT_EQ(D::value(kMain, kWidestTimes), true);
      const Json orders = D::value(kMain, kMeasureOrdersTable);
      ASSERT_TRUE(orders.is_object()) << orders.dump();
      EXPECT_EQ(orders["cut"], Json::array()) << orders.dump();
      EXPECT_EQ(orders["scrollsSideways"], false) << orders.dump();
      // In a column of their own the orders keep rows in view; below the ladder they give
      // their height to it at this size.
      if (std::string_view(a.layout) == "standard") {
        EXPECT_EQ(orders["cancels"], Json::parse("[true]")) << orders.dump();
      }
    }
    EXPECT_TRUE(D::screenshot(std::string("small-main-") + a.layout + (a.tape_on_top ? "-tape-on-top" : "") +
                              (a.orders ? "-orders" : "") + ".png"));

    // The same book not sure: its mark fits on the ladder, under the top of book and the
    // best levels, and nothing else moves.
    D::emit("depth-update", eight_levels(true));
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt') !== null"));
    const Json marked = D::value(kMain, kMeasureMark);
    ASSERT_TRUE(marked.is_object()) << marked.dump();
    EXPECT_EQ(marked["text"],
              "Not sure: the relay started its numbering again \xe2\x80\x94 fetching the relay's book again in 30 s"
              " \xc2\xb7 showing the last sure book") << marked.dump();
    EXPECT_EQ(marked["whole"], true) << marked.dump();
    EXPECT_EQ(marked["inPane"], true) << marked.dump();
    EXPECT_EQ(marked["tobAbove"], true) << marked.dump();
    EXPECT_GE(marked["levelsAbove"].get<int>(), 2) << marked.dump();
    const Json still = D::value(kMain, kMeasureDepthSide);
    for (const char* part : {"book", "body", "stats", "tob", "tape", "status"}) {
      EXPECT_EQ(still[part], m[part]) << part << " moved: " << still.dump();
    }
    EXPECT_TRUE(D::screenshot(std::string("small-main-not-sure-") + a.layout + (a.tape_on_top ? "-tape-on-top" : "") +
                              (a.orders ? "-orders" : "") + ".png"));
    D::emit("depth-update", eight_levels(false));
    ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt') === null"));
  }

  // Still live at this size: a better bid and new prints show at once.
  relay_run({{"cmd", "binary"}, {"envelope", depth_row(++seq, "bid", 0, 10.02, 700)}});
  relay_run({{"cmd", "binary"}, {"envelope", trade(++seq, 99, 10.02, 300)}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '10.02'"))
      << text_of(kMain, ".l2-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.tas tbody tr.print td')?.textContent === '09:30:09.900'"))
      << text_of(kMain, ".tas");

  // Control: at the first size, in the standard arrangement, the tape keeps its own height
  // and the book takes the rest (seven of the eight levels under the trading bars).
  ASSERT_TRUE(resize_main(1400, 800));
  const std::string standard =
      "(async () => { const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " if (document.querySelector('.positions-panel')) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o' }));"
      " for (let i = 0; i < 3 && document.querySelector('.main-view').dataset.layout !== 'standard'; i++) {"
      " document.querySelector('.toolbar button[title$=\"m to cycle\"]').click(); await painted(); }"
      " if (document.querySelector('.depth-block > .ts-pane:first-child')) document.querySelector('.swap').click();"
      " await painted(); await painted(); return document.querySelector('.main-view').dataset.layout; })()";
  ASSERT_EQ(D::value(kMain, standard), "standard");
  const Json m = D::value(kMain, kMeasureDepthSide);
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_GE(m["rows"].size(), 7u) << m.dump();
  EXPECT_EQ(m["tape"]["height"], 400) << m.dump();
  EXPECT_EQ(m["book"]["bottom"].get<int>() + 22, m["tape"]["top"].get<int>()) << "the book takes the rest: " << m.dump();
  EXPECT_GE(m["prints"].get<int>(), 20) << m.dump();
  EXPECT_TRUE(D::screenshot("first-size-main-standard.png"));

  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_l2')")["ok"], true);
  EXPECT_TRUE(D::pump_until([&] {
    return relay_.count([](const PeerJson& e) { return e["event"] == "closed"; }) ==
           relay_.count([](const PeerJson& e) { return e["event"] == "open"; });
  }));
  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_broker')")["ok"], true);
  EXPECT_EQ(D::close_main_window(kMainTitle), 0);
}

// ---- The positions-and-orders window at its first size -----------------------------------

class SmallPanelWindow : public WindowSizes {};

// At its first size every column of the positions-and-orders window's orders table is
// readable (no text cut, header and rows alike) and each Cancel is in view, with no
// scrolling sideways. Control: the trader can still widen a column by dragging its edge,
// and a wider window shows all of it too.
TEST_F(SmallPanelWindow, EveryOrderColumnIsReadableAndCancelInViewAtTheFirstSize) {
  kestrova_test::FakeTwsGateway gateway(176, gateway_with_orders());
  Kestrova2Config c;
  c.broker.broker_type = kestrova_core::config::BrokerType::Ibkr;
  c.broker.gateway_address = gateway.address();
  c.account.id = "DU111";
  c.ui.auto_connect_broker = true;
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .connect')?.textContent.trim() === 'Disconnect'"))
      << text_of(kMain, ".toolbar");

  ASSERT_EQ(D::call(kMain, "K.invoke('open_detached_panel', { alwaysOnTop: false })")["ok"], true);
  ASSERT_EQ(D::await_visible("Positions & Orders").size(), 1u);
  ASSERT_TRUE(D::await_page(kDetached));
  ASSERT_TRUE(D::await_true(kDetached, "innerWidth === 420 && innerHeight === 600"))
      << D::value(kDetached, "[innerWidth, innerHeight]").dump();
  ASSERT_TRUE(D::await_true(kDetached, "document.querySelectorAll('.orders-panel tbody td.status').length === 3"))
      << text_of(kDetached, ".orders-panel");
  // The time column shows the widest time of day of the locale (two-digit hours).
  ASSERT_EQ(D::value(kDetached, kWidestTimes), true);

  const Json m = D::value(kDetached, kMeasureOrdersTable);
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_EQ(m["statuses"], Json::parse(R"(["CANCELLED", "FILLED", "WORKING"])")) << m.dump();
  EXPECT_EQ(m["cut"], Json::array()) << m.dump();
  EXPECT_EQ(m["scrollsSideways"], false) << m.dump();
  EXPECT_EQ(m["cancels"], Json::parse("[true]")) << m.dump();
  EXPECT_TRUE(D::screenshot("detached-first-size.png", kDetached));

  // Control: a column dragged wider grows by the drag, and the table then scrolls sideways
  // as the trader asked.
  const std::string drag =
      "(() => { const th = document.querySelectorAll('.orders-panel th')[0]; const before = th.getBoundingClientRect().width;"
      " const h = th.querySelector('.col-handle'); const r = h.getBoundingClientRect();"
      " h.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, clientX: r.left + 2, clientY: r.top + 2 }));"
      " window.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: r.left + 42, clientY: r.top + 2 }));"
      " window.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, clientX: r.left + 42, clientY: r.top + 2 }));"
      " return new Promise((res) => requestAnimationFrame(() => res(Math.round(th.getBoundingClientRect().width - before)))); })()";
  EXPECT_EQ(D::value(kDetached, drag), 40);

  // A wider window shows every column whole too.
  ASSERT_TRUE(D::handle().set_size(kDetached, webview::Size{700, 600}).has_value());
  ASSERT_TRUE(D::await_true(kDetached, "innerWidth === 700"));
  const Json wide = D::value(kDetached, kMeasureOrdersTable);
  ASSERT_TRUE(wide.is_object()) << wide.dump();
  EXPECT_EQ(wide["cut"], Json::array()) << wide.dump();
  EXPECT_EQ(wide["cancels"], Json::parse("[true]")) << wide.dump();
  EXPECT_TRUE(D::screenshot("detached-wider.png", kDetached));

  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_broker')")["ok"], true);
  EXPECT_EQ(D::close_main_window(kMainTitle), 0);
}

}  // namespace
