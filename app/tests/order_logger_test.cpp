#include "app/src/order_logger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace kestrova2::order_logger;
using kestrova_core::types::Order;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
  Order o;
  o.account = "DU1";
  o.orderId = std::move(id);
  o.orderChainId = o.orderId;
  o.version = version;
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.status = std::move(status);
  o.quantity = 10;
  o.limitPrice = 150.25;
  return o;
}

// Runs SQL through the sqlite3 command-line tool, as an outside inspector would.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// Waits until `ready` holds, up to a generous limit (the logger is asynchronous).
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

class OrderLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-orderlog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = dir_ / "nested" / "orders.db";
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!captured_) ::testing::internal::GetCapturedStderr();
    fs::remove_all(dir_);
  }
  // Stops capturing and returns what the logger wrote; waits for its last line.
  std::string stop_and_collect(OrderLogger& logger) {
    logger.shutdown();
    // The thread writes "shutting down" last; give it the time it needs.
    std::string err;
    eventually([&] {
      err = read_capture_file();
      return err.find("[order-logger] shutting down\n") != std::string::npos;
    });
    captured_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  std::string read_capture_file() {
    // gtest captures into a temp file; peeking through /proc keeps the capture running.
    std::ifstream in("/proc/self/fd/2");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int rows(const std::string& where = "1") {
    auto out = sqlite_cli(db_, "SELECT count(*) FROM orders WHERE " + where + ";");
    return std::atoi(out.c_str());
  }

  fs::path dir_;
  fs::path db_;
  bool captured_ = false;
};

}  // namespace

TEST_F(OrderLoggerTest, SchemaWalColumnsAndReplaceRule) {
  auto logger = OrderLogger::start(db_);
  ASSERT_TRUE(logger.has_value());
  Order full = order("7", 3);
  full.finalStatus = true;
  full.tif = std::nullopt;
  full.timeInForce = "GTC";
  Order not_final = order("8", std::nullopt);
  not_final.finalStatus = false;
  logger->log_orders("DU1", {});  // nothing sent
  logger->log_orders("DU1", {order("7", 3, "PENDING"), not_final});
  logger->log_orders("", {full, order(std::nullopt, 1)});
  logger->log_orders("DU1", {not_final, not_final});
  const std::string err = stop_and_collect(*logger);
  EXPECT_EQ(err, "[order-logger] started, db=" + db_.string() + "\n[order-logger] shutting down\n");

  EXPECT_EQ(sqlite_cli(db_, "PRAGMA journal_mode;"), "wal\n");
  // One row for ("7", 3): the second logging replaced the first and took a new id.
  EXPECT_EQ(sqlite_cli(db_, "SELECT id, account_id, status, final_status, tif FROM orders WHERE order_id='7';"),
            "3||WORKING|1|\n");
  // No version: every logging adds a row.
  EXPECT_EQ(rows("order_id='8'"), 3);
  EXPECT_EQ(rows("order_id IS NULL"), 1);
  EXPECT_EQ(sqlite_cli(db_, "SELECT DISTINCT final_status FROM orders WHERE order_id='8';"), "0\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT quote(final_status) FROM orders WHERE order_id IS NULL;"), "NULL\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT account_id, order_chain_id, version, instrument, side, order_type, quantity, "
                            "limit_price, quote(average_price) FROM orders WHERE order_id='7';"),
            "|7|3|AAPL|BUY|LIMIT|10.0|150.25|NULL\n");
  EXPECT_NE(sqlite_cli(db_, "SELECT raw_json FROM orders WHERE order_id='7';").find(R"("timeInForce":"GTC")"),
            std::string::npos);

  // Read back through our reader: today's orders, all of them.
  auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value()) << today.error();
  EXPECT_EQ(today->size(), 5u);
}

TEST_F(OrderLoggerTest, SessionQueryNewestFirstSkipsBadRowsAndOtherDays) {
  auto logger = OrderLogger::start(db_);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", std::nullopt), order("2", std::nullopt), order("3", std::nullopt)});
  stop_and_collect(*logger);
  // Spread the rows over time, and add rows a reader must skip.
  sqlite_cli(db_,
             "UPDATE orders SET logged_at = date('now') || ' 00:00:01' WHERE order_id='1';"
             "UPDATE orders SET logged_at = date('now') || ' 00:00:02' WHERE order_id='2';"
             "UPDATE orders SET logged_at = date('now') || ' 00:00:03' WHERE order_id='3';"
             "INSERT INTO orders (order_id, raw_json) VALUES ('bad', '{not json');"
             "INSERT INTO orders (order_id, raw_json) VALUES ('trailing', '{\\\"orderId\\\":\\\"9\\\"} x');"
             "INSERT INTO orders (order_id, raw_json) VALUES ('null', NULL);"
             "INSERT INTO orders (order_id, raw_json) VALUES ('blob', x'7B7D');"
             "INSERT INTO orders (order_id, logged_at, raw_json) VALUES ('old', "
             "date('now', '-1 day') || ' 23:59:59', '{\\\"orderId\\\":\\\"old\\\"}');");
  ASSERT_EQ(rows(), 8);
  auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value()) << today.error();
  ASSERT_EQ(today->size(), 3u);
  EXPECT_EQ((*today)[0].orderId, "3");
  EXPECT_EQ((*today)[1].orderId, "2");
  EXPECT_EQ((*today)[2].orderId, "1");
}

TEST_F(OrderLoggerTest, FailingInsertDropsTheRestOfItsBatchOnly) {
  // A trigger makes one particular insert fail, as a full disk or a constraint would.
  fs::create_directories(db_.parent_path());
  sqlite_cli(db_,
             "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT "
             "(datetime('now')), account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument "
             "TEXT, side TEXT, order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, "
             "average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json "
             "TEXT, UNIQUE(order_id, version));"
             "CREATE TRIGGER boom BEFORE INSERT ON orders WHEN NEW.order_id = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  auto logger = OrderLogger::start(db_);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("a", 1), order("b", 1), order("boom", 1), order("c", 1), order("d", 1)});
  logger->log_orders("DU1", {order("e", 1)});
  const std::string err = stop_and_collect(*logger);
  EXPECT_NE(err.find("[order-logger] insert error: refused by trigger\n"), std::string::npos) << err;
  EXPECT_EQ(sqlite_cli(db_, "SELECT group_concat(order_id, ',') FROM (SELECT order_id FROM orders ORDER BY id);"),
            "a,b,e\n");
}

TEST_F(OrderLoggerTest, ShutdownBehindQueuedBatchesWritesThemFirst) {
  auto logger = OrderLogger::start(db_);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  logger->log_orders("DU1", {order("2", 1)});
  stop_and_collect(*logger);
  logger->log_orders("DU1", {order("3", 1)});  // the thread is gone: silently dropped
  EXPECT_EQ(rows(), 2);
}

TEST_F(OrderLoggerTest, DroppedHandleDrainsThenEnds) {
  {
    auto logger = OrderLogger::start(db_);
    ASSERT_TRUE(logger.has_value());
    logger->log_orders("DU1", {order("1", 1), order("2", 2)});
  }
  std::string err;
  EXPECT_TRUE(eventually([&] {
    err = read_capture_file();
    return err.find("shutting down") != std::string::npos;
  }));
  EXPECT_EQ(rows(), 2);
}

TEST_F(OrderLoggerTest, FolderThatCannotBeCreated) {
  // A regular file where the folder should be.
  std::ofstream(dir_ / "blocker") << "x";
  auto logger = OrderLogger::start(dir_ / "blocker" / "sub" / "orders.db");
  ASSERT_TRUE(logger.has_value()) << "start succeeds; the thread reports the problem";
  std::string err;
  EXPECT_TRUE(eventually([&] {
    err = read_capture_file();
    return err.find("thread error") != std::string::npos;
  }));
  EXPECT_EQ(err.rfind("[order-logger] thread error: Failed to create DB directory: ", 0), 0u) << err;
  logger->log_orders("DU1", {order("1", 1)});  // does nothing, fails nothing
}

TEST(OrderLoggerQuery, MissingFileIsAnEmptyDayAndCreatesNothing) {
  const fs::path missing = "/tmp/kestrova-no-such-dir-for-orders/orders.db";
  auto today = query_session_orders_at(missing);
  ASSERT_TRUE(today.has_value());
  EXPECT_TRUE(today->empty());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}
