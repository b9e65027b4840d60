// The command harness ends as the program does, whatever is live when it is told to: a
// relay feed over WebSocket or QUIC, a TWS API depth session through the relay's tunnel, an
// Interactive Brokers session (straight to the gateway or through the relay's tunnel), a
// DXtrade session just connected or after its push channel's first heartbeat; told by the
// end of its input, SIGTERM, SIGINT or `close_window`. It exits with status 0 (never a
// signal), every peer sees its connection ended in order (a Close, a QUIC close, the TCP
// connection closed) and the order log holds what the session logged.
#include "app/src/trading/order_log.h"
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;
using FakeJson = kestrova_test::FakeDxtradeServer::Json;

// What is live when the harness is told to end.
enum class Live { WsFeed, QuicFeed, TunnelDepth, Ibkr, IbkrThroughTunnel, DxtradeConnected, DxtradeAfterHeartbeat };
// How it is told.
enum class How { InputEnds, Sigterm, Sigint, CloseWindow };

struct QuitCase {
  const char* name;
  Live live;
  How how;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kDxAccount = "default:D111";

// The settings file: a broker that is never connected and the given [l2] lines.
void write_depth_settings(const std::filesystem::path& config_home, const std::string& l2) {
  write_ibkr_settings(config_home, "127.0.0.1:1", "DU111");
  std::ofstream(config_home / "kestrova2" / "config.toml", std::ios::app) << "\n[l2]\n" << l2;
}

FakeJson dx_account() {
  return FakeJson{{"id", kDxAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
}

// One paper account; the channel opens with the accounts and then stays quiet, so the push
// thread's first read time-out passes: its heartbeat.
FakeJson dx_scenario() {
  const FakeJson switched = FakeJson::array(
      {FakeJson{{"message", {{"type", "ACCOUNT_SWITCHED"}, {"body", {{"accountId", kDxAccount}}}}}},
       FakeJson{{"message",
                 {{"type", "ACCOUNTS"},
                  {"body", {{"currentAccount", dx_account()}, {"availableAccounts", FakeJson::array({dx_account()})}}}}}}});
  return FakeJson{{"username", "trader-7"},
                  {"password", "S3cr3t"},
                  {"accounts", FakeJson::array({dx_account()})},
                  {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
                  {"routes", {{"POST /api/accounts/switch", {{"status", 200}, {"push", switched}}}}}};
}

class Quit : public ::testing::TestWithParam<QuitCase> {
 protected:
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Ends the harness the case's way and returns how it ended.
  Ending end_it(How how) {
    switch (how) {
      case How::InputEnds:
        return harness->end();
      case How::Sigterm:
        return harness->end(SIGTERM);
      case How::Sigint:
        return harness->end(SIGINT);
      case How::CloseWindow:
        // The input stays open: only the command ends it.
        harness->send(Json{{"cmd", "close_window"}, {"id", "quit"}, {"nowait", true}});
        return harness->await_end();
    }
    return {};
  }

  std::filesystem::path home = fresh_dir("quit-e2e");
  std::optional<Harness> harness;
};

TEST_P(Quit, EndsWithStatusZeroAndEndsEveryConnectionInOrder) {
  const QuitCase& c = GetParam();
  const auto& pki = kestrova_test::TestPki::get();
  std::optional<kestrova_test::FakeRelayWs> ws_relay;
  std::optional<kestrova_test::FakeRelay> quic_relay;
  std::optional<FakeGateway> gateway;
  std::optional<kestrova_test::FakeDxtradeServer> dxtrade;
  const auto live_status = [&](const char* protocol) {
    return "{\"connected\":true,\"symbol\":\"AAPL\",\"protocol\":\"" + std::string(protocol) + "\",\"level\":\"l2\"}";
  };

  switch (c.live) {
    case Live::WsFeed:
      ws_relay.emplace();
      write_depth_settings(home / "config", "protocol = \"ws\"\nremote = \"" + ws_relay->url() + "\"\n");
      harness.emplace(home);
      ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
      ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live_status("ws"); }, 20s))
          << harness->transcript();
      break;
    case Live::QuicFeed:
      quic_relay.emplace();
      ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
      ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
      write_depth_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + quic_relay->url() + "\"\n");
      harness.emplace(home);
      ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
      ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live_status("quic"); }, 20s))
          << harness->transcript();
      break;
    case Live::TunnelDepth:
      gateway.emplace(176, gateway_scenario());
      quic_relay.emplace(kestrova_test::FakeRelay::Options{.services = {"ibkr=tcp:" + gateway->address()}});
      ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
      ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
      write_depth_settings(home / "config", "protocol = \"quic-tunnel\"\ntunnel_quic_url = \"" + quic_relay->url() +
                                                "\"\ntunnel_ibkr_host = \"gateway:4002\"\n");
      harness.emplace(home);
      ASSERT_TRUE(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}}, 60s).contains("ok"))
          << harness->transcript();
      ASSERT_EQ(harness->last_l2_status(), live_status("quic-tunnel")) << harness->transcript();
      ASSERT_TRUE(eventually([&] { return !gateway->received(10).empty(); })) << "depth asked for through the tunnel";
      break;
    case Live::Ibkr:
    case Live::IbkrThroughTunnel: {
      // Every order the session places is answered with its record and a status.
      gateway.emplace(176, gateway_scenario());
      if (c.live == Live::Ibkr) {
        write_ibkr_settings(home / "config", gateway->address(), "DU111");
      } else {
        // The direct gateway address leads nowhere: the session can only come through the tunnel.
        quic_relay.emplace(kestrova_test::FakeRelay::Options{.services = {"ibkr=tcp:" + gateway->address()}});
        ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
        ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
        write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
        std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
            << "\n[l2]\nbroker_tunnel = true\ntunnel_quic_url = \"" << quic_relay->url() << "\"\n";
      }
      harness.emplace(home);
      ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
      // An order placed just before the end: its updates reach the order log through the
      // stream, and the end waits for the log to write them.
      auto placed = harness->call("place_order", {{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                                  {"quantity", 5}, {"price", 410.5}, {"stopPrice", nullptr},
                                                  {"tif", "DAY"}});
      ASSERT_EQ(placed.value("ok", ""), "Order 100 submitted") << placed.dump();
      ASSERT_TRUE(harness->wait_line([](const Json& l) {
        if (!l.contains("event") || l["event"] != "state-update") return false;
        for (const auto& o : l["payload"]["state"]["orders"]) {
          if (o["orderId"] == "100") return true;
        }
        return false;
      })) << harness->transcript();
      break;
    }
    case Live::DxtradeConnected:
    case Live::DxtradeAfterHeartbeat: {
      dxtrade.emplace(dx_scenario());
      ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
      const auto dir = home / "config" / "kestrova2";
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << dxtrade->base_url()
                                         << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kDxAccount << "\"\n";
      harness.emplace(home, /*session_bus=*/true);
      ASSERT_EQ(harness->call("toggle_debug")["ok"]["enabled"], true);
      ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
      if (c.live == Live::DxtradeAfterHeartbeat) {
        // The push thread's read time-out passed without a message from the server.
        ASSERT_TRUE(eventually([&] { return harness->stderr_text().find("[ws] Heartbeat:") != std::string::npos; },
                               30s))
            << harness->transcript();
      }
      break;
    }
  }

  const Ending how = end_it(c.how);
  EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << harness->transcript();

  switch (c.live) {
    case Live::WsFeed: {
      const auto closed = ws_relay->wait_for([](const RelayJson& e) { return e["event"] == "closed"; }, 10s);
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ((*closed)["close_frame"], true) << closed->dump() << " (the relay saw no Close message)";
      break;
    }
    case Live::QuicFeed: {
      const auto closed = quic_relay->wait_closed();
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the connection was not closed)";
      break;
    }
    case Live::TunnelDepth: {
      const auto closed = quic_relay->wait_closed();
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the tunnel was not closed)";
      EXPECT_TRUE(eventually([&] { return gateway->all_closed(); }, 10s)) << "a gateway connection stayed open";
      break;
    }
    case Live::Ibkr:
    case Live::IbkrThroughTunnel: {
      if (c.live == Live::IbkrThroughTunnel) {
        const auto closed = quic_relay->wait_closed();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the tunnel was not closed)";
      }
      EXPECT_TRUE(eventually([&] { return gateway->all_closed(); }, 10s)) << "a gateway connection stayed open";
      const auto logged =
          order_logger::query_day_orders_at(home / "config" / "kestrova2" / "orders.db", "DU111");
      ASSERT_TRUE(logged.has_value()) << logged.error();
      bool placed = false;
      for (const auto& order : *logged) placed = placed || order.orderId == "100";
      EXPECT_TRUE(placed) << "the order placed before the end is not in the order log";
      const auto err = harness->stderr_text();
      EXPECT_NE(err.find("[order-logger] shutting down"), std::string::npos) << err;
      EXPECT_NE(err.find("[stream] Broker streaming channel disconnected (closed by this program: the program is "
                         "ending)"),
                std::string::npos)
          << err;
      break;
    }
    case Live::DxtradeConnected:
    case Live::DxtradeAfterHeartbeat: {
      const auto closes = dxtrade->wait_for([](const FakeJson& r) { return r["kind"] == "ws_close"; });
      EXPECT_EQ(closes.size(), 1u) << "the server saw no Close message on the push channel";
      EXPECT_NE(harness->stderr_text().find("[ws] Push channel closed by this program"), std::string::npos)
          << harness->stderr_text();
      break;
    }
  }
  EXPECT_EQ(harness->stderr_text().find("[quit]"), std::string::npos) << "the end was not whole:\n"
                                                                       << harness->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quit,
    ::testing::Values(QuitCase{"ws_feed_input_ends", Live::WsFeed, How::InputEnds},
                      QuitCase{"ws_feed_sigterm", Live::WsFeed, How::Sigterm},
                      QuitCase{"ws_feed_close_window", Live::WsFeed, How::CloseWindow},
                      QuitCase{"quic_feed_sigint", Live::QuicFeed, How::Sigint},
                      QuitCase{"quic_feed_input_ends", Live::QuicFeed, How::InputEnds},
                      QuitCase{"tunnel_depth_input_ends", Live::TunnelDepth, How::InputEnds},
                      QuitCase{"tunnel_depth_sigterm", Live::TunnelDepth, How::Sigterm},
                      QuitCase{"ibkr_session_input_ends", Live::Ibkr, How::InputEnds},
                      QuitCase{"ibkr_session_sigterm", Live::Ibkr, How::Sigterm},
                      QuitCase{"ibkr_through_tunnel_sigint", Live::IbkrThroughTunnel, How::Sigint},
                      QuitCase{"ibkr_through_tunnel_close_window", Live::IbkrThroughTunnel, How::CloseWindow},
                      QuitCase{"dxtrade_connected_sigint", Live::DxtradeConnected, How::Sigint},
                      QuitCase{"dxtrade_after_heartbeat_input_ends", Live::DxtradeAfterHeartbeat, How::InputEnds},
                      QuitCase{"dxtrade_after_heartbeat_close_window", Live::DxtradeAfterHeartbeat,
                               How::CloseWindow}),
    [](const ::testing::TestParamInfo<QuitCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kestrova2::harness_support
