// A cancel under way is shown as such: the order log's mark of a cancel that goes out reaches
// the trading state and the page's "state-update" before the cancel's own answer, and the
// broker's word ends it (the order cancelled, or, when the cancel is refused, the order as it
// was again), through the command harness against the fake TWS gateway and the fake DXtrade
// server on 127.0.0.1.
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using FakeJson = kestrova_test::FakeDxtradeServer::Json;

enum class Broker { Ibkr, Dxtrade };

struct CancelCase {
  const char* name;
  Broker broker;
  bool refused;  // the broker refuses the cancel
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelShown : public ::testing::TestWithParam<CancelCase> {
 protected:
  void TearDown() override {
    harness.reset();
    gateway.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Order 11 of client 2001 works at the gateway; with `refused`, the gateway knows no order
  // 11 of the client when the cancel comes (error 10147).
  void start_ibkr(bool refused) {
    Json scenario = Json::parse(R"({
      "accounts": ["DU111"], "next_valid_id": 100,
      "open_orders": [
        {"type": "open_order", "order_id": 11, "symbol": "AAPL", "action": "BUY", "total_quantity": "10",
         "order_type": "LMT", "lmt_price": "9.5", "tif": "DAY", "account": "DU111", "status": "Submitted",
         "client_id": 2001},
        {"type": "order_status", "order_id": 11, "status": "Submitted", "remaining": "10", "client_id": 2001}]})");
    if (refused) scenario["cancel_replies"] = {{"11", "error"}};
    gateway.emplace(176, scenario);
    write_ibkr_settings(home / "config", gateway->address(), "DU111");
    harness.emplace(home);
    ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
    order = "11";
  }

  // An order the server takes and works (900001); with `refused`, the server answers its
  // cancel with 404.
  void start_dxtrade(bool refused) {
    FakeJson scenario{{"username", "trader-7"},
                      {"password", "S3cr3t"},
                      {"accounts", FakeJson::array({FakeJson{{"id", "default:D111"},
                                                             {"accountCode", "D111"},
                                                             {"paperMoney", true},
                                                             {"currency", "USD"}}})},
                      {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
                      {"order_flow", FakeJson::object()}};
    if (refused) {
      scenario["routes"] = {{"DELETE /api/orders/cancel",
                             {{"status", 404}, {"body", {{"error", "Not Found"}, {"message", "no such order"}}}}}};
    }
    server.emplace(scenario);
    ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << server->base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"default:D111\"\n";
    harness.emplace(home, /*session_bus=*/true);
    ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
    const Json limit{{"symbol", "AAPL"}, {"side", "BUY"},          {"orderType", "LIMIT"}, {"quantity", 5},
                     {"price", 150.25},  {"stopPrice", nullptr}, {"tif", "DAY"}};
    ASSERT_TRUE(harness->call("place_order", limit).contains("ok")) << harness->transcript();
    order = "900001";
  }

  // Whether an output line is a "state-update" showing the order with this status.
  bool shows(const Json& line, const std::string& status) const {
    if (!line.contains("event") || line["event"] != "state-update") return false;
    for (const auto& o : line["payload"]["state"]["orders"]) {
      if (o.value("orderChainId", "") == order && o.value("status", "") == status) return true;
    }
    return false;
  }
  // The first of `lines` from `from` on that shows the order with this status; none: their
  // number.
  std::size_t shown_at(const std::vector<Json>& lines, const std::string& status, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (shows(lines[i], status)) return i;
    }
    return lines.size();
  }
  // A "state-update" showing the order with this status comes from output line `from` on.
  bool comes(const std::string& status, std::size_t from = 0) {
    return harness->wait_line([&](const Json& l) { return shows(l, status); }, 20s, from).has_value();
  }

  std::filesystem::path home = fresh_dir("cancel-shown-e2e");
  std::optional<FakeGateway> gateway;
  std::optional<kestrova_test::FakeDxtradeServer> server;
  std::optional<Harness> harness;
  std::string order;
};

// The mark goes out before the cancel's answer; a refusal gives the order back as it was, also
// before the answer; a cancel taken leaves the mark until the broker's word (the gateway's own
// PendingCancel, then Cancelled; DXtrade's next version, CANCELED).
TEST_P(CancelShown, TheMarkIsShownFromTheSendUntilTheBrokersWord) {
  const CancelCase& c = GetParam();
  if (c.broker == Broker::Ibkr) {
    ASSERT_NO_FATAL_FAILURE(start_ibkr(c.refused));
  } else {
    ASSERT_NO_FATAL_FAILURE(start_dxtrade(c.refused));
  }
  const std::string working = "WORKING";
  ASSERT_TRUE(comes(working)) << harness->transcript();
  const std::size_t before = harness->line_count();
  harness->send(Json{{"cmd", "cancel_order"}, {"args", {{"orderChainId", order}}}, {"id", "cancel"}, {"nowait", true}});
  const auto reply =
      harness->wait_line([](const Json& l) { return l.contains("reply") && l["id"] == "cancel"; }, 30s, before);
  ASSERT_TRUE(reply.has_value()) << harness->transcript();
  EXPECT_EQ(reply->contains("ok"), !c.refused) << reply->dump();

  const std::string ended = c.broker == Broker::Ibkr ? "CANCELLED" : "CANCELED";
  if (!c.refused) {
    ASSERT_TRUE(comes(ended, before)) << harness->transcript();
  }
  const auto lines = harness->lines();
  std::size_t answered = before;
  while (answered < lines.size() && !(lines[answered].contains("reply") && lines[answered]["id"] == "cancel")) ++answered;
  const std::size_t marked = shown_at(lines, "PENDINGCANCEL", before);
  EXPECT_LT(marked, answered) << "the mark is shown as the cancel goes out\n" << harness->transcript();
  if (c.refused) {
    EXPECT_LT(shown_at(lines, working, marked), answered) << "the order as it was\n" << harness->transcript();
    EXPECT_EQ(shown_at(lines, ended, before), lines.size());
  } else {
    EXPECT_LT(marked, shown_at(lines, ended, marked)) << harness->transcript();
    EXPECT_EQ(shown_at(lines, working, marked), lines.size()) << "never working again\n" << harness->transcript();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelShown,
    ::testing::Values(CancelCase{"ibkr_cancelled", Broker::Ibkr, false}, CancelCase{"ibkr_refused", Broker::Ibkr, true},
                      CancelCase{"dxtrade_cancelled", Broker::Dxtrade, false},
                      CancelCase{"dxtrade_refused", Broker::Dxtrade, true}),
    [](const ::testing::TestParamInfo<CancelCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kestrova2::harness_support
