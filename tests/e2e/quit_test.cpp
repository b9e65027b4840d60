// The real program ends as cleanly as it starts, whatever is live: a relay WebSocket feed
// typed into the toolbar, an Interactive Brokers session, a DXtrade session just connected
// or after its push channel's first heartbeat; ended by the window's close, Control+w,
// SIGTERM or SIGINT. It exits with status 0 (never a signal), the relay and the DXtrade
// server see a Close message, the gateway its connections closed, and the order log holds
// what the session logged. Every test runs in an X server, HOME and Secret Service of its
// own.
#include "app/src/trading/order_log.h"
#include "tests/e2e/support.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kestrova_e2e;
using PeerJson = nlohmann::json;

constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";
constexpr const char* kDxAccount = "default:D111";

enum class Live { WsFeed, Ibkr, DxtradeConnected, DxtradeAfterHeartbeat };
enum class How { WindowClose, ControlW, Sigterm, Sigint };

struct QuitCase {
  const char* name;
  Live live;
  How how;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::string config_dir() { return home() + "/.config/kestrova2"; }

void write_settings(const std::string& text) {
  ASSERT_EQ(run({"mkdir", "-p", config_dir()}).exit_code, 0);
  std::ofstream(config_dir() + "/config.toml") << text;
}

// The gateway's session: one paper account (no account menu in the toolbar) with one
// working order, which the connect hands to the order log.
PeerJson gateway_scenario() {
  return PeerJson{{"accounts", {"DU111"}},
                  {"next_valid_id", 100},
                  {"positions", PeerJson::array()},
                  {"open_orders",
                   {{{"type", "open_order"},
                     {"order_id", 11},
                     {"symbol", "AAPL"},
                     {"action", "BUY"},
                     {"total_quantity", "10"},
                     {"order_type", "LMT"},
                     {"lmt_price", "150.25"},
                     {"tif", "DAY"},
                     {"account", "DU111"},
                     {"status", "Submitted"}}}}};
}

PeerJson dx_account() {
  return PeerJson{{"id", kDxAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
}

// The channel opens with the accounts and then stays quiet: the push thread's read time-out
// passes, its heartbeat.
PeerJson dx_scenario() {
  const PeerJson switched = PeerJson::array(
      {PeerJson{{"message", {{"type", "ACCOUNT_SWITCHED"}, {"body", {{"accountId", kDxAccount}}}}}},
       PeerJson{{"message",
                 {{"type", "ACCOUNTS"},
                  {"body", {{"currentAccount", dx_account()}, {"availableAccounts", PeerJson::array({dx_account()})}}}}}}});
  return PeerJson{{"username", "trader-7"},
                  {"password", "S3cr3t"},
                  {"accounts", PeerJson::array({dx_account()})},
                  {"push_on_open", PeerJson::array({PeerJson{{"accounts", true}}})},
                  {"routes", {{"POST /api/accounts/switch", {{"status", 200}, {"push", switched}}}}}};
}

class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, EndsWithStatusZeroAndEndsEveryConnectionInOrder) {
  const QuitCase& c = GetParam();
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  std::optional<kestrova_test::FakeRelayWs> relay;
  std::optional<kestrova_test::FakeTwsGateway> gateway;
  std::optional<kestrova_test::FakeDxtradeServer> dxtrade;
  EnvChanges env{{"NO_COLOR", "1"}, {"KESTROVA_DEBUG", std::nullopt}};
  switch (c.live) {
    case Live::WsFeed:
      relay.emplace();  // plain ws on 127.0.0.1, without a key
      write_settings("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"127.0.0.1:1\"\n\n"
                     "[l2]\nprotocol = \"ws\"\nremote = \"" + relay->url() + "\"\nluld_enabled = false\n");
      break;
    case Live::Ibkr:
      gateway.emplace(176, gateway_scenario());
      write_settings("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"" + gateway->address() +
                     "\"\n\n[account]\nid = \"DU111\"\n\n[ui]\nauto_connect_broker = true\n");
      break;
    case Live::DxtradeConnected:
    case Live::DxtradeAfterHeartbeat:
      dxtrade.emplace(dx_scenario());
      ASSERT_EQ(run({"sh", "-c", "printf %s trader-7 | secret-tool store --label=u service kestrova username username "
                                 "target default && printf %s S3cr3t | secret-tool store --label=p service kestrova "
                                 "username password target default"})
                    .exit_code,
                0);
      write_settings("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + dxtrade->base_url() +
                     "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" + kDxAccount +
                     "\"\n\n[ui]\nauto_connect_broker = true\n");
      env.emplace_back("KESTROVA_DEBUG", "1");  // the heartbeat's line
      break;
  }

  const std::string out = home() + "/stdout.log";
  const std::string err = home() + "/stderr.log";
  auto app = Child::start_program({KESTROVA2_BINARY}, env, home(), out, err);
  ASSERT_TRUE(app.has_value());
  const std::vector<std::string> ids = shown_windows_of(*app, kMainTitle);
  ASSERT_FALSE(ids.empty())
      << describe_windows() << read_file(err);
  ASSERT_TRUE(app->running()) << read_file(err);
  const std::string id = ids.front();

  switch (c.live) {
    case Live::WsFeed: {
      // The first key only dismisses the start overlay; the symbol box comes after the
      // connect button.
      ASSERT_TRUE(press_keys(id, {"q"}));
      ASSERT_TRUE(press_keys(id, {"Tab", "Tab", "a", "a", "p", "l", "Return"}));
      ASSERT_TRUE(relay->wait_for_text(1, std::chrono::seconds(60)).has_value())
          << "the symbol was not subscribed\n" << read_file(err);
      ASSERT_TRUE(relay->wait_for([](const PeerJson& e) { return e["event"] == "open"; }).has_value());
      break;
    }
    case Live::Ibkr:
      ASSERT_TRUE(wait_until([&] { return read_file(out).find("Post-connect short locate state") != std::string::npos; }))
          << read_file(out) << read_file(err);
      break;
    case Live::DxtradeConnected:
      ASSERT_TRUE(wait_until([&] { return read_file(out).find("Post-connect short locate state") != std::string::npos; }))
          << read_file(out) << read_file(err);
      break;
    case Live::DxtradeAfterHeartbeat:
      ASSERT_TRUE(wait_until([&] { return read_file(err).find("[ws] Heartbeat:") != std::string::npos; }))
          << read_file(out) << read_file(err);
      break;
  }

  const auto told = std::chrono::steady_clock::now();
  switch (c.how) {
    case How::WindowClose:
      ASSERT_TRUE(close_with_window_manager(id));
      break;
    case How::ControlW:
      ASSERT_TRUE(press_keys(id, {"ctrl+w"}));
      break;
    case How::Sigterm:
      ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
      break;
    case How::Sigint:
      ASSERT_EQ(::kill(app->pid(), SIGINT), 0);
      break;
  }
  const auto code = app->wait_for(kPatience);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told);
  ASSERT_TRUE(code.has_value()) << "the program kept running";
  EXPECT_EQ(*code, 0) << "exit status (128 + signal when a signal ended it)\n" << read_file(err);
  EXPECT_EQ(read_file(err).find("[quit]"), std::string::npos) << "the end was not whole:\n" << read_file(err);
  // From the close (the tool that sends the key or the window manager's close included) to
  // the exit: nothing is waited for, so the end is far inside its one bound.
  std::printf("[ figures  ] %s: exit %lld ms after the close was sent\n", c.name, static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::milliseconds(10'000)) << read_file(err);

  switch (c.live) {
    case Live::WsFeed: {
      const auto closed = relay->wait_for([](const PeerJson& e) { return e["event"] == "closed"; });
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ((*closed)["close_frame"], true) << closed->dump() << " (the relay saw no Close message)";
      break;
    }
    case Live::Ibkr: {
      EXPECT_TRUE(wait_until([&] { return gateway->all_closed(); }, 10s)) << "a gateway connection stayed open";
      const auto logged = kestrova2::order_logger::query_day_orders_at(config_dir() + "/orders.db", "DU111");
      ASSERT_TRUE(logged.has_value()) << logged.error();
      bool working = false;
      for (const auto& order : *logged) working = working || order.orderId == "11";
      EXPECT_TRUE(working) << "the order the connect logged is not in the order log";
      EXPECT_NE(read_file(err).find("[order-logger] shutting down"), std::string::npos) << read_file(err);
      break;
    }
    case Live::DxtradeConnected:
    case Live::DxtradeAfterHeartbeat: {
      const auto closes = dxtrade->wait_for([](const PeerJson& r) { return r["kind"] == "ws_close"; });
      EXPECT_EQ(closes.size(), 1u) << "the server saw no Close message on the push channel";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quit,
    ::testing::Values(QuitCase{"ws_feed_window_close", Live::WsFeed, How::WindowClose},
                      QuitCase{"ws_feed_control_w", Live::WsFeed, How::ControlW},
                      QuitCase{"ws_feed_sigint", Live::WsFeed, How::Sigint},
                      QuitCase{"ibkr_session_sigterm", Live::Ibkr, How::Sigterm},
                      QuitCase{"ibkr_session_window_close", Live::Ibkr, How::WindowClose},
                      QuitCase{"dxtrade_connected_control_w", Live::DxtradeConnected, How::ControlW},
                      QuitCase{"dxtrade_after_heartbeat_sigterm", Live::DxtradeAfterHeartbeat, How::Sigterm},
                      QuitCase{"dxtrade_after_heartbeat_window_close", Live::DxtradeAfterHeartbeat,
                               How::WindowClose}),
    [](const ::testing::TestParamInfo<QuitCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
