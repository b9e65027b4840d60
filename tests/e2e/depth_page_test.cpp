// The depth side of the main window as a trader sees it: the real application in this
// process, its depth session connected to the fake relay WebSocket server on 127.0.0.1,
// the symbol typed into the toolbar with xdotool, the API key in a real Secret Service.
// What the relay sends must show up in the ladder and the time-and-sales tape; a book the
// core is not sure of stays on screen, greyed and marked with its doubt, and so does the
// book of a relay that goes away, marked lost and connecting again until it is back.
#include "app/src/settings/settings_file.h"
#include "core/src/secret_store.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using kestrova2::config::Kestrova2Config;
using RelayJson = nlohmann::json;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
constexpr const char* kKey = "e2e key+/=&";
// How the mark of a book whose relay link is lost begins; when the feed tries next follows.
constexpr const char* kLostMark = "Not sure: the link to the relay was lost \xe2\x80\x94 reconnecting ";

RelayJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size,
                    const char* exchange, int operation = 0) {
  return RelayJson{{"seq", seq},          {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
                   {"operation", operation}, {"side", side},   {"price", price},   {"size", size},
                   {"exchange", exchange}};
}

// The relay's book as it greets a new subscriber: (side, position, price, size, exchange) rows.
RelayJson relay_book(std::uint64_t seq, const std::vector<std::tuple<const char*, int, double, int, const char*>>& rows) {
  RelayJson book{{"seq", seq}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", RelayJson::array()}, {"asks", RelayJson::array()}};
  for (const auto& [side, position, price, size, exchange] : rows) {
    book[std::string(side) == "bid" ? "bids" : "asks"].push_back(
        {{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}});
  }
  return book;
}

RelayJson trade(std::uint64_t seq, const char* time, double price, int size, const char* exchange) {
  return RelayJson{{"seq", seq},     {"type", "trade"}, {"symbol", "AAPL"},       {"time", time},
                   {"price", price}, {"size", size},    {"exchange", exchange}};
}

std::string text_of(const std::string& selector) {
  Json v = D::value(kMain, "document.querySelector(" + js(selector) + ")?.textContent ?? null");
  return v.is_string() ? v.get<std::string>() : std::string();
}

Json ladder_rows() {
  return D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')].map((r) => [...r.children]"
                         ".map((c) => c.textContent).join('|'))");
}

// What the window says of the book's doubt: the ladder's mark and whether the top of book
// and the levels show above it, the ladder greyed, the depth dot's states, the status bar's
// link.
constexpr const char* kDoubtShown = R"JS((() => {
  const mark = document.querySelector('.l2-panel .doubt');
  const dot = document.querySelector('.toolbar .depth-dot');
  const tob = document.querySelector('.l2-panel .tob')?.getBoundingClientRect();
  const top = mark?.getBoundingClientRect().top ?? Infinity;
  return {
    mark: mark?.textContent ?? null,
    whole: !mark || (mark.scrollHeight <= mark.clientHeight + 0.5 && mark.scrollWidth <= mark.clientWidth + 0.5),
    tobAbove: !!tob && tob.bottom <= top + 0.5,
    levelsAbove: [...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')]
      .filter((tr) => tr.firstElementChild.getBoundingClientRect().bottom <= top + 0.5).length,
    greyed: document.querySelector('.l2-panel').classList.contains('unsure'),
    dot: ['on', 'unsure', 'pending'].filter((c) => dot?.classList.contains(c)),
    dotTitle: dot?.getAttribute('title'),
    link: document.querySelector('.status-bar .link .ind')?.className.split(' ').filter((c) => c === 'on' || c === 'unsure') ?? null,
  };
})())JS";

Json tape_rows() {
  return D::value(kMain, "[...document.querySelectorAll('.tas tbody tr.print')].map((r) => [...r.children]"
                         ".map((c) => c.textContent).join('|'))");
}

class DepthPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wm = shared_window_manager();
    ASSERT_TRUE(wm.has_value()) << wm.error();
  }

  // Sends one relay command from another thread while the window keeps drawing.
  void relay_run(RelayJson cmd) {
    ASSERT_TRUE(D::run_peer(relay_, std::move(cmd))) << "the relay did not run a command";
  }

  kestrova_test::FakeRelayWs relay_;
};

TEST_F(DepthPage, ASymbolTypedInTheToolbarShowsTheRelaysLadderAndTapeLive) {
  ASSERT_TRUE(D::off_thread([] {
    return kestrova_core::secret_store::set_password("kestrova2-l2", "api-key", kKey).has_value();
  }));
  Kestrova2Config c;
  c.l2.market_data_source = "relay";
  c.l2.protocol = "ws";  // plain ws on 127.0.0.1: the key goes no further than this machine
  c.l2.remote = relay_.url();
  c.l2.luld_enabled = false;
  ASSERT_TRUE(c.save().has_value());
  auto failed = D::start(Kestrova2Config::load());
  ASSERT_FALSE(failed.has_value()) << *failed;
  ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
  ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));

  // The trader types the symbol in lower case and presses Enter.
  ASSERT_TRUE(D::value(kMain, "(document.querySelector('.toolbar input.symbol').focus(), true)") == true);
  ASSERT_TRUE(D::press(kMainTitle, {"a", "a", "p", "l", "Return"}));
  std::optional<std::string> subscribe;
  D::pump_until([&] { return (subscribe = relay_.wait_for_text(1, std::chrono::milliseconds(0))).has_value(); });
  ASSERT_EQ(subscribe, R"({"action":"subscribe","symbol":"AAPL"})") << text_of(".toolbar");
  // The key reached the relay percent-encoded in the address, and nowhere on the page.
  const auto open = relay_.wait_for([](const RelayJson& e) { return e["event"] == "open"; });
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ((*open)["path"], "/api/ws/l2?api_key=e2e%20key%2B%2F%3D%26");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .protocol')?.textContent === 'WS'"))
      << text_of(".toolbar");

  relay_run({{"cmd", "binary"},
             {"envelope", relay_book(3, {{"bid", 0, 10.00, 1000, "NSDQ"}, {"bid", 1, 9.99, 300, "NYSE"},
                                          {"ask", 0, 10.10, 800, "BATS"}})}});
  relay_run({{"cmd", "binary"}, {"envelope", trade(4, "09:30:00.125", 10.10, 300, "NSDQ")}});
  relay_run({{"cmd", "binary"}, {"envelope", trade(5, "09:30:00.250", 10.00, 1500, "NYSE")}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '10.00'"))
      << text_of(".l2-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr.print').length === 2")) << text_of(".tas");
  const Json ladder = ladder_rows();
  ASSERT_TRUE(ladder.is_array() && ladder.size() >= 2) << ladder.dump();
  EXPECT_NE(ladder[0].get<std::string>().find("10.00"), std::string::npos) << ladder.dump();
  EXPECT_NE(ladder[0].get<std::string>().find("10.10"), std::string::npos) << ladder.dump();
  EXPECT_NE(ladder[1].get<std::string>().find("9.99"), std::string::npos) << ladder.dump();
  const std::string tape = tape_rows().dump();
  EXPECT_NE(tape.find("10.10"), std::string::npos) << tape;
  EXPECT_NE(tape.find("10.00"), std::string::npos) << tape;

  // Live: a better bid and a new print reach the window without anything else happening.
  relay_run({{"cmd", "binary"}, {"envelope", depth_row(6, "bid", 0, 10.05, 500, "ARCA", 1)}});
  relay_run({{"cmd", "binary"}, {"envelope", trade(7, "09:30:01.000", 10.05, 200, "ARCA")}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '10.05'"))
      << text_of(".l2-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelectorAll('.tas tbody tr.print').length === 3")) << text_of(".tas");
  EXPECT_TRUE(D::screenshot("depth-relay-ws.png"));

  // A book the core is not sure of, as it says so: the same levels, greyed and marked with
  // what happened, what the program does and a countdown to its next try that the page runs.
  const Json levels = D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')].length");
  const Json book = {{"bids", Json::array({Json{{"price", 10.05}, {"total_size", 500}, {"exchanges", Json::parse(R"([["ARCA", 500]])")}},
                                           Json{{"price", 9.99}, {"total_size", 300}, {"exchanges", Json::parse(R"([["NYSE", 300]])")}}})},
                     {"asks", Json::array({Json{{"price", 10.10}, {"total_size", 800}, {"exchanges", Json::parse(R"([["BATS", 800]])")}}})},
                     {"best_bid", 10.05}, {"best_ask", 10.10}, {"spread", 0.05}};
  Json unsure = book;
  unsure["sure"] = false;
  unsure["doubt"] = {{"what", "812 updates lost"}, {"doing", "fetching the relay's book again"},
                     {"next_try_ms", 2500}, {"last_sure", false}};
  // Every text the mark shows is recorded as it appears, so a machine that polls slowly still
  // sees each step of the countdown.
  ASSERT_EQ(D::call(kMain, "(() => { window.marks = []; new MutationObserver(() => {"
                           " const t = document.querySelector('.l2-panel .doubt')?.textContent;"
                           " if (t && t !== window.marks.at(-1)) window.marks.push(t); })"
                           ".observe(document.body, {subtree: true, childList: true, characterData: true});"
                           " return true; })()")["ok"],
            true);
  D::emit("depth-update", unsure);
  const std::string mark = "Not sure: 812 updates lost \xe2\x80\x94 fetching the relay's book again ";
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt')?.textContent.startsWith(" + js(mark) + ")"))
      << text_of(".l2-panel");
  const Json shown = D::value(kMain, kDoubtShown);
  EXPECT_EQ(shown["greyed"], true) << shown.dump();
  EXPECT_EQ(shown["whole"], true) << shown.dump();
  EXPECT_EQ(shown["tobAbove"], true) << shown.dump();
  EXPECT_EQ(shown["dot"], Json::parse(R"(["unsure"])")) << shown.dump();
  EXPECT_EQ(shown["dotTitle"], shown["mark"]) << shown.dump();
  EXPECT_EQ(shown["link"], Json::parse(R"(["unsure"])")) << shown.dump();
  EXPECT_EQ(D::value(kMain, "[...document.querySelectorAll('.l2-panel tbody tr:not(.spare)')].length"), levels);
  EXPECT_EQ(text_of(".best-bid"), "10.05");
  EXPECT_TRUE(D::screenshot("depth-relay-ws-not-sure.png"));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt')?.textContent === " + js(mark + "now")))
      << text_of(".l2-panel");
  // Counted down once a second from 2.5 s: 3, 2, 1, now (a step a loaded machine shows too
  // late may be passed over, never one shown out of order).
  const Json marks = D::value(kMain, "window.marks");
  ASSERT_TRUE(marks.is_array() && !marks.empty()) << marks.dump();
  ASSERT_GE(marks.size(), 2u) << marks.dump();
  EXPECT_EQ(marks[0].get<std::string>().rfind(mark + "in ", 0), 0u) << marks.dump();
  EXPECT_EQ(marks.back(), mark + "now") << marks.dump();
  const std::vector<std::string> steps{mark + "in 3 s", mark + "in 2 s", mark + "in 1 s", mark + "now"};
  std::size_t step = 0;
  for (const auto& shown_mark : marks) {
    while (step < steps.size() && steps[step] != shown_mark) ++step;
    EXPECT_LT(step, steps.size()) << "a step out of order: " << marks.dump();
  }
  // Its top crossed (the book as it stood after the loss): the top of book and the spread are
  // greyed with the ladder, and the spread reads as crossed rather than as a number.
  Json crossed = unsure;
  crossed["best_ask"] = 10.01;
  crossed["spread"] = 10.01 - 10.05;
  D::emit("depth-update", crossed);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .spread')?.textContent === 'Sprd crossed'"))
      << text_of(".l2-panel .depth-header");
  EXPECT_EQ(D::value(kMain, "['.l2-panel .spread', '.l2-panel .tob'].map((s) =>"
                            " getComputedStyle(document.querySelector(s)).opacity)"),
            Json::parse(R"(["0.5", "0.5"])"));
  // Sure again: live.
  D::emit("depth-update", book);
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt') === null &&"
                                   " document.querySelector('.toolbar .depth-dot.on') !== null"))
      << D::value(kMain, kDoubtShown).dump();

  // A busy tape: its rows stay the same elements, only their text changes, and a list
  // scrolled down draws the prints at that place (0 is the newest).
  ASSERT_EQ(D::value(kMain, "(window.tapeRows = [...document.querySelectorAll('.tas tbody tr')]).length > 3"), true);
  for (int i = 0; i < 120; ++i) {
    char time[24];
    std::snprintf(time, sizeof time, "09:30:02.%03d", i);
    relay_run({{"cmd", "binary"}, {"envelope", trade(8 + i, time, 10.05, 100 + i, "ARCA")}});
  }
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.tas tbody tr.print td')?.textContent === '09:30:02.119'"))
      << text_of(".tas");
  EXPECT_EQ(D::value(kMain, "(() => { const rows = [...document.querySelectorAll('.tas tbody tr')];"
                            " return rows.length === tapeRows.length && rows.every((r, i) => r === tapeRows[i]); })()"),
            true);
  const char* row_at_top =
      "(() => { const list = document.querySelector('.tas .list'); const r = list.getBoundingClientRect();"
      " return document.elementFromPoint(r.left + r.width / 2, r.top + 2)?.closest('tr')?.firstElementChild?.textContent; })()";
  ASSERT_EQ(D::value(kMain, "(() => { const list = document.querySelector('.tas .list');"
                            " list.scrollTop = document.querySelector('.tas thead th').getBoundingClientRect().height + 30 * 13;"
                            " return list.scrollTop > 0; })()"),
            true)
      << "the list is tall enough to scroll";
  const char* tape_geometry =
      "(() => { const list = document.querySelector('.tas .list'); const top = list.getBoundingClientRect().top;"
      " return { scrollTop: list.scrollTop, height: list.clientHeight,"
      " gaps: [...list.querySelectorAll('tr.gap td')].map((g) => g.getBoundingClientRect().height),"
      " rows: [...list.querySelectorAll('tr.print')].slice(0, 3).map((r) => [r.firstElementChild.textContent,"
      " r.firstElementChild.getBoundingClientRect().top - top, r.firstElementChild.getBoundingClientRect().height]) }; })()";
  EXPECT_TRUE(D::await_true(kMain, std::string(row_at_top) + " === '09:30:02.089'"))
      << D::value(kMain, row_at_top).dump() << " " << D::value(kMain, tape_geometry).dump();
  ASSERT_EQ(D::value(kMain, "(document.querySelector('.tas .list').scrollTop = 0, true)"), true);
  EXPECT_TRUE(D::await_true(kMain, std::string(row_at_top) + " === 'Time'")) << D::value(kMain, row_at_top).dump();

  const std::string page = D::value(kMain, "document.body.textContent").dump();
  EXPECT_EQ(page.find("e2e key"), std::string::npos);
  EXPECT_EQ(relay_.count([](const RelayJson& e) { return e["event"] == "open"; }), 1u) << "one connection";

  // The relay goes away and refuses for a while: the book and the prints stay, the book
  // greyed and marked lost and connecting again, and the status bar says why.
  const std::size_t prints = D::value(kMain, "document.querySelectorAll('.tas tbody tr.print').length").get<std::size_t>();
  relay_run({{"cmd", "refuse"}, {"status", 503}});
  relay_run({{"cmd", "drop"}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.l2-panel .doubt')?.textContent.startsWith(" + js(kLostMark) + ")"))
      << text_of(".l2-panel");
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.status-bar').textContent.includes('L2 WS error: ')"))
      << text_of(".status-bar");
  EXPECT_TRUE(D::pump_until([&] { return relay_.count([](const RelayJson& e) { return e["event"] == "refused"; }) > 0; }))
      << "the feed tried again";
  Json lost = D::value(kMain, kDoubtShown);
  // Still connecting again after a refusal, and when it tries next is said.
  const std::string lost_mark = lost["mark"].is_string() ? lost["mark"].get<std::string>() : std::string();
  EXPECT_EQ(lost_mark.rfind(kLostMark, 0), 0u) << lost.dump();
  EXPECT_TRUE(lost_mark.find(" s", std::string_view(kLostMark).size()) != std::string::npos ||
              lost_mark.find("now", std::string_view(kLostMark).size()) != std::string::npos)
      << lost.dump();
  EXPECT_EQ(lost["greyed"], true) << lost.dump();
  EXPECT_EQ(lost["dot"], Json::parse(R"(["unsure", "pending"])")) << lost.dump();
  EXPECT_EQ(text_of(".best-bid"), "10.05");
  EXPECT_EQ(D::value(kMain, "document.querySelectorAll('.tas tbody tr.print').length"), prints);
  EXPECT_TRUE(D::screenshot("depth-relay-ws-lost.png"));
  // Back: once the relay's book comes, the ladder is live again and the old error has left
  // the status bar.
  relay_run({{"cmd", "refuse"}, {"status", nullptr}});
  ASSERT_TRUE(D::pump_until([&] { return relay_.count([](const RelayJson& e) { return e["event"] == "open"; }) == 2; }))
      << "the feed connected again";
  relay_run({{"cmd", "binary"}, {"envelope", relay_book(1, {{"bid", 0, 10.20, 700, "NSDQ"}})}});
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.best-bid')?.textContent === '10.20' &&"
                                   " document.querySelector('.l2-panel .doubt') === null &&"
                                   " document.querySelector('.toolbar .depth-dot.on') !== null"))
      << text_of(".l2-panel") << D::value(kMain, kDoubtShown).dump();
  EXPECT_EQ(text_of(".status-bar").find("L2 WS error"), std::string::npos) << text_of(".status-bar");
  EXPECT_TRUE(D::screenshot("depth-relay-ws-back.png"));

  // The session ends before the relay goes, so no feed is left reconnecting while the
  // process exits.
  ASSERT_EQ(D::call(kMain, "K.invoke('disconnect_l2')")["ok"], true);
  EXPECT_TRUE(D::pump_until([&] {
    return relay_.count([](const RelayJson& e) { return e["event"] == "closed"; }) ==
           relay_.count([](const RelayJson& e) { return e["event"] == "open"; });
  }));
}

}  // namespace
