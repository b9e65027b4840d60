// The client against the fake gateway of tests/fakes/tws_gateway, which parses and
// answers the protocol with its own field tables, at several negotiated versions.
#include "platform/tws/client.h"
#include "platform/tws/protocol.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <tuple>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrova_platform::tws {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fake gateway with connect options suited to tests.
class FakeGateway : public kestrova_test::FakeTwsGateway {
 public:
  using FakeTwsGateway::FakeTwsGateway;
  ConnectOptions options(int client_id = 2001) const {
    ConnectOptions o;
    o.address = address();
    o.client_id = client_id;
    o.timings.connect = 5s;
    o.timings.handshake = 5s;
    o.timings.request = 5s;
    return o;
  }
};

Json base_scenario() {
  return Json{
      {"accounts", {"DU111", "DU222"}},
      {"next_valid_id", 100},
      {"startup_notices",
       {{-1, 2104, "Market data farm connection is OK:usfarm"}, {-1, 2158, "Sec-def data farm connection is OK"}}},
      {"positions",
       {{{"account", "DU111"}, {"con_id", 42}, {"symbol", "XYZ"}, {"position", "-100"}, {"avg_cost", 12.5}},
        {{"account", "DU222"}, {"con_id", 7}, {"symbol", "ABC"}, {"position", "0.5"}, {"avg_cost", 3.0}}}},
      {"open_orders",
       {{{"type", "order_status"}, {"order_id", 11}, {"status", "PreSubmitted"}, {"filled", "0"}, {"remaining", "10"}},
        {{"type", "open_order"},
         {"order_id", 11},
         {"symbol", "AAPL"},
         {"action", "BUY"},
         {"total_quantity", "10"},
         {"order_type", "LMT"},
         {"lmt_price", "150.25"},
         {"tif", "GTC"},
         {"account", "DU111"},
         {"status", "PreSubmitted"},
         {"algo_strategy", "Adaptive"},
         {"algo_params", Json::array({Json::array({"adaptivePriority", "Normal"})})},
         {"conditions", Json::array({Json::array({1}), Json::array({3}), Json::array({5}), Json::array({6})})},
         {"delta_neutral_order_type", "LMT"},
         {"combo_legs", Json::array({1, 2})},
         {"duration", "60"},
         {"post_to_ats", "1"},
         {"cash_qty", "2500"},
         {"use_price_mgmt_algo", "1"},
         {"mid_offset_at_half", "0.02"},
         {"warning_text", "careful"}},
        {{"type", "open_order"},
         {"order_id", 12},
         {"client_id", 2001},  // the connection's own: it cancels this order
         {"symbol", "MSFT"},
         {"action", "SSHORT"},
         {"total_quantity", "5"},
         {"order_type", "MKT"},
         {"tif", "DAY"},
         {"account", "DU222"},
         {"status", "Submitted"},
         {"scale_price_increment", "0.05"},
         {"hedge_type", "D"},
         {"hedge_param", "beta=1"},
         {"delta_neutral_contract", true}}}},
      {"account_summary",
       {{{"account", "DU111"}, {"tag", "NetLiquidation"}, {"value", "100000.5"}},
        {{"account", "DU111"}, {"tag", "AccountType"}, {"value", "INDIVIDUAL"}},
        {{"account", "DU222"}, {"tag", "BuyingPower"}, {"value", "5000"}}}},
      {"pnl", {{{"daily", 12.5}, {"unrealized", -3.25}, {"realized", 7.0}}}},
      {"symbols",
       {{"AAP",
         {{{"con_id", 265598}, {"symbol", "AAPL"}, {"derivatives", {"OPT", "WAR"}}, {"description", "APPLE INC"}},
          {{"con_id", 9999}, {"symbol", "AAP"}, {"description", ""}}}}}},
      {"contracts",
       {{"AAPL",
         {{{"symbol", "AAPL"},
           {"con_id", 265598},
           {"long_name", "APPLE INC"},
           {"min_tick", 0.01},
           {"trading_hours", "20240102:0930-20240102:1600;20240103:CLOSED"},
           {"industry", "Technology"}}}}}},
      {"place_replies", true},
      {"cancel_replies", {{"12", "ApiCancelled"}, {"13", "error"}}},
  };
}

class ClientAtVersion : public ::testing::TestWithParam<int> {};

TEST_P(ClientAtVersion, ConnectsAndReadsTheAccountData) {
  const int version = GetParam();
  FakeGateway gw(version, base_scenario());
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto& c = **client;
  EXPECT_EQ(c.server_version(), version);
  EXPECT_EQ(c.connection_time(), "20240102 09:30:00 EST");
  const auto hello = gw.records().front();
  EXPECT_EQ(hello["range"], "v100..176");
  EXPECT_EQ(gw.wait_for(71).front()["fields"], (Json{"71", "2", "2001", ""}));

  const auto accounts = c.managed_accounts();
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "DU222"}));

  const auto positions = c.positions();
  ASSERT_TRUE(positions.complete()) << positions.error->text;
  ASSERT_EQ(positions.items.size(), 2u);
  EXPECT_EQ(positions.items[0].account, "DU111");
  EXPECT_EQ(positions.items[0].contract.con_id, 42);
  EXPECT_EQ(positions.items[0].position, -100.0);
  EXPECT_EQ(positions.items[0].avg_cost, 12.5);
  EXPECT_EQ(positions.items[1].position, 0.5);
  EXPECT_EQ(gw.wait_for(64).size(), 1u);  // positions cancelled after the end marker

  const auto orders = c.all_open_orders();
  ASSERT_TRUE(orders.complete()) << orders.error->text;
  ASSERT_EQ(orders.items.size(), 3u);
  EXPECT_EQ(std::get<OrderStatus>(orders.items[0]).status, "PreSubmitted");
  const auto& first = std::get<OpenOrder>(orders.items[1]);
  EXPECT_EQ(first.order_id, 11);
  EXPECT_EQ(first.contract.symbol, "AAPL");
  EXPECT_EQ(first.lmt_price, 150.25);
  EXPECT_EQ(first.tif, "GTC");
  EXPECT_EQ(first.algo_params, (std::vector<TagValue>{{"adaptivePriority", "Normal"}}));
  EXPECT_EQ(first.condition_count, 4);
  EXPECT_EQ(first.order_state_status, "PreSubmitted");
  EXPECT_EQ(first.warning_text, "careful");
  // Fields behind the later gates land where they belong.
  EXPECT_EQ(first.cash_qty, 2500.0);
  EXPECT_EQ(first.use_price_mgmt_algo, version >= 151 ? std::optional<bool>(true) : std::nullopt);
  EXPECT_EQ(first.duration, version >= 158 ? std::optional<std::int64_t>(60) : std::nullopt);
  EXPECT_EQ(first.post_to_ats, version >= 160 ? std::optional<std::int64_t>(1) : std::nullopt);
  if (version >= 170) {
    EXPECT_EQ(first.mid_offset_at_half, 0.02);
    EXPECT_FALSE(first.min_trade_qty.has_value());
  }
  const auto& second = std::get<OpenOrder>(orders.items[2]);
  EXPECT_EQ(second.action, "SSHORT");
  EXPECT_FALSE(second.lmt_price.has_value());
  EXPECT_EQ(second.account, "DU222");
  EXPECT_EQ(second.order_state_status, "Submitted");

  const auto summary = c.account_summary("All", "NetLiquidation,AccountType,BuyingPower");
  ASSERT_TRUE(summary.complete());
  ASSERT_EQ(summary.items.size(), 3u);
  EXPECT_EQ(summary.items[0].value, "100000.5");
  const auto summary_req = gw.wait_for(62).front()["fields"];
  EXPECT_EQ(summary_req[3], "All");
  EXPECT_EQ(gw.wait_for(63).front()["fields"][2], summary_req[2]);  // cancelled with the same id
  EXPECT_EQ(c.decode_failures(), 0u);
}

TEST_P(ClientAtVersion, PlacesAndCancelsOrdersWithTheExactFields) {
  const int version = GetParam();
  FakeGateway gw(version, base_scenario());
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto& c = **client;
  auto updates = c.order_updates();
  ASSERT_TRUE(updates.has_value());

  const OrderId id = c.next_order_id();
  EXPECT_EQ(id, 100);
  Order order;
  order.action = "BUY";
  order.total_quantity = 100;
  order.order_type = "LMT";
  order.lmt_price = 10.5;
  order.tif = "DAY";
  order.account = "DU111";
  auto answers = c.place_order(id, Contract::stock("AAPL"), order);
  ASSERT_TRUE(answers.has_value());

  const auto placed = gw.wait_for(3);
  ASSERT_EQ(placed.size(), 1u);
  const auto& p = placed[0];
  ASSERT_FALSE(p.contains("parse_error")) << p.dump();
  EXPECT_EQ(p["unread"], 0) << p.dump();
  const auto& f = p["parsed"];
  EXPECT_EQ(f.contains("version"), version < 145);
  EXPECT_EQ(f["orderId"], "100");
  EXPECT_EQ(f["symbol"], "AAPL");
  EXPECT_EQ(f["secType"], "STK");
  EXPECT_EQ(f["exchange"], "SMART");
  EXPECT_EQ(f["currency"], "USD");
  EXPECT_EQ(f["action"], "BUY");
  EXPECT_EQ(f["totalQuantity"], "100");
  EXPECT_EQ(f["orderType"], "LMT");
  EXPECT_EQ(f["lmtPrice"], "10.5");
  EXPECT_EQ(f["auxPrice"], "");
  EXPECT_EQ(f["tif"], "DAY");
  EXPECT_EQ(f["account"], "DU111");
  EXPECT_EQ(f["transmit"], "1");
  EXPECT_EQ(f["exemptCode"], "-1");
  EXPECT_EQ(f["faProfile"], "");
  EXPECT_EQ(f.contains("manualOrderTime"), version >= 169);
  EXPECT_EQ(f.contains("advancedErrorOverride"), version >= 166);
  // Unset numbers as the official clients send them: an empty field where they use their
  // "max" encoders, the maximum itself in the adjusted-order prices.
  EXPECT_EQ(f["cashQty"], "");
  EXPECT_EQ(f["minQty"], "");
  EXPECT_EQ(f.value("usePriceMgmtAlgo", "absent"), version >= 151 ? "" : "absent");
  EXPECT_EQ(f.value("duration", "absent"), version >= 158 ? "" : "absent");
  EXPECT_EQ(f.value("postToAts", "absent"), version >= 160 ? "" : "absent");
  for (const char* name : {"triggerPrice", "lmtPriceOffset", "adjustedStopPrice", "adjustedStopLimitPrice",
                           "adjustedTrailingAmount"}) {
    EXPECT_EQ(f[name], "1.7976931348623157E308") << name;
  }

  // The order's replies reach the connection-wide order stream.
  std::vector<std::size_t> kinds;
  while (kinds.size() < 4) {
    auto m = updates->next(5s);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    if (std::holds_alternative<ErrorNotice>(*m)) continue;
    kinds.push_back(m->index());
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{Message(OpenOrder{}).index(), Message(OrderStatus{}).index(),
                                             Message(Execution{}).index(), Message(CommissionReport{}).index()}));
  // The order's own record and status reach what place_order returned, too.
  const auto first = answers->next(5s);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(std::get<OpenOrder>(*first).order_id, 100);
  const auto second = answers->next(5s);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(std::get<OrderStatus>(*second).status, "Submitted");

  // Cancel: the reply stream carries the statuses of that order until it is cancelled.
  auto replies = c.cancel_order(12);
  ASSERT_TRUE(replies.has_value());
  std::vector<std::string> statuses;
  while (true) {
    auto m = replies->next(5s);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    if (const auto* s = std::get_if<OrderStatus>(&*m)) {
      EXPECT_EQ(s->order_id, 12);
      statuses.push_back(s->status);
      if (s->status == "ApiCancelled") break;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"PendingCancel", "ApiCancelled"}));
  const auto cancel = gw.wait_for(4).front();
  EXPECT_EQ(cancel["unread"], 0);
  EXPECT_EQ(cancel["parsed"]["orderId"], "12");
  EXPECT_EQ(cancel["parsed"].contains("manualOrderCancelTime"), version >= 169);

  // An order the gateway does not know answers with an error for that id.
  auto unknown = c.cancel_order(13);
  ASSERT_TRUE(unknown.has_value());
  auto m = unknown->next(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<ErrorNotice>(*m).code, 10147);
}

TEST_P(ClientAtVersion, ListsTheDaysCompletedOrders) {
  auto scenario = base_scenario();
  scenario["completed_orders"] = {
      {{"symbol", "AAPL"}, {"action", "BUY"}, {"total_quantity", "10"}, {"lmt_price", "150.25"}, {"account", "DU111"},
       {"perm_id", 9011}, {"status", "Filled"}, {"filled_quantity", "10"}, {"completed_status", "Filled Size: 10"},
       {"algo_strategy", "Adaptive"}, {"algo_params", Json::array({Json::array({"adaptivePriority", "Normal"})})},
       {"delta_neutral_order_type", "LMT"}, {"cash_qty", "2500"}, {"mid_offset_at_half", "0.02"}},
      {{"symbol", "MSFT"}, {"action", "SELL"}, {"total_quantity", "5"}, {"order_type", "MKT"}, {"perm_id", 9012},
       {"status", "Cancelled"}, {"filled_quantity", "0"}}};
  FakeGateway gw(GetParam(), scenario);
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  const auto done = (*client)->completed_orders();
  ASSERT_TRUE(done.complete()) << done.error->text;
  ASSERT_EQ(done.items.size(), 2u);
  EXPECT_EQ(done.items[0].perm_id, 9011);
  EXPECT_EQ(done.items[0].order_state_status, "Filled");
  EXPECT_EQ(done.items[0].filled_quantity, 10.0);
  EXPECT_EQ(done.items[0].lmt_price, 150.25);
  EXPECT_EQ(done.items[0].cash_qty, 2500.0);
  EXPECT_EQ(done.items[0].completed_status, "Filled Size: 10");
  EXPECT_EQ(done.items[0].mid_offset_at_half, GetParam() >= 170 ? std::optional<double>(0.02) : std::nullopt);
  EXPECT_EQ(done.items[1].contract.symbol, "MSFT");
  EXPECT_EQ(done.items[1].order_state_status, "Cancelled");
  EXPECT_EQ((*client)->decode_failures(), 0u);
  EXPECT_EQ(gw.wait_for(99).front()["fields"], (Json{"99", "0"}));
}

TEST_P(ClientAtVersion, SearchesSymbolsAndContractDetails) {
  const int version = GetParam();
  FakeGateway gw(version, base_scenario());
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto& c = **client;

  const auto found = c.matching_symbols("AAP");
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].contract.con_id, 265598);
  EXPECT_EQ((*found)[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ((*found)[0].contract.description, version >= 176 ? "APPLE INC" : "");
  EXPECT_EQ((*found)[1].contract.symbol, "AAP");

  const auto none = c.matching_symbols("QQQQQ");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto refused = c.matching_symbols("ERROR");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TwsErrorKind::Gateway);
  EXPECT_EQ(refused.error().code, 162);

  const auto details = c.contract_details(Contract::stock("AAPL"));
  ASSERT_TRUE(details.has_value()) << details.error().text;
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].long_name, "APPLE INC");
  EXPECT_EQ((*details)[0].min_tick, 0.01);
  EXPECT_EQ((*details)[0].industry, "Technology");
  EXPECT_EQ((*details)[0].trading_hours, "20240102:0930-20240102:1600;20240103:CLOSED");
  EXPECT_EQ((*details)[0].contract.con_id, 265598);

  const auto unknown = c.contract_details(Contract::stock("NOPE"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, 200);
  EXPECT_NE(unknown.error().text.find("No security definition"), std::string::npos);
  EXPECT_EQ(c.decode_failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, ClientAtVersion, ::testing::Values(150, 163, kMaxServerVersion),
                         [](const ::testing::TestParamInfo<int>& param) { return "v" + std::to_string(param.param); });

TEST(ClientPnl, FieldsFollowTheNegotiatedVersion) {
  struct Case {
    int version;
    bool unrealized;
    bool realized;
  };
  for (const Case c : {Case{128, false, false}, Case{130, true, false}, Case{176, true, true}}) {
    FakeGateway gw(c.version, base_scenario());
    auto client = TwsClient::connect(gw.options());
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto sub = (*client)->pnl("DU111");
    ASSERT_TRUE(sub.has_value()) << sub.error().text;
    auto m = sub->next(5s);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    const auto& pnl = std::get<Pnl>(*m);
    EXPECT_EQ(pnl.daily_pnl, 12.5);
    EXPECT_EQ(pnl.unrealized_pnl.has_value(), c.unrealized) << c.version;
    EXPECT_EQ(pnl.realized_pnl.has_value(), c.realized) << c.version;
    const auto req = gw.wait_for(92).front()["fields"];
    EXPECT_EQ(req[2], "DU111");
    EXPECT_EQ(req[3], "");
    sub = std::unexpected(TwsError{});  // releasing the subscription cancels it
    EXPECT_EQ(gw.wait_for(93).front()["fields"][1], req[1]);
  }
  FakeGateway old(126, base_scenario());
  auto client = TwsClient::connect(old.options());
  ASSERT_TRUE(client.has_value());
  const auto refused = (*client)->pnl("DU111");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TwsErrorKind::Unsupported);
}

TEST(ClientConnect, RefusedClientIdIsReportedAndTheNextIdWorks) {
  auto scenario = base_scenario();
  scenario["refuse_client_ids"] = Json::array({1100});
  FakeGateway gw(176, scenario);
  const auto refused = TwsClient::connect(gw.options(1100));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TwsErrorKind::ClientIdInUse);
  EXPECT_EQ(refused.error().code, 326);
  EXPECT_NE(refused.error().text.find("1100"), std::string::npos);
  EXPECT_TRUE(TwsClient::connect(gw.options(1101)).has_value());
  // A second session with an id that is still connected is refused too.
  auto first = TwsClient::connect(gw.options(5));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(TwsClient::connect(gw.options(5)).error().kind, TwsErrorKind::ClientIdInUse);
}

// The fake gateway binds orders to client ids as TWS does: each client id counts its own
// order ids, an order's messages go to its own client's connections (and the master
// client's) only, and a cancel from another client id is answered with 10147 and changes
// nothing. The tests of the adapters rely on it being that strict.
TEST(ClientConnect, TheGatewayBindsEachOrderToItsClientId) {
  auto scenario = base_scenario();
  scenario["master_client_id"] = 9;
  FakeGateway gw(176, scenario);
  std::map<int, std::shared_ptr<TwsClient>> clients;
  std::map<int, Subscription> streams;
  for (const int id : {7, 8, 9}) {
    auto c = TwsClient::connect(gw.options(id));
    ASSERT_TRUE(c.has_value()) << c.error().text;
    auto updates = (*c)->order_updates();
    ASSERT_TRUE(updates.has_value());
    streams.emplace(id, std::move(*updates));
    clients.emplace(id, std::move(*c));
  }
  // What a stream heard of orders: (client id, order id, status) of each status.
  using S = std::tuple<std::int64_t, OrderId, std::string>;
  const auto statuses_until = [](Subscription& stream, std::size_t count) {
    std::vector<S> out;
    while (out.size() < count) {
      auto m = stream.next(5s);
      if (!m) break;
      if (const auto* s = std::get_if<OrderStatus>(&*m)) out.emplace_back(s->client_id, s->order_id, s->status);
    }
    return out;
  };
  Order order;
  order.action = "BUY";
  order.order_type = "MKT";
  order.total_quantity = 1;
  for (const int id : {7, 8}) {
    auto& c = *clients.at(id);
    EXPECT_EQ(c.next_order_id(), 100);  // each client id counts its own
    ASSERT_TRUE(c.place_order(100, Contract::stock("AAPL"), order).has_value());
    EXPECT_EQ(statuses_until(streams.at(id), 1), (std::vector<S>{{id, 100, "Submitted"}}));
  }
  // The master hears both; the gateway writes to each connection on its own, so the two
  // may reach it in either order.
  auto to_master = statuses_until(streams.at(9), 2);
  std::ranges::sort(to_master);
  EXPECT_EQ(to_master, (std::vector<S>{{7, 100, "Submitted"}, {8, 100, "Submitted"}}));

  // Client 9 (the master) cancels no order of client 7's or 8's; client 8 cancels its own.
  for (const int id : {9, 8}) {
    auto replies = clients.at(id)->cancel_order(100);
    ASSERT_TRUE(replies.has_value());
    auto m = replies->next(5s);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    const auto* e = std::get_if<ErrorNotice>(&*m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, id == 9 ? 10147 : 202) << id;
  }
  EXPECT_EQ(statuses_until(streams.at(8), 2), (std::vector<S>{{8, 100, "PendingCancel"}, {8, 100, "Cancelled"}}));
  // Client 7 heard nothing of it: by the answer to a request it sent afterwards, its
  // stream holds no further status.
  ASSERT_TRUE(clients.at(7)->positions().complete());
  std::vector<S> heard;
  while (true) {
    auto m = streams.at(7).try_next();
    if (!m || !m->has_value()) break;
    if (const auto* st = std::get_if<OrderStatus>(&**m)) heard.emplace_back(st->client_id, st->order_id, st->status);
  }
  EXPECT_TRUE(heard.empty()) << heard.size();
}

TEST(ClientConnect, HandshakeFailuresHaveTheirOwnKinds) {
  struct Case {
    Json scenario;
    TwsErrorKind kind;
    std::string text;
  };
  const std::string refused_range =
      "TWS/Gateway closed the connection instead of choosing a server version: its server version is outside the "
      "range v100..v176 this client speaks";
  const std::vector<Case> cases{
      {{{"handshake", "close"}}, TwsErrorKind::Handshake, refused_range},
      {{{"handshake", "reset"}}, TwsErrorKind::Handshake, "connection reset"},
      {{{"handshake", "silent"}}, TwsErrorKind::Timeout, "no server version"},
      {{{"server_version_override", 99}}, TwsErrorKind::Handshake, "outside the range v100..v176"},
      {{{"server_version_override", 201}}, TwsErrorKind::Handshake, "server version 201"},
      // 2^32 + 176 must not pass for 176.
      {{{"server_version_override", 4294967472LL}}, TwsErrorKind::Handshake,
       "TWS/Gateway chose server version 4294967472, outside the range v100..v176 this client speaks"},
  };
  for (const auto& c : cases) {
    FakeGateway gw(176, c.scenario);
    auto options = gw.options();
    // Only the silent gateway waits out the limit; the others get a long one, so that a busy
    // machine's slow answer is not cut short and read as a time-out.
    options.timings.handshake = c.kind == TwsErrorKind::Timeout ? 300ms : 20s;
    const auto result = TwsClient::connect(options);
    ASSERT_FALSE(result.has_value()) << c.scenario.dump();
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
  }
  // A gateway older than the range ends the connection without a word.
  FakeGateway old_gateway(90, base_scenario());
  const auto old = TwsClient::connect(old_gateway.options());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().text, refused_range);
}

TEST(ClientConnect, TheHandshakeTimeLimitHoldsWhateverThePeerSends) {
  struct Case {
    Json scenario;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"handshake", "flood"}}, "API handshake: no server version within 300 ms"},  // empty frames, no version
      {{{"startup_flood", true}}, "TWS/Gateway did not accept the API session within 300 ms"},  // notices, no id
  };
  for (const auto& c : cases) {
    FakeGateway gw(176, c.scenario);  // floods for 10 s unless the client leaves first
    auto options = gw.options();
    options.timings.handshake = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = TwsClient::connect(options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value()) << c.scenario.dump();
    EXPECT_EQ(result.error().kind, TwsErrorKind::Timeout) << result.error().text;
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_LT(took, 2500ms) << c.scenario.dump();
  }
}

TEST(ClientConnect, ClosedPortAndBadAddressFailWithConnectErrors) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  ConnectOptions options;
  options.address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  options.client_id = 1;
  const auto refused = TwsClient::connect(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TwsErrorKind::Connect);
  EXPECT_NE(refused.error().text.find("Connection refused"), std::string::npos);

  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", ":4002"}) {
    options.address = bad;
    EXPECT_EQ(TwsClient::connect(options).error().kind, TwsErrorKind::Connect) << bad;
  }
}

TEST(ClientLifecycle, EveryWaiterIsReleasedWhenTheSocketCloses) {
  auto scenario = base_scenario();
  scenario["silent"] = Json::array({61, 62, 9});  // positions, summary and details never answered
  scenario["close_on"] = Json::array({16});       // asking for open orders makes the gateway hang up
  scenario["pnl"] = Json::array();
  FakeGateway gw(176, scenario);
  auto options = gw.options();
  options.timings.request = 30s;  // far beyond the test: only the close may end the waits
  auto client = TwsClient::connect(options);
  ASSERT_TRUE(client.has_value());
  auto c = *client;
  auto pnl = c->pnl("DU111");
  ASSERT_TRUE(pnl.has_value());

  const auto started = std::chrono::steady_clock::now();
  auto positions = std::async(std::launch::async, [&] { return c->positions(); });
  auto summary = std::async(std::launch::async, [&] { return c->account_summary("All", "NetLiquidation"); });
  auto details = std::async(std::launch::async, [&] { return c->contract_details(Contract::stock("AAPL")); });
  gw.wait_for(61);
  gw.wait_for(62);
  gw.wait_for(9);
  const auto orders = c->all_open_orders();

  ASSERT_FALSE(orders.complete());
  EXPECT_EQ(orders.error->kind, TwsErrorKind::Disconnected);
  EXPECT_EQ(positions.get().error->kind, TwsErrorKind::Disconnected);
  EXPECT_EQ(summary.get().error->kind, TwsErrorKind::Disconnected);
  const auto d = details.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, TwsErrorKind::Disconnected);
  EXPECT_NE(d.error().text.find("disconnected"), std::string::npos);
  EXPECT_EQ(pnl->next(5s).error().kind, TwsErrorKind::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(c->is_connected());
  EXPECT_EQ(c->place_order(c->next_order_id(), Contract::stock("AAPL"), Order{}).error().kind,
            TwsErrorKind::Disconnected);
}

TEST(ClientLifecycle, LastHolderClosesTheConnectionAndEndsSubscriptions) {
  FakeGateway gw(176, base_scenario());
  auto client = TwsClient::connect(gw.options(9));
  ASSERT_TRUE(client.has_value());
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates.has_value());
  auto second_holder = *client;
  client->reset();
  EXPECT_TRUE(second_holder->is_connected());  // still held
  second_holder.reset();
  // The stream drains and then reports the end; the gateway frees the client id.
  while (true) {
    auto m = updates->next(5s);
    if (!m) {
      EXPECT_EQ(m.error().kind, TwsErrorKind::Disconnected);
      break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::expected<std::shared_ptr<TwsClient>, TwsError> again = std::unexpected(TwsError{});
  while (std::chrono::steady_clock::now() < deadline) {
    again = TwsClient::connect(gw.options(9));
    if (again) break;
    std::this_thread::sleep_for(20ms);  // the fake notices the close on its own thread
  }
  EXPECT_TRUE(again.has_value());
}

// close() ends the connection while another holder still waits on it (a request the gateway
// leaves unanswered): the wait ends at once, not at its own limit, and the gateway sees the
// connection close. Until then the client serves as ever.
TEST(ClientLifecycle, CloseEndsTheConnectionWhileAnotherHolderWaits) {
  auto scenario = base_scenario();
  scenario["silent"] = Json::array({62});  // the summary is never answered
  FakeGateway gw(176, scenario);
  auto options = gw.options();
  options.timings.request = 60s;  // far beyond the test: only the close may end the wait
  auto client = TwsClient::connect(options);
  ASSERT_TRUE(client.has_value());
  const auto c = *client;
  ASSERT_TRUE(c->positions().complete());
  auto summary =
      std::async(std::launch::async, [holder = c] { return holder->account_summary("All", "NetLiquidation"); });
  ASSERT_EQ(gw.wait_for(62).size(), 1u);

  const auto closed_at = std::chrono::steady_clock::now();
  c->close();
  const auto waited = summary.get();
  ASSERT_FALSE(waited.complete());
  EXPECT_EQ(waited.error->kind, TwsErrorKind::Disconnected);
  EXPECT_EQ(waited.error->text, "disconnected: connection closed") << "the close is ours, not the gateway's";
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 30s);
  EXPECT_FALSE(c->is_connected());
  EXPECT_FALSE(c->broken_by().has_value());
  EXPECT_EQ(c->positions().error->kind, TwsErrorKind::Disconnected);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gw.all_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gw.all_closed()) << "the gateway still holds the connection open";
}

TEST(ClientRequests, TimeOutWhenTheGatewayStaysSilent) {
  auto scenario = base_scenario();
  scenario["silent"] = Json::array({62, 81});
  FakeGateway gw(176, scenario);
  auto options = gw.options();
  options.timings.request = 200ms;
  auto client = TwsClient::connect(options);
  ASSERT_TRUE(client.has_value());
  const auto summary = (*client)->account_summary("All", "NetLiquidation");
  ASSERT_FALSE(summary.complete());
  EXPECT_EQ(summary.error->kind, TwsErrorKind::Timeout);
  EXPECT_EQ((*client)->matching_symbols("AAP").error().kind, TwsErrorKind::Timeout);
  EXPECT_TRUE((*client)->is_connected());
  // The timed-out summary was still cancelled at the gateway.
  EXPECT_EQ(gw.wait_for(63).size(), 1u);
}

TEST(ClientRequests, OverlappingRequestsFromManyThreadsKeepTheirAnswers) {
  auto scenario = base_scenario();
  for (int i = 0; i < 8; ++i) {
    const std::string symbol = "SYM" + std::to_string(i);
    scenario["contracts"][symbol] = {{{"symbol", symbol}, {"con_id", 1000 + i}, {"long_name", "Name " + symbol}}};
  }
  FakeGateway gw(176, scenario);
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value());
  auto c = *client;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [c, i] {
      bool ok = true;
      for (int round = 0; round < 5; ++round) {
        const std::string symbol = "SYM" + std::to_string(i);
        const auto d = c->contract_details(Contract::stock(symbol));
        ok = ok && d && d->size() == 1 && (*d)[0].contract.con_id == 1000 + i && (*d)[0].long_name == "Name " + symbol;
        const auto p = c->positions();
        ok = ok && p.complete() && p.items.size() == 2;
        const auto s = c->account_summary("All", "NetLiquidation");
        ok = ok && s.complete() && s.items.size() == 3;
      }
      return ok;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST(ClientRequests, CompletedOrdersNeedServerVersion150) {
  FakeGateway gw(149, base_scenario());
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value());
  const auto done = (*client)->completed_orders();
  ASSERT_FALSE(done.complete());
  EXPECT_EQ(done.error->kind, TwsErrorKind::Unsupported);
  ASSERT_TRUE((*client)->positions().complete());  // a later request went out and came back
  EXPECT_TRUE(gw.received(99).empty());
}

// A request without an id of its own (positions, open and completed orders) can only be
// answered with an error of id -1 or 0: it ends at once with it, not at its time limit.
// Warnings and connectivity notices of those ids end nothing.
TEST(ClientRequests, AnErrorWithoutARequestIdEndsTheListingsAtOnceAndWarningsDoNot) {
  struct Case {
    Json notice;  // id, code, text
    bool ends;
  };
  const std::vector<Case> cases{
      {{-1, 321, "Error validating request"}, true},
      {{0, 322, "Error processing request"}, true},
      {{-1, 2104, "Market data farm connection is OK:usfarm"}, false},
      {{0, 2109, "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored"}, false},
      {{-1, 1102, "Connectivity between IB and Trader Workstation has been restored - data maintained."}, false},
  };
  for (const auto& k : cases) {
    auto scenario = base_scenario();
    scenario["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 9011}}};
    const Json answers = {{"16", {k.notice}}, {"61", {k.notice}}, {"99", {k.notice}}};
    scenario[k.ends ? "listing_errors" : "notices_before"] = answers;
    FakeGateway gw(176, scenario);
    auto options = gw.options();
    options.timings.request = 60s;  // only the error may end a request here
    auto client = TwsClient::connect(options);
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto& c = **client;
    const auto started = std::chrono::steady_clock::now();
    const auto orders = c.all_open_orders();
    const auto positions = c.positions();
    const auto completed = c.completed_orders();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << k.notice;
    const std::string error = fmt::format("TWS error {}: {}", k.notice[1].get<int>(), k.notice[2].get<std::string>());
    for (const auto* failure : {&orders.error, &positions.error, &completed.error}) {
      if (k.ends) {
        ASSERT_TRUE(failure->has_value()) << k.notice;
        EXPECT_EQ((*failure)->kind, TwsErrorKind::Gateway) << k.notice;
        EXPECT_EQ((*failure)->text, error);
      } else {
        EXPECT_FALSE(failure->has_value()) << k.notice << " " << (*failure)->text;
      }
    }
    if (!k.ends) {
      EXPECT_EQ(orders.items.size(), 3u);
      EXPECT_EQ(positions.items.size(), 2u);
      EXPECT_EQ(completed.items.size(), 1u);
    }
    EXPECT_TRUE(c.is_connected());
  }
}

// Standard error, into a file for the life of the object.
class StderrFile {
 public:
  StderrFile() : path_(std::filesystem::temp_directory_path() / ("tws-stderr-" + std::to_string(::getpid()))) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::vector<std::string> lines() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

// A part of a listing that could not be read fails the listing once the listing's end came
// (it never passes for a shorter list), and is logged with its message id and why. A
// connection logs 20 of them; beyond, a gateway that sends nothing readable is only counted.
TEST(ClientRequests, AnUnreadablePartFailsItsListingAndIsLoggedWithinALimit) {
  struct Case {
    int unreadable;
    std::size_t logged;
    bool further;
  };
  const std::vector<Case> cases{{1, 1, false}, {25, 20, true}};
  const std::string prefix = "[tws] dropped a message TWS/Gateway sent that could not be read (message id 101): ";
  for (const auto& k : cases) {
    auto scenario = base_scenario();
    Json completed = Json::array({{{"symbol", "AAPL"}, {"perm_id", 9011}}});
    for (int i = 0; i < k.unreadable; ++i) {
      completed.push_back({{"raw_fields", {101, "not-a-number\n\x1b[2J", "AAPL"}}});
    }
    completed.push_back({{"symbol", "MSFT"}, {"perm_id", 9012}});
    scenario["completed_orders"] = completed;
    FakeGateway gw(176, scenario);
    StderrFile err;
    auto client = TwsClient::connect(gw.options());
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto& c = **client;
    const auto done = c.completed_orders();
    ASSERT_FALSE(done.complete()) << k.unreadable;
    EXPECT_EQ(done.error->kind, TwsErrorKind::Protocol);
    EXPECT_TRUE(done.error->text.starts_with(
        "TWS/Gateway sent a part of the answer that could not be read (message id 101): message 101 "))
        << done.error->text;
    EXPECT_EQ(c.decode_failures(), static_cast<std::uint64_t>(k.unreadable));
    // The answer ran to its end marker: the next request gets its own answer whole.
    const auto positions = c.positions();
    EXPECT_TRUE(positions.complete());
    EXPECT_EQ(positions.items.size(), 2u);

    std::size_t logged = 0;
    bool further = false;
    for (const auto& line : err.lines()) {
      if (line.starts_with(prefix)) {
        ++logged;
        // The gateway's bytes come out printable: no line break or escape reaches the log.
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      }
      further = further || line == "[tws] further unreadable messages of this connection are counted, not logged";
    }
    EXPECT_EQ(logged, k.logged) << k.unreadable;
    EXPECT_EQ(further, k.further) << k.unreadable;
  }
}

// A connection the gateway resets says so; one it closes in order names nothing.
TEST(ClientLifecycle, AResetConnectionIsToldFromAnOrderlyClose) {
  for (const bool reset : {true, false}) {
    FakeGateway gw(176, base_scenario());
    auto client = TwsClient::connect(gw.options());
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto& c = **client;
    EXPECT_EQ(c.broken_by(), std::nullopt);
    if (reset) {
      gw.reset_connections();
    } else {
      gw.hang_up();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.is_connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(c.is_connected()) << reset;
    EXPECT_EQ(c.broken_by(), reset ? std::optional<std::string>("connection reset") : std::nullopt);
  }
}

TEST(ClientOrderIds, IdsOnlyRiseAlsoWhenASubmissionFails) {
  auto scenario = base_scenario();
  scenario["next_valid_id"] = 100;
  FakeGateway gw(176, scenario);
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value());
  auto& c = **client;
  EXPECT_EQ(c.next_order_id(), 100);
  EXPECT_EQ(c.next_order_id(), 101);
  Order order;
  order.action = "BUY";
  order.total_quantity = 1;
  order.order_type = "MKT";
  const auto bad = c.place_order(500, Contract::stock(std::string("A\0B", 3)), order);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, TwsErrorKind::InvalidRequest);
  EXPECT_EQ(c.next_order_id(), 501);
}

// A new order's id must be above every order id the gateway has shown the connection: the
// next valid id, and the orders of every client that a listing of all open orders or a
// master client's stream names. The next id follows them up, never down, and the gateway
// refuses an id that is not above them as a duplicate, placing nothing.
TEST(ClientOrderIds, TheNextIdIsAboveEveryOrderIdTheGatewayShowedTheConnection) {
  struct Case {
    const char* what;
    int listed;                        // another client's order in the listing of all open orders
    std::optional<int> heard;          // another client's order heard as the master client
    OrderId next;
  };
  const Case cases[] = {{"listed above the next valid id", 1500, std::nullopt, 1501},
                        {"listed below it", 500, std::nullopt, 1000},
                        {"heard as the master client", 500, 2000, 2001}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto scenario = base_scenario();
    scenario["next_valid_id"] = 1000;
    scenario["place_replies"] = true;
    scenario["master_client_id"] = 2001;
    scenario["open_orders"] = {{{"type", "open_order"}, {"order_id", k.listed}, {"perm_id", 770001}, {"client_id", 9},
                                {"symbol", "MSFT"}, {"status", "Submitted"}},
                               {{"type", "order_status"}, {"order_id", k.listed}, {"perm_id", 770001},
                                {"client_id", 9}, {"status", "Submitted"}}};
    FakeGateway gw(176, scenario);
    auto client = TwsClient::connect(gw.options());
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto& c = **client;
    auto stream = c.order_updates();
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(c.all_open_orders().complete());
    if (k.heard) {
      // Client 9 places its order; the master hears of it.
      auto other = TwsClient::connect(gw.options(9));
      ASSERT_TRUE(other.has_value());
      ASSERT_TRUE((*other)->place_order(*k.heard, Contract::stock("IBM"), Order{}).has_value());
      bool heard = false;
      while (!heard) {
        auto m = stream->next(5s);
        ASSERT_TRUE(m.has_value()) << m.error().text;
        const auto* status = std::get_if<OrderStatus>(&*m);
        heard = status != nullptr && status->order_id == *k.heard;
      }
    }
    // The first word of the gateway on an order placed with this id.
    const auto answer = [&](OrderId id) {
      Order order;
      order.action = "BUY";
      order.order_type = "MKT";
      order.total_quantity = 1;
      auto replies = c.place_order(id, Contract::stock("AAPL"), order);
      if (!replies) return std::string("not sent");
      auto first = replies->next(5s);
      if (!first) return first.error().text;
      if (const auto* e = std::get_if<ErrorNotice>(&*first)) return fmt::format("error {}: {}", e->code, e->message);
      return std::string("placed");
    };
    if (k.next > 1000) {
      EXPECT_EQ(answer(1000), "error 103: Duplicate order id");
    }
    const OrderId next = c.next_order_id();
    EXPECT_EQ(next, k.next);
    EXPECT_EQ(answer(next), "placed");
  }
}

// The id of the client's own order that still works is no duplicate: it modifies that
// order, as the TWS API has it. Once the order has ended, its id is refused like any used one.
TEST(ClientOrderIds, TheGatewayTakesAnOwnWorkingOrdersIdAsAModificationOnly) {
  auto scenario = base_scenario();
  scenario["place_replies"] = true;
  FakeGateway gw(176, scenario);
  auto client = TwsClient::connect(gw.options());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto& c = **client;
  Order order;
  order.action = "BUY";
  order.order_type = "LMT";
  order.lmt_price = 10.0;
  order.total_quantity = 1;
  // The gateway's first word on an order sent with this id.
  const auto first_word = [&](OrderId id) {
    auto replies = c.place_order(id, Contract::stock("AAPL"), order);
    if (!replies) return std::string("not sent");
    auto first = replies->next(5s);
    if (!first) return first.error().text;
    if (const auto* e = std::get_if<ErrorNotice>(&*first)) return fmt::format("error {}", e->code);
    return std::string("taken");
  };
  const OrderId id = c.next_order_id();
  EXPECT_EQ(first_word(id), "taken");
  order.lmt_price = 10.5;
  EXPECT_EQ(first_word(id), "taken");  // a new price for the working order
  // That word may be the first placement's late status (the client routes every message of
  // the order id to whoever listens for it now), so it does not say that the gateway has
  // judged the second placement yet: its mark of a modification does.
  const auto modifications = [&] {
    const auto records = gw.records();
    return std::count_if(records.begin(), records.end(), [&](const Json& r) { return r.value("modified", -1) == id; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (modifications() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(modifications(), 1);
  EXPECT_EQ(gw.received(3).size(), 2u);

  auto cancelled = c.cancel_order(id);
  ASSERT_TRUE(cancelled.has_value());
  for (bool done = false; !done;) {
    auto m = cancelled->next(5s);
    ASSERT_TRUE(m.has_value()) << m.error().text;
    const auto* status = std::get_if<OrderStatus>(&*m);
    done = status != nullptr && status->status == "Cancelled";
  }
  EXPECT_EQ(first_word(id), "error 103");
}

}  // namespace
}  // namespace kestrova_platform::tws
