// The command harness ends as the program does, whatever is live when it is told to: a
// relay feed over WebSocket or QUIC, a TWS API depth session through the relay's tunnel, an
// Interactive Brokers session (straight to the gateway or through the relay's tunnel), a
// DXtrade session just connected or after its push channel's first heartbeat; told by the
// end of its input, SIGTERM, SIGINT or `close_window`. It exits with status 0 (never a
// signal), every peer sees its connection ended in order (a Close, a QUIC close, the TCP
// connection closed) and the order log holds what the session logged: an order placed just
// before the end, and a fill that arrived then, whichever way the end is told. With a peer
// that hangs, the end keeps its bound, and the order log still writes what it was handed and
// is retired.
#include "app/src/quit.h"
#include "app/src/trading/order_log.h"
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;
using FakeJson = kestrova_test::FakeDxtradeServer::Json;

// What is live when the harness is told to end.
enum class Live { WsFeed, QuicFeed, TunnelDepth, Ibkr, IbkrThroughTunnel, DxtradeConnected, DxtradeAfterHeartbeat };
// How it is told.
using How = Quit;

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

// The harness of one case, ended the case's way.
template <class Case>
class Ends : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    harness.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // The relay feeds trust the test CA and use the test key.
  void use_test_relay() {
    ::setenv("KESTROVA_HARNESS_RELAY_CA", kestrova_test::TestPki::get().ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "test-key", 1);
  }

  // The fake DXtrade server as the broker, the paper account's credentials in the Secret
  // Service, and further settings lines.
  void use_dxtrade(const kestrova_test::FakeDxtradeServer& server, const std::string& more = "") {
    shorten_dxtrade_connect();
    ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << server.base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kDxAccount << "\"\n"
                                       << more;
  }

  // The order log's day for the account, newest logging first, each order once.
  std::vector<kestrova_core::types::Order> logged(const char* account) {
    auto day = order_logger::query_day_orders_at(home / "config" / "kestrova2" / "orders.db", account);
    EXPECT_TRUE(day.has_value()) << day.error();
    return day ? *day : std::vector<kestrova_core::types::Order>{};
  }

  std::filesystem::path home = fresh_dir("quit-e2e");
  std::optional<Harness> harness;
};

class Quit : public Ends<QuitCase> {};

TEST_P(Quit, EndsWithStatusZeroAndEndsEveryConnectionInOrder) {
  const QuitCase& c = GetParam();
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
      use_test_relay();
      write_depth_settings(home / "config", "protocol = \"quic\"\nquic_url = \"" + quic_relay->url() + "\"\n");
      harness.emplace(home);
      ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
      ASSERT_TRUE(eventually([&] { return harness->last_l2_status() == live_status("quic"); }, 20s))
          << harness->transcript();
      break;
    case Live::TunnelDepth:
      gateway.emplace(176, gateway_scenario());
      quic_relay.emplace(kestrova_test::FakeRelay::Options{.services = {"ibkr=tcp:" + gateway->address()}});
      use_test_relay();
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
        use_test_relay();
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
      ASSERT_NO_FATAL_FAILURE(use_dxtrade(*dxtrade));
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

  const Ending how = harness->end_as(c.how);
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
      bool placed = false;
      for (const auto& order : logged("DU111")) placed = placed || order.orderId == "100";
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

const Json kPlaceArgs{{"symbol", "MSFT"}, {"side", "BUY"},      {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 410.5},   {"stopPrice", nullptr}, {"tif", "DAY"}};

// The newest row of the order in the order log, if it has one.
std::optional<kestrova_core::types::Order> row_of(const std::vector<kestrova_core::types::Order>& day,
                                                  const std::string& order_id) {
  for (const auto& order : day) {
    if (order.orderId == order_id) return order;
  }
  return std::nullopt;
}

// An order placed just before the end: the end is told as soon as `place_order` answers (the
// gateway's first word on the order has come), without waiting for the page to hear of it.
// With `fills`, that first word is the order's fill (its record follows), so a fill has
// arrived as the end begins.
struct PlacedCase {
  const char* name;
  How how;
  bool fills;
};

void PrintTo(const PlacedCase& c, std::ostream* os) { *os << c.name; }

class PlacedJustBeforeTheEnd : public Ends<PlacedCase> {};

TEST_P(PlacedJustBeforeTheEnd, TheOrderIsInTheOrderLog) {
  const PlacedCase& c = GetParam();
  auto scenario = gateway_scenario();
  if (c.fills) {
    scenario["place_script"] = {{{"type", "order_status"},
                                 {"status", "Filled"},
                                 {"filled", "5"},
                                 {"remaining", "0"},
                                 {"avg_fill_price", 410.5}},
                                {{"type", "open_order"}, {"status", "Filled"}},
                                {{"type", "execution"}}};
  }
  FakeGateway gateway(176, scenario);
  write_ibkr_settings(home / "config", gateway.address(), "DU111");
  harness.emplace(home);
  ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
  const auto placed = harness->call("place_order", kPlaceArgs);
  ASSERT_EQ(placed.value("ok", ""), "Order 100 submitted") << placed.dump();

  const Ending how = harness->end_as(c.how);
  EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << harness->transcript();
  const auto err = harness->stderr_text();
  EXPECT_NE(err.find("[order-logger] shutting down"), std::string::npos) << err;
  const auto row = row_of(logged("DU111"), "100");
  ASSERT_TRUE(row.has_value()) << "the order placed before the end is not in the order log\n"
                               << harness->transcript();
  if (c.fills) {
    EXPECT_EQ(row->status, "FILLED") << harness->transcript();
    EXPECT_EQ(row->filledQuantity, 5.0);
    EXPECT_EQ(row->averagePrice, 410.5);
  }
  EXPECT_EQ(err.find("[quit]"), std::string::npos) << "the end was not whole:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacedJustBeforeTheEnd,
                         ::testing::Values(PlacedCase{"input_ends", How::InputEnds, false},
                                           PlacedCase{"sigterm", How::Sigterm, false},
                                           PlacedCase{"sigint", How::Sigint, false},
                                           PlacedCase{"close_window", How::CloseWindow, false},
                                           PlacedCase{"filled_input_ends", How::InputEnds, true},
                                           PlacedCase{"filled_sigterm", How::Sigterm, true}),
                         [](const ::testing::TestParamInfo<PlacedCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// A peer that hangs with its connection up when the end is told: a DXtrade server stopped
// beside a live relay feed over QUIC (the depth session's end asks it to drop the symbol), or
// a stopped TWS gateway that a connect under way waits for.
enum class Hung { DxtradeBesideQuicFeed, Gateway };

struct HungCase {
  const char* name;
  Hung hung;
  How how;
};

void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }

class HungPeer : public Ends<HungCase> {};

// A working order of the paper account, as the server pushes it.
FakeJson dx_working_order() {
  return FakeJson{{"account", kDxAccount}, {"orderId", 700001},   {"orderCode", "01HB700001"}, {"version", 2},
                  {"type", "LIMIT"},       {"status", "WORKING"}, {"orderChainId", 700001},    {"limitPrice", 150.25},
                  {"filledQuantity", 0},   {"remainingQuantity", 100}, {"side", "BUY"},          {"instrument", "AAPL"},
                  {"quantity", 100},       {"tif", "DAY"}};
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Whether a "state-update" lists the order.
bool lists_order(const Json& line, const std::string& order_id) {
  if (!line.contains("event") || line["event"] != "state-update") return false;
  for (const auto& o : line["payload"]["state"]["orders"]) {
    if (o["orderId"] == order_id) return true;
  }
  return false;
}

// The end's one real-time check: it keeps its stated bound (with a margin for a busy
// machine), whole or not, and the order log writes what it was handed and is retired.
TEST_P(HungPeer, TheEndKeepsItsBoundAndRetiresTheOrderLog) {
  const HungCase& c = GetParam();
  std::optional<kestrova_test::FakeRelay> quic_relay;
  std::optional<kestrova_test::FakeDxtradeServer> dxtrade;
  std::optional<FakeGateway> gateway;
  std::string order_id;
  const char* account = nullptr;
  switch (c.hung) {
    case Hung::DxtradeBesideQuicFeed: {
      quic_relay.emplace();
      use_test_relay();
      auto scenario = dx_scenario();
      scenario["routes"]["POST /api/accounts/switch"]["push"].push_back(FakeJson{
          {"message", {{"type", "ORDERS"}, {"accountId", kDxAccount}, {"body", FakeJson::array({dx_working_order()})}}}});
      dxtrade.emplace(scenario);
      ASSERT_NO_FATAL_FAILURE(
          use_dxtrade(*dxtrade, "\n[l2]\nprotocol = \"quic\"\nquic_url = \"" + quic_relay->url() + "\"\n"));
      harness.emplace(home, /*session_bus=*/true);
      ASSERT_EQ(harness->call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr);
      ASSERT_TRUE(eventually([&] { return harness->last_l2_status().find("\"connected\":true") != std::string::npos; },
                             20s))
          << harness->transcript();
      ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
      order_id = "700001";
      account = kDxAccount;
      break;
    }
    case Hung::Gateway:
      gateway.emplace(176, gateway_scenario());
      write_ibkr_settings(home / "config", gateway->address(), "DU111");
      harness.emplace(home);
      ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
      ASSERT_EQ(harness->call("place_order", kPlaceArgs).value("ok", ""), "Order 100 submitted");
      order_id = "100";
      account = "DU111";
      break;
  }
  // The order is on the page: the stream has handed it to the order log.
  ASSERT_TRUE(harness->wait_line([&](const Json& l) { return lists_order(l, order_id); }, 20s))
      << harness->transcript();
  if (dxtrade) dxtrade->freeze();
  if (gateway) {
    gateway->freeze();
    // A connect under way when the end begins (the trader tried again): it waits for the
    // stopped gateway's handshake.
    harness->send(Json{{"cmd", "connect_broker"}, {"id", "again"}, {"nowait", true}});
    ASSERT_TRUE(eventually([&] { return count_of(harness->stderr_text(), "[ibkr] connecting to") == 2; }, 20s))
        << harness->transcript();
  }

  const auto told = std::chrono::steady_clock::now();
  const Ending how = harness->end_as(c.how);
  const auto took = std::chrono::steady_clock::now() - told;
  EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << harness->transcript();
  std::printf("[ figures  ] %s: the end took %lld ms\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const auto err = harness->stderr_text();
  // The end's bound, and the guard's half second past it, with room for the process's own way
  // out on a loaded two-core machine (11.4 s has been seen): the peer that hangs holds nothing
  // longer (the gateway's case runs to the bound,
  // a connect to it still under way; the DXtrade server's ends once its push channel has
  // given up on its answer to our Close).
  EXPECT_LT(took, quit::Limits{}.whole + 2s) << err;
  EXPECT_NE(err.find("[order-logger] shutting down"), std::string::npos) << err;
  EXPECT_TRUE(row_of(logged(account), order_id).has_value()) << err;
  if (quic_relay) {
    const auto closed = quic_relay->wait_closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ((*closed)["kind"], "application") << closed->dump() << " (the feed was not closed)";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HungPeer,
                         ::testing::Values(HungCase{"dxtrade_stopped_beside_quic_feed_sigint",
                                                    Hung::DxtradeBesideQuicFeed, How::Sigint},
                                           HungCase{"gateway_stopped_sigterm", Hung::Gateway, How::Sigterm}),
                         [](const ::testing::TestParamInfo<HungCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

}  // namespace
}  // namespace kestrova2::harness_support
