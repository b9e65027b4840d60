// One order, one row: the order log replaces a row only by a later word about the same
// order, through the command harness against the fake TWS gateway and the fake DXtrade
// server, each as rough as the real one: a gateway restarted with a fresh counter hands out
// its order ids again, and a DXtrade server pushes the account's whole list of orders at
// every change, lists that can cross on their way.
#include "app/src/trading/latest_orders.h"
#include "app/src/trading/order_log.h"
#include "core/src/config.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using kestrova_core::types::Order;
using FakeJson = kestrova_test::FakeDxtradeServer::Json;

constexpr const char* kIbAccount = "DU111";
constexpr const char* kDxAccount = "default:D111";

Json limit_order(const char* symbol, double price) {
  return Json{{"symbol", symbol}, {"side", "BUY"},          {"orderType", "LIMIT"}, {"quantity", 5},
              {"price", price},   {"stopPrice", nullptr}, {"tif", "DAY"}};
}

// The order with this chain id in a "state-update" line shows this status.
bool shows(const Json& line, const std::string& chain_id, const std::string& status) {
  if (!line.contains("event") || line["event"] != "state-update") return false;
  for (const auto& o : line["payload"]["state"]["orders"]) {
    if (o.value("orderChainId", "") == chain_id && o.value("status", "") == status) return true;
  }
  return false;
}

// Every row the order log holds of an account today, oldest logging first.
std::vector<Order> rows_of(const std::filesystem::path& home, const char* account) {
  auto day = order_logger::query_account_day_at(home / "config" / "kestrova2" / "orders.db", account);
  EXPECT_TRUE(day.has_value()) << day.error();
  return day ? *day : std::vector<Order>{};
}

// An order as a line of a check shows it.
std::string text_of(const Order& o) { return kestrova_core::types::to_json_text(o); }

// ---- Interactive Brokers: an id handed out again --------------------------------------------

// What became of the earlier order of order id 1000.
enum class Earlier {
  NeverAnswered,  // sent to a gateway that never answered it: logged as sent, its end not known
  Refused,        // refused by the gateway with error 201: logged as rejected
  Filled,         // given its permanent id by the gateway, and filled
};

struct ReusedIdCase {
  const char* name;
  Earlier earlier;
  bool restarted;  // the gateway was restarted at the same next id before the new order
  // The clock stands still: the new order goes out in the earlier one's millisecond.
  bool set_back = false;
};

// The time every order is logged as sent at, while it is in the environment of a harness
// started meanwhile: a clock that stands still, or one set back onto an earlier send.
class StandingClock {
 public:
  explicit StandingClock(bool on) : on_(on) {
    if (on_) ::setenv("KESTROVA_HARNESS_FROZEN_CLOCK_MS", "1767225600123", 1);
  }
  ~StandingClock() {
    if (on_) ::unsetenv("KESTROVA_HARNESS_FROZEN_CLOCK_MS");
  }
  StandingClock(const StandingClock&) = delete;
  StandingClock& operator=(const StandingClock&) = delete;

 private:
  bool on_;
};

void PrintTo(const ReusedIdCase& c, std::ostream* os) { *os << c.name; }

constexpr int kPermId = 880100;  // the new order's permanent id

// A gateway whose next order id is 1000: an order of REJ is refused with error 201, one of
// MSFT is taken and works, one of FIL is taken and fills; with `silent`, no order is ever
// answered.
Json gateway(bool silent) {
  Json scenario{{"accounts", {kIbAccount}},
                {"next_valid_id", 1000},
                {"open_orders", Json::array()},
                {"place_script_by_symbol",
                 {{"REJ", Json::array({{{"type", "error"},
                                        {"code", 201},
                                        {"text", "Order rejected - reason:Insufficient buying power"}}})},
                  {"MSFT", Json::array({{{"type", "open_order"}, {"perm_id", kPermId}, {"status", "Submitted"}},
                                        {{"type", "order_status"},
                                         {"perm_id", kPermId},
                                         {"status", "Submitted"},
                                         {"filled", "0"},
                                         {"remaining", "5"}}})},
                  {"FIL", Json::array({{{"type", "open_order"}, {"perm_id", kPermId - 1}, {"status", "Submitted"}},
                                       {{"type", "order_status"},
                                        {"perm_id", kPermId - 1},
                                        {"status", "Filled"},
                                        {"filled", "5"},
                                        {"remaining", "0"},
                                        {"avg_fill_price", 20.5}}})}}}};
  if (silent) scenario["silent"] = {3};
  return scenario;
}

// A home of its own for the harnesses of one test, removed after it.
class FreshHome : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::filesystem::path home = fresh_dir("orders-once-e2e");
};

class ReusedOrderId : public FreshHome, public ::testing::WithParamInterface<ReusedIdCase> {};

// A gateway restarted with a fresh counter names its next order 1000 again: the new order's
// row as sent and the gateway's report of it never take the earlier order's row, in the file
// and in what `get_session_orders` answers, also when the new order goes out in the earlier
// one's millisecond (the clock set back); each order is there once. The control: the same
// gateway goes on and names the next order 1001.
TEST_P(ReusedOrderId, AnIdTheGatewayHandsOutAgainNamesANewOrder) {
  const ReusedIdCase& c = GetParam();
  const StandingClock clock(c.set_back);
  std::optional<FakeGateway> first(std::in_place, 176, gateway(c.earlier == Earlier::NeverAnswered));
  const int port = first->port();
  write_ibkr_settings(home / "config", first->address(), kIbAccount);

  // The earlier run: order 1000, never answered or refused.
  {
    Harness harness(home);
    ASSERT_EQ(harness.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness.transcript();
    if (c.earlier == Earlier::NeverAnswered) {
      harness.send(Json{{"cmd", "place_order"}, {"args", limit_order("MSFT", 410.5)}, {"id", "p"}, {"nowait", true}});
      ASSERT_TRUE(eventually([&] { return !first->received(3).empty(); })) << harness.transcript();
    } else if (c.earlier == Earlier::Filled) {
      const auto placed = harness.call("place_order", limit_order("FIL", 20.5));
      ASSERT_EQ(placed.value("ok", Json()), "Order 1000 submitted") << placed.dump();
      ASSERT_TRUE(harness.wait_line([](const Json& l) { return shows(l, std::to_string(kPermId - 1), "FILLED"); }))
          << harness.transcript();
    } else {
      const auto placed = harness.call("place_order", limit_order("REJ", 10.5));
      ASSERT_EQ(placed.value("ok", Json()), "Order 1000 submitted") << placed.dump();
      ASSERT_TRUE(harness.wait_line([](const Json& l) { return shows(l, "1000", "REJECTED"); }))
          << harness.transcript();
    }
    const Ending ended = harness.end(SIGTERM);
    ASSERT_TRUE(ended.clean()) << "the earlier run " << ended.text() << "\n" << harness.stderr_text();
  }
  const auto earlier = rows_of(home, kIbAccount);
  ASSERT_EQ(earlier.size(), 1u);
  const Order before = earlier[0];
  ASSERT_EQ(before.clientOrderId, "1000");
  const char* ended_as[] = {"UNKNOWN", "REJECTED", "FILLED"};
  ASSERT_EQ(before.status, ended_as[static_cast<int>(c.earlier)]) << text_of(before);

  // The gateway restarted where it listened, at the same next id (or the same one going on).
  std::optional<FakeGateway> second;
  if (c.restarted) {
    first.reset();
    second.emplace(176, gateway(false), port);
    ASSERT_EQ(second->port(), port);
  }
  FakeGateway& now = c.restarted ? *second : *first;
  Harness harness(home);
  ASSERT_EQ(harness.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness.transcript();
  const auto placed = harness.call("place_order", limit_order("MSFT", 411.5));
  ASSERT_TRUE(placed.contains("ok")) << placed.dump();
  const std::string sent_as = now.received(3).back()["parsed"]["orderId"].get<std::string>();
  EXPECT_EQ(sent_as, c.restarted ? "1000" : "1001");
  ASSERT_TRUE(harness.wait_line([&](const Json& l) { return shows(l, std::to_string(kPermId), "WORKING"); }))
      << harness.transcript();
  const Json listed = harness.call("get_session_orders").value("ok", Json::array());
  const Ending ended = harness.end();
  EXPECT_TRUE(ended.clean()) << "the harness " << ended.text() << "\n" << harness.stderr_text();

  // In the file: the earlier order's row as it was, and the new order's, once.
  const auto rows = rows_of(home, kIbAccount);
  std::vector<Order> of_earlier;
  std::vector<Order> of_new;
  for (const auto& row : rows) {
    (row.orderId == before.orderId && row.clientOrderId == "1000" ? of_earlier : of_new).push_back(row);
  }
  ASSERT_EQ(of_earlier.size(), 1u) << "the earlier order's row is gone or doubled";
  EXPECT_EQ(of_earlier[0], before) << text_of(of_earlier[0]);
  ASSERT_EQ(of_new.size(), 1u) << "the new order stands more than once";
  EXPECT_EQ(of_new[0].orderId, std::to_string(kPermId)) << text_of(of_new[0]);
  EXPECT_EQ(of_new[0].status, "WORKING");
  EXPECT_EQ(of_new[0].clientOrderId, sent_as);

  // What the windows read: both orders, each once, the earlier one as it ended.
  std::map<std::string, int> seen;
  for (const auto& o : listed) seen[o.value("orderId", "?") + "/" + o.value("status", "?")] += 1;
  const std::map<std::string, int> want{{std::string(*before.orderId) + "/" + *before.status, 1},
                                        {std::to_string(kPermId) + "/WORKING", 1}};
  EXPECT_EQ(seen, want) << listed.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReusedOrderId,
    ::testing::Values(ReusedIdCase{"never_answered_gateway_restarted", Earlier::NeverAnswered, true},
                      ReusedIdCase{"refused_201_gateway_restarted", Earlier::Refused, true},
                      ReusedIdCase{"refused_201_same_gateway_goes_on", Earlier::Refused, false},
                      ReusedIdCase{"filled_gateway_restarted_clock_set_back", Earlier::Filled, true, true}),
    [](const ::testing::TestParamInfo<ReusedIdCase>& case_info) { return std::string(case_info.param.name); });

// ---- DXtrade: whole lists that cross, and a cancel's mark ------------------------------------

class DxtradeOrderLog : public ::testing::Test {
 protected:
  void start(const FakeJson& flow) {
    server.emplace(FakeJson{{"username", "trader-7"},
                            {"password", "S3cr3t"},
                            {"accounts", FakeJson::array({FakeJson{{"id", kDxAccount},
                                                                    {"accountCode", "D111"},
                                                                    {"paperMoney", true},
                                                                    {"currency", "USD"}}})},
                            {"push_on_open", FakeJson::array({FakeJson{{"accounts", true}}})},
                            {"order_flow", flow}});
    ASSERT_TRUE(kestrova_core::config::save_credentials("trader-7", "S3cr3t").has_value());
    const auto dir = home / "config" / "kestrova2";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.toml") << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << server->base_url()
                                       << "/\"\ngateway_address = \"\"\n\n[account]\nid = \"" << kDxAccount << "\"\n";
    harness.emplace(home, /*session_bus=*/true);
    ASSERT_EQ(harness->call("connect_broker", Json::object(), 60s)["ok"], nullptr) << harness->transcript();
  }
  void TearDown() override {
    harness.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // A "state-update" whose orders of these chain ids all show this status arrives.
  bool state_shows(const std::vector<std::string>& ids, const std::string& status) {
    return harness
        ->wait_line(
            [&](const Json& l) {
              return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return shows(l, id, status); });
            },
            20s)
        .has_value();
  }

  std::filesystem::path home = fresh_dir("orders-once-dx-e2e");
  std::optional<kestrova_test::FakeDxtradeServer> server;
  std::optional<Harness> harness;
};

// 20 working orders cancelled at once (with 5 orders placed among the cancels), the server
// pushing the whole list at every change, lists that cross on their way: every cancelled
// order's newest row is the server's last word (CANCELED), no row of a version is written
// after a later version's, and `get_session_orders` gives each order's newest word first.
TEST_F(DxtradeOrderLog, ABurstOfCancelsWithCrossingListsLogsEachOrdersNewestWordLast) {
  ASSERT_NO_FATAL_FAILURE(start(FakeJson{{"push_jitter_ms", 40}}));
  constexpr int kCancelled = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kCancelled; ++i) {
    const auto placed = harness->call("place_order", limit_order("AAPL", 150.0 + i));
    ASSERT_TRUE(placed.contains("ok")) << placed.dump();
    ids.push_back(std::to_string(900001 + i));
  }
  ASSERT_TRUE(state_shows(ids, "WORKING")) << harness->transcript();
  for (int i = 0; i < kCancelled; ++i) {
    harness->send(Json{{"cmd", "cancel_order"}, {"args", {{"orderChainId", ids[i]}}}, {"id", "c" + ids[i]},
                       {"nowait", true}});
    if (i % 4 == 0) {
      harness->send(Json{{"cmd", "place_order"}, {"args", limit_order("MSFT", 400.0 + i)}, {"id", "p" + ids[i]},
                         {"nowait", true}});
    }
  }
  // Every cancel and order answered, and the server's lists of the cancels all sent.
  ASSERT_TRUE(eventually([&] {
    const auto lines = harness->lines();
    return std::count_if(lines.begin(), lines.end(), [](const Json& l) { return l.contains("reply"); }) >=
           1 + kCancelled + kCancelled + 5;
  }, 30s)) << harness->transcript();
  EXPECT_TRUE(state_shows(ids, "CANCELED")) << harness->transcript();
  const Json listed = harness->call("get_session_orders").value("ok", Json::array());
  const Ending ended = harness->end();
  EXPECT_TRUE(ended.clean()) << "the harness " << ended.text() << "\n" << harness->stderr_text();

  // The file, in the order it was written: each order's versions only ever go up, and a
  // cancelled order's last row is CANCELED.
  std::map<std::string, std::vector<std::string>> written;
  std::map<std::string, std::int64_t> highest;
  for (const auto& row : rows_of(home, kDxAccount)) {
    const std::string id = row.orderId.value_or("?");
    if (row.version) {
      EXPECT_GE(*row.version, highest[id]) << "an older version written after a newer one: " << text_of(row);
      highest[id] = std::max(highest[id], *row.version);
    }
    written[id].push_back(row.status.value_or("?"));
  }
  std::vector<std::string> not_last;
  for (const auto& id : ids) {
    if (written[id].empty() || written[id].back() != "CANCELED") not_last.push_back(id);
  }
  EXPECT_TRUE(not_last.empty()) << not_last.size() << " cancelled orders' newest row is not CANCELED, e.g. "
                                << (not_last.empty() ? "" : not_last[0]);
  // As the windows read it: each order's first entry is its newest word.
  std::map<std::string, std::string> first_word;
  for (const auto& o : listed) first_word.try_emplace(o.value("orderId", "?"), o.value("status", "?"));
  for (const auto& id : ids) EXPECT_EQ(first_word[id], "CANCELED") << "order " << id << "\n" << listed.dump();
}

// The server's final word on a cancelled order is its version 2: version 1's row still says
// what the server said of it (WORKING), the cancel's mark is gone, and the day lists the
// order's versions newest first.
TEST_F(DxtradeOrderLog, ACancelWhoseFinalWordIsVersion2LeavesVersion1AsTheServerSaidIt) {
  ASSERT_NO_FATAL_FAILURE(start(FakeJson::object()));
  ASSERT_TRUE(harness->call("place_order", limit_order("AAPL", 150.25)).contains("ok"));
  ASSERT_TRUE(state_shows({"900001"}, "WORKING")) << harness->transcript();
  const auto cancelled = harness->call("cancel_order", {{"orderChainId", "900001"}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  ASSERT_TRUE(state_shows({"900001"}, "CANCELED")) << harness->transcript();
  const Json listed = harness->call("get_session_orders").value("ok", Json::array());
  const Ending ended = harness->end();
  EXPECT_TRUE(ended.clean()) << "the harness " << ended.text() << "\n" << harness->stderr_text();

  std::vector<std::string> rows;
  for (const auto& row : rows_of(home, kDxAccount)) {
    rows.push_back(row.orderId.value_or("?") + " v" + (row.version ? std::to_string(*row.version) : "-") + " " +
                   row.status.value_or("?"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"900001 v1 WORKING", "900001 v2 CANCELED"}));
  std::vector<std::string> read;
  for (const auto& o : listed) {
    read.push_back(o.value("orderId", "?") + " v" + (o.contains("version") ? o["version"].dump() : "-") + " " +
                   o.value("status", "?"));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"900001 v2 CANCELED", "900001 v1 WORKING"}));
}

// ---- Two programs on one file ---------------------------------------------------------------

// A gateway of its own for each program, numbering its orders from 1000: the order of RKn is
// taken and given the permanent id `perm_base` + n.
Json own_gateway(int perm_base, int orders) {
  Json scripts = Json::object();
  for (int i = 0; i < orders; ++i) {
    scripts["RK" + std::to_string(i)] =
        Json::array({{{"type", "open_order"}, {"perm_id", perm_base + i}, {"status", "Submitted"}},
                     {{"type", "order_status"}, {"perm_id", perm_base + i}, {"status", "Submitted"},
                      {"filled", "0"}, {"remaining", "5"}}});
  }
  return Json{{"accounts", {kIbAccount}},
              {"next_valid_id", 1000},
              {"open_orders", Json::array()},
              {"place_script_by_symbol", scripts}};
}

class TwoProgramsOnOneFile : public FreshHome, public ::testing::WithParamInterface<bool> {};

// Two programs on one configuration folder, so one orders.db, each with its own gateway that
// numbers its orders from 1000, place their orders at once, with a clock that stands still
// (both of a pair go out in one millisecond) and with the real one: every order is in the
// file once, as its gateway last reported it, and a program lists all of them.
TEST_P(TwoProgramsOnOneFile, EveryOrderBothPlaceAtOnceHasARowOfItsOwn) {
  constexpr int kRounds = 10;
  const StandingClock clock(GetParam());
  FakeGateway gateway_a(176, own_gateway(810000, kRounds));
  FakeGateway gateway_b(176, own_gateway(820000, kRounds));
  // Each program reads the settings as it starts: the first is pointed at its gateway before
  // the second's are written.
  write_ibkr_settings(home / "config", gateway_a.address(), kIbAccount);
  Harness a(home, false, "a");
  ASSERT_EQ(a.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << a.transcript();
  write_ibkr_settings(home / "config", gateway_b.address(), kIbAccount);
  Harness b(home, false, "b");
  ASSERT_EQ(b.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << b.transcript();

  std::set<std::string> placed;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = std::to_string(i);
    const Json order = limit_order(("RK" + id).c_str(), 10.0 + i);
    a.send(Json{{"cmd", "place_order"}, {"args", order}, {"id", "a" + id}, {"nowait", true}});
    b.send(Json{{"cmd", "place_order"}, {"args", order}, {"id", "b" + id}, {"nowait", true}});
    for (const auto& [h, prefix, perm] : {std::tuple{&a, "a", 810000 + i}, std::tuple{&b, "b", 820000 + i}}) {
      const auto reply = h->wait_line([&](const Json& l) { return l.contains("reply") && l["id"] == prefix + id; }, 20s);
      ASSERT_TRUE(reply.has_value()) << h->transcript();
      ASSERT_EQ(reply->value("ok", Json()), "Order " + std::to_string(1000 + i) + " submitted") << reply->dump();
      ASSERT_TRUE(h->wait_line([&](const Json& l) { return shows(l, std::to_string(perm), "WORKING"); }, 20s))
          << h->transcript();
      placed.insert(std::to_string(perm));
    }
  }
  // What the first lists once the second has ended (and so written all it was handed).
  const Ending b_ended = b.end();
  EXPECT_TRUE(b_ended.clean()) << "the second harness " << b_ended.text() << "\n" << b.stderr_text();
  const Json listed = a.call("get_session_orders").value("ok", Json::array());
  const Ending a_ended = a.end();
  EXPECT_TRUE(a_ended.clean()) << "the first harness " << a_ended.text() << "\n" << a.stderr_text();

  std::map<std::string, int> rows;
  for (const auto& row : rows_of(home, kIbAccount)) {
    rows[row.orderId.value_or("?") + "/" + row.status.value_or("?")] += 1;
  }
  std::map<std::string, int> want;
  for (const auto& perm : placed) want[perm + "/WORKING"] = 1;
  EXPECT_EQ(rows, want);
  std::map<std::string, int> seen;
  for (const auto& o : listed) seen[o.value("orderId", "?") + "/" + o.value("status", "?")] += 1;
  EXPECT_EQ(seen, want) << listed.dump();
}

INSTANTIATE_TEST_SUITE_P(Clocks, TwoProgramsOnOneFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& clock_case) {
                           return std::string(clock_case.param ? "clock_stands_still" : "real_clock");
                         });

// ---- A file a newer version wrote -------------------------------------------------------------

// The order history of a newer version (a later layout) is left as it is, byte for byte, and
// nothing is made beside it; the program says so as it starts, on the console and in what the
// status bar shows, and trades on without logging.
using OrderHistoryOfANewerVersion = FreshHome;

TEST_F(OrderHistoryOfANewerVersion, IsLeftAsItIsAndSaidAtStart) {
  const auto db = home / "config" / "kestrova2" / "orders.db";
  FakeGateway gateway_a(176, gateway(false));
  write_ibkr_settings(home / "config", gateway_a.address(), kIbAccount);
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const int rc = sqlite3_exec(conn,
                                "PRAGMA user_version = 2; CREATE TABLE order_log (things); "
                                "INSERT INTO order_log VALUES ('kept');",
                                nullptr, nullptr, nullptr);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  const std::string before = read_file(db);
  ASSERT_FALSE(before.empty());
  const std::string notice = "Order history " + db.string() +
                             " not used: it was written by a newer version of the program (its layout 2, this "
                             "version's 1). It is left as it is: orders are not logged and no earlier orders are "
                             "listed.";
  {
    Harness h(home);
    EXPECT_EQ(h.call("get_ui_settings").value("ok", Json::object()).value("settings_notice", Json()), notice);
    EXPECT_NE(h.stderr_text().find("[warning] " + notice), std::string::npos) << h.stderr_text();
    ASSERT_EQ(h.call("connect_broker", Json::object(), 60s)["ok"], nullptr) << h.transcript();
    const auto placed = h.call("place_order", limit_order("MSFT", 410.5));
    ASSERT_EQ(placed.value("ok", Json()), "Order 1000 submitted") << placed.dump();
    ASSERT_TRUE(h.wait_line([](const Json& l) { return shows(l, std::to_string(kPermId), "WORKING"); }))
        << h.transcript();
    EXPECT_EQ(h.call("get_session_orders").value("error", Json()), notice);
    const Ending ended = h.end();
    EXPECT_TRUE(ended.clean()) << "the harness " << ended.text() << "\n" << h.stderr_text();
    EXPECT_NE(h.stderr_text().find("[order-logger] thread error: " + notice), std::string::npos) << h.stderr_text();
  }
  EXPECT_TRUE(read_file(db) == before) << "the file changed";
  for (const auto* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(db.string() + suffix)) << suffix;
  }
}

}  // namespace
}  // namespace kestrova2::harness_support
