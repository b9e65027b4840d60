// What the trader sees of an Interactive Brokers session when the gateway hangs, when
// orders end while the session is away, when statuses come without their orders' records,
// when several orders share an order id, when an order's answer is lost, and what becomes
// of an order's Cancel across a reconnect (the gateway binds each order to its client id):
// through the command harness against the fake TWS gateway over real TCP on 127.0.0.1.
#include "tests/harness/earlier_run.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace kestrova2::harness_support {
namespace {

class IbkrTruthE2E : public ::testing::Test {
 protected:
  // `request_limit`: the TWS client's limit for one request's answer, when not its own;
  // `relist`: the first pause before an order list that was not whole is asked again.
  void start(Json scenario, int version = 176, std::optional<std::chrono::milliseconds> request_limit = {},
             std::optional<std::chrono::milliseconds> relist = {}) {
    gateway.emplace(version, scenario);
    write_ibkr_settings(home / "config", gateway->address(), configured_account, configured_client_id);
    if (request_limit) ::setenv("KESTROVA_HARNESS_TWS_REQUEST_MS", std::to_string(request_limit->count()).c_str(), 1);
    if (relist) ::setenv("KESTROVA_HARNESS_RELIST_MS", std::to_string(relist->count()).c_str(), 1);
    harness.emplace(home);
    ::unsetenv("KESTROVA_HARNESS_TWS_REQUEST_MS");
    ::unsetenv("KESTROVA_HARNESS_RELIST_MS");
  }
  void TearDown() override {
    harness.reset();
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // A fresh gateway, harness and home for the next case of a table.
  void restart() {
    TearDown();
    home = fresh_dir("ibkr-truth-e2e");
    configured_client_id.reset();
    configured_account = "DU111";
  }

  void connect() {
    const auto reply = harness->call("connect_broker", Json::object(), 60s);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << harness->stderr_text();
  }

  // Connects with an order working (by default 9011), loses the gateway and connects
  // again; `marker` is the first output line of the second session, `took` how long its
  // connect took.
  void reconnect_after_losing_a_working_order(std::size_t& marker, const std::string& order_id = "9011",
                                              std::chrono::steady_clock::duration* took = nullptr) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(page_shows(order_id, "WORKING"));
    ASSERT_TRUE(logged(order_id, "WORKING").has_value());
    gateway->hang_up();
    ASSERT_TRUE(lost(10s).has_value());
    ASSERT_TRUE(released());
    marker = harness->lines().size();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(connect());
    if (took) *took = std::chrono::steady_clock::now() - began;
  }

  // Whether the gateway has ended every connection (and so let their client ids go).
  bool released() const {
    return eventually([&] { return gateway->all_closed(); });
  }

  // The first "connection-status" that reports the session gone, within `limit`.
  std::optional<Json> lost(std::chrono::milliseconds limit) {
    auto line = harness->wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "connection-status" && l["payload"]["connected"] == false;
        },
        limit);
    if (!line) return std::nullopt;
    return line->at("payload");
  }

  // Whether a "state-update" from the `from`-th output line on shows the order with this
  // status (waiting for one a while).
  bool page_shows(const std::string& order_id, const std::string& status, std::size_t from = 0) const {
    return eventually([&] {
      const auto lines = harness->lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        const auto& l = lines[i];
        if (!l.contains("event") || l["event"] != "state-update") continue;
        for (const auto& o : l["payload"]["state"]["orders"]) {
          if (o.value("orderId", "") == order_id && o.value("status", "") == status) return true;
        }
      }
      return false;
    });
  }

  // Every version of the order the page was sent from the `from`-th output line on.
  std::vector<Json> shown_versions(const std::string& order_id, std::size_t from = 0) const {
    std::vector<Json> out;
    const auto lines = harness->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (!l.contains("event") || l["event"] != "state-update") continue;
      for (const auto& o : l["payload"]["state"]["orders"]) {
        if (o.value("orderId", "") == order_id) out.push_back(o);
      }
    }
    return out;
  }

  // Whether any version of any order the page was sent from the `from`-th line on has `status`;
  // an order shown as it was sent, before its broker's word (UNKNOWN, as sent), is not one.
  bool any_shown_with(const std::string& status, std::size_t from) const {
    const auto lines = harness->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (!l.contains("event") || l["event"] != "state-update") continue;
      for (const auto& o : l["payload"]["state"]["orders"]) {
        if (o.value("status", "") == status && !as_sent(o)) return true;
      }
    }
    return false;
  }

  // An order as the page is shown it as it goes out, before its broker has said a word.
  static bool as_sent(const Json& o) {
    return o.value("status", "") == "UNKNOWN" && o.value("rejectReason", "") == order_logger::kSentReason;
  }

  // The status texts of "connection-status" from the `from`-th output line on.
  // Each "connection-status" since `from`: its status, and " | " with its notice if any.
  std::vector<std::string> statuses(std::size_t from) const {
    std::vector<std::string> out;
    const auto lines = harness->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("event", "") != "connection-status") continue;
      const auto& payload = lines[i]["payload"];
      std::string said = payload.value("status", "");
      if (payload.contains("notice")) said += " | " + payload["notice"].get<std::string>();
      out.push_back(said);
    }
    return out;
  }

  // How many requests with this message id the gateway took on its `conn`-th connection.
  std::size_t requests_on(int conn, int msg_id) const {
    const auto all = gateway->received(msg_id);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Json& r) { return r.value("conn", 0) == conn; }));
  }

  // The newest row the order log keeps for the order, once it has the status asked for.
  std::optional<Json> logged(const std::string& order_id, const std::string& status) {
    std::optional<Json> found;
    eventually([&] {
      for (const auto& o : harness->call("get_session_orders").value("ok", Json::array())) {
        if (o.value("orderId", "") != order_id) continue;
        if (o.value("status", "") == status) found = o;
        return found.has_value();  // rows come newest first
      }
      return false;
    });
    return found;
  }

  std::filesystem::path home = fresh_dir("ibkr-truth-e2e");
  std::optional<int> configured_client_id;  // none: the default
  std::string configured_account = "DU111";  // the account the connect names
  std::optional<FakeGateway> gateway;
  std::optional<Harness> harness;
};

// The client id every connect of these sessions asks for (none is configured).
constexpr int kOurs = 2001;

Json order_item(const char* type, int order_id, std::int64_t perm_id, int client_id, const char* status,
                const char* symbol = "AAPL") {
  return Json{{"type", type},           {"order_id", order_id}, {"perm_id", perm_id},  {"client_id", client_id},
              {"status", status},       {"symbol", symbol},     {"account", "DU111"},  {"action", "BUY"},
              {"total_quantity", "10"}, {"remaining", "10"},    {"order_type", "LMT"}, {"lmt_price", "190.1"}};
}

// A time as the TWS API writes it in UTC ("yyyyMMdd-HH:mm:ss").
std::string tws_utc_time(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  return std::string(text.data(), std::strftime(text.data(), text.size(), "%Y%m%d-%H:%M:%S", &utc));
}

const Json kPlaceArgs{{"symbol", "MSFT"}, {"side", "BUY"},      {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 410.5},   {"stopPrice", nullptr}, {"tif", "DAY"}};

TEST_F(IbkrTruthE2E, AHungGatewayIsNoticedWithinFifteenSecondsAndThePositionsStay) {
  auto scenario = gateway_scenario();
  scenario["accounts"] = {"DU111"};
  scenario["positions"] = {
      {{"account", "DU111"}, {"con_id", 265598}, {"symbol", "AAPL"}, {"position", "100"}, {"avg_cost", 150.0}},
      {{"account", "DU111"}, {"con_id", 272093}, {"symbol", "MSFT"}, {"position", "-50"}, {"avg_cost", 400.0}}};
  start(scenario);
  auto& h = *harness;
  connect();
  ASSERT_EQ(h.call("get_trading_state")["ok"]["state"]["positions"].size(), 2u);

  gateway->freeze();  // the process stops; its socket stays open and the kernel still acks
  const auto hung = std::chrono::steady_clock::now();
  const auto marker = h.lines().size();
  // An order sent during the hang: its outcome cannot be known, and the command says so.
  const auto during = h.call("place_order", kPlaceArgs, 40s);
  const auto text = during.value("error", std::string());
  EXPECT_TRUE(text.starts_with("outcome not known: order 100 (BUY 5 MSFT) was sent, but")) << during.dump();
  EXPECT_TRUE(text.ends_with(". Check your orders before sending again.")) << during.dump();

  const auto status = lost(40s);
  ASSERT_TRUE(status.has_value()) << h.stderr_text();
  EXPECT_EQ(status->dump(), R"x({"connected":false,"account":null,"status":"Disconnected (gateway not responding)"})x")
      << h.stderr_text() << [&] {
           std::string log;  // what the gateway saw, and whether its side ended the connection
           for (const auto& r : gateway->records()) log += r.dump() + "\n";
           return log;
         }();
  EXPECT_LE(std::chrono::steady_clock::now() - hung, 15s);  // the one real-time check

  // The positions stay as the gateway last listed them: no update emptied them.
  const auto lines = h.lines();
  for (std::size_t i = marker; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.contains("event") && l["event"] == "state-update") {
      EXPECT_EQ(l["payload"]["state"]["positions"].size(), 2u) << l.dump();
    }
  }
  EXPECT_EQ(h.call("get_trading_state")["ok"]["state"]["positions"].size(), 2u);
  // After the loss, nothing more goes out.
  const auto after = h.call("place_order", kPlaceArgs);
  ASSERT_TRUE(after.contains("error")) << after.dump();
  EXPECT_NE(after["error"].get<std::string>().find("Not connected"), std::string::npos) << after.dump();
  gateway->thaw();
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// conn 1 lists order 11 (permanent id 9011) as working; by the reconnect it has filled.
Json filled_while_away(bool completed_orders) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 11, 9011, kOurs, "Submitted"),
                             order_item("order_status", 11, 9011, kOurs, "Submitted")};
  Json later{{"open_orders", Json::array()}};
  if (completed_orders) {
    later["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 9011}, {"status", "Filled"},
                                  {"filled_quantity", "10"}, {"total_quantity", "10"}, {"account", "DU111"}}};
  }
  scenario["connections"] = {{"2", later}};
  return scenario;
}

TEST_F(IbkrTruthE2E, AnOrderFilledWhileAwayShowsItsEndAfterTheReconnect) {
  start(filled_while_away(true));
  auto& h = *harness;
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker));
  EXPECT_TRUE(page_shows("9011", "FILLED", marker));
  const auto row = logged("9011", "FILLED");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value("instrument", ""), "AAPL");
  EXPECT_EQ(row->value("filledQuantity", 0.0), 10.0);
  // No cancel for an order that has ended.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "9011"}})["error"],
            "Order AAPL BUY LIMIT 10 is not open at the broker");
  EXPECT_TRUE(gateway->received(4).empty());
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// Passes once the trading layer marks, at each connect, the orders it last saw working that
// the broker lists neither as open nor as completed (here: a gateway before completed
// orders existed).
TEST_F(IbkrTruthE2E, AnOrderGoneWhileAwayWithoutCompletedOrdersEndsUnknown) {
  start(filled_while_away(false), 149);
  auto& h = *harness;
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker));
  EXPECT_TRUE(page_shows("9011", "UNKNOWN", marker));
  EXPECT_TRUE(h.call("cancel_order", {{"orderChainId", "9011"}}).contains("error"));
  EXPECT_TRUE(gateway->received(4).empty());
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// conn 1 lists order 501 (permanent id 900501) as working; the tests give the next
// connections their own listings.
Json working_501() {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 501, 900501, kOurs, "Submitted"),
                             order_item("order_status", 501, 900501, kOurs, "Submitted")};
  return scenario;
}

// The connected status stays as it is; the notice beside it says why no order was marked.
constexpr const char* kListingFailed = "IBKR: Connected | Could not read the broker's order list: ";

TEST_F(IbkrTruthE2E, AListingTheGatewayNeverAnswersMarksNothingAndTheOrderKeepsItsCancel) {
  auto scenario = working_501();
  scenario["connections"] = {{"2", {{"silent", {16}}}}};
  start(scenario, 176, 5s);  // a healthy listing needs far less, even on a busy machine
  auto& h = *harness;
  std::size_t marker = 0;
  // The connect ends within its bounded wait.
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501"));

  // The order keeps its last known state, in the page and in the log.
  const auto versions = shown_versions("900501", marker);
  ASSERT_FALSE(versions.empty()) << h.transcript();
  EXPECT_EQ(versions.front()["status"], "WORKING");
  EXPECT_FALSE(any_shown_with("UNKNOWN", marker)) << h.transcript();
  EXPECT_TRUE(logged("900501", "WORKING").has_value());
  // The failure is said once, and logged.
  const std::string why = "the open orders: TWS/Gateway did not finish the answer within 5000 ms";
  EXPECT_EQ(statuses(marker), std::vector<std::string>{kListingFailed + why});
  const std::string line = "[orders] Could not read the broker's order list: " + why + "; no order is marked as ended";
  EXPECT_NE(h.stderr_text().find(line), std::string::npos) << h.stderr_text();
  // Its cancel goes to the gateway, by the order id the gateway knows.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "900501"}}).value("ok", Json()), "Order 900501 cancelled");
  const auto cancels = gateway->wait_for(4);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["conn"], 2);
  EXPECT_EQ(cancels[0]["parsed"]["orderId"], "501");
  EXPECT_FALSE(any_shown_with("UNKNOWN", marker));
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, AListingAnsweredWithAnErrorEndsAtOnceAndMarksNothing) {
  for (const int id : {-1, 0}) {
    SCOPED_TRACE(id);
    restart();
    auto scenario = working_501();
    scenario["connections"] = {{"2", {{"listing_errors", {{"16", {{id, 321, "Error validating request"}}}}}}}};
    start(scenario);  // the client's own limit of 30 s
    std::size_t marker = 0;
    std::chrono::steady_clock::duration took{};
    ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501", &took));
    EXPECT_LT(took, 20s);  // the error ended the listing, not the limit
    EXPECT_FALSE(any_shown_with("UNKNOWN", marker)) << harness->transcript();
    EXPECT_TRUE(logged("900501", "WORKING").has_value());
    const std::string why = "the open orders: TWS error 321: Error validating request";
    EXPECT_EQ(statuses(marker), std::vector<std::string>{kListingFailed + why});
  }
}

TEST_F(IbkrTruthE2E, ACompletedOrderTheClientCannotReadIsLoggedAndMarksNothing) {
  auto scenario = working_501();
  // By the reconnect the gateway lists the order only as completed, in a layout the client
  // cannot read.
  scenario["connections"] = {
      {"2", {{"open_orders", Json::array()}, {"completed_orders", {{{"raw_fields", {101, "x", "AAPL"}}}}}}}};
  start(scenario);
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501"));
  EXPECT_FALSE(any_shown_with("UNKNOWN", marker)) << harness->transcript();
  EXPECT_TRUE(logged("900501", "WORKING").has_value());
  const auto said = statuses(marker);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with(std::string(kListingFailed) +
                                  "the completed orders: TWS/Gateway sent a part of the answer that could not be read "
                                  "(message id 101): message 101 "))
      << said[0];
  EXPECT_NE(harness->stderr_text().find(
                "[tws] dropped a message TWS/Gateway sent that could not be read (message id 101): message 101 "),
            std::string::npos)
      << harness->stderr_text();
}

// The control: a gateway that answers late, within the limit, gives a whole list, and an
// order it no longer lists still ends not known.
TEST_F(IbkrTruthE2E, ASlowListingWithinItsLimitIsWholeAndStillEndsWhatIsGone) {
  auto scenario = working_501();
  scenario["connections"] = {{"2", {{"open_orders", Json::array()}, {"answer_delay_ms", {{"16", 1500}}}}}};
  start(scenario, 176, 8s);
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501"));
  EXPECT_TRUE(page_shows("900501", "UNKNOWN", marker));
  EXPECT_EQ(statuses(marker), std::vector<std::string>{"IBKR: Connected"});
}

// conn 1 lists orders 501 (permanent id 900501) and 502 (900502) as working. By the
// reconnect 501 has filled and the gateway keeps no record of 502; on conn 2 it leaves its
// first `unanswered` open-order listings unanswered and answers the later ones whole.
Json relisted_after(int unanswered) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 501, 900501, 0, "Submitted"),
                             order_item("order_status", 501, 900501, 0, "Submitted"),
                             order_item("open_order", 502, 900502, 0, "Submitted", "MSFT"),
                             order_item("order_status", 502, 900502, 0, "Submitted", "MSFT")};
  scenario["connections"] = {
      {"2",
       {{"open_orders", Json::array()},
        {"completed_orders", {{{"symbol", "AAPL"}, {"perm_id", 900501}, {"status", "Filled"},
                               {"filled_quantity", "10"}, {"total_quantity", "10"}, {"account", "DU111"}}}},
        {"silent_first", {{"16", unanswered}}}}}};
  return scenario;
}

// A list that was not whole is asked again, by the program itself (also after a try that
// failed too) or by the trader's refresh, until a whole one comes; that one ends what the
// gateway no longer holds as at connect, and the notice goes as soon as it is read.
TEST_F(IbkrTruthE2E, AListThatWasNotWholeIsAskedAgainUntilAWholeOneEndsWhatIsGone) {
  struct Case {
    const char* who;
    int unanswered;                   // listings of conn 2 left unanswered
    std::chrono::milliseconds relist;  // the first pause before the program asks again
    bool refresh;                     // the trader asks
  };
  for (const auto& c : {Case{"the program", 2, 300ms, false}, Case{"the trader's refresh", 1, 120s, true}}) {
    SCOPED_TRACE(c.who);
    restart();
    start(relisted_after(c.unanswered), 176, 3s, c.relist);
    auto& h = *harness;
    std::size_t marker = 0;
    ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501"));
    const std::string notice = kListingFailed + std::string("the open orders: TWS/Gateway did not finish the "
                                                            "answer within 3000 ms");
    ASSERT_EQ(statuses(marker), std::vector<std::string>{notice}) << h.transcript();
    const auto first = shown_versions("900502", marker);
    ASSERT_FALSE(first.empty()) << h.transcript();
    EXPECT_EQ(first.front()["status"], "WORKING");

    if (c.refresh) {
      EXPECT_EQ(h.call("refresh", Json::object(), 30s)["ok"], nullptr);
    }
    EXPECT_TRUE(page_shows("900501", "FILLED", marker)) << h.transcript();
    EXPECT_TRUE(page_shows("900502", "UNKNOWN", marker)) << h.transcript();
    EXPECT_TRUE(eventually([&] { return statuses(marker).size() == 2; })) << h.transcript();
    EXPECT_EQ(statuses(marker), (std::vector<std::string>{notice, "IBKR: Connected"}));
    EXPECT_TRUE(logged("900501", "FILLED").has_value());
    EXPECT_TRUE(logged("900502", "UNKNOWN").has_value());
    EXPECT_EQ(requests_on(2, 16), static_cast<std::size_t>(c.unanswered) + 1);
    // An order ended as not known can no longer be cancelled from here.
    EXPECT_TRUE(h.call("cancel_order", {{"orderChainId", "900502"}}).contains("error"));
    EXPECT_TRUE(gateway->received(4).empty());
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  }
}

// One unanswered list costs the connect one wait: the first refresh does not ask for it
// again, the connect returns, and the next try runs in the background while the order keeps
// its last known state and the notice stays.
TEST_F(IbkrTruthE2E, AListingNeverAnsweredCostsTheConnectOneWait) {
  auto scenario = working_501();
  scenario["connections"] = {{"2", {{"silent", {16}}}}};
  start(scenario, 176, 3s, 2s);
  auto& h = *harness;
  std::size_t marker = 0;
  ASSERT_NO_FATAL_FAILURE(reconnect_after_losing_a_working_order(marker, "900501"));
  EXPECT_EQ(requests_on(2, 16), 1u);
  EXPECT_TRUE(eventually([&] { return requests_on(2, 16) >= 2; })) << h.transcript();
  EXPECT_EQ(statuses(marker).size(), 1u) << h.transcript();
  EXPECT_TRUE(page_shows("900501", "WORKING", marker));
  EXPECT_FALSE(any_shown_with("UNKNOWN", marker)) << h.transcript();
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, StatusesWithoutTheirOrdersRecordsUpdateTheOrders) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 11, 9011, kOurs, "Submitted")};
  // The placed order's answer, then the status of an order an earlier connection placed.
  scenario["place_script"] = {{{"type", "order_status"}, {"status", "Submitted"}, {"perm_id", 9100}},
                              {{"type", "order_status"}, {"order_id", 77}, {"perm_id", 9077}, {"status", "Cancelled"},
                               {"filled", "0"}, {"remaining", "5"}}};
  start(scenario);
  auto& h = *harness;
  connect();
  ASSERT_TRUE(page_shows("9011", "WORKING"));

  // The gateway answers the cancel with statuses of order 11 alone.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "9011"}})["ok"], "Order 9011 cancelled");
  EXPECT_EQ(gateway->received(4).at(0)["parsed"]["orderId"], "11");  // the order id the gateway knows
  EXPECT_TRUE(page_shows("9011", "CANCELLED"));
  const auto row = logged("9011", "CANCELLED");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value("instrument", ""), "AAPL");  // completed from the record the connect listed

  ASSERT_TRUE(h.call("place_order", kPlaceArgs).contains("ok"));
  EXPECT_TRUE(page_shows("9077", "CANCELLED"));
  const auto earlier = logged("9077", "CANCELLED");
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->value("clientOrderId", ""), "77");
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, OrdersThatShareAnOrderIdNeverShareARow) {
  auto scenario = gateway_scenario();
  scenario["open_orders"] = {order_item("open_order", 0, 5001, 0, "Submitted", "TSLA"),       // placed in TWS
                             order_item("open_order", 11, 5002, 7, "Submitted", "NVDA"),      // another client's 11
                             order_item("open_order", 11, 5003, kOurs, "Submitted", "AMD")};  // this client's 11
  // Before the gateway restarted, an order 100 was cancelled at 190.10.
  scenario["completed_orders"] = {{{"symbol", "AAPL"}, {"perm_id", 7001}, {"status", "Cancelled"},
                                   {"lmt_price", "190.1"}, {"account", "DU111"}}};
  // The restarted gateway hands out order id 100 again.
  scenario["place_script"] = {order_item("open_order", 100, 7002, kOurs, "Submitted"),
                              order_item("order_status", 100, 7002, kOurs, "Submitted")};
  start(scenario);
  auto& h = *harness;
  connect();
  for (const auto* id : {"5001", "5002", "5003"}) EXPECT_TRUE(page_shows(id, "WORKING")) << id;
  EXPECT_TRUE(page_shows("7001", "CANCELLED"));

  EXPECT_EQ(h.call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                   {"price", 190.1}, {"stopPrice", nullptr}, {"tif", "DAY"}})["ok"],
            "Order 100 submitted");
  EXPECT_TRUE(page_shows("7002", "WORKING"));
  ASSERT_TRUE(logged("7002", "WORKING").has_value());
  // The cancelled order keeps its row and its end.
  const auto old = logged("7001", "CANCELLED");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->value("limitPrice", 0.0), 190.1);
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, APlaceWhoseAnswerIsLostAfterSendingSaysItsOutcomeIsUnknown) {
  auto scenario = gateway_scenario();
  scenario["close_on"] = Json::array({3});  // the gateway takes the order in and hangs up
  start(scenario);
  auto& h = *harness;
  connect();
  const auto placed = h.call("place_order", kPlaceArgs);
  EXPECT_EQ(placed.value("error", placed.dump()),
            "outcome not known: order 100 (BUY 5 MSFT) was sent, but the connection to TWS/Gateway ended before it "
            "answered. Check your orders before sending again.");
  EXPECT_EQ(gateway->received(3).size(), 1u);
  const auto status = lost(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value("status", ""), "Disconnected (server closed connection)");
}

// The gateway's answer to an order: a first status without the permanent id, then the
// order's record and status with it.
Json answer_naming_perm_late(std::int64_t perm_id) {
  return Json::array({{{"type", "order_status"}, {"status", "Submitted"}, {"remaining", "5"}},
                      {{"type", "open_order"}, {"perm_id", perm_id}, {"status", "Submitted"}},
                      {{"type", "order_status"}, {"perm_id", perm_id}, {"status", "Submitted"}, {"remaining", "5"}}});
}

TEST_F(IbkrTruthE2E, AnOrderWhoseFirstStatusLacksItsPermanentIdHasOneRowAndNeverEndsUnknown) {
  auto scenario = gateway_scenario();
  scenario.erase("place_replies");
  scenario["open_orders"] = Json::array();
  scenario["next_valid_id"] = 1000;
  scenario["place_script_by_symbol"] = {{"AAPL", answer_naming_perm_late(777001)},
                                        {"MSFT", answer_naming_perm_late(777002)}};
  // After the reconnect the gateway lists the AAPL order as working.
  scenario["connections"] = {{"2",
                              {{"open_orders",
                                {order_item("open_order", 1000, 777001, kOurs, "Submitted"),
                                 order_item("order_status", 1000, 777001, kOurs, "Submitted")}}}}};
  start(scenario);
  auto& h = *harness;
  ASSERT_NO_FATAL_FAILURE(connect());
  auto args = kPlaceArgs;
  args["symbol"] = "AAPL";
  EXPECT_EQ(h.call("place_order", args)["ok"], "Order 1000 submitted");
  args["symbol"] = "MSFT";
  EXPECT_EQ(h.call("place_order", args)["ok"], "Order 1001 submitted");
  ASSERT_TRUE(page_shows("777001", "WORKING"));
  ASSERT_TRUE(page_shows("777002", "WORKING"));
  // One row each: never one under the order id they were placed with, but as each went out
  // (which the gateway's word replaces).
  for (const auto* bare : {"1000", "1001"}) {
    for (const auto& version : shown_versions(bare)) EXPECT_TRUE(as_sent(version)) << bare << "\n" << h.transcript();
    for (const auto& o : h.call("get_session_orders").value("ok", Json::array())) EXPECT_NE(o["orderId"], bare);
  }
  // A cancel by the order id the order was placed with reaches it.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "1001"}}).value("ok", Json()), "Order 1001 cancelled");
  EXPECT_EQ(gateway->wait_for(4).at(0)["parsed"]["orderId"], "1001");
  EXPECT_TRUE(page_shows("777002", "CANCELLED"));

  gateway->hang_up();
  ASSERT_TRUE(lost(10s).has_value());
  ASSERT_TRUE(released());
  const auto marker = h.lines().size();
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(page_shows("777001", "WORKING", marker));
  EXPECT_FALSE(any_shown_with("UNKNOWN", marker)) << h.transcript();
  // And one by the id the page shows, after the reconnect.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "777001"}}).value("ok", Json()), "Order 777001 cancelled");
  const auto cancels = gateway->wait_for(4, 2);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[1]["parsed"]["orderId"], "1000");
  EXPECT_FALSE(any_shown_with("UNKNOWN", 0));
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

TEST_F(IbkrTruthE2E, AResetConnectionIsNamedAndAnOrderlyCloseStaysAClose) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    restart();
    start(gateway_scenario());
    ASSERT_NO_FATAL_FAILURE(connect());
    if (reset) {
      gateway->reset_connections();
    } else {
      gateway->hang_up();
    }
    const auto status = lost(15s);
    ASSERT_TRUE(status.has_value()) << harness->transcript();
    EXPECT_EQ(status->value("status", ""),
              reset ? "Disconnected (connection reset)" : "Disconnected (server closed connection)");
  }
}

// Orders carry a time, so that "Newest first" is true: a completed order the gateway's time
// of its end, any other the time this program first saw it, kept across its updates and
// across a reconnect.
TEST_F(IbkrTruthE2E, OrdersCarryTheBrokersTimeOrWhenTheyWereFirstSeen) {
  auto scenario = gateway_scenario();
  scenario.erase("place_replies");
  scenario["open_orders"] = {order_item("open_order", 11, 9011, kOurs, "Submitted"),
                             order_item("order_status", 11, 9011, kOurs, "Submitted")};
  scenario["completed_orders"] = {{{"symbol", "MSFT"}, {"perm_id", 7001}, {"status", "Filled"},
                                   {"completed_time", "20240102 10:00:00 America/New_York"}, {"account", "DU111"}}};
  scenario["place_script"] = {
      {{"type", "open_order"}, {"perm_id", 7002}, {"status", "Submitted"}},
      {{"type", "order_status"}, {"perm_id", 7002}, {"status", "Submitted"}, {"remaining", "5"}},
      {{"type", "order_status"}, {"perm_id", 7002}, {"status", "Filled"}, {"filled", "5"}, {"avg_fill_price", 410.5}}};
  start(scenario);
  auto& h = *harness;
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto time_of = [&](const std::string& id, std::size_t from) {
    const auto versions = shown_versions(id, from);
    return versions.empty() ? std::string() : versions.front().value("issueTime", std::string());
  };
  const std::string listed = time_of("9011", 0);
  EXPECT_FALSE(listed.empty()) << h.transcript();
  EXPECT_EQ(time_of("7001", 0), "2024-01-02T15:00:00.000Z");

  ASSERT_TRUE(h.call("place_order", kPlaceArgs).contains("ok"));
  ASSERT_TRUE(page_shows("7002", "FILLED"));
  const auto placed = shown_versions("7002");
  ASSERT_GE(placed.size(), 2u);  // its record, its statuses
  for (const auto& version : placed) EXPECT_EQ(version.value("issueTime", ""), placed[0].value("issueTime", ""));
  // Newest first: the order just placed, then the one listed at connect, then the one that
  // ended before.
  EXPECT_GT(placed[0].value("issueTime", ""), listed);
  EXPECT_GT(listed, time_of("7001", 0));

  gateway->hang_up();
  ASSERT_TRUE(lost(10s).has_value());
  ASSERT_TRUE(released());
  const auto marker = h.lines().size();
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(time_of("9011", marker), listed);  // the log knew when it was first seen
  EXPECT_EQ(time_of("7001", marker), "2024-01-02T15:00:00.000Z");
  EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
}

// The gateway's answer to an order: its record, with the permanent id given, and a status.
Json works_as(std::int64_t perm_id) {
  return Json::array({{{"type", "open_order"}, {"perm_id", perm_id}, {"status", "Submitted"}},
                      {{"type", "order_status"}, {"perm_id", perm_id}, {"status", "Submitted"}, {"remaining", "5"}}});
}

// How many rows the order log has written to `db` so far, a row written over another
// included: SQLite's count of the table's inserts (-1 when it cannot be read).
std::int64_t rows_written(const std::filesystem::path& db) {
  sqlite3* conn = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT seq FROM sqlite_sequence WHERE name = 'order_log'", -1, &query, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      count = sqlite3_column_int64(query, 0);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close_v2(conn);
  return count;
}

// The client id of a connection the gateway accepted, by its number: from its START_API.
std::string start_client_id(const FakeGateway& gateway, int conn) {
  for (const auto& start : gateway.received(71)) {
    if (start["conn"] == conn) return start["fields"][2];
  }
  return "none";
}

// An order placed before a reconnect keeps its Cancel: the reconnect asks for the same
// client id, so the cancel reaches the gateway from the client that placed the order (a
// gateway takes a cancel from no other) and the order ends cancelled, after a lost
// connection and after a disconnect alike.
TEST_F(IbkrTruthE2E, AnOrderPlacedBeforeAReconnectIsCancelledOnItsOwnClientId) {
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "a lost connection" : "disconnect_broker");
    restart();
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["open_orders"] = Json::array();
    scenario["next_valid_id"] = 1000;
    scenario["place_script"] = works_as(880001);
    // After the reconnect the gateway lists the order as working, as this client's.
    scenario["connections"] = {{"2",
                                {{"open_orders",
                                  {order_item("open_order", 1000, 880001, kOurs, "Submitted", "MSFT"),
                                   order_item("order_status", 1000, 880001, kOurs, "Submitted", "MSFT")}}}}};
    start(scenario);
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(h.call("place_order", kPlaceArgs).value("ok", Json()), "Order 1000 submitted");
    ASSERT_TRUE(page_shows("880001", "WORKING"));
    if (dropped) {
      gateway->hang_up();
      ASSERT_TRUE(lost(10s).has_value());
    } else {
      ASSERT_EQ(h.call("disconnect_broker")["ok"], nullptr);
    }
    ASSERT_TRUE(released());
    const auto marker = h.lines().size();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(page_shows("880001", "WORKING", marker));

    EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "880001"}}).value("ok", Json()), "Order 880001 cancelled")
        << h.transcript();
    const auto cancels = gateway->wait_for(4);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["conn"], 2);
    EXPECT_EQ(cancels[0]["parsed"]["orderId"], "1000");
    EXPECT_EQ(start_client_id(*gateway, 1), "2001");
    EXPECT_EQ(start_client_id(*gateway, 2), "2001");
    EXPECT_TRUE(page_shows("880001", "CANCELLED", marker));
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  }
}

// A gateway that still holds the old client id (it has not noticed the drop) refuses it:
// the reconnect takes the next id and says so, in the log and in its status. The order
// placed under the old id cannot be cancelled from this connection: its cancel is refused
// here with what to do, naming the order as the orders panel shows it, and nothing is sent,
// since the gateway would take its order id for an order of this client's. This client's
// own order is numbered above the old one when the gateway listed it (the gateway refuses a
// lower id as a duplicate), and is cancelled on its own Cancel. The same when the
// reconnect's order list is not whole and the order is only recalled from the log: its
// order id was never shown this connection, which may then use it for its own order.
TEST_F(IbkrTruthE2E, WithItsClientIdStillHeldTheReconnectTakesTheNextAndTheOldOrdersCancelIsRefused) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "the order listed at the reconnect" : "the order list at the reconnect not whole");
    restart();
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["open_orders"] = Json::array();
    scenario["next_valid_id"] = 1000;  // each client id counts its own
    scenario["client_id_linger_ms"] = 60'000;
    scenario["place_script_by_symbol"] = {{"MSFT", works_as(880001)}, {"AAPL", works_as(880002)}};
    // The reconnect's listing, on whichever connection it comes (the refused one answers
    // nothing).
    // The order as it was placed (kPlaceArgs).
    auto placed = order_item("open_order", 1000, 880001, kOurs, "Submitted", "MSFT");
    placed["total_quantity"] = "5";
    placed["lmt_price"] = "410.5";
    Json again = {{"open_orders", {placed, order_item("order_status", 1000, 880001, kOurs, "Submitted", "MSFT")}}};
    if (!listed) again["silent"] = {16};
    scenario["connections"] = {{"2", again}, {"3", again}};
    start(scenario, 176, 5s);
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(h.call("place_order", kPlaceArgs).value("ok", Json()), "Order 1000 submitted");
    ASSERT_TRUE(page_shows("880001", "WORKING"));
    ASSERT_TRUE(logged("880001", "WORKING").has_value());
    gateway->hang_up();
    ASSERT_TRUE(lost(10s).has_value());
    const auto marker = h.lines().size();
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_NE(h.stderr_text().find("[ibkr] client_id=2001 is in use, trying client_id=2002\n"
                                   "[ibkr] connecting to " + gateway->address() + " with client_id=2002\n"
                                   "[ibkr] connected successfully as client_id=2002"),
              std::string::npos)
        << h.stderr_text();
    EXPECT_EQ(start_client_id(*gateway, 3), "2002");
    const std::string status =
        "IBKR: Connected as client 2002: client 2001 is still held by the gateway; its orders can be cancelled after "
        "a reconnect as client 2001";
    const auto said = statuses(marker);
    ASSERT_FALSE(said.empty()) << h.transcript();
    EXPECT_EQ(said.front().substr(0, said.front().find(" | ")), status);
    ASSERT_TRUE(page_shows("880001", "WORKING", marker));
    auto own = kPlaceArgs;
    own["symbol"] = "AAPL";
    const std::string own_id = listed ? "1001" : "1000";
    ASSERT_EQ(h.call("place_order", own).value("ok", Json()), "Order " + own_id + " submitted") << h.transcript();
    ASSERT_TRUE(page_shows("880002", "WORKING", marker)) << h.transcript();

    const auto refused = h.call("cancel_order", {{"orderChainId", "880001"}});
    EXPECT_EQ(refused.value("error", Json()),
              "Order MSFT BUY LIMIT 5 @ 410.50 was placed as client 2001; this connection is client 2002. Cancel it "
              "in TWS, or reconnect as client 2001.")
        << h.transcript();
    // This connection's own order 1000 is untouched, and its own Cancel ends it alone.
    EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "880002"}}).value("ok", Json()), "Order 880002 cancelled");
    const auto cancels = gateway->wait_for(4);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["conn"], 3);
    EXPECT_EQ(cancels[0]["parsed"]["orderId"], own_id);
    EXPECT_TRUE(page_shows("880002", "CANCELLED", marker));
    const auto shown = shown_versions("880001", marker);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back()["status"], "WORKING");
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  }
}

// A new order is numbered above every order id the gateway listed, another client's
// included: the gateway refuses a lower id as a duplicate and places nothing. An order
// listed below the next valid id changes nothing.
TEST_F(IbkrTruthE2E, AnOrderIsNumberedAboveEveryOrderTheGatewayListed) {
  struct Case {
    int listed;          // client 9's working order
    const char* placed;  // our order's id
  };
  for (const auto& k : {Case{1500, "1501"}, Case{500, "1000"}}) {
    SCOPED_TRACE(k.listed);
    restart();
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["next_valid_id"] = 1000;
    scenario["open_orders"] = {order_item("open_order", k.listed, 770001, 9, "Submitted"),
                               order_item("order_status", k.listed, 770001, 9, "Submitted")};
    scenario["place_script"] = works_as(880001);
    start(scenario);
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(page_shows("770001", "WORKING"));
    EXPECT_EQ(h.call("place_order", kPlaceArgs).value("ok", Json()), std::string("Order ") + k.placed + " submitted");
    EXPECT_TRUE(page_shows("880001", "WORKING")) << h.transcript();
    const auto sent = gateway->wait_for(3);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["parsed"]["orderId"], k.placed);
    EXPECT_FALSE(any_shown_with("REJECTED", 0)) << h.transcript();
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  }
}

// A working order of another client id (the configured one, still held by the gateway) is
// one whose news this connection never hears: the program asks for the gateway's list
// again, at the pauses it uses for a list that was not whole, until the order no longer
// works, so a fill made elsewhere shows. The status says which client id the connection
// is. Connected under the configured id (the control), the order is this connection's own
// and nothing more is asked.
TEST_F(IbkrTruthE2E, AWorkingOrderOfAnotherClientIdIsAskedForUntilItEnds) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "client 7 held: connected as client 8" : "connected as client 7");
    restart();
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["open_orders"] = {order_item("open_order", 1000, 880001, 7, "Submitted"),
                               order_item("order_status", 1000, 880001, 7, "Submitted")};
    if (held) scenario["refuse_client_ids"] = {7};
    // The order fills quietly: from a connection's fourth listing on the gateway holds it
    // as completed.
    scenario["relisted"] = {{"after", 3},
                            {"open_orders", Json::array()},
                            {"completed_orders",
                             {{{"symbol", "AAPL"}, {"perm_id", 880001}, {"status", "Filled"},
                               {"filled_quantity", "10"}, {"total_quantity", "10"}, {"account", "DU111"}}}}};
    configured_client_id = 7;
    start(scenario, 176, {}, 300ms);
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    const int conn = held ? 2 : 1;  // the refused connection is the first
    EXPECT_EQ(start_client_id(*gateway, conn), held ? "8" : "7");
    EXPECT_EQ(statuses(0), std::vector<std::string>{held ? "IBKR: Connected as client 8: client 7 is still held by "
                                                           "the gateway; its orders can be cancelled after a "
                                                           "reconnect as client 7"
                                                         : "IBKR: Connected"});
    ASSERT_TRUE(page_shows("880001", "WORKING"));
    // Each listing asked again holds the order unchanged until it filled: the log writes a
    // row only when the order changed, once for each version of it the page was shown.
    const auto db = home / "config" / "kestrova2" / "orders.db";
    const auto changes = [&](const std::string& order_id) {
      const auto shown = shown_versions(order_id);
      std::int64_t count = 0;
      for (std::size_t i = 0; i < shown.size(); ++i) count += i == 0 || shown[i] != shown[i - 1] ? 1 : 0;
      return count;
    };
    if (held) {
      EXPECT_TRUE(page_shows("880001", "FILLED")) << h.transcript();
      EXPECT_GE(requests_on(conn, 16), 4u);
      EXPECT_TRUE(eventually([&] {
        return h.stderr_text().find("[orders] nothing left to learn from the broker's order list: it is no longer "
                                    "asked for\n") != std::string::npos;
      })) << h.transcript();
      ASSERT_TRUE(logged("880001", "FILLED").has_value());
      EXPECT_EQ(rows_written(db), changes("880001")) << h.transcript();
      EXPECT_LT(changes("880001"), static_cast<std::int64_t>(requests_on(conn, 16)));
    } else {
      // The gateway is asked whether it is alive once it has said nothing for 5 s: after
      // the connect, a listing asked again at those pauses would have come several times
      // before such a silence.
      const auto probes = gateway->received(49).size();
      ASSERT_GT(gateway->wait_for(49, probes + 1, 30s).size(), probes) << h.transcript();
      EXPECT_EQ(requests_on(conn, 16), 2u);  // the connect's and its first refresh's
      EXPECT_FALSE(any_shown_with("FILLED", 0));
      EXPECT_EQ(rows_written(db), changes("880001"));
    }
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
  }
}

// After a restart, a later word of an order changes only what it says. Order A filled whole
// at 190.20 as client 7 in the earlier run; however its later word comes (the completed
// orders listing, which carries no fill price, client id, order id or remaining quantity;
// an open orders listing's record without its status; a status on the stream of the order
// the connect listed as completed, whose record names no client id; the order's record on
// the stream without its status), its fill price, client id, ids and quantities stay as
// known, in the state the page is sent and in the order log, which gets no row for it.
TEST_F(IbkrTruthE2E, AfterARestartALaterWordOfAnOrderChangesOnlyWhatItSays) {
  const Json completed_a{{"symbol", "AAPL"},    {"perm_id", 880001},    {"status", "Filled"},
                         {"action", "BUY"},     {"total_quantity", "10"}, {"filled_quantity", "10"},
                         {"order_type", "LMT"}, {"lmt_price", "190.25"}, {"account", "DU111"}};
  auto record_a = order_item("open_order", 1000, 880001, kEarlierClientId, "Filled");
  record_a["lmt_price"] = "190.25";
  const Json status_a{{"type", "order_status"}, {"order_id", 1000},   {"perm_id", 880001},
                      {"client_id", kEarlierClientId}, {"status", "Filled"}, {"filled", "10"},
                      {"remaining", "0"},      {"avg_fill_price", 190.20}};
  struct Case {
    const char* source;
    Json open;       // the connect's listings
    Json completed;
    Json on_stream;  // what the stream brings of A afterwards
  };
  const std::vector<Case> cases{
      {"the completed orders listing", Json::array(), {completed_a}, Json::array()},
      {"an open orders listing's record without its status", {record_a}, Json::array(), Json::array()},
      {"a status on the stream of the order listed as completed", Json::array(), {completed_a}, {status_a}},
      {"the order's record on the stream", Json::array(), Json::array(), {record_a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    restart();
    const auto earlier = trade_an_earlier_run(home);
    ASSERT_FALSE(earlier.has_value()) << *earlier;
    const auto db = home / "config" / "kestrova2" / "orders.db";
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["next_valid_id"] = 2000;
    scenario["open_orders"] = c.open;
    scenario["completed_orders"] = c.completed;
    // The stream's word comes behind the answer to an order of this run.
    Json word = works_as(880010);
    for (const auto& item : c.on_stream) word.push_back(item);
    scenario["place_script_by_symbol"] = {{"AMD", word}, {"TSLA", works_as(880011)}};
    configured_client_id = kEarlierClientId;
    start(scenario);
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    if (!c.on_stream.empty()) {
      const auto before = shown_versions("880001").size();
      ASSERT_TRUE(h.call("place_order", limit_order("AMD", "BUY", 1, 150.0)).contains("ok")) << h.transcript();
      ASSERT_TRUE(eventually([&] { return shown_versions("880001").size() > before; })) << h.transcript();
    }
    const auto shown = shown_versions("880001");
    ASSERT_FALSE(shown.empty()) << h.transcript();
    // An order placed now: once its row is in the log, whatever A's word made the log write
    // is there too (the log writes in the order it is handed rows).
    ASSERT_TRUE(h.call("place_order", limit_order("TSLA", "BUY", 1, 200.0)).contains("ok")) << h.transcript();
    ASSERT_TRUE(logged("880011", "WORKING").has_value()) << h.transcript();
    const auto day = order_logger::query_account_day_at(db, "DU111");
    ASSERT_TRUE(day.has_value()) << day.error();
    std::vector<Json> rows;
    for (const auto& o : *day) {
      if (o.orderId == "880001") rows.push_back(Json::parse(kestrova_core::types::to_json_text(o)));
    }
    ASSERT_FALSE(rows.empty());
    for (const auto& [where, a] : {std::pair{"the state", shown.back()}, std::pair{"the order log", rows.back()}}) {
      SCOPED_TRACE(where);
      EXPECT_EQ(a["status"], "FILLED");
      EXPECT_EQ(a["averagePrice"], 190.20);
      EXPECT_EQ(a["clientId"], kEarlierClientId);
      EXPECT_EQ(a["orderId"], "880001");
      EXPECT_EQ(a["orderChainId"], "880001");
      EXPECT_EQ(a["clientOrderId"], "1000");
      EXPECT_EQ(a["quantity"], 10.0);
      EXPECT_EQ(a["filledQuantity"], 10.0);
      EXPECT_EQ(a["remainingQuantity"], 0.0);
      EXPECT_EQ(a["instrument"], "AAPL");
    }
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
    EXPECT_TRUE(h.end().clean()) << h.end().text() << "\n" << h.transcript();
  }
}

// The day's orders as get_session_orders answers them after a restart, newest logging first,
// each with what it says: before any session, the whole day's; then the current account's,
// the earlier run's ended orders among them, never another account's; after an account
// switch, that account's. The account the earlier run traded on keeps its orders' fill
// prices and client id whether the connect names it or `switch_account` reaches it, while
// the gateway lists them as completed orders, which carry neither.
TEST_F(IbkrTruthE2E, AfterARestartTheDaysOrdersAreTheCurrentAccounts) {
  // What a row of the day says: its ids, status, what filled and at what price, the client id.
  const auto row = [](const Json& o) {
    return fmt::format("{} {} {} filled {} at {} client {}", o.value("orderId", ""), o.value("status", ""),
                       o.value("instrument", ""), o.value("filledQuantity", Json()).dump(),
                       o.value("averagePrice", Json()).dump(), o.value("clientId", Json()).dump());
  };
  using Rows = std::vector<std::string>;
  const Rows of_du111{"880002 CANCELLED MSFT filled 0.0 at null client 7",
                      "880001 FILLED AAPL filled 10.0 at 190.2 client 7"};
  const Rows of_du222{"880003 FILLED NVDA filled 3.0 at 120.5 client 7"};
  const Rows whole_day{of_du222[0], of_du111[0], of_du111[1]};
  struct Case {
    const char* how;
    const char* connect_as;
    const char* switch_to;
    Rows first, then;
  };
  const std::vector<Case> cases{
      {"named by the connect", "DU111", "DU222", of_du111, of_du222},
      {"reached by switch_account", "DU222", "DU111", of_du222, of_du111},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    restart();
    const auto earlier = trade_an_earlier_run(home);
    ASSERT_FALSE(earlier.has_value()) << *earlier;
    // The gateway lists A among the day's completed orders, whichever account is asked for,
    // with the time it completed (after the earlier run first saw it) and without its price.
    const auto completed = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1s;
    const Json completed_a{{"symbol", "AAPL"},       {"perm_id", 880001},
                           {"status", "Filled"},     {"action", "BUY"},
                           {"total_quantity", "10"}, {"filled_quantity", "10"},
                           {"order_type", "LMT"},    {"lmt_price", "190.25"},
                           {"account", "DU111"},     {"completed_time", tws_utc_time(completed)}};
    auto scenario = gateway_scenario();
    scenario.erase("place_replies");
    scenario["open_orders"] = Json::array();
    scenario["completed_orders"] = {completed_a};
    configured_client_id = kEarlierClientId;
    configured_account = c.connect_as;
    start(scenario);
    auto& h = *harness;
    const auto day = [&] {
      Rows out;
      const auto reply = h.call("get_session_orders");
      for (const auto& o : reply.value("ok", Json::array())) out.push_back(row(o));
      return out;
    };
    EXPECT_EQ(day(), whole_day);
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(day(), c.first);
    EXPECT_EQ(h.call("switch_account", {{"accountId", c.switch_to}})["ok"], nullptr);
    EXPECT_EQ(day(), c.then);
    // Kept after a disconnect: the trading state still names the account.
    EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
    EXPECT_EQ(day(), c.then);
    EXPECT_TRUE(h.end().clean()) << h.end().text() << "\n" << h.transcript();
    // Once the order log has written all it was handed, the day it holds for that account is
    // the same, and the page was shown A as it is known whenever it was shown A.
    const auto logged = order_logger::query_day_orders_at(home / "config" / "kestrova2" / "orders.db", c.switch_to);
    ASSERT_TRUE(logged.has_value()) << logged.error();
    Rows rows;
    for (const auto& o : *logged) rows.push_back(row(Json::parse(kestrova_core::types::to_json_text(o))));
    EXPECT_EQ(rows, c.then);
    const auto shown = shown_versions("880001");
    EXPECT_FALSE(shown.empty());
    for (const auto& a : shown) EXPECT_EQ(row(a), of_du111[1]);
  }
}

// The stream's last line says who ended the session: this program, on the trader's
// Disconnect, or the gateway, closing the connection.
TEST_F(IbkrTruthE2E, TheStreamsLastLineSaysWhoEndedTheSession) {
  for (const bool trader : {true, false}) {
    SCOPED_TRACE(trader ? "Disconnect" : "the gateway hangs up");
    restart();
    start(gateway_scenario());
    auto& h = *harness;
    ASSERT_NO_FATAL_FAILURE(connect());
    if (trader) {
      EXPECT_EQ(h.call("disconnect_broker")["ok"], nullptr);
    } else {
      gateway->hang_up();
      ASSERT_TRUE(lost(10s).has_value());
    }
    const std::string said =
        trader ? "[stream] Broker streaming channel disconnected (closed by this program: the trader asked to "
                 "disconnect)\n"
               : "[stream] Broker streaming channel disconnected (server closed connection)\n";
    EXPECT_TRUE(eventually([&] { return h.stderr_text().find(said) != std::string::npos; })) << h.stderr_text();
    EXPECT_EQ(h.stderr_text().find(trader ? "(server closed connection)" : "closed by this program"),
              std::string::npos)
        << h.stderr_text();
  }
}

}  // namespace
}  // namespace kestrova2::harness_support
