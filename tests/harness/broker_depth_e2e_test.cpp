// Depth sessions on the connected broker's own feed, through the command harness: a broker
// that gives no depth of its own (Interactive Brokers, against the fake TWS gateway) and one
// that does (DXtrade, against the fake DXtrade server, its credentials in a real Secret
// Service), both on 127.0.0.1.
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace kestrova2::harness_support {
namespace {

using Fake = kestrova_test::FakeDxtradeServer;
using FakeJson = Fake::Json;

constexpr int kVersion = 176;
constexpr const char* kUser = "trader-7";
constexpr const char* kPassword = "S3cr3t-Pa55word";
constexpr const char* kAccount = "default:D111";
constexpr const char* kRefusal =
    "The connected broker (ibkr) gives no market depth of its own: choose Source \"IBKR (L2)\" under Market Data in "
    "Settings \u2192 Broker";

FakeJson message(const std::string& type, const FakeJson& body) {
  return FakeJson{{"message", {{"type", type}, {"accountId", kAccount}, {"body", body}}}};
}

// The server's book of AAPL for its per-order model.
FakeJson ladder(double bid, double ask) {
  const FakeJson venues =
      FakeJson::array({{{"exchangeCode", "NSDQ"}, {"size", 60}}, {{"exchangeCode", "ARCA"}, {"size", 40}}});
  return message("LADDER", FakeJson::array({{{"orderBookSymbol", {{"symbol", "AAPL"}, {"modelFilter", "ORDER"}}},
                                             {"bids", {{{"price", bid}, {"size", 100}, {"marketMakerTOs", venues}}}},
                                             {"asks", {{{"price", ask}, {"size", 100}, {"marketMakerTOs", venues}}}}}}));
}

FakeJson prints(double first, double second) {
  return message("TIME_AND_SALE",
                 FakeJson::array({{{"symbol", "AAPL"},
                                   {"list",
                                    {{{"time", 1700000001000}, {"exchangeCode", "NSDQ"}, {"price", first}, {"size", 100}},
                                     {{"time", 1700000001500}, {"exchangeCode", "ARCA"}, {"price", second}, {"size", 50}}}}}}));
}

// One paper account; the server answers a depth or time-and-sale subscription at once with
// the symbol's book or prints, while the quote subscription that follows takes its time:
// the first rows and prints are on their way well before the set-up is done.
FakeJson dxtrade_scenario() {
  const FakeJson me{{"id", kAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
  FakeJson opening = FakeJson::array({FakeJson{{"accounts", true}}});
  for (int i = 0; i < 30; ++i) {
    opening.push_back(FakeJson{{"sleep_ms", 1000}});
    opening.push_back("X");
  }
  const FakeJson ok{{"status", "OK"}};
  return FakeJson{
      {"username", kUser},
      {"password", kPassword},
      {"accounts", FakeJson::array({me})},
      {"push_on_open", opening},
      {"routes",
       {{"PUT /api/marketdepth", {{"status", 200}, {"body", ok}, {"push", FakeJson::array({ladder(150.10, 150.20)})}}},
        {"PUT /api/timeandsale", {{"status", 200}, {"body", ok}, {"push", FakeJson::array({prints(150.12, 150.13)})}}},
        {"PUT /api/marketdata", {{"status", 200}, {"body", ok}, {"delay_ms", 400}}}}},
  };
}

class BrokerDepthE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    harness.reset();
    gateway.reset();
    dxtrade.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Interactive Brokers at the fake gateway, depth from the broker's own feed.
  void start_ibkr() {
    gateway.emplace(kVersion, gateway_scenario());
    write_ibkr_settings(home / "config", gateway->address(), "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nmarket_data_source = \"broker\"\n";
    harness.emplace(home);
  }
  // DXtrade at the fake server, depth from the broker's own feed.
  void start_dxtrade() {
    dxtrade.emplace(dxtrade_scenario());
    ASSERT_TRUE(kestrova_core::config::save_credentials(kUser, kPassword).has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << dxtrade->base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kAccount
                                       << "\"\nallow_live = false\n\n[l2]\nmarket_data_source = \"broker\"\n";
    harness.emplace(home, /*session_bus=*/true);
  }

  std::string last_status() const { return harness->last_payload("l2-connection-status"); }
  std::string output() const { return harness->transcript(); }
  // The line number of the first output line that satisfies `match`; none when there is none.
  std::optional<std::size_t> first_line(const std::function<bool(const Json&)>& match) const {
    const auto lines = harness->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (match(lines[i])) return i;
    }
    return std::nullopt;
  }

  // The harness ends on the end of its input, by itself: exit status 0, no signal.
  void expect_clean_end() {
    harness->close_input();
    siginfo_t info{};
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      info = siginfo_t{};
      // WNOWAIT leaves the child to the harness object, which reaps it.
      ended = ::waitid(P_PID, static_cast<id_t>(harness->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == harness->pid();
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the harness did not end within 10 s\n" << output();
    EXPECT_EQ(info.si_code, CLD_EXITED) << "ended by signal " << info.si_status;
    EXPECT_EQ(info.si_status, 0);
  }

  std::filesystem::path home = fresh_dir("broker-depth-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<Fake> dxtrade;
  std::optional<Harness> harness;
};

// The Interactive Brokers adapter streams no depth and no prints of its own: the broker
// source is refused at once, says what to choose instead, and never shows live; the gateway
// is asked for nothing.
TEST_F(BrokerDepthE2E, ABrokerWithoutDepthOfItsOwnRefusesTheBrokerSource) {
  start_ibkr();
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr) << output();

  EXPECT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["error"], kRefusal);
  EXPECT_EQ(h.call("connect_l1", {{"symbol", "aapl"}})["error"], kRefusal);
  // The symbol box's connect: the symbol stays active with its quotes, its depth unavailable.
  ASSERT_EQ(h.call("connect_symbol", {{"symbol", "aapl"}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"AAPL","protocol":null,"level":null})");
  EXPECT_EQ(harness->last_payload("depth-status"), Json(kRefusal).dump());
  EXPECT_NE(h.stderr_text().find(std::string("L2 connection failed for AAPL: ") + kRefusal), std::string::npos)
      << h.stderr_text();
  // A broker connection made again sets the symbol up again: refused again.
  const auto refusals = harness->payloads("depth-status").size();
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  ASSERT_EQ(h.call("connect_broker")["ok"], nullptr) << output();
  ASSERT_TRUE(eventually([&] { return harness->payloads("depth-status").size() > refusals; })) << output();
  EXPECT_EQ(harness->last_payload("depth-status"), Json(kRefusal).dump());
  for (const auto& status : harness->payloads("l2-connection-status")) EXPECT_EQ(status["connected"], false) << status.dump();

  // A request after all of them as a marker: no depth, market-data or tick-by-tick request
  // came before it.
  ASSERT_TRUE(h.call("search_symbol", {{"query", "AAP"}}).contains("ok"));
  ASSERT_FALSE(gateway->wait_for(81).empty());
  EXPECT_TRUE(gateway->received(10).empty());
  EXPECT_TRUE(gateway->received(1).empty());
  EXPECT_TRUE(gateway->received(97).empty());
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  expect_clean_end();
}

// The control: DXtrade streams the symbol's book and prints, so the session is live; the
// server's first book and prints, sent the moment it takes the subscriptions, reach the page
// after the announcement of the session (which starts the page's picture afresh), however
// long the rest of the set-up takes.
TEST_F(BrokerDepthE2E, ABrokerWithDepthIsLiveAndItsFirstRowsFollowTheAnnouncement) {
  start_dxtrade();
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << output();

  ASSERT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["ok"], nullptr) << output();
  const auto live = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  EXPECT_EQ(last_status(), live);
  const auto depth = dxtrade->requests("PUT", "/api/marketdepth");
  ASSERT_EQ(depth.size(), 1u);
  EXPECT_EQ(depth[0]["body"],
            R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  ASSERT_TRUE(h.depth_with_best_bid(150.10)) << output();
  ASSERT_TRUE(h.wait_line([](const Json& l) {
                 return l.contains("event") && l["event"] == "trade-update" && l["payload"]["price"] == 150.13;
               }).has_value())
      << output();

  const auto announced = first_line([&](const Json& l) {
    return l.contains("event") && l["event"] == "l2-connection-status" && l["payload"].dump() == live;
  });
  const auto first_rows = first_line([](const Json& l) { return l.contains("event") && l["event"] == "depth-update"; });
  const auto first_print = first_line([](const Json& l) { return l.contains("event") && l["event"] == "trade-update"; });
  ASSERT_TRUE(announced && first_rows && first_print) << output();
  EXPECT_LT(*announced, *first_rows) << output();
  EXPECT_LT(*announced, *first_print) << output();
  const auto rows = harness->payloads("depth-update").front();
  EXPECT_EQ(rows["bids"].dump(), R"([{"price":150.1,"total_size":100,"exchanges":[["NSDQ",60],["ARCA",40]]}])");
  EXPECT_EQ(harness->payloads("trade-update").size(), 2u);
  EXPECT_TRUE(harness->payloads("depth-status").empty()) << output();

  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  expect_clean_end();
}

// A session on the broker's own feed, with its depth toggles, a new row count, the symbol
// of the page and the end.
TEST_F(BrokerDepthE2E, TheBrokersOwnFeedWithTheBrokerConnected) {
  start_dxtrade();
  auto& h = *harness;
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << output();

  ASSERT_EQ(h.call("connect_l2", {{"symbol", " aapl"}, {"depth", 5}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})");

  ASSERT_EQ(h.call("toggle_depth_off")["ok"], nullptr);
  ASSERT_EQ(h.call("toggle_depth_on")["ok"], nullptr);
  EXPECT_EQ(harness->payloads("depth-toggle"), (std::vector<Json>{Json{{"level", "l1"}}, Json{{"level", "l2"}}}));
  const auto over = h.call("set_l2_depth", {{"depth", 31}});
  EXPECT_EQ(over["error"], "Maximum depth is 30 levels");
  EXPECT_EQ(harness->payloads("depth-status").back(), "Maximum depth is 30 levels");
  const auto negative = h.call("set_l2_depth", {{"depth", -1}});
  EXPECT_EQ(negative["error"].get<std::string>().rfind("invalid args `depth` for command `set_l2_depth`: ", 0), 0u);
  ASSERT_EQ(h.call("set_l2_depth", {{"depth", 20}})["ok"], nullptr);
  EXPECT_EQ(harness->payloads("l2-connection-status").size(), 2u) << "set up again with the new rows";
  EXPECT_NE(read_file(home / "config" / "kestrova2" / "config.toml").find("depth = 20"), std::string::npos);

  ASSERT_EQ(h.call("connect_symbol", {{"symbol", "msft "}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"MSFT","protocol":"broker","level":"l2"})");
  ASSERT_EQ(h.call("connect_l1", {{"symbol", "ibm"}})["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":true,"symbol":"IBM","protocol":"broker","level":"l2"})");

  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  EXPECT_EQ(last_status(), R"({"connected":false,"symbol":"IBM","protocol":null})");
  // Each symbol's depth was asked for and dropped again at the broker.
  for (const char* symbol : {"AAPL", "MSFT", "IBM"}) {
    const std::string entry = std::string(R"({"modelFilter":"ORDER","symbol":")") + symbol + "\"}";
    std::size_t added = 0;
    std::size_t removed = 0;
    for (const auto& r : dxtrade->requests("PUT", "/api/marketdepth")) {
      const std::string body = r["body"];
      const auto split = body.find("\"symbolsToRemove\"");
      added += body.find(entry) < split ? 1 : 0;
      removed += body.find(entry, split) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(added, 1u) << symbol;
    EXPECT_EQ(added, removed) << symbol;
  }
  // The trading session is untouched by all of it.
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], true);
  EXPECT_NE(h.stderr_text().find("L2: using broker depth + T&S for AAPL"), std::string::npos);
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  expect_clean_end();
}

// A session on the broker's own feed is live only while the broker connection that feeds
// it is up.
TEST_F(BrokerDepthE2E, TheBrokersOwnFeedIsLiveOnlyWhileTheBrokerConnectionIsUp) {
  start_dxtrade();
  auto& h = *harness;
  const auto live = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const auto gone = R"({"connected":false,"symbol":"AAPL","protocol":null})";

  // Before the broker is connected: no session, and why.
  EXPECT_EQ(h.call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})["error"],
            "A connected broker is required for broker depth");
  EXPECT_EQ(last_status(), gone);
  EXPECT_EQ(harness->last_payload("depth-status"), R"("A connected broker is required for broker depth")");
  // The broker connecting later sets the symbol up on it, as a relay feed comes back.
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << output();
  ASSERT_TRUE(eventually([&] { return last_status() == live; })) << output();

  // The server ends the push channel: the broker's loss ends the depth session as lost.
  dxtrade->close_push(1000);
  ASSERT_TRUE(eventually([&] {
    return !harness->payloads("connection-status").empty() && harness->payloads("connection-status").back()["connected"] == false;
  })) << output();
  ASSERT_TRUE(eventually([&] { return last_status() == gone; })) << output();
  ASSERT_TRUE(eventually([&] { return harness->last_payload("depth-status") == R"("L2: broker disconnected for AAPL")"; })) << output();

  // Connected again: live again on the new connection, without the symbol being opened again.
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << output();
  EXPECT_EQ(harness->payloads("connection-status").back()["connected"], true);
  ASSERT_TRUE(eventually([&] { return last_status() == live; })) << output();

  // An explicit disconnect ends it too.
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return last_status() == gone; })) << output();
  EXPECT_EQ(h.call("get_trading_state")["ok"]["connected"], false);

  // A depth session the trader closed stays closed when the broker connects again.
  ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  const auto statuses = harness->payloads("l2-connection-status").size();
  // (Whether it is set up again is decided before connect_broker answers.)
  ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << output();
  EXPECT_EQ(harness->payloads("l2-connection-status").size(), statuses);
  ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  expect_clean_end();
}

}  // namespace
}  // namespace kestrova2::harness_support
