// Every order the program sent is in the order log when it ends, with what the broker said of
// it before its connection was closed: through the command harness, ended at once after an
// order action (by the end of its input, SIGTERM, SIGINT or `close_window`), against the fake
// TWS gateway and the fake DXtrade server. The brokers name their orders by ids of their own
// (a permanent id, the server's order id), so the row logged as the order went out must be
// replaced by the broker's word, never stand beside it. The end reads the broker while a
// request waits for its answer and while news of a working order may be on its way (a fill
// that comes a moment into the end); an answer that never comes leaves the order logged as
// sent, its outcome not known, and a "[quit]" line names it.
#include "app/src/quit.h"
#include "app/src/trading/latest_orders.h"
#include "app/src/trading/order_log.h"
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <thread>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using FakeJson = kestrova_test::FakeDxtradeServer::Json;
using kestrova_core::types::Order;

enum class Broker { Ibkr, Dxtrade };
// What the trader did just before the end.
enum class Action {
  PlaceAnswered,   // `place_order` answered
  PlaceUnderWay,   // `place_order` sent, its answer on the way (the broker answers 0.9 s late)
  CancelAnswered,  // an order placed and reported working, then `cancel_order` answered
  // The same, the cancel naming the order by the id it was sent with (IB: the gateway's order
  // id, while the order is reported under its permanent id).
  CancelBySentId,
  FillIntoTheEnd,  // `place_order` answered; the broker fills the order `fill_ms` later
  FillSeenFirst,   // the same, but the fill is on the page before the end (the control)
  NeverAnswered,   // `place_order` sent; the broker does not answer it within the end's bound
  // The same while a web call or gateway request that is not about the order waits for its
  // peer: IB's account summary, asked for at a P&L update, is never answered.
  NeverAnsweredBesideAnother,
};
using How = Quit;

struct OrderEndCase {
  const char* name;
  Broker broker;
  Action action;
  How how;
  int fill_ms = 0;
};

void PrintTo(const OrderEndCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kIbAccount = "DU111";
constexpr const char* kDxAccount = "default:D111";
constexpr int kPermId = 987654;  // the gateway's permanent id of the order placed
constexpr int kAnswerLateMs = 900;

const Json kPlaceArgs{{"symbol", "MSFT"}, {"side", "BUY"},       {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 410.5},   {"stopPrice", nullptr}, {"tif", "DAY"}};

// The gateway answers the order with its record and status under a permanent id, as TWS
// does; with a fill, the fill follows `fill_ms` later.
Json gateway_for(const OrderEndCase& c) {
  auto scenario = gateway_scenario();
  Json script = Json::array({Json{{"type", "open_order"}, {"perm_id", kPermId}, {"status", "Submitted"}},
                             Json{{"type", "order_status"},
                                  {"perm_id", kPermId},
                                  {"status", "Submitted"},
                                  {"filled", "0"},
                                  {"remaining", "5"}}});
  if (c.action == Action::FillIntoTheEnd || c.action == Action::FillSeenFirst) {
    for (const auto& item : {Json{{"type", "pause"}, {"ms", c.fill_ms}},
                             Json{{"type", "order_status"},
                                  {"perm_id", kPermId},
                                  {"status", "Filled"},
                                  {"filled", "5"},
                                  {"remaining", "0"},
                                  {"avg_fill_price", 410.5}},
                             Json{{"type", "open_order"}, {"perm_id", kPermId}, {"status", "Filled"}},
                             Json{{"type", "execution"}}}) {
      script.push_back(item);
    }
  }
  scenario["place_script"] = script;
  if (c.action == Action::PlaceUnderWay) scenario["answer_delay_ms"] = {{"3", kAnswerLateMs}};
  if (c.action == Action::NeverAnswered || c.action == Action::NeverAnsweredBesideAnother) scenario["silent"] = {3};
  if (c.action == Action::NeverAnsweredBesideAnother) {
    // The connect's summary is answered; the one the P&L stream asks for at its first update
    // is not.
    scenario["pnl"] = Json::array({Json{{"daily", 12.5}, {"unrealized", 3.0}, {"realized", 9.5}}});
    scenario["answer_first"] = {{"62", 1}};
  }
  return scenario;
}

FakeJson dx_account() {
  return FakeJson{{"id", kDxAccount}, {"accountCode", "D111"}, {"paperMoney", true}, {"currency", "USD"}};
}

// A server that keeps the orders it takes and reports them on the push channel.
FakeJson dxtrade_for(const OrderEndCase& c) {
  FakeJson flow = FakeJson::object();
  if (c.action == Action::PlaceUnderWay) flow["answer_delay_ms"] = kAnswerLateMs;
  // Answered well after the end's bound for waiting (5 s into the end), before its whole bound.
  if (c.action == Action::NeverAnswered) flow["answer_delay_ms"] = 7000;
  if (c.action == Action::FillIntoTheEnd || c.action == Action::FillSeenFirst) flow["fill_after_ms"] = c.fill_ms;
  return FakeJson{{"username", "trader-7"},
                  {"password", "S3cr3t"},
                  {"accounts", FakeJson::array({dx_account()})},
                  {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
                  {"order_flow", flow}};
}

// Whether a "state-update" shows the order of this chain id with this status.
bool shows(const Json& line, const std::string& chain_id, const std::string& status) {
  if (!line.contains("event") || line["event"] != "state-update") return false;
  for (const auto& o : line["payload"]["state"]["orders"]) {
    if (o["orderChainId"] == chain_id && o["status"] == status) return true;
  }
  return false;
}

// What the program sent: the gateway's order ids, the server's request ids; the rows of each
// order carry it as their client order id.
std::vector<std::string> sent_ids(const std::optional<FakeGateway>& gateway,
                                  const std::optional<kestrova_test::FakeDxtradeServer>& dxtrade) {
  std::vector<std::string> sent;
  if (gateway) {
    for (const auto& r : gateway->received(3)) sent.push_back(r["parsed"]["orderId"].get<std::string>());
  } else {
    for (const auto& r : dxtrade->requests("POST", "/api/orders/single")) {
      sent.push_back(FakeJson::parse(r["body"].get<std::string>())["requestId"].get<std::string>());
    }
  }
  return sent;
}

class OrdersAtTheEnd : public ::testing::TestWithParam<OrderEndCase> {
 protected:
  void TearDown() override {
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void use_dxtrade(const kestrova_test::FakeDxtradeServer& server) {
    shorten_dxtrade_connect();
    ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << server.base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kDxAccount << "\"\n";
  }

  // Every row the order log holds of the account today, oldest logging first.
  std::vector<Order> rows(const char* account) {
    auto day = order_logger::query_account_day_at(home / "config" / "kestrova2" / "orders.db", account);
    EXPECT_TRUE(day.has_value()) << day.error();
    return day ? *day : std::vector<Order>{};
  }

  std::filesystem::path home = fresh_dir("quit-orders-e2e");
  std::optional<Harness> harness;
};

TEST_P(OrdersAtTheEnd, EveryOrderSentIsLoggedWithWhatTheBrokerSaidBeforeTheConnectionClosed) {
  const OrderEndCase& c = GetParam();
  const bool ib = c.broker == Broker::Ibkr;
  std::optional<FakeGateway> gateway;
  std::optional<kestrova_test::FakeDxtradeServer> dxtrade;
  if (ib) {
    gateway.emplace(176, gateway_for(c));
    write_ibkr_settings(home / "config", gateway->address(), kIbAccount);
    harness.emplace(home);
  } else {
    dxtrade.emplace(dxtrade_for(c));
    ASSERT_NO_FATAL_FAILURE(use_dxtrade(*dxtrade));
    harness.emplace(home, /*session_bus=*/true);
  }
  ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
  // The chain id the broker names the order by once it has reported it.
  const std::string chain_id = ib ? std::to_string(kPermId) : "900001";
  const auto order_sent = [&] {
    return ib ? !gateway->received(3).empty() : !dxtrade->requests("POST", "/api/orders/single").empty();
  };

  switch (c.action) {
    case Action::PlaceAnswered:
    case Action::FillIntoTheEnd: {
      const auto placed = harness->call("place_order", kPlaceArgs);
      ASSERT_TRUE(placed.contains("ok")) << placed.dump();
      break;
    }
    case Action::NeverAnsweredBesideAnother:
      // The P&L stream's summary request is on its way, unanswered.
      ASSERT_TRUE(eventually([&] { return gateway->received(62).size() >= 2; })) << harness->transcript();
      [[fallthrough]];
    case Action::PlaceUnderWay:
    case Action::NeverAnswered:
      // The end is told once the order has reached the broker, its answer still to come.
      harness->send(Json{{"cmd", "place_order"}, {"args", kPlaceArgs}, {"id", "place"}, {"nowait", true}});
      ASSERT_TRUE(eventually(order_sent)) << harness->transcript();
      break;
    case Action::CancelAnswered:
    case Action::CancelBySentId: {
      ASSERT_TRUE(harness->call("place_order", kPlaceArgs).contains("ok"));
      ASSERT_TRUE(harness->wait_line([&](const Json& l) { return shows(l, chain_id, "WORKING"); }))
          << harness->transcript();
      const std::string named = c.action == Action::CancelAnswered ? chain_id : sent_ids(gateway, dxtrade).at(0);
      const auto cancelled = harness->call("cancel_order", {{"orderChainId", named}});
      ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
      break;
    }
    case Action::FillSeenFirst:
      ASSERT_TRUE(harness->call("place_order", kPlaceArgs).contains("ok"));
      ASSERT_TRUE(harness->wait_line([&](const Json& l) { return shows(l, chain_id, ib ? "FILLED" : "COMPLETED"); }))
          << harness->transcript();
      break;
  }

  const auto told = std::chrono::steady_clock::now();
  const Ending how = harness->end_as(c.how);
  const auto took = std::chrono::steady_clock::now() - told;
  EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << harness->transcript();
  // Only a request sent and never answered holds the end, until 5 s into it (the
  // connection is then closed, whatever else still waits on the broker); anything else ends
  // well before. The margins are for a busy machine: the end's figures are far below them.
  const bool unanswered = c.action == Action::NeverAnswered || c.action == Action::NeverAnsweredBesideAnother;
  EXPECT_LT(took, unanswered ? 7500ms : 5000ms) << harness->stderr_text();
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("end_ms", static_cast<int>(took_ms));
  std::printf("[ figures  ] %s: the end took %lld ms\n", c.name, static_cast<long long>(took_ms));
  const auto err = harness->stderr_text();
  EXPECT_NE(err.find("[order-logger] shutting down"), std::string::npos) << err;

  const std::vector<std::string> sent = sent_ids(gateway, dxtrade);
  ASSERT_EQ(sent.size(), 1u) << harness->transcript();
  const auto logged = rows(ib ? kIbAccount : kDxAccount);
  std::vector<Order> of_order;
  for (const auto& row : logged) {
    if (row.clientOrderId == sent[0]) of_order.push_back(row);
  }
  ASSERT_FALSE(of_order.empty()) << "the order sent is not in the order log\n" << harness->transcript();
  const Order& last = of_order.back();

  if (c.action == Action::NeverAnswered || c.action == Action::NeverAnsweredBesideAnother) {
    // Logged as it was sent, its outcome not known, and the end says so, naming it.
    EXPECT_EQ(of_order.size(), 1u);
    EXPECT_EQ(last.status, "UNKNOWN");
    EXPECT_EQ(last.rejectReason, std::string(order_logger::kSentReason));
    EXPECT_EQ(last.instrument, "MSFT");
    EXPECT_EQ(last.limitPrice, 410.5);
    EXPECT_NE(err.find("[quit] the broker had not reported 1 request(s) sent when its connection was closed: their "
                       "outcome is not known: order " +
                       sent[0] + " (MSFT BUY LIMIT 5 @ 410.5)"),
              std::string::npos)
        << err;
    // Every step of the end kept its time: that line is the end's only word.
    std::size_t lines = 0;
    for (auto at = err.find("[quit]"); at != std::string::npos; at = err.find("[quit]", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    return;
  }
  for (const auto& row : of_order) {
    EXPECT_FALSE(order_logger::is_sent_unreported(row))
        << "the row logged as the order was sent stands beside the broker's: " << kestrova_core::types::to_json_text(row);
    EXPECT_EQ(row.orderChainId, chain_id) << kestrova_core::types::to_json_text(row);
  }
  switch (c.action) {
    case Action::PlaceAnswered:
    case Action::PlaceUnderWay:
      EXPECT_EQ(last.status, "WORKING") << harness->transcript();
      break;
    case Action::CancelAnswered:
    case Action::CancelBySentId:
      EXPECT_EQ(last.status, ib ? "CANCELLED" : "CANCELED") << harness->transcript();
      break;
    case Action::FillIntoTheEnd:
    case Action::FillSeenFirst:
      EXPECT_EQ(last.status, ib ? "FILLED" : "COMPLETED") << harness->transcript();
      EXPECT_EQ(last.filledQuantity, 5.0);
      EXPECT_EQ(last.averagePrice, 410.5);
      break;
    case Action::NeverAnswered:
    case Action::NeverAnsweredBesideAnother:
      break;
  }
  EXPECT_EQ(err.find("[quit]"), std::string::npos) << "the end was not whole, or left an outcome not known:\n"
                                                   << err;
}

// Each action with each broker, the ways of ending spread over them so every broker meets
// all four.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrdersAtTheEnd,
    ::testing::Values(
        OrderEndCase{"ibkr_place_answered_input_ends", Broker::Ibkr, Action::PlaceAnswered, How::InputEnds},
        OrderEndCase{"ibkr_place_under_way_sigterm", Broker::Ibkr, Action::PlaceUnderWay, How::Sigterm},
        OrderEndCase{"ibkr_cancel_answered_sigint", Broker::Ibkr, Action::CancelAnswered, How::Sigint},
        OrderEndCase{"ibkr_cancel_by_the_gateways_order_id_sigterm", Broker::Ibkr, Action::CancelBySentId,
                     How::Sigterm},
        OrderEndCase{"ibkr_fill_100ms_into_the_end_close_window", Broker::Ibkr, Action::FillIntoTheEnd,
                     How::CloseWindow, 100},
        OrderEndCase{"ibkr_fill_300ms_into_the_end_sigterm", Broker::Ibkr, Action::FillIntoTheEnd, How::Sigterm, 300},
        OrderEndCase{"ibkr_fill_600ms_into_the_end_input_ends", Broker::Ibkr, Action::FillIntoTheEnd, How::InputEnds,
                     600},
        OrderEndCase{"ibkr_fill_seen_before_the_end_sigint", Broker::Ibkr, Action::FillSeenFirst, How::Sigint, 300},
        OrderEndCase{"ibkr_never_answered_sigterm", Broker::Ibkr, Action::NeverAnswered, How::Sigterm},
        OrderEndCase{"ibkr_never_answered_beside_a_summary_sigterm", Broker::Ibkr,
                     Action::NeverAnsweredBesideAnother, How::Sigterm},
        OrderEndCase{"dxtrade_place_answered_close_window", Broker::Dxtrade, Action::PlaceAnswered, How::CloseWindow},
        OrderEndCase{"dxtrade_place_under_way_sigint", Broker::Dxtrade, Action::PlaceUnderWay, How::Sigint},
        OrderEndCase{"dxtrade_cancel_answered_input_ends", Broker::Dxtrade, Action::CancelAnswered, How::InputEnds},
        OrderEndCase{"dxtrade_fill_100ms_into_the_end_sigterm", Broker::Dxtrade, Action::FillIntoTheEnd, How::Sigterm,
                     100},
        OrderEndCase{"dxtrade_fill_300ms_into_the_end_input_ends", Broker::Dxtrade, Action::FillIntoTheEnd,
                     How::InputEnds, 300},
        OrderEndCase{"dxtrade_fill_600ms_into_the_end_close_window", Broker::Dxtrade, Action::FillIntoTheEnd,
                     How::CloseWindow, 600},
        OrderEndCase{"dxtrade_fill_seen_before_the_end_sigterm", Broker::Dxtrade, Action::FillSeenFirst, How::Sigterm,
                     300},
        OrderEndCase{"dxtrade_never_answered_sigint", Broker::Dxtrade, Action::NeverAnswered, How::Sigint}),
    [](const ::testing::TestParamInfo<OrderEndCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kestrova2::harness_support

namespace kestrova2::harness_support {
namespace {

// ---- An order under way when the end begins ----------------------------------------------

struct UnderWayCase {
  const char* name;
  Broker broker;
  int quits;
  // The DXtrade server answers the check before an order this late: the end begins during
  // it, before the order has gone out, and sees nothing sent yet (0: at once).
  int precheck_ms = 0;
};

void PrintTo(const UnderWayCase& c, std::ostream* os) { *os << c.name; }

class OrdersUnderWayAtTheEnd : public ::testing::TestWithParam<UnderWayCase> {};

// The end is told while `place_order` is on its way (before the order went out, or while it
// goes): the order is either not sent at all, or sent and waited for like any order sent, its
// answer read before the connection is closed; never sent on a connection being closed and
// left unanswered. Ended by SIGTERM at once or within the first 1.7 ms after the command,
// many times over, with the machine busy (other threads spinning) so the end meets the
// command at every step of its way; with DXtrade also during a slow check before the order.
TEST_P(OrdersUnderWayAtTheEnd, AnOrderBeingSentWhenTheEndBeginsIsAwaitedLikeAnyOrderSent) {
  const UnderWayCase& c = GetParam();
  const bool ib = c.broker == Broker::Ibkr;
  // What is timed here is the order's way out, not the connect nor the end's listening for
  // news of working orders once the order is answered: both are kept short.
  shorten_dxtrade_connect();
  ::setenv("KESTROVA_HARNESS_END_LISTEN_MS", "100", 1);
  // Load: half the machine's cores kept busy while the quits run.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency() / 2); ++i) {
    busy.emplace_back([&stop] {
      volatile std::uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  const struct Unbusy {
    std::atomic<bool>& stop;
    std::vector<std::thread>& busy;
    ~Unbusy() {
      stop.store(true);
      for (auto& t : busy) t.join();
    }
  } unbusy{stop, busy};

  int sent = 0;
  int not_sent = 0;
  for (int quit = 0; quit < c.quits; ++quit) {
    SCOPED_TRACE("quit " + std::to_string(quit + 1));
    const auto home = fresh_dir("quit-under-way-e2e");
    std::optional<FakeGateway> gateway;
    std::optional<kestrova_test::FakeDxtradeServer> dxtrade;
    std::optional<Harness> harness;
    if (ib) {
      gateway.emplace(176, gateway_for({"", Broker::Ibkr, Action::PlaceAnswered, How::Sigterm}));
      write_ibkr_settings(home / "config", gateway->address(), kIbAccount);
      harness.emplace(home);
    } else {
      FakeJson scenario = dxtrade_for({"", Broker::Dxtrade, Action::PlaceAnswered, How::Sigterm});
      if (c.precheck_ms > 0) {
        scenario["routes"] = {{"POST /api/prospectiveMetrics/orders/single",
                               {{"status", 200}, {"body", {{"resultingBP", 98500.0}}}, {"delay_ms", c.precheck_ms}}}};
      }
      dxtrade.emplace(scenario);
      ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
      const auto dir = home / "config" / "kestrova2";
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \""
                                         << dxtrade->base_url() << "/\"\ngateway_address = \"\"\n\n[account]\nid = \""
                                         << kDxAccount << "\"\n";
      harness.emplace(home, /*session_bus=*/true);
    }
    ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();

    harness->send(Json{{"cmd", "place_order"}, {"args", kPlaceArgs}, {"id", "place"}, {"nowait", true}});
    if (c.precheck_ms > 0) {
      ASSERT_TRUE(eventually([&] { return !dxtrade->requests("POST", "/api/prospectiveMetrics/orders/single").empty(); }))
          << harness->transcript();
    } else {
      // Within the first milliseconds: the end meets the command on its way to the broker.
      std::this_thread::sleep_for(std::chrono::microseconds(quit % 12 * 150));
    }
    const Ending how = harness->end(SIGTERM);
    EXPECT_TRUE(how.clean()) << "the harness " << how.text() << "\n" << harness->transcript();
    const auto err = harness->stderr_text();
    EXPECT_EQ(err.find("[quit]"), std::string::npos) << "the end was not whole, or left an outcome not known:\n"
                                                     << err;

    const std::vector<std::string> received = sent_ids(gateway, dxtrade);
    auto day = order_logger::query_account_day_at(home / "config" / "kestrova2" / "orders.db",
                                                  ib ? kIbAccount : kDxAccount);
    ASSERT_TRUE(day.has_value()) << day.error();
    if (received.empty()) {
      // Not sent: nothing of it is logged, and the command, if it answered, says why.
      ++not_sent;
      for (const auto& row : *day) {
        EXPECT_NE(row.instrument, "MSFT") << "an order not sent is logged: " << kestrova_core::types::to_json_text(row);
      }
      const auto reply = harness->wait_line([](const Json& l) { return l.contains("id") && l["id"] == "place"; }, 0s);
      if (reply) {
        const std::string why = reply->value("error", "");
        EXPECT_TRUE(why == "Not sent: the program is ending" || why == "Not connected") << reply->dump();
      }
    } else {
      ++sent;
      ASSERT_EQ(received.size(), 1u);
      std::optional<Order> last;
      for (const auto& row : *day) {
        if (row.clientOrderId == received[0]) last = row;
      }
      ASSERT_TRUE(last.has_value()) << "the order sent is not in the order log\n" << harness->transcript();
      EXPECT_FALSE(order_logger::is_sent_unreported(*last))
          << "the order went out and its answer was not read before the end: "
          << kestrova_core::types::to_json_text(*last);
      EXPECT_EQ(last->status, "WORKING");
    }
    harness.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (HasFailure()) break;
  }
  RecordProperty("sent", sent);
  RecordProperty("not_sent", not_sent);
  if (c.precheck_ms > 0) {
    EXPECT_EQ(sent, c.quits) << "the end began before the order went out: it must wait for it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrdersUnderWayAtTheEnd,
    ::testing::Values(UnderWayCase{"ibkr_sigterm_as_the_order_goes", Broker::Ibkr, 36},
                      UnderWayCase{"dxtrade_sigterm_as_the_order_goes", Broker::Dxtrade, 12},
                      // The check takes long enough for the end to begin during it, and leaves the
                      // order most of the end's 5 s for its answer on a busy machine.
                      UnderWayCase{"dxtrade_sigterm_during_a_slow_check_before_the_order", Broker::Dxtrade, 3, 800}),
    [](const ::testing::TestParamInfo<UnderWayCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kestrova2::harness_support
