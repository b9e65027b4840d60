// The application ends as cleanly as it starts with a QUIC feed or a TWS API depth session
// through the relay's tunnel live in its window: the real application in this process (its
// relay connections trust the test CA, which the program itself cannot be told to), the
// symbol typed into the toolbar, the window ended by Control+w or its close. The end the
// program runs after its event loop then ends every session and the runtime in time, the
// exit code is 0, and the relay sees each connection closed.
#include "app/src/depth/session.h"
#include "app/src/settings/settings_file.h"
#include "app/src/state.h"
#include "tests/e2e/page_driver.h"
#include "tests/e2e/support.h"
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace kestrova_e2e;
using D = PageDriver;
using kestrova2::config::Kestrova2Config;

constexpr const char* kMain = "main";
constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";

class QuitPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto wm = shared_window_manager();
    ASSERT_TRUE(wm.has_value()) << wm.error();
  }

  // Starts the application with these depth settings, its relay connections trusting the
  // test CA, and types AAPL into the toolbar.
  void start_and_type_symbol(Kestrova2Config settings) {
    settings.l2.luld_enabled = false;
    ASSERT_TRUE(settings.save().has_value());
    auto failed = D::start(Kestrova2Config::load());
    ASSERT_FALSE(failed.has_value()) << *failed;
    auto feeds = kestrova2::l2_cmds::Feeds::defaults(kestrova_test::TestPki::get().ca);
    feeds.api_key = [] { return std::optional<std::string>("test-key"); };
    kestrova2::l2_cmds::configure(D::handle().state<kestrova2::state::CombinedState>(), std::move(feeds));
    ASSERT_TRUE(D::await_page(kMain)) << "the main page never answered";
    ASSERT_TRUE(D::dismiss_start_overlay(kMain, kMainTitle));
    ASSERT_TRUE(D::value(kMain, "(document.querySelector('.toolbar input.symbol').focus(), true)") == true);
    ASSERT_TRUE(D::press(kMainTitle, {"a", "a", "p", "l", "Return"}));
  }

  // Waits for the exit the window asked for, then ends the application as the program does.
  void expect_whole_end() {
    ASSERT_TRUE(D::pump_until([] { return D::app().exit_code().has_value(); })) << "the window asked for no exit";
    const auto end = D::end();
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(end.whole) << "the sessions or the runtime did not end in time";
  }
};

TEST_F(QuitPage, ControlWWithALiveQuicFeed) {
  kestrova_test::FakeRelay relay;
  Kestrova2Config settings;
  settings.l2.market_data_source = "relay";
  settings.l2.protocol = "quic";
  settings.l2.quic_url = relay.url();
  start_and_type_symbol(std::move(settings));
  ASSERT_TRUE(D::pump_until([&] { return relay.wait_for_line(R"({"action":"subscribe","symbol":"AAPL"})", 0ms); }));
  ASSERT_TRUE(D::await_true(kMain, "document.querySelector('.toolbar .depth-dot.on') !== null"));

  ASSERT_TRUE(D::press(kMainTitle, {"ctrl+w"}));
  expect_whole_end();
  const auto closed = relay.wait_closed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the connection was not closed)";
}

TEST_F(QuitPage, TheWindowsCloseWithADepthSessionThroughTheTunnel) {
  kestrova_test::FakeTwsGateway gateway(176, nlohmann::json{{"accounts", {"DU111"}}, {"next_valid_id", 100}});
  kestrova_test::FakeRelay relay({.services = {"ibkr=tcp:" + gateway.address()}});
  Kestrova2Config settings;
  settings.l2.market_data_source = "relay";
  settings.l2.protocol = "quic-tunnel";
  settings.l2.tunnel_quic_url = relay.url();
  settings.l2.tunnel_ibkr_host = "gateway:4002";
  start_and_type_symbol(std::move(settings));
  ASSERT_TRUE(D::pump_until([&] { return !gateway.received(10).empty(); })) << "no depth asked through the tunnel";

  const auto ids = D::await_visible(kMainTitle);
  ASSERT_FALSE(ids.empty());
  ASSERT_TRUE(D::off_thread([id = ids.front()] { return close_with_window_manager(id); }));
  expect_whole_end();
  const auto closed = relay.wait_closed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the tunnel was not closed)";
  EXPECT_TRUE(wait_until([&] { return gateway.all_closed(); }, 10s)) << "a gateway connection stayed open";
}

}  // namespace
