// connect: client ids, failure texts and hints, the live-account guard, and the initial
// load into the trading state, against the fake gateway over TCP.
#include "core/src/ibkr/mod.h"
#include "core/tests/ibkr/harness.h"

#include <gtest/gtest.h>

#include <map>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrova_core::ibkr {
namespace {

using namespace testing;
namespace kt = ::kestrova_core::types;

// A loopback port that nothing listens on.
std::string closed_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class IbkrConnectAtVersion : public ::testing::TestWithParam<int> {};

TEST_P(IbkrConnectAtVersion, LoadsAccountsPositionsOrdersAndMetrics) {
  StderrCapture err;
  FakeGateway gw(GetParam(), base_scenario());
  auto session = connect(config_for(gw), quick_timings());
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  const auto& state = session->state;

  EXPECT_EQ(err.lines(), (std::vector<std::string>{
                             fmt::format("[ibkr] connecting to {} with client_id=2001", gw.address()),
                             fmt::format("[ibkr] connected successfully as client_id=2001 (server_version={})",
                                         GetParam())}));
  EXPECT_EQ(gw.wait_for(71).front()["fields"][2], "2001");

  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[0], types::account_from_ibkr("DU111"));
  EXPECT_EQ(state.accounts[1], types::account_from_ibkr("DU222"));
  EXPECT_EQ(state.current_account, types::account_from_ibkr("DU111"));
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.status, "Disconnected");

  ASSERT_EQ(state.positions.size(), 1u);  // the flat, the other account's and the other-case one left out
  EXPECT_EQ(state.positions[0].uid, "DU111-42");
  EXPECT_EQ(state.positions[0].quantity, -100.0);
  EXPECT_EQ(state.positions[0].cost, 1250.0);

  // Open orders of both accounts, all under the selected account.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].orderId, "11");
  EXPECT_EQ(state.orders[0].status, "WORKING");  // its status came first
  EXPECT_EQ(state.orders[0].filledQuantity, 2.0);
  EXPECT_EQ(state.orders[0].averagePrice, 150.1);
  EXPECT_EQ(state.orders[0].limitPrice, 150.25);
  EXPECT_EQ(state.orders[0].tif, "GTC");
  EXPECT_EQ(state.orders[1].account, "DU222");
  EXPECT_EQ(state.orders[1].side, "SELL");
  EXPECT_EQ(state.orders[1].status, "PENDING");  // its status came after it
  EXPECT_EQ(state.orders[1].tif, "DAY");

  ASSERT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.metrics->netLiquidation, 90000.0);
  EXPECT_EQ(state.metrics->stockBuyingPower, 400000.0);
  EXPECT_EQ(state.metrics->openPl, -12.5);
  EXPECT_FALSE(state.metrics->availableFunds.has_value());

  const auto summary = gw.wait_for(62).front()["fields"];
  EXPECT_EQ(summary[3], "All");
  EXPECT_EQ(summary[4], std::string(kAccountSummaryTags));
  const auto pnl = gw.wait_for(92).front()["fields"];
  EXPECT_EQ(pnl[2], "DU111");
  EXPECT_EQ(pnl[3], "");  // no model code

  EXPECT_EQ(session->order_listing_failure, std::nullopt);  // whole
  EXPECT_EQ(session->handle->broker_name(), "ibkr");
  EXPECT_EQ(static_cast<IbkrHandle&>(*session->handle).account(), "DU111");
  session->handle->disconnect();
  session->streamer.reset();
  EXPECT_TRUE(eventually([&] { return gw.all_closed(); }));
}

INSTANTIATE_TEST_SUITE_P(Versions, IbkrConnectAtVersion, ::testing::Values(150, 163, 176),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });

TEST(IbkrConnect, TheDaysCompletedOrdersJoinTheOpenOnesInOneList) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["open_orders"] = {{{"type", "open_order"}, {"order_id", 11}, {"perm_id", 9011}, {"symbol", "AAPL"},
                              {"status", "Submitted"}, {"account", "DU111"}}};
  scenario["completed_orders"] = {
      {{"symbol", "MSFT"}, {"perm_id", 9020}, {"status", "Filled"}, {"filled_quantity", "5"}, {"account", "DU111"}},
      {{"symbol", "TSLA"}, {"perm_id", 9021}, {"status", "Cancelled"}, {"account", "DU222"}}};
  struct Case {
    int version;
    std::vector<std::pair<std::string, std::string>> orders;  // id, status
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases{
      {149, {P{"9011", "WORKING"}}},  // before completed orders existed: the open ones only
      {150, {P{"9011", "WORKING"}, P{"9020", "FILLED"}, P{"9021", "CANCELLED"}}},
      {176, {P{"9011", "WORKING"}, P{"9020", "FILLED"}, P{"9021", "CANCELLED"}}},
  };
  for (const auto& k : cases) {
    FakeGateway gw(k.version, scenario);
    auto session = connect(config_for(gw), quick_timings());
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    std::vector<P> orders;
    for (const auto& o : session->state.orders) orders.emplace_back(*o.orderId, *o.status);
    EXPECT_EQ(orders, k.orders) << k.version;
    EXPECT_EQ(gw.received(99).size(), k.version >= 150 ? 1u : 0u) << k.version;
    // Each order carries a time: a completed one the gateway's time of its end, an open one
    // when this connection first saw it, the same in every later listing.
    std::map<std::string, std::string> times;
    for (const auto& o : session->state.orders) times[*o.orderId] = o.issueTime.value_or("");
    EXPECT_FALSE(times["9011"].empty());
    if (k.version >= 150) {
      EXPECT_EQ(times["9020"], "2024-01-02T15:00:00.000Z");
    }
    const auto again = session->handle->get_orders();
    ASSERT_TRUE(again.has_value());
    for (const auto& o : *again) EXPECT_EQ(o.issueTime, times[*o.orderId]) << *o.orderId;
    session->handle->disconnect();
  }
  EXPECT_EQ(err.text().find("failed to fetch"), std::string::npos) << err.text();
}

// A request that failed leaves its part of the state empty and says so; when it is a part
// of the day's orders, the session says its list of orders is not whole (so no order the
// list lacks is taken for ended), whether the request timed out, was answered with an
// error or held a record the client could not read.
TEST(IbkrConnect, AFailedInitialRequestLeavesItsPartEmptyAndSaysSo) {
  StderrCapture err;
  struct Case {
    Json trouble;  // what the scenario adds
    std::size_t positions, orders;
    bool metrics;
    std::string line;
    std::optional<std::string> listing_failure;
  };
  const std::string late = "TWS/Gateway did not finish the answer within 1000 ms";
  const std::string refused = "TWS error 321: Error validating request";
  const std::string unreadable =
      "TWS/Gateway sent a part of the answer that could not be read (message id 101): message 101 field 3: "
      "\"x\" is not a number";
  const std::vector<Case> cases{
      {{{"silent", {61}}}, 0, 2, true, "[ibkr] failed to fetch positions: " + late, std::nullopt},
      {{{"silent", {16}}}, 1, 0, true, "[ibkr] failed to fetch open orders: " + late, "the open orders: " + late},
      {{{"silent", {99}}}, 1, 2, true, "[ibkr] failed to fetch completed orders: " + late,
       "the completed orders: " + late},
      {{{"silent", {62}}}, 1, 2, false, "[ibkr] failed to fetch the account summary: " + late, std::nullopt},
      {{{"listing_errors", {{"16", {{-1, 321, "Error validating request"}}}}}}, 1, 0, true,
       "[ibkr] failed to fetch open orders: " + refused, "the open orders: " + refused},
      {{{"completed_orders", {{{"raw_fields", {101, "x"}}}}}}, 1, 2, true,
       "[ibkr] failed to fetch completed orders: " + unreadable, "the completed orders: " + unreadable},
  };
  for (const auto& k : cases) {
    auto scenario = base_scenario();
    scenario.update(k.trouble);
    auto timings = quick_timings();
    timings.client.request = 1s;
    FakeGateway gw(176, scenario);
    auto session = connect(config_for(gw), timings);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ(session->state.positions.size(), k.positions) << k.trouble;
    EXPECT_EQ(session->state.orders.size(), k.orders) << k.trouble;
    EXPECT_EQ(session->state.metrics.has_value(), k.metrics) << k.trouble;
    EXPECT_EQ(err.count(k.line), 1u) << k.trouble << "\n" << err.text();
    EXPECT_EQ(session->order_listing_failure, k.listing_failure) << k.trouble;
    session->handle->disconnect();
  }
}

// The gateway binds each order to the client id that placed it, so every connect asks for
// the configured id (2001 when none), whatever came before: failed attempts, sessions
// that ended. Only while the gateway refuses an id as in use is the next one tried.
TEST(IbkrConnect, EveryConnectAsksForTheConfiguredClientId) {
  StderrCapture err;
  FakeGateway gw(176, base_scenario());
  const std::string nowhere = closed_address();
  config::Config failing;
  failing.broker.gateway_address = nowhere;
  EXPECT_FALSE(connect(failing, quick_timings()).has_value());
  failing.broker.client_id = 7;
  EXPECT_FALSE(connect(failing, quick_timings()).has_value());
  auto good = config_for(gw);
  good.broker.client_id = 7;
  for (int round = 0; round < 2; ++round) {
    auto session = connect(good, quick_timings());
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ(static_cast<IbkrHandle&>(*session->handle).client()->get()->client_id(), 7);
    EXPECT_EQ(session->connected_as, std::nullopt);  // as the settings asked
    session->handle->disconnect();
    ASSERT_TRUE(eventually([&] { return gw.all_closed(); }));  // the gateway let id 7 go
  }
  const auto starts = gw.received(71);
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& start : starts) EXPECT_EQ(start["fields"][2], "7");
  const auto lines = err.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("[ibkr] connecting to {} with client_id=2001", nowhere));
  EXPECT_EQ(lines[1], fmt::format("[ibkr] connecting to {} with client_id=7", nowhere));
  EXPECT_EQ(err.count("[ibkr] connected successfully as client_id=7 (server_version=176)"), 2u) << err.text();
}

// An id the gateway refuses as in use (error 326, or a hang-up right after it was sent)
// makes the connect try the next one at once, at most ten ids in all; any other failure is
// not retried.
TEST(IbkrConnect, AClientIdInUseMakesTheConnectTryTheNextOne) {
  struct Case {
    std::string what;
    Json scenario;
    std::optional<int> connects_as;  // none: the connect fails
    std::vector<std::string> lines;  // what connect writes, from the first line on
  };
  Json all_taken = Json::array();
  for (int id = 2001; id <= 2010; ++id) all_taken.push_back(id);
  const auto tries = [](int first, int last) {
    std::vector<std::string> out;
    for (int id = first; id <= last; ++id) {
      out.push_back(fmt::format("[ibkr] connecting to {{}} with client_id={}", id));
      if (id < last) out.push_back(fmt::format("[ibkr] client_id={} is in use, trying client_id={}", id, id + 1));
    }
    return out;
  };
  auto taken_once = tries(2001, 2002);
  taken_once.push_back("[ibkr] connected successfully as client_id=2002 (server_version=176)");
  auto hung_up_twice = tries(2001, 2003);
  hung_up_twice.push_back("[ibkr] connected successfully as client_id=2003 (server_version=176)");
  const std::vector<Case> cases{
      {"one id in use", {{"refuse_client_ids", {2001}}}, 2002, taken_once},
      {"the gateway hangs up on two ids", {{"hang_up_client_ids", {2001, 2002}}}, 2003, hung_up_twice},
      {"ten ids in use", {{"refuse_client_ids", all_taken}}, std::nullopt, tries(2001, 2010)},
      {"a handshake reset", {{"handshake", "reset"}}, std::nullopt, tries(2001, 2001)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    StderrCapture err;
    auto scenario = base_scenario();
    scenario.update(k.scenario);
    FakeGateway gw(176, scenario);
    auto session = connect(config_for(gw), quick_timings());
    std::vector<std::string> expected;
    for (const auto& line : k.lines) expected.push_back(fmt::format(fmt::runtime(line), gw.address()));
    EXPECT_EQ(err.lines(), expected);
    if (k.connects_as) {
      ASSERT_TRUE(session.has_value()) << session.error().to_string();
      EXPECT_EQ(static_cast<IbkrHandle&>(*session->handle).client()->get()->client_id(), *k.connects_as);
      // What differs from the settings is said for the connection's status.
      EXPECT_EQ(session->connected_as,
                fmt::format("Connected as client {}: client 2001 is still held by the gateway; its orders can be "
                            "cancelled after a reconnect as client 2001",
                            *k.connects_as));
      session->handle->disconnect();
      continue;
    }
    ASSERT_FALSE(session.has_value());
    if (k.what == "ten ids in use") {
      EXPECT_EQ(session.error().detail(),
                fmt::format("Failed to connect to TWS/Gateway at {} (client_id=2010): client id 2010 is already in "
                            "use (TWS error 326: Unable to connect as the client id is already in use. Retry with a "
                            "unique client id.)",
                            gw.address()));
    }
  }
}

TEST(IbkrConnect, FailureTextsCarryTheirHints) {
  StderrCapture err;
  FakeGateway hangs_up(176, {{"handshake", "reset"}});
  FakeGateway too_old(90, base_scenario());  // ends the connection on seeing the version range
  FakeGateway wrapped(176, {{"server_version_override", 4294967472LL}});
  FakeGateway silent(176, {{"handshake", "silent"}});
  FakeGateway chatty(176, {{"handshake", "flood"}});
  const std::string nowhere = closed_address();
  const std::string long_hint =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
      "TWS is running and API connections are enabled.";
  struct Case {
    std::string address;
    std::string detail;  // the client's text and the hint
  };
  const std::vector<Case> cases{
      {nowhere, "Connection refused \u2014 is TWS/Gateway running and accepting API connections?"},
      {hangs_up.address(), "API handshake failed: connection reset by TWS/Gateway (Connection reset by peer)" + long_hint},
      // A version refusal is no client id problem: no hint blames one.
      {too_old.address(),
       "TWS/Gateway closed the connection instead of choosing a server version: its server version is outside the "
       "range v100..v176 this client speaks"},
      {wrapped.address(), "TWS/Gateway chose server version 4294967472, outside the range v100..v176 this client speaks"},
      {silent.address(), "API handshake: no server version within 300 ms"},
      {chatty.address(), "API handshake: no server version within 300 ms"},
      {"", "invalid TWS/Gateway address \"\" (expected host:port)"},  // present but empty: used as it is
  };
  auto timings = quick_timings();
  timings.client.handshake = 300ms;
  for (const auto& c : cases) {
    config::Config config;
    config.broker.gateway_address = c.address;
    const auto r = connect(config, timings);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().kind(), error::ErrorKind::ConfigError);
    EXPECT_EQ(r.error().detail(),
              fmt::format("Failed to connect to TWS/Gateway at {} (client_id=2001): {}", c.address, c.detail));
  }
}

TEST(IbkrConnect, TheDefaultAddressIsTheLocalGateway) {
  StderrCapture err;
  config::Config config;  // nothing configured
  auto timings = quick_timings();
  timings.client.connect = 300ms;
  (void)connect(config, timings);  // whatever listens there (normally nothing), the first line says where
  EXPECT_EQ(err.lines().front(), "[ibkr] connecting to 127.0.0.1:4002 with client_id=2001");
}

TEST(IbkrConnect, LiveAccountsNeedTheOptInBeforeAnyAccountRequest) {
  StderrCapture err;
  auto scenario = base_scenario();
  scenario["accounts"] = {"U999", "DU111"};
  {
    FakeGateway gw(176, scenario);
    const auto r = connect(config_for(gw), quick_timings());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::Error::LiveAccountGuard("U999", false));
    EXPECT_EQ(r.error().to_string(),
              "live account guard: account U999 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
              "to trade on live accounts.");
    ASSERT_TRUE(eventually([&] { return gw.all_closed(); }));  // the client was dropped
    for (const int request : {61, 16, 62, 92}) EXPECT_TRUE(gw.received(request).empty()) << request;
  }
  {
    FakeGateway gw(176, scenario);
    auto config = config_for(gw, "DU111");  // a listed paper account is chosen over the first
    auto r = connect(config, quick_timings());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->state.current_account->id, "DU111");
    r->handle->disconnect();
  }
  {
    FakeGateway gw(176, scenario);
    auto config = config_for(gw, "DU999");  // not listed: the first one, a live account
    config.account.allow_live = true;
    auto r = connect(config, quick_timings());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->state.current_account->id, "U999");
    EXPECT_EQ(r->state.current_account->paperMoney, false);
    EXPECT_EQ(gw.wait_for(92).front()["fields"][2], "U999");
    r->handle->disconnect();
  }
}

TEST(IbkrConnect, EmptyAccountDataLeavesTheStateWithAccountsOnly) {
  StderrCapture err;
  Json scenario{{"accounts", {"DU5"}}, {"account_summary", {{{"account", "DU5"}, {"tag", "AccountType"}, {"value", "X"}}}}};
  FakeGateway gw(163, scenario);
  auto r = connect(config_for(gw), quick_timings());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->state.accounts.size(), 1u);
  EXPECT_TRUE(r->state.positions.empty());
  EXPECT_TRUE(r->state.orders.empty());
  EXPECT_FALSE(r->state.metrics.has_value());
  r->handle->disconnect();
}

TEST(IbkrConnect, NoAccountsOrNoPnlFailAndCloseTheConnection) {
  StderrCapture err;
  {
    FakeGateway gw(176, {{"accounts", Json::array()}});
    const auto r = connect(config_for(gw), quick_timings());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "config error: No managed accounts returned by TWS");
    EXPECT_TRUE(eventually([&] { return gw.all_closed(); }));
  }
  {
    FakeGateway gw(126, base_scenario());  // before profit and loss existed
    const auto r = connect(config_for(gw), quick_timings());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().detail().starts_with("Failed to start P&L stream: ")) << r.error().detail();
    EXPECT_EQ(r.error().kind(), error::ErrorKind::ConfigError);
    // The initial load had already been fetched.
    for (const int request : {61, 16, 62}) EXPECT_EQ(gw.received(request).size(), 1u) << request;
    EXPECT_TRUE(eventually([&] { return gw.all_closed(); }));
  }
}

}  // namespace
}  // namespace kestrova_core::ibkr
