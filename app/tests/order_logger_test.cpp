#include "app/src/trading/order_log.h"
#include "core/src/ibkr/types.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova2::order_logger;
using kestrova_core::types::Order;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The connection the rows of most cases come from.
const BrokerConnection kIb{"ibkr", ""};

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

// Runs SQL through the sqlite3 command-line tool, as an outside inspector would. Like
// every reader of a file another connection may be writing, it waits for a lock.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 -batch -cmd '.timeout 5000' '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// Waits until `ready` holds, up to a generous limit (the logger is asynchronous, and each
// insert waits for the disk).
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A full disk, on demand: the process's default SQLite file system, except that every
// write fails as it does when the disk has no space left while `g_disk_full` is set.
std::atomic<bool> g_disk_full{false};

struct PatchedMethods {
  sqlite3_io_methods methods;  // first, so a file's method pointer leads back here
  const sqlite3_io_methods* original;
};

int full_disk_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (g_disk_full.load()) return SQLITE_FULL;
  const auto* patched = reinterpret_cast<const PatchedMethods*>(file->pMethods);
  return patched->original->xWrite(file, data, amount, offset);
}

int full_disk_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  static std::mutex mutex;
  static std::map<const sqlite3_io_methods*, std::unique_ptr<PatchedMethods>> tables;
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = base->xOpen(base, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  std::lock_guard lock(mutex);
  auto& table = tables[file->pMethods];
  if (!table) {
    table = std::make_unique<PatchedMethods>(PatchedMethods{*file->pMethods, file->pMethods});
    table->methods.xWrite = full_disk_write;
  }
  file->pMethods = &table->methods;
  return rc;
}

void install_full_disk_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *base;
    v.zName = "kestrova-full-disk";
    v.pAppData = base;
    v.xOpen = full_disk_open;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 1);
  ASSERT_EQ(registered, SQLITE_OK);
}

// The table as the logger creates it, without the index it adds.
const std::string kOrdersTable =
    "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, order_type "
    "TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL, filled_quantity "
    "REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version));";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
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
    EXPECT_TRUE(eventually([&] {
      return read_capture_file().find("[order-logger] shutting down\n") != std::string::npos;
    }));
    captured_ = true;
    // Stopped means closed: the write-ahead log is checkpointed and gone, so an outside
    // reader finds the file free.
    EXPECT_FALSE(fs::exists(db_.string() + "-wal")) << "reported stopped with the database still open";
    return ::testing::internal::GetCapturedStderr();
  }
  std::string read_capture_file() {
    // gtest captures into a temp file; peeking through /proc keeps the capture running.
    std::ifstream in("/proc/self/fd/2");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the logger has written `line` at least `n` times.
  bool wait_for_lines(const std::string& line, std::size_t n) {
    return eventually([&] { return count_of(read_capture_file(), line) >= n; });
  }
  int rows(const std::string& where = "1") {
    auto out = sqlite_cli(db_, "SELECT count(*) FROM order_log WHERE " + where + ";");
    return std::atoi(out.c_str());
  }

  fs::path dir_;
  fs::path db_;
  bool captured_ = false;
};

}  // namespace

TEST_F(OrderLoggerTest, SchemaWalColumnsAndReplaceRule) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  Order full = order("7", 3);
  full.finalStatus = true;
  full.tif = std::nullopt;
  full.timeInForce = "GTC";
  Order not_final = order("8", std::nullopt);
  not_final.finalStatus = false;
  logger->log_orders("DU1", {});  // nothing sent
  logger->log_orders("DU1", {order("7", 3, "PENDING"), not_final});
  logger->log_orders("DU1", {full});
  logger->log_orders("", {order(std::nullopt, 1)});
  logger->log_orders("DU1", {not_final, not_final});
  const std::string err = stop_and_collect(*logger);
  EXPECT_EQ(err, "[order-logger] started, db=" + db_.string() + "\n[order-logger] shutting down\n");

  EXPECT_EQ(sqlite_cli(db_, "PRAGMA journal_mode;"), "wal\n");
  // One row for ("7", 3): the second logging replaced the first and took a new id.
  EXPECT_EQ(sqlite_cli(db_, "SELECT id, account_id, status, final_status, tif FROM order_log WHERE order_id='7';"),
            "3|DU1|WORKING|1|\n");
  // No version: the order still keeps one row, the latest logging's.
  EXPECT_EQ(rows("order_id='8'"), 1);
  EXPECT_EQ(sqlite_cli(db_, "SELECT id, quote(version) FROM order_log WHERE order_id='8';"), "6|NULL\n");
  EXPECT_EQ(rows("order_id IS NULL"), 1);
  EXPECT_EQ(sqlite_cli(db_, "SELECT DISTINCT final_status FROM order_log WHERE order_id='8';"), "0\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT quote(final_status) FROM order_log WHERE order_id IS NULL;"), "NULL\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT account_id, order_chain_id, version, instrument, side, order_type, quantity, "
                            "limit_price, quote(average_price) FROM order_log WHERE order_id='7';"),
            "DU1|7|3|AAPL|BUY|LIMIT|10.0|150.25|NULL\n");
  EXPECT_NE(sqlite_cli(db_, "SELECT raw_json FROM order_log WHERE order_id='7';").find(R"("timeInForce":"GTC")"),
            std::string::npos);

  // Read back through our reader: today's orders, each once.
  auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value()) << today.error();
  EXPECT_EQ(today->size(), 3u);
}

TEST_F(OrderLoggerTest, SessionQueryNewestFirstSkipsBadRowsAndOtherDays) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", std::nullopt), order("2", std::nullopt), order("3", std::nullopt)});
  stop_and_collect(*logger);
  // Spread the rows over time, and add rows a reader must skip.
  sqlite_cli(db_,
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:01' WHERE order_id='1';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:02' WHERE order_id='2';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:03' WHERE order_id='3';"
             "INSERT INTO order_log (broker, server, order_id, raw_json) VALUES ('ibkr', '', 'bad', '{not json');"
             "INSERT INTO order_log (broker, server, order_id, raw_json) VALUES ('ibkr', '', 'trailing', "
             "'{\\\"orderId\\\":\\\"9\\\"} x');"
             "INSERT INTO order_log (broker, server, order_id, raw_json) VALUES ('ibkr', '', 'null', NULL);"
             "INSERT INTO order_log (broker, server, order_id, raw_json) VALUES ('ibkr', '', 'blob', x'7B7D');"
             "INSERT INTO order_log (broker, server, order_id, logged_at, raw_json) VALUES ('ibkr', '', 'old', "
             "date('now', '-1 day') || ' 23:59:59', '{\\\"orderId\\\":\\\"old\\\"}');");
  ASSERT_EQ(rows(), 8);
  auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value()) << today.error();
  ASSERT_EQ(today->size(), 3u);
  EXPECT_EQ((*today)[0].orderId, "3");
  EXPECT_EQ((*today)[1].orderId, "2");
  EXPECT_EQ((*today)[2].orderId, "1");
}

// The day of one account: its rows and those logged without an account, newest first;
// another account's rows and an earlier day's are left out. Without an account, the day
// of every account.
TEST_F(OrderLoggerTest, DayQueryOfAnAccountListsItsRowsAndThoseWithoutAnAccount) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", std::nullopt, "FILLED"), order("2", std::nullopt), order("3", 1, "CANCELLED")});
  logger->log_orders("DU2", {order("4", std::nullopt)});
  logger->log_orders("", {order("5", std::nullopt)});
  stop_and_collect(*logger);
  sqlite_cli(db_,
             "UPDATE order_log SET logged_at = date('now', '-1 day') || ' 23:59:59' WHERE order_id='1';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:01' WHERE order_id='2';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:02' WHERE order_id='3';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:03' WHERE order_id='4';"
             "UPDATE order_log SET logged_at = date('now') || ' 00:00:04' WHERE order_id='5';");
  const auto ids = [](const std::expected<std::vector<Order>, std::string>& day) {
    std::vector<std::string> out;
    EXPECT_TRUE(day.has_value()) << day.error();
    if (day) {
      for (const auto& o : *day) out.push_back(o.orderId.value_or("-"));
    }
    return out;
  };
  EXPECT_EQ(ids(query_day_orders_at(db_, "DU1")), (std::vector<std::string>{"5", "3", "2"}));
  EXPECT_EQ(ids(query_day_orders_at(db_, "DU2")), (std::vector<std::string>{"5", "4"}));
  EXPECT_EQ(ids(query_session_orders_at(db_)), (std::vector<std::string>{"5", "4", "3", "2"}));
  EXPECT_TRUE(ids(query_day_orders_at(dir_ / "none" / "orders.db", "DU1")).empty());
}

TEST_F(OrderLoggerTest, FailingInsertDropsTheRestOfItsBatchOnly) {
  // A trigger refuses one particular insert, as a constraint would: such a row never goes in.
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  ASSERT_EQ(logger->written().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(sqlite_cli(db_,
                       "CREATE TRIGGER boom BEFORE INSERT ON order_log WHEN NEW.order_id = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;"),
            "");
  logger->log_orders("DU1", {order("a", 1), order("b", 1), order("boom", 1), order("c", 1), order("d", 1)});
  logger->log_orders("DU1", {order("e", 1)});
  const std::string err = stop_and_collect(*logger);
  EXPECT_NE(err.find("[order-logger] insert error: refused by trigger\n"), std::string::npos) << err;
  EXPECT_EQ(sqlite_cli(db_, "SELECT group_concat(order_id, ',') FROM (SELECT order_id FROM order_log ORDER BY id);"),
            "a,b,e\n");
}

TEST_F(OrderLoggerTest, ShutdownBehindQueuedBatchesWritesThemFirst) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  logger->log_orders("DU1", {order("2", 1)});
  stop_and_collect(*logger);
  logger->log_orders("DU1", {order("3", 1)});  // the thread is gone: silently dropped
  EXPECT_EQ(rows(), 2);
}

TEST_F(OrderLoggerTest, DroppedHandleDrainsThenEnds) {
  {
    auto logger = OrderLogger::start(db_, kIb);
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
  auto logger = OrderLogger::start(dir_ / "blocker" / "sub" / "orders.db", kIb);
  ASSERT_TRUE(logger.has_value()) << "start succeeds; the thread reports the problem";
  std::string err;
  EXPECT_TRUE(eventually([&] {
    err = read_capture_file();
    return err.find("thread error") != std::string::npos;
  }));
  EXPECT_EQ(err.rfind("[order-logger] thread error: Failed to create DB directory: ", 0), 0u) << err;
  logger->log_orders("DU1", {order("1", 1)});  // does nothing, fails nothing
}

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void make_file(const std::string& path, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc).close();
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> with_companions(const fs::path& db) {
  return {db.string(), db.string() + "-wal", db.string() + "-shm"};
}

}  // namespace

// The order history holds account ids, symbols, prices and sizes: a new database, the files
// SQLite keeps beside it and the folder made for them are the owner's alone, whatever the
// umask lets through.
TEST_F(OrderLoggerTest, ANewDatabaseAndItsCompanionsAreTheOwnersAlone) {
  ASSERT_FALSE(fs::exists(db_.parent_path()));
  const mode_t umask_before = ::umask(022);
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  // Written: the log and its index are there while the logger holds the database open.
  const bool written = eventually([&] { return rows() == 1; });
  ::umask(umask_before);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(db_.parent_path().string()), 0700u);
  for (const auto& file : with_companions(db_)) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  stop_and_collect(*logger);
  EXPECT_EQ(mode_of(db_.string()), 0600u);
}

// One written before (by an earlier version, or by hand) loses the group's and others' bits,
// with its companions, at every start; the owner's own bits stay.
TEST_F(OrderLoggerTest, AnExistingDatabaseAndItsCompanionsAreTightened) {
  const std::vector<std::string> files{db_.string(), db_.string() + "-wal", db_.string() + "-shm",
                                       db_.string() + "-journal"};
  for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{
           {0644, 0600}, {0666, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0400, 0400}}) {
    for (const auto& file : files) make_file(file, before);
    EXPECT_TRUE(make_owner_only(db_, /*create=*/false).empty());
    for (const auto& file : files) EXPECT_EQ(mode_of(file), after) << file << " was " << std::oct << before;
  }
  // Nothing is made where there is nothing, unless asked.
  fs::remove_all(db_.parent_path());
  fs::create_directories(db_.parent_path());
  EXPECT_TRUE(make_owner_only(db_, /*create=*/false).empty());
  EXPECT_TRUE(fs::is_empty(db_.parent_path()));

  // A database with its table and companions readable by all: the logger tightens them
  // before it opens it, and writes on.
  ASSERT_EQ(sqlite_cli(db_, kOrdersTable), "");
  ::chmod(db_.c_str(), 0644);
  make_file(db_.string() + "-wal", 0644);
  make_file(db_.string() + "-shm", 0644);
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));
  for (const auto& file : with_companions(db_)) EXPECT_EQ(mode_of(file), 0600u) << file;
  stop_and_collect(*logger);
}

namespace {

// The POSIX locks this process holds on a file, as /proc/locks lists them.
std::size_t locks_held_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  const std::string pid = std::to_string(::getpid());
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream in("/proc/locks");
  std::size_t held = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a lock held
    std::istringstream fields(line);
    std::string number, kind, advisory, access, owner, where;
    fields >> number >> kind >> advisory >> access >> owner >> where;
    if (kind == "POSIX" && owner == pid && where.ends_with(inode)) ++held;
  }
  return held;
}

}  // namespace

// Tightening the files, or looking at the file's layout or its day, while a connection of
// this process holds the database open (the logger's, as a connect reads the day back, or as
// a window lists it) leaves SQLite's locks as they are: with the index's lock lost, another
// process may truncate the index under that connection, which dies of SIGBUS at its next
// write; with the database's, another connection's writes go where this one does not look.
TEST_F(OrderLoggerTest, TighteningTheFilesKeepsTheLocksOfAnOpenConnection) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));
  const fs::path index = db_.string() + "-shm";
  const auto held = locks_held_on(index);
  const auto held_on_db = locks_held_on(db_);
  ASSERT_GT(held, 0u) << "the logger's connection holds no lock on " << index;
  ASSERT_GT(held_on_db, 0u) << "the logger's connection holds no lock on " << db_;
  EXPECT_TRUE(make_owner_only(db_, /*create=*/true).empty());
  EXPECT_FALSE(layout_notice(db_).has_value());
  EXPECT_TRUE(query_session_orders_at(db_).has_value());
  EXPECT_EQ(locks_held_on(index), held);
  EXPECT_EQ(locks_held_on(db_), held_on_db);
  stop_and_collect(*logger);
}

TEST_F(OrderLoggerTest, RowsThatFindNoSpaceWaitForTheNextBatch) {
  install_full_disk_vfs();
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  logger->log_orders("DU1", {order("1", 1)});
  ASSERT_TRUE(wait_for_lines("[order-logger] started", 1));
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));

  g_disk_full = true;
  logger->log_orders("DU1", {order("2", 1), order("3", std::nullopt)});
  ASSERT_TRUE(wait_for_lines("[order-logger] insert error: ", 1));
  logger->log_orders("DU1", {order("4", 1)});  // still no space: queued behind the others
  ASSERT_TRUE(wait_for_lines("[order-logger] insert error: ", 2));
  g_disk_full = false;

  logger->log_orders("DU2", {order("5", 1)});
  const std::string err = stop_and_collect(*logger);
  EXPECT_NE(err.find("[order-logger] insert error: database or disk is full\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "rows are waiting"), 1u) << "said once per stall:\n" << err;
  EXPECT_EQ(sqlite_cli(db_, "SELECT group_concat(order_id || ':' || account_id, ',') FROM "
                            "(SELECT order_id, account_id FROM order_log ORDER BY id);"),
            "1:DU1,2:DU1,3:DU1,4:DU1,5:DU2\n");
}

TEST_F(OrderLoggerTest, WaitingRowsAreBoundedNewestKept) {
  install_full_disk_vfs();
  auto logger = OrderLogger::start(db_, kIb, OrderLogOptions{.max_waiting_rows = 2});
  ASSERT_TRUE(logger.has_value());
  ASSERT_TRUE(wait_for_lines("[order-logger] started", 1));
  g_disk_full = true;
  logger->log_orders("DU1", {order("1", 1), order("2", 1)});
  ASSERT_TRUE(wait_for_lines("[order-logger] insert error: ", 1));
  logger->log_orders("DU1", {order("3", 1)});
  ASSERT_TRUE(wait_for_lines("[order-logger] insert error: ", 2));
  g_disk_full = false;
  // No further batch: stopping writes what still waits.
  const std::string err = stop_and_collect(*logger);
  EXPECT_EQ(count_of(err, "oldest dropped"), 1u) << err;
  EXPECT_EQ(sqlite_cli(db_, "SELECT group_concat(order_id, ',') FROM (SELECT order_id FROM order_log ORDER BY id);"),
            "2,3\n");
}

TEST_F(OrderLoggerTest, AFileWithRepeatedRowsOfAnUnversionedOrderListsItOnce) {
  // A file as earlier builds left it: one row per logging of an order without version.
  fs::create_directories(db_.parent_path());
  sqlite_cli(db_,
             "PRAGMA journal_mode=WAL;" + kOrdersTable +
             "INSERT INTO orders (logged_at, account_id, order_id, raw_json) VALUES (date('now') || ' 00:00:01', "
             "'DU1', '11', '{\\\"orderId\\\":\\\"11\\\",\\\"status\\\":\\\"PreSubmitted\\\"}');"
             "INSERT INTO orders (logged_at, account_id, order_id, raw_json) VALUES (date('now') || ' 00:00:02', "
             "'DU1', '12', '{\\\"orderId\\\":\\\"12\\\"}');"
             "INSERT INTO orders (logged_at, account_id, order_id, raw_json) VALUES (date('now') || ' 00:00:03', "
             "'DU1', '11', '{\\\"orderId\\\":\\\"11\\\",\\\"status\\\":\\\"Filled\\\"}');"
             "INSERT INTO orders (logged_at, account_id, order_id, raw_json) VALUES (date('now') || ' 00:00:04', "
             "'DU1', NULL, '{\\\"status\\\":\\\"no id\\\"}');"
             "INSERT INTO orders (logged_at, account_id, order_id, raw_json) VALUES (date('now') || ' 00:00:05', "
             "'DU1', NULL, '{\\\"status\\\":\\\"no id\\\"}');");
  ASSERT_EQ(sqlite_cli(db_, "SELECT count(*) FROM orders;"), "5\n");
  const auto listed = [&] {
    std::vector<std::string> out;
    auto today = query_session_orders_at(db_);
    EXPECT_TRUE(today.has_value()) << today.error();
    if (today) {
      for (const auto& o : *today) out.push_back(o.orderId.value_or("-") + "/" + o.status.value_or("-"));
    }
    return out;
  };
  const std::vector<std::string> expected = {"-/no id", "-/no id", "11/Filled", "12/-"};
  EXPECT_EQ(listed(), expected) << "read as it is, before any logger opened it";

  // The logger takes it in, keeps its rows readable, and replaces from now on. The rows of no
  // named connection stay as they are, and the order's later word stands in their place.
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  Order again = order("12", std::nullopt, "Cancelled");
  logger->log_orders("DU1", {again});
  stop_and_collect(*logger);
  EXPECT_EQ(rows("order_id='11'"), 1);
  EXPECT_EQ(rows("order_id='12'"), 2);
  EXPECT_EQ(rows("order_id='12' AND broker = ''"), 1);
  EXPECT_EQ(rows("order_id IS NULL"), 2) << "an order without id cannot be matched: every logging stays";
  EXPECT_EQ(listed(), (std::vector<std::string>{"12/Cancelled", "-/no id", "-/no id", "11/Filled"}));
}

TEST_F(OrderLoggerTest, ADamagedFileFailsTheQueryInsteadOfAnsweringPart) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  std::vector<Order> many;
  for (int i = 0; i < 600; ++i) many.push_back(order(std::to_string(i), 1));
  logger->log_orders("DU1", many);
  stop_and_collect(*logger);
  ASSERT_EQ(rows(), 600);
  auto intact = query_session_orders_at(db_);
  ASSERT_TRUE(intact.has_value()) << intact.error();
  ASSERT_EQ(intact->size(), 600u);

  // Garbage over a leaf page in the middle of the table.
  const auto page_size = std::stoul(sqlite_cli(db_, "PRAGMA page_size;"));
  const auto page = std::stoul(sqlite_cli(
      db_, "SELECT pageno FROM dbstat WHERE name='order_log' AND pagetype='leaf' ORDER BY pageno LIMIT 1 OFFSET "
           "(SELECT count(*) / 2 FROM dbstat WHERE name='order_log' AND pagetype='leaf');"));
  ASSERT_GT(page, 1u);
  {
    std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(page_size * (page - 1)));
    const std::string junk(page_size, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto damaged = query_session_orders_at(db_);
  ASSERT_FALSE(damaged.has_value()) << damaged->size() << " orders answered from a damaged file";
  EXPECT_EQ(damaged.error().rfind("Query failed: ", 0), 0u) << damaged.error();
}

TEST(OrderLoggerQuery, MissingFileIsAnEmptyDayAndCreatesNothing) {
  const fs::path missing = "/tmp/kestrova-no-such-dir-for-orders/orders.db";
  auto today = query_session_orders_at(missing);
  ASSERT_TRUE(today.has_value());
  EXPECT_TRUE(today->empty());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// The logger creates the file a moment before its table; a reader in between (the orders
// window opened at the first connect) sees an empty day, not a failure.
TEST_F(OrderLoggerTest, AFileWithoutItsTableYetIsAnEmptyDay) {
  fs::create_directories(db_.parent_path());
  sqlite_cli(db_, "PRAGMA journal_mode=WAL; CREATE TABLE other (x);");
  auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value()) << today.error();
  EXPECT_TRUE(today->empty());
}

// ---- the latest logged versions ----

namespace {

// The orders of the versions to log.
std::vector<Order> orders_of(const std::vector<LoggedVersion>& versions) {
  std::vector<Order> out;
  for (const auto& v : versions) out.push_back(v.order);
  return out;
}

// What the broker sends for a status without the order's own record: ids, status, fills.
Order bare_status(std::string id, std::string status, double filled) {
  Order o;
  o.orderId = id;
  o.orderChainId = std::move(id);
  o.clientOrderId = "100";
  o.status = std::move(status);
  o.filledQuantity = filled;
  return o;
}

// The mark of an end not known: status, end and reason; every time of the order as it was.
Order ended_unknown(Order o) {
  o.status = "UNKNOWN";
  o.finalStatus = true;
  o.rejectReason = std::string(kUnknownEndReason);
  return o;
}

}  // namespace

TEST(LatestOrders, OrdersTheBrokerNoLongerListsEndNotKnownOnce) {
  LatestOrders latest;
  Order gone = order("1", 2);
  gone.transactionTime = "2024-01-02T14:00:00Z";
  Order filled = order("2", std::nullopt, "FILLED");
  Order flagged = order("3", 1, "WORKING");
  flagged.finalStatus = true;  // the broker's own word that it ended
  Order listed = order("4", std::nullopt, "PENDING");
  Order chained = order("5-order", std::nullopt);
  chained.orderChainId = "5";
  for (const auto& o : {gone, filled, flagged, listed, chained}) latest.remember("DU1", o);
  latest.remember("DU2", order("6", std::nullopt));  // another account's

  Order relisted = order("5-order", std::nullopt);
  relisted.orderChainId = "5";  // known by its chain id, whatever its order id
  const auto ends = orders_of(latest.unknown_ends("DU1", {listed, relisted}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], ended_unknown(gone));  // same order id and version: it replaces the logged row
  // Marked once: a later reconnect that does not list it either adds nothing.
  EXPECT_TRUE(latest.unknown_ends("DU1", {listed, relisted}).empty());
  EXPECT_EQ(latest.unknown_ends("DU2", {}).size(), 1u);
}

TEST(LatestOrders, ABareStatusIsMadeWholeFromTheLatestVersion) {
  LatestOrders latest;
  Order known = order("9", std::nullopt);
  known.tif = "DAY";
  known.rejectReason = "an earlier reason";
  known.transactionTime = "2024-01-02T14:00:00Z";
  known.finalStatus = false;
  latest.remember("DU1", known);

  std::vector<Order> reported{bare_status("9", "CANCELLED", 4), bare_status("77", "FILLED", 1)};
  latest.take_reported("DU1", reported);
  Order want = known;
  want.clientOrderId = "100";
  want.status = "CANCELLED";
  want.filledQuantity = 4;
  want.rejectReason.reset();  // only the status sets these
  want.finalStatus.reset();
  // A status without a time of its own keeps the order's time: it must not read as older.
  EXPECT_EQ(reported[0], want);
  EXPECT_EQ(reported[1], bare_status("77", "FILLED", 1));  // nothing known: as reported
  // The whole version is the latest now: the next bare status builds on it.
  std::vector<Order> next{bare_status("9", "CANCELLED", 5)};
  latest.take_reported("DU1", next);
  EXPECT_EQ(next[0].instrument, "AAPL");
  EXPECT_EQ(next[0].filledQuantity, 5);
  // Another account's order of the same id is not this one, whether its word names no
  // account or names one that knows no such order.
  std::vector<Order> other{bare_status("9", "FILLED", 1)};
  latest.take_reported("DU2", other);
  EXPECT_FALSE(other[0].instrument.has_value());
  Order named = bare_status("9", "FILLED", 1);
  named.account = "DU3";
  std::vector<Order> elsewhere{named};
  latest.take_reported("DU2", elsewhere);
  EXPECT_FALSE(elsewhere[0].instrument.has_value());
}

namespace {

namespace tws = kestrova_platform::tws;
namespace ibkr_types = kestrova_core::ibkr::types;

// Order 880001 as an earlier run logged it: placed as client 7 (its order id 1000), filled
// whole at 190.20.
Order filled_at_190_20() {
  Order o;
  o.account = "DU111";
  o.orderId = "880001";
  o.orderChainId = "880001";
  o.clientOrderId = "1000";
  o.clientId = 7;
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.tif = "DAY";
  o.timeInForce = "DAY";
  o.quantity = 10;
  o.limitPrice = 190.25;
  o.status = "FILLED";
  o.filledQuantity = 10;
  o.remainingQuantity = 0;
  o.averagePrice = 190.20;
  o.issueTime = "2024-01-02T14:30:00.000Z";
  return o;
}

// The gateway's record of that order (an open-orders listing or the stream), with the
// status word it gives.
tws::OpenOrder record_of_880001(const char* status) {
  tws::OpenOrder r;
  r.order_id = 1000;
  r.perm_id = 880001;
  r.client_id = 7;
  r.contract.symbol = "AAPL";
  r.action = "BUY";
  r.total_quantity = 10;
  r.order_type = "LMT";
  r.lmt_price = 190.25;
  r.tif = "DAY";
  r.account = "DU111";
  r.order_state_status = status;
  return r;
}

tws::OrderStatus status_of_880001(const char* status, double filled, double remaining, double average) {
  tws::OrderStatus st;
  st.order_id = 1000;
  st.perm_id = 880001;
  st.client_id = 7;
  st.status = status;
  st.filled = filled;
  st.remaining = remaining;
  st.avg_fill_price = average;  // 0: none given
  return st;
}

tws::CompletedOrder completed_880001(double filled) {
  tws::CompletedOrder c;
  c.contract.symbol = "AAPL";
  c.action = "BUY";
  c.total_quantity = 10;
  c.order_type = "LMT";
  c.lmt_price = 190.25;
  c.tif = "DAY";
  c.account = "DU111";
  c.perm_id = 880001;
  c.order_state_status = "Filled";
  c.filled_quantity = filled;
  return c;
}

// As the adapter hands a word on: under the order's permanent id.
Order as_handed_on(Order o) {
  o.orderId = "880001";
  o.orderChainId = "880001";
  return o;
}

}  // namespace

// A later word of an order changes only what it says: the fill price, the client id, the
// order's own ids and its quantities that it does not carry keep their known values, from
// every source such a word comes from (each built as the adapter builds it), also when it
// comes while another account is current (the gateway lists and tells every account's
// orders under the current one).
TEST(LatestOrders, ALaterWordKeepsWhatItDoesNotSay) {
  struct Case {
    const char* source;
    Order word;
    const char* reported_for = "DU111";
  };
  const auto full_status = status_of_880001("Filled", 10, 0, 190.20);
  const std::vector<Case> cases{
      {"the completed orders listing (no fill price, client id, order id or remaining quantity)",
       as_handed_on(ibkr_types::order_from_completed(completed_880001(10), std::nullopt))},
      {"an open orders listing or the stream: the record without its status",
       as_handed_on(ibkr_types::order_from_ibkr(record_of_880001("Filled"), nullptr))},
      {"a status without the order's record, naming no fill price",
       as_handed_on(ibkr_types::order_from_status(status_of_880001("Filled", 10, 0, 0)))},
      {"a status that says everything (control)",
       as_handed_on(ibkr_types::order_from_status(full_status))},
      {"a listing's record with its status (control)",
       as_handed_on(ibkr_types::order_from_ibkr(record_of_880001("Filled"), &full_status))},
      {"the completed orders listing while DU222 is current",
       as_handed_on(ibkr_types::order_from_completed(completed_880001(10), std::nullopt)), "DU222"},
      {"an open orders listing's record without its status while DU222 is current",
       as_handed_on(ibkr_types::order_from_ibkr(record_of_880001("Filled"), nullptr)), "DU222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    LatestOrders latest;
    latest.remember("DU111", filled_at_190_20());
    std::vector<Order> reported{c.word};
    const auto news = latest.take_reported(c.reported_for, reported);
    const Order& o = reported[0];
    EXPECT_EQ(o.averagePrice, 190.20);
    EXPECT_EQ(o.clientId, 7);
    EXPECT_EQ(o.orderId, "880001");
    EXPECT_EQ(o.orderChainId, "880001");
    EXPECT_EQ(o.clientOrderId, "1000");
    EXPECT_EQ(o.quantity, 10.0);
    EXPECT_EQ(o.filledQuantity, 10.0);
    EXPECT_EQ(o.remainingQuantity, 0.0);
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.limitPrice, 190.25);
    EXPECT_EQ(o.status, "FILLED");
    // Nothing of the order changed: the log gets no row for it.
    EXPECT_TRUE(news.empty()) << kestrova_core::types::to_json_text(news.front().order);
  }
}

// What a later word says stands, and a fill price known for another filled quantity is not
// shown for the new one: after a part of the order filled, a word that says more filled and
// names no price leaves the fill price not known (shown "--"), never the part's, whether it
// is a listing's record or a status without the order's record.
TEST(LatestOrders, ALaterWordsOwnValuesStandAndAnEarlierFillsPriceIsNotCarriedOver) {
  Order part = filled_at_190_20();
  part.status = "WORKING";
  part.filledQuantity = 4;
  part.remainingQuantity = 6;
  part.averagePrice = 190.15;
  auto priced = status_of_880001("Filled", 10, 0, 190.30);
  priced.client_id = 9;
  struct Case {
    const char* source;
    Order word;
    std::optional<double> price;
    std::optional<double> remaining;
    int client_id;
  };
  const std::vector<Case> cases{
      {"the completed orders listing, filled whole",
       as_handed_on(ibkr_types::order_from_completed(completed_880001(10), std::nullopt)), std::nullopt,
       std::nullopt, 7},
      {"a status without the order's record: filled whole, no price",
       as_handed_on(ibkr_types::order_from_status(status_of_880001("Filled", 10, 0, 0))), std::nullopt, 0.0, 7},
      {"a status with its own fill price and client id",
       as_handed_on(ibkr_types::order_from_status(priced)), 190.30, 0.0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    LatestOrders latest;
    latest.remember("DU111", part);
    std::vector<Order> reported{c.word};
    const auto news = latest.take_reported("DU111", reported);
    const Order& o = reported[0];
    EXPECT_EQ(o.status, "FILLED");
    EXPECT_EQ(o.filledQuantity, 10.0);
    EXPECT_EQ(o.averagePrice, c.price);
    EXPECT_EQ(o.remainingQuantity, c.remaining);
    EXPECT_EQ(o.clientId, c.client_id);  // what the order is stays, unless the word says it
    EXPECT_EQ(o.clientOrderId, "1000");
    EXPECT_EQ(o.instrument, "AAPL");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].order, o);
  }
}

// The times an order is shown with: the broker's where it gives one (DXtrade), else the time
// the program first saw it (an Interactive Brokers order carries only that, as its issue
// time). A mark of an end not known changes neither, whether a connect or a later reading
// of the broker's list made it.
TEST(LatestOrders, AMarkOfAnEndNotKnownKeepsTheOrdersTimes) {
  Order first_seen = order("1", std::nullopt);
  first_seen.issueTime = "2024-01-02T13:18:35Z";
  Order brokers_time = order("2", 4);
  brokers_time.issueTime = "2024-01-02T13:00:00Z";
  brokers_time.transactionTime = "2024-01-02T13:18:35Z";
  Order no_time = order("3", std::nullopt);
  const std::set<std::string> among{"1", "2", "3"};
  for (const std::set<std::string>* keys : {static_cast<const std::set<std::string>*>(nullptr), &among}) {
    SCOPED_TRACE(keys == nullptr ? "at a connect" : "at a later reading of the list");
    LatestOrders latest;
    for (const auto& o : {first_seen, brokers_time, no_time}) latest.remember("DU1", o);
    auto ends = orders_of(latest.unknown_ends("DU1", {}, keys));
    ASSERT_EQ(ends.size(), 3u);
    std::sort(ends.begin(), ends.end(), [](const Order& a, const Order& b) { return a.orderId < b.orderId; });
    EXPECT_EQ(ends[0], ended_unknown(first_seen));
    EXPECT_EQ(ends[1], ended_unknown(brokers_time));
    EXPECT_EQ(ends[2], ended_unknown(no_time));
  }
}

// The broker's word after such a mark is the order's news: it replaces the mark wherever
// versions are merged by time, and still shows the order's own time.
TEST(LatestOrders, NewsOfAnOrderMarkedNotKnownKeepsItsTimeAndNeverReadsOlderThanTheMark) {
  struct Case {
    const char* name;
    Order known;  // the working version the mark was made from
    Order report;
    std::optional<std::string> issue_time;
    std::optional<std::string> time;  // transactionTime
  };
  Order versioned = order("1", 2);
  versioned.issueTime = "2024-01-02T13:00:00Z";
  versioned.transactionTime = "2024-01-02T14:00:00Z";
  Order first_seen = order("1", std::nullopt);
  first_seen.issueTime = "2024-01-02T13:18:35Z";
  Order older_version = order("1", 1, "CANCELLED");
  older_version.transactionTime = "2024-01-02T13:00:00Z";
  Order newer_version = order("1", 3, "CANCELLED");
  newer_version.transactionTime = "2024-01-02T14:30:00Z";
  Order earlier_time = order("1", 3, "CANCELLED");
  earlier_time.transactionTime = "2024-01-02T13:30:00Z";
  Order restamped = order("1", std::nullopt, "FILLED");
  restamped.issueTime = "2024-01-02T13:22:45Z";  // stamped again by a new connection
  const std::vector<Case> cases{
      {"a newer version keeps the broker's time", versioned, newer_version, "2024-01-02T13:00:00Z",
       "2024-01-02T14:30:00Z"},
      {"a newer version with an earlier time shows the mark's", versioned, earlier_time, "2024-01-02T13:00:00Z",
       "2024-01-02T14:00:00Z"},
      {"a late copy of an earlier version is no news: the latest known stands", versioned, older_version,
       "2024-01-02T13:00:00Z", "2024-01-02T14:00:00Z"},
      {"a bare status keeps the order's time", versioned, bare_status("1", "FILLED", 10), "2024-01-02T13:00:00Z",
       "2024-01-02T14:00:00Z"},
      {"a bare status of an order seen first by the program", first_seen, bare_status("1", "FILLED", 10),
       "2024-01-02T13:18:35Z", std::nullopt},
      {"the order's whole record keeps the time it was first seen", first_seen, restamped, "2024-01-02T13:18:35Z",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatestOrders latest;
    latest.remember("DU1", c.known);
    ASSERT_EQ(latest.unknown_ends("DU1", {}).size(), 1u);
    std::vector<Order> reported{c.report};
    latest.take_reported("DU1", reported);
    EXPECT_EQ(reported[0].issueTime, c.issue_time);
    EXPECT_EQ(reported[0].transactionTime, c.time);
  }
}

TEST(LatestOrders, AnOlderVersionNeverTakesThePlaceOfANewerOne) {
  LatestOrders latest;
  latest.remember("DU1", order("1", 3, "CANCELLED"));
  latest.remember("DU1", order("1", 2, "WORKING"));  // a late copy, e.g. from the day's history
  EXPECT_TRUE(latest.unknown_ends("DU1", {}).empty());
  latest.remember("DU1", order("2", std::nullopt, "FILLED"));
  latest.remember("DU1", order("2", std::nullopt, "WORKING"));  // without versions the later logging wins
  EXPECT_EQ(latest.unknown_ends("DU1", {}).size(), 1u);
}

// At a reconnect the logger takes up what an earlier one wrote, and its version with an
// end not known replaces the logged row: the log keeps no order working that ended.
TEST_F(OrderLoggerTest, AnEndNotKnownReplacesTheLoggedVersionOfItsOrder) {
  {
    auto first = OrderLogger::start(db_, kIb);
    ASSERT_TRUE(first.has_value());
    first->log_orders("DU1", {order("1", 2), order("2", std::nullopt), order("3", std::nullopt, "FILLED")});
    first->log_orders("DU2", {order("4", std::nullopt)});
    first->log_orders("", {order("5", std::nullopt)});
    first->shutdown();
    ASSERT_EQ(first->ended().wait_for(60s), std::future_status::ready);
  }
  auto day = query_account_day_at(db_, "DU1");
  ASSERT_TRUE(day.has_value()) << day.error();
  ASSERT_EQ(day->size(), 3u);
  EXPECT_EQ((*day)[0].orderId, "1");  // oldest logging first
  EXPECT_EQ((*day)[2].orderId, "3");
  // Every account's day at once, each as its own; a row logged without an account is none's.
  const auto accounts = query_accounts_day_at(db_, kIb);
  ASSERT_TRUE(accounts.has_value()) << accounts.error();
  ASSERT_EQ(accounts->size(), 2u);
  ASSERT_EQ(accounts->at("DU1").size(), day->size());
  for (std::size_t i = 0; i < day->size(); ++i) {
    EXPECT_EQ(accounts->at("DU1")[i].order, (*day)[i]);
    EXPECT_EQ(accounts->at("DU1")[i].row, "");  // kept by its order id
  }
  ASSERT_EQ(accounts->at("DU2").size(), 1u);
  EXPECT_EQ(accounts->at("DU2")[0].order.orderId, "4");
  EXPECT_TRUE(query_accounts_day_at(dir_ / "none.db", kIb).value().empty());

  auto second = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(second.has_value());
  second->remember_logged("DU1", accounts->at("DU1"));
  const auto ends = second->log_unknown_ends("DU1", {order("2", std::nullopt)});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].orderId, "1");
  EXPECT_EQ(ends[0].status, "UNKNOWN");
  second->shutdown();
  ASSERT_EQ(second->ended().wait_for(60s), std::future_status::ready);
  // Ended means closed: the write-ahead log is checkpointed and gone.
  EXPECT_FALSE(fs::exists(db_.string() + "-wal"));
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, version, status, final_status FROM order_log ORDER BY order_id;"),
            "1|2|UNKNOWN|1\n2||WORKING|\n3||FILLED|\n4||WORKING|\n5||WORKING|\n");
  const auto today = query_session_orders_at(db_);
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(today->size(), 5u);
  EXPECT_TRUE(query_account_day_at(dir_ / "none.db", "DU1").value().empty());

  // The broker then reports the order after all: its word stands alone in the session's
  // orders, while the file keeps the mark.
  auto third = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(third.has_value());
  third->log_orders("DU1", {order("1", 3, "CANCELED")});
  third->shutdown();
  ASSERT_EQ(third->ended().wait_for(60s), std::future_status::ready);
  const auto after = query_session_orders_at(db_);
  ASSERT_TRUE(after.has_value()) << after.error();
  std::vector<std::string> shown;
  for (const auto& o : *after) {
    if (o.orderId == "1") shown.push_back(o.status.value_or(""));
  }
  EXPECT_EQ(shown, std::vector<std::string>{"CANCELED"});
  EXPECT_EQ(sqlite_cli(db_, "SELECT version, status FROM order_log WHERE order_id = '1' ORDER BY id;"),
            "2|UNKNOWN\n3|CANCELED\n");
}

namespace {

// An order as an adapter sends it: its TWS order id as its ids and client order id, the
// client id that places it; no status yet.
Order sent_as_100() {
  Order o;
  o.account = "DU1";
  o.orderId = "100";
  o.orderChainId = "100";
  o.clientOrderId = "100";
  o.clientId = 7;
  o.instrument = "MSFT";
  o.side = "BUY";
  o.type = "LIMIT";
  o.quantity = 5;
  o.limitPrice = 410.5;
  o.tif = "DAY";
  return o;
}

// The broker's report of an order under its own id, carrying the client order id it was sent with.
Order reported_as(std::string id, std::string client_order_id, std::int64_t client_id, std::string status) {
  Order o = sent_as_100();
  o.orderId = id;
  o.orderChainId = std::move(id);
  o.clientOrderId = std::move(client_order_id);
  o.clientId = client_id;
  o.status = std::move(status);
  o.issueTime = "2024-01-02T15:00:01.000Z";
  return o;
}

}  // namespace

// An order logged as it went out stands for its order, its outcome not known, until its
// broker reports it: a report under the broker's own id that carries its client order id
// (and client id, instrument and side) replaces it, once; another client's order of the same
// order id, or another instrument, never does. What the end waits for follows the request.
TEST(LatestOrders, AnOrderSentStandsUntilItsBrokerReportsItUnderItsOwnId) {
  LatestOrders latest;
  const auto logged = latest.sending("DU1", sent_as_100(), "2024-01-02T15:00:00.000Z");
  const Order& sent = logged.order;
  // Its rows are its own: the id it was sent under with the time it went out.
  EXPECT_EQ(logged.row, "new:1");
  EXPECT_TRUE(is_sent_unreported(sent));
  EXPECT_EQ(sent.status, "UNKNOWN");
  EXPECT_EQ(sent.rejectReason, std::string(kSentReason));
  EXPECT_EQ(sent.orderId, "100");
  EXPECT_EQ(sent.issueTime, "2024-01-02T15:00:00.000Z");
  auto waiting = latest.outstanding();
  EXPECT_TRUE(waiting.unanswered);
  EXPECT_EQ(waiting.not_known, std::vector<std::string>{"order 100 (MSFT BUY LIMIT 5 @ 410.5)"});

  EXPECT_FALSE(latest.order_answered("DU1", sent_as_100(), Answer::Taken, "").has_value());
  waiting = latest.outstanding();
  EXPECT_FALSE(waiting.unanswered);
  EXPECT_TRUE(waiting.unreported);

  // Not this order: another client's order 100, and one of another instrument.
  std::vector<Order> others{reported_as("555", "100", 8, "WORKING"), reported_as("556", "100", 7, "WORKING")};
  others[1].instrument = "IBM";
  for (const auto& news : latest.take_reported("DU1", others)) EXPECT_EQ(news.row, "");
  EXPECT_TRUE(latest.outstanding().unreported);

  std::vector<Order> report{reported_as("987654", "100", 7, "WORKING")};
  const auto news = latest.take_reported("DU1", report);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].row, logged.row);  // in the place of the row as sent
  EXPECT_EQ(news[0].order.orderId, "987654");
  EXPECT_EQ(news[0].order.issueTime, "2024-01-02T15:00:00.000Z");  // the time it was sent
  waiting = latest.outstanding();
  EXPECT_FALSE(waiting.unanswered);
  EXPECT_FALSE(waiting.unreported);
  EXPECT_TRUE(waiting.not_known.empty());
  // Once replaced, the version as sent is gone: the next word replaces nothing.
  std::vector<Order> again{reported_as("987654", "100", 7, "FILLED")};
  const auto later = latest.take_reported("DU1", again);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].row, logged.row);  // the order's own rows, still
}

// A broker that reports the order under the id it was sent with (no id of its own yet): the
// report takes the sent version's place by its key, and answers the request, whether or not
// the call that sent it has returned; a refusal that comes after it changes nothing.
TEST(LatestOrders, AReportUnderTheIdSentReplacesTheVersionSentByItsKey) {
  LatestOrders latest;
  const auto sent = latest.sending("DU1", sent_as_100(), "2024-01-02T15:00:00.000Z");
  std::vector<Order> report{reported_as("100", "100", 7, "WORKING")};
  const auto news = latest.take_reported("DU1", report);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].row, sent.row);  // the same row
  EXPECT_FALSE(is_sent_unreported(news[0].order));
  EXPECT_FALSE(latest.outstanding().unanswered);
  EXPECT_TRUE(latest.outstanding().not_known.empty());
  EXPECT_FALSE(latest.order_answered("DU1", sent_as_100(), Answer::Refused, "late").has_value());
}

// An order sent with only a client order id (the server names it later) goes by that id;
// an answer whose outcome is not known waits for a report, and a refusal ends it rejected
// with the reason, unless the broker reported it first.
TEST(LatestOrders, ARefusalEndsTheOrderSentAsRejectedAndAnUnknownOutcomeWaitsForAReport) {
  LatestOrders latest;
  Order ticket = sent_as_100();
  ticket.orderId.reset();
  ticket.orderChainId.reset();
  ticket.clientId.reset();
  ticket.clientOrderId = "gwt-uid-1234-t1";
  const Order sent = latest.sending("DU1", ticket, "2024-01-02T15:00:00.000Z").order;
  EXPECT_EQ(sent.orderId, "gwt-uid-1234-t1");
  EXPECT_EQ(sent.orderChainId, "gwt-uid-1234-t1");
  const auto rejected = latest.order_answered("DU1", ticket, Answer::Refused, "order refused (HTTP 400): no funds");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->order.status, "REJECTED");
  EXPECT_EQ(rejected->order.finalStatus, true);
  EXPECT_EQ(rejected->order.rejectReason, "order refused (HTTP 400): no funds");
  EXPECT_EQ(rejected->row, "new:1");
  EXPECT_FALSE(latest.outstanding().unanswered);
  EXPECT_TRUE(latest.outstanding().not_known.empty());

  ticket.clientOrderId = "gwt-uid-5678-t1";
  const auto second = latest.sending("DU1", ticket, "2024-01-02T15:00:02.000Z");
  EXPECT_FALSE(latest.order_answered("DU1", ticket, Answer::NotKnown, "").has_value());
  EXPECT_TRUE(latest.outstanding().unanswered);
  EXPECT_EQ(latest.outstanding().not_known.size(), 1u);
  Order server = reported_as("900001", "gwt-uid-5678-t1", 0, "WORKING");
  server.clientId.reset();
  std::vector<Order> report{server};
  ASSERT_EQ(latest.take_reported("DU1", report).at(0).row, second.row);
  EXPECT_FALSE(latest.outstanding().unanswered);
  // A refusal that comes after the broker's report changes nothing.
  EXPECT_FALSE(latest.order_answered("DU1", ticket, Answer::Refused, "late").has_value());
}

// A cancel sent marks its working order until the broker's word: a refused cancel gives the
// order back its version, one taken waits for the report; a cancel of an order not known
// working here logs nothing, but its answer is waited for.
TEST(LatestOrders, ACancelSentMarksItsOrderUntilTheBrokersWord) {
  LatestOrders latest;
  latest.remember("DU1", order("7", std::nullopt));
  const auto marked = latest.cancel_sending("DU1", "7");
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->order.status, std::string(kCancelSentStatus));
  EXPECT_TRUE(latest.outstanding().unanswered);
  EXPECT_EQ(latest.outstanding().not_known,
            std::vector<std::string>{"the cancel of order 7 (AAPL BUY LIMIT 10 @ 150.25)"});
  const auto restored = latest.cancel_answered("DU1", "7", Answer::Refused);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->order.status, "WORKING");
  EXPECT_TRUE(latest.outstanding().not_known.empty());

  ASSERT_TRUE(latest.cancel_sending("DU1", "7").has_value());
  EXPECT_FALSE(latest.cancel_answered("DU1", "7", Answer::Taken).has_value());
  EXPECT_TRUE(latest.outstanding().unreported);
  std::vector<Order> report{order("7", std::nullopt, "CANCELLED")};
  (void)latest.take_reported("DU1", report);
  EXPECT_FALSE(latest.outstanding().unreported);

  EXPECT_FALSE(latest.cancel_sending("DU1", "8").has_value());
  EXPECT_TRUE(latest.outstanding().unanswered);
  EXPECT_FALSE(latest.cancel_answered("DU1", "8", Answer::Refused).has_value());
  EXPECT_FALSE(latest.outstanding().unanswered);
}

// A word of the order with the status it had before a cancel's mark (a status or a fill that
// was on its way as the cancel went out) is logged as the broker said it and leaves the mark
// standing over it while the cancel waits for its answer; a refusal then gives back that word.
TEST(LatestOrders, AWordOnItsWayAsACancelWentOutLeavesTheMark) {
  LatestOrders latest;
  latest.remember("DU1", order("7", std::nullopt));
  ASSERT_TRUE(latest.cancel_sending("DU1", "7").has_value());
  Order on_its_way = order("7", std::nullopt);
  on_its_way.filledQuantity = 0;
  on_its_way.remainingQuantity = 10;
  std::vector<Order> report{on_its_way};
  const auto news = latest.take_reported("DU1", report);
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0].order, on_its_way) << "the broker's word, as it said it";
  EXPECT_EQ(news[1].order.status, std::string(kCancelSentStatus));
  EXPECT_EQ(report[0].status, std::string(kCancelSentStatus));
  EXPECT_EQ(report[0].remainingQuantity, 10);
  EXPECT_TRUE(latest.outstanding().unanswered);
  const auto restored = latest.cancel_answered("DU1", "7", Answer::Refused);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->order, on_its_way);
}

// Which words of the order's status before the mark leave the mark standing, by the cancel's
// answer and the word's version; a word of another status ends it whatever the answer.
struct WordAfterMark {
  const char* name;
  std::optional<Answer> answer;  // none: the cancel has no answer yet
  std::optional<std::int64_t> version;  // the word's; the marked one's is 1 when it has one
  const char* status;
  bool mark_stands;
};

class WordsAfterAMark : public ::testing::TestWithParam<WordAfterMark> {};

TEST_P(WordsAfterAMark, LeaveTheMarkOnlyWhenTheyCanBeFromBeforeTheCancel) {
  const WordAfterMark& c = GetParam();
  LatestOrders latest;
  latest.remember("DU1", order("7", c.version ? std::optional<std::int64_t>(1) : std::nullopt));
  ASSERT_TRUE(latest.cancel_sending("DU1", "7").has_value());
  if (c.answer) {
    EXPECT_FALSE(latest.cancel_answered("DU1", "7", *c.answer).has_value());
  }
  Order word = order("7", c.version, c.status);
  word.filledQuantity = 4;
  std::vector<Order> report{word};
  (void)latest.take_reported("DU1", report);
  EXPECT_EQ(report[0].status, c.mark_stands ? std::string(kCancelSentStatus) : std::string(c.status));
  EXPECT_EQ(report[0].filledQuantity, 4) << "what the word says is kept under the mark";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WordsAfterAMark,
    ::testing::Values(
        WordAfterMark{"no_answer_yet", std::nullopt, std::nullopt, "WORKING", true},
        WordAfterMark{"no_answer_yet_versioned", std::nullopt, 2, "WORKING", true},
        WordAfterMark{"taken_without_version", Answer::Taken, std::nullopt, "WORKING", true},
        WordAfterMark{"taken_a_later_version", Answer::Taken, 2, "WORKING", false},
        WordAfterMark{"outcome_not_known", Answer::NotKnown, std::nullopt, "WORKING", false},
        WordAfterMark{"no_answer_yet_filled", std::nullopt, std::nullopt, "FILLED", false},
        WordAfterMark{"taken_the_gateways_own_pending_cancel", Answer::Taken, std::nullopt, "PENDINGCANCEL", true}),
    [](const ::testing::TestParamInfo<WordAfterMark>& case_info) { return std::string(case_info.param.name); });

// In the file: the row logged as the order went out is replaced by the broker's report
// under its own id (one row, never two), also by a later logger that took the day up (a
// restart before the answer came); a refused order's row says so.
TEST_F(OrderLoggerTest, TheRowOfAnOrderSentIsReplacedByTheBrokersReportUnderItsOwnId) {
  {
    auto logger = OrderLogger::start(db_, kIb);
    ASSERT_TRUE(logger.has_value());
    logger->log_sending(sent_as_100());
    Order second = sent_as_100();
    second.orderId = second.orderChainId = second.clientOrderId = "101";
    logger->log_sending(second);
    Order refused = sent_as_100();
    refused.orderId = refused.orderChainId = refused.clientOrderId = "102";
    logger->log_sending(refused);
    logger->log_order_answer(refused, Answer::Refused, "Failed to place order: connection closed");
    std::vector<Order> report{reported_as("987654", "100", 7, "WORKING")};
    logger->log_reported("DU1", report);
    logger->shutdown();
    ASSERT_EQ(logger->ended().wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, status FROM order_log ORDER BY order_id;"),
            "101|UNKNOWN\n102|REJECTED\n987654|WORKING\n");

  auto day = query_accounts_day_at(db_, kIb);
  ASSERT_TRUE(day.has_value()) << day.error();
  auto next = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(next.has_value());
  next->remember_logged("DU1", day->at("DU1"));
  std::vector<Order> listed{reported_as("987655", "101", 7, "FILLED")};
  next->log_reported("DU1", listed);
  next->shutdown();
  ASSERT_EQ(next->ended().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, status FROM order_log ORDER BY order_id;"),
            "102|REJECTED\n987654|WORKING\n987655|FILLED\n");
}

// ---- one order, one row ----

namespace {

// Every row of an order (by the id it was sent under) as "order id/status", oldest first.
std::string rows_sent_as(const fs::path& db, const std::string& client_order_id) {
  return sqlite_cli(db, "SELECT group_concat(o, ' ') FROM (SELECT json_extract(raw_json, '$.orderId') || '/' || "
                        "status AS o FROM order_log WHERE json_extract(raw_json, '$.clientOrderId') = '" +
                            client_order_id + "' ORDER BY id);");
}

// The order log's day as the page reads it: "order id/status", newest logging first.
std::vector<std::string> day_as_read(const fs::path& db) {
  std::vector<std::string> out;
  const auto today = query_session_orders_at(db);
  EXPECT_TRUE(today.has_value()) << today.error();
  if (today) {
    for (const auto& o : *today) out.push_back(o.orderId.value_or("-") + "/" + o.status.value_or("-"));
  }
  return out;
}

}  // namespace

// A gateway restarted with a fresh counter hands order ids out again: the order sent under
// an id the day already knows is another order. It is named apart ("100~2"); the gateway's
// word under the bare id is that order's, and so is its report under a permanent id, which
// carries the same client order id as an earlier order still logged as sent; a cancel goes
// out under the id the gateway knows.
TEST(LatestOrders, AnIdHandedOutAgainNamesANewOrder) {
  struct Case {
    const char* name;
    Order earlier;  // the day's earlier order of id 100, as the log holds it
  };
  Order refused = sent_as_100();
  refused.status = "REJECTED";
  refused.rejectReason = "Order rejected - reason:Insufficient buying power";
  refused.issueTime = "2024-01-02T14:00:00.000Z";
  LatestOrders first;
  Order unanswered = first.sending("DU1", sent_as_100(), "2024-01-02T14:00:00.000Z").order;
  for (const auto& c : {Case{"refused by the gateway", refused}, Case{"sent, never answered", unanswered}}) {
    SCOPED_TRACE(c.name);
    LatestOrders latest;
    latest.remember("DU1", c.earlier, "sent:5");
    const auto sent = latest.sending("DU1", sent_as_100(), "2024-01-02T15:00:00.000Z");
    EXPECT_EQ(sent.order.orderId, "100~2");
    EXPECT_EQ(sent.order.orderChainId, "100~2");
    EXPECT_EQ(sent.order.clientOrderId, "100");
    EXPECT_EQ(sent.row, "new:1");
    EXPECT_EQ(latest.outstanding().not_known, std::vector<std::string>{"order 100~2 (MSFT BUY LIMIT 5 @ 410.5)"});
    EXPECT_EQ(latest.name_at_broker("100~2"), "100");
    EXPECT_EQ(latest.name_at_broker("100"), "100");
    EXPECT_FALSE(latest.order_answered("DU1", sent_as_100(), Answer::Taken, "").has_value());

    // Its report under a permanent id: the new order, in its rows.
    LatestOrders reported = latest;
    std::vector<Order> report{reported_as("987654", "100", 7, "WORKING")};
    auto news = reported.take_reported("DU1", report);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].row, sent.row);
    EXPECT_EQ(news[0].order.issueTime, "2024-01-02T15:00:00.000Z");
    EXPECT_TRUE(reported.outstanding().not_known.empty());

    // The gateway's first word under the bare id instead: the new order's.
    std::vector<Order> bare{reported_as("100", "100", 7, "PENDING")};
    news = latest.take_reported("DU1", bare);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].order.orderId, "100~2");
    EXPECT_EQ(news[0].order.issueTime, "2024-01-02T15:00:00.000Z");
    EXPECT_EQ(news[0].row, sent.row);
    // Another client's order 100 is not it.
    std::vector<Order> other{reported_as("100", "100", 8, "WORKING")};
    latest.take_reported("DU1", other);
    EXPECT_EQ(other[0].orderId, "100");
    // A cancel of it goes out as order 100, and marks it.
    const auto mark = latest.cancel_sending("DU1", "100");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->order.orderId, "100~2");
    EXPECT_EQ(mark->row, sent.row);
    EXPECT_EQ(latest.cancel_answered("DU1", "100", Answer::Refused)->order.status, "PENDING");
  }

  // The report of an order sent under an id an earlier order still logged as sent went out
  // under is the later one's.
  LatestOrders latest;
  latest.remember("DU1", unanswered, "sent:5");
  Order again = sent_as_100();
  again.orderId = again.orderChainId = "100-b";  // named otherwise by its adapter
  const auto sent = latest.sending("DU1", again, "2024-01-02T15:00:00.000Z");
  std::vector<Order> report{reported_as("987654", "100", 7, "WORKING")};
  const auto news = latest.take_reported("DU1", report);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].row, sent.row);
}

// In the file: no later order of an id handed out again takes an earlier order's row,
// whether the log still knows the earlier one (the day's) or not (a day before), and the
// day lists both.
TEST_F(OrderLoggerTest, NoLaterOrderOfAnIdHandedOutAgainTakesAnEarlierOnesRow) {
  {
    auto logger = OrderLogger::start(db_, kIb);
    ASSERT_TRUE(logger.has_value());
    logger->log_sending(sent_as_100());  // never answered
    Order refused = sent_as_100();
    refused.orderId = refused.orderChainId = refused.clientOrderId = "101";
    logger->log_sending(refused);
    std::vector<Order> word{reported_as("101", "101", 7, "REJECTED")};
    logger->log_reported("DU1", word);
    logger->shutdown();
    ASSERT_EQ(logger->ended().wait_for(60s), std::future_status::ready);
  }
  // The same ids once more, from a day before: written by the same log, a day earlier.
  sqlite_cli(db_,
             "INSERT INTO order_log (logged_at, broker, server, account_id, order_id, order_chain_id, status, "
             "raw_json, row_key) SELECT datetime('now', '-1 day'), broker, server, account_id, order_id, "
             "order_chain_id, status, raw_json, 'sent:' || (1000 + id) FROM order_log;");
  ASSERT_EQ(rows(), 4);
  for (const bool knows_the_day : {true, false}) {
    SCOPED_TRACE(knows_the_day ? "the log knows the day's orders" : "the log knows nothing of them");
    auto next = OrderLogger::start(db_, kIb);
    ASSERT_TRUE(next.has_value());
    if (knows_the_day) {
      const auto day = query_accounts_day_at(db_, kIb);
      ASSERT_TRUE(day.has_value()) << day.error();
      next->remember_logged("DU1", day->at("DU1"));
    }
    // The gateway, restarted, hands out 100 and 101 again.
    next->log_sending(sent_as_100());
    Order second = sent_as_100();
    second.orderId = second.orderChainId = second.clientOrderId = "101";
    next->log_sending(second);
    std::vector<Order> reports{reported_as(knows_the_day ? "555" : "556", "100", 7, "WORKING"),
                               reported_as(knows_the_day ? "557" : "558", "101", 7, "FILLED")};
    next->log_reported("DU1", reports);
    next->shutdown();
    ASSERT_EQ(next->ended().wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(rows("date(logged_at) < date('now')"), 2) << "a day before's rows stay";
  EXPECT_EQ(rows_sent_as(db_, "100"), "100/UNKNOWN 100/UNKNOWN 555/WORKING 556/WORKING\n");
  EXPECT_EQ(rows_sent_as(db_, "101"), "101/REJECTED 101/REJECTED 557/FILLED 558/FILLED\n");
  auto day = day_as_read(db_);
  std::sort(day.begin(), day.end());
  EXPECT_EQ(day, (std::vector<std::string>{"100/UNKNOWN", "101/REJECTED", "555/WORKING", "556/WORKING",
                                           "557/FILLED", "558/FILLED"}));
}

// Lists the broker pushes can cross on their way: the log never writes a version older than
// one it has written, and the day lists the order's newest word first.
TEST_F(OrderLoggerTest, ALateCopyOfAnEarlierVersionIsNeverWritten) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  const std::vector<Order> words{order("1", 1), order("1", 2, "CANCELED"), order("1", 1), order("1", 2, "CANCELED")};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::vector<Order> pushed{words[i], order("2", 1)};
    logger->log_reported("DU1", pushed);
    EXPECT_EQ(pushed[0].status, i == 0 ? "WORKING" : "CANCELED") << "the order stands as the broker last said it";
  }
  stop_and_collect(*logger);
  EXPECT_EQ(sqlite_cli(db_, "SELECT group_concat(version || '/' || status, ' ') FROM "
                            "(SELECT version, status FROM order_log WHERE order_id = '1' ORDER BY logged_at, id);"),
            "1/WORKING 2/CANCELED\n");
  EXPECT_EQ(day_as_read(db_).front(), "1/CANCELED");
}

// A cancel sent marks its order in a row of its own, without a version: the broker's word on
// each version stays as it said it. A copy of the marked version, or of an earlier one,
// changes nothing and is applied as marked (the cancel is still on its way); the broker's
// next version, or a refusal of the cancel, ends the mark. The trading state is handed each
// mark and the order as a refused cancel leaves it.
TEST_F(OrderLoggerTest, ACancelsMarkNeverStandsInThePlaceOfTheBrokersVersion) {
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  std::vector<Order> working{order("1", 1), order("2", 1)};
  logger->log_reported("DU1", working);
  for (const char* key : {"1", "2"}) {
    const auto marked = logger->log_cancel_sending("DU1", key);
    ASSERT_TRUE(marked.has_value());
    EXPECT_EQ(marked->status, std::string(kCancelSentStatus));
  }
  EXPECT_FALSE(logger->log_cancel_sending("DU1", "3").has_value()) << "no order 3 is known working";
  ASSERT_EQ(logger->written().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, quote(version), status FROM order_log ORDER BY id;"),
            "1|1|WORKING\n2|1|WORKING\n1|NULL|PENDINGCANCEL\n2|NULL|PENDINGCANCEL\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"2/PENDINGCANCEL", "1/PENDINGCANCEL", "2/WORKING",
                                                        "1/WORKING"}));
  // A late copy of an earlier version of the one, a copy of the marked version of the other.
  std::vector<Order> copy{order("1", 0), order("2", 1)};
  logger->log_reported("DU1", copy);
  EXPECT_EQ(copy[0].status, std::string(kCancelSentStatus));
  EXPECT_EQ(copy[1].status, std::string(kCancelSentStatus));
  EXPECT_FALSE(logger->log_cancel_answer("DU1", "1", Answer::Taken).has_value());
  const auto restored = logger->log_cancel_answer("DU1", "2", Answer::Refused);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->status, "WORKING");
  std::vector<Order> ended{order("1", 2, "CANCELED"), order("2", 1)};
  logger->log_reported("DU1", ended);
  stop_and_collect(*logger);
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, quote(version), status FROM order_log ORDER BY order_id, version;"),
            "1|1|WORKING\n1|2|CANCELED\n2|1|WORKING\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"1/CANCELED", "2/WORKING", "1/WORKING"}));
}

// A file an earlier version wrote, its rows kept by order id alone, reads as before; the
// logger takes its rows in (as rows of no named connection), records the file's layout and
// leaves the earlier version's table empty, with its index, for that version to write in.
// A session takes up those rows as its account's: the same order's next word stands in the
// place of its row, and another order of its id is another order.
TEST_F(OrderLoggerTest, AFileWhoseIndexKeepsRowsByOrderIdReadsAsBeforeAndIsTakenIn) {
  fs::create_directories(db_.parent_path());
  sqlite_cli(db_, "PRAGMA journal_mode=WAL;" + kOrdersTable +
                      "CREATE UNIQUE INDEX orders_order_id_version_or_none ON orders (order_id, ifnull(version, ''));"
                      "INSERT INTO orders (account_id, order_id, status, raw_json) VALUES ('DU1', '100', 'REJECTED', "
                      "'{\\\"orderId\\\":\\\"100\\\",\\\"clientOrderId\\\":\\\"100\\\",\\\"status\\\":\\\"REJECTED\\\"}');"
                      "INSERT INTO orders (account_id, order_id, version, status, raw_json) VALUES ('DU1', '7', 1, 'WORKING', "
                      "'{\\\"orderId\\\":\\\"7\\\",\\\"version\\\":1,\\\"status\\\":\\\"WORKING\\\"}');");
  const std::vector<std::string> before{"7/WORKING", "100/REJECTED"};
  EXPECT_EQ(day_as_read(db_), before) << "read as it is, before any logger opened it";
  EXPECT_EQ(sqlite_cli(db_, "PRAGMA user_version;"), "0\n");
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  ASSERT_EQ(logger->written().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(day_as_read(db_), before);
  EXPECT_EQ(sqlite_cli(db_, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT count(*) FROM orders;"), "0\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'orders_order_id_version_or_none';"),
            "1\n");
  EXPECT_EQ(sqlite_cli(db_, "SELECT broker || '/' || server || '/' || account_id || '/' || row_key FROM order_log "
                            "ORDER BY id;"),
            "//DU1/order:100\n//DU1/order:7\n");
  const auto day = query_accounts_day_at(db_, kIb);
  ASSERT_TRUE(day.has_value()) << day.error();
  logger->remember_logged("DU1", day->at("DU1"));
  // The same order's next word takes its place; another order of its id does not.
  std::vector<Order> word{order("7", 2, "CANCELED")};
  logger->log_reported("DU1", word);
  logger->log_sending(sent_as_100());
  stop_and_collect(*logger);
  EXPECT_EQ(sqlite_cli(db_, "SELECT order_id, quote(version), status FROM order_log ORDER BY id;"),
            "100|NULL|REJECTED\n7|1|WORKING\n7|2|CANCELED\n100~2|NULL|UNKNOWN\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"100~2/UNKNOWN", "7/CANCELED", "7/WORKING", "100/REJECTED"}));
  auto again = OrderLogger::start(db_, kIb);  // opened again: nothing changes
  ASSERT_TRUE(again.has_value());
  again->shutdown();
  ASSERT_EQ(again->ended().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(rows(), 4);
}

// ---- whose rows, and the key of an order sent ----

namespace {

// The whole content of a file.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A text as an SQL literal inside the command line sqlite_cli runs.
std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "''";
    else if (c == '"' || c == '\\' || c == '$' || c == '`') out += std::string("\\") + c;
    else out += c;
  }
  return out + "'";
}

// The rows of one connection and account: "order id v<version or -> status", by order id and
// version (a row without one first).
std::string rows_of(const fs::path& db, const BrokerConnection& connection, const std::string& account) {
  return sqlite_cli(db, "SELECT group_concat(r, ', ') FROM (SELECT order_id || ' v' || ifnull(version, '-') || ' ' || "
                        "status AS r FROM order_log WHERE broker = " +
                            sql_text(connection.broker) + " AND server = " + sql_text(connection.server) +
                            " AND account_id = " + sql_text(account) +
                            " ORDER BY order_id, ifnull(version, 0), id);");
}

}  // namespace

// Rows of two broker connections, or of two accounts, that share order ids: what one logs
// never replaces or deletes the other's row (a DXtrade order's word with a version deletes
// only its own connection's rows without one), while each one's later word on its own
// order still takes the place of its row.
TEST_F(OrderLoggerTest, RowsOfAnotherBrokerServerOrAccountSharingAnOrderIdAreNeverTaken) {
  struct Case {
    const char* name;
    BrokerConnection first;
    std::string first_account;
    BrokerConnection second;
    std::string second_account;
  };
  const BrokerConnection server_a{"dxtrade", "https://a.example"};
  const BrokerConnection server_b{"dxtrade", "https://b.example"};
  for (const auto& c : {Case{"another broker, the same account id", kIb, "DU1", server_a, "DU1"},
                        Case{"another DXtrade server", server_a, "D1", server_b, "D1"},
                        Case{"another account of the server", server_a, "D1", server_a, "D2"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_.parent_path());
    auto first = OrderLogger::start(db_, c.first);
    auto second = OrderLogger::start(db_, c.second);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The first: order 5 without versions (as Interactive Brokers gives it), order 6 at
    // version 1 with a cancel under way.
    first->log_orders(c.first_account, {order("5", std::nullopt), order("6", 1)});
    first->log_cancel_sending(c.first_account, "6");
    ASSERT_EQ(first->written().wait_for(60s), std::future_status::ready);
    // The second, on orders of the same ids: words without and with versions.
    second->log_orders(c.second_account, {order("5", std::nullopt), order("6", 1)});
    second->log_orders(c.second_account, {order("5", 1), order("6", 2, "CANCELED")});
    ASSERT_EQ(second->written().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(rows_of(db_, c.first, c.first_account), "5 v- WORKING, 6 v- PENDINGCANCEL, 6 v1 WORKING\n");
    EXPECT_EQ(rows_of(db_, c.second, c.second_account), "5 v1 WORKING, 6 v1 WORKING, 6 v2 CANCELED\n");
    // The first's later words take the place of its own rows only.
    first->log_orders(c.first_account, {order("5", std::nullopt, "FILLED"), order("6", 2, "CANCELED")});
    ASSERT_EQ(first->written().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(rows_of(db_, c.first, c.first_account), "5 v- FILLED, 6 v1 WORKING, 6 v2 CANCELED\n");
    EXPECT_EQ(rows_of(db_, c.second, c.second_account), "5 v1 WORKING, 6 v1 WORKING, 6 v2 CANCELED\n");
    // What a session takes up, and what its windows list, is its own connection's.
    const auto day = query_accounts_day_at(db_, c.first);
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(day->at(c.first_account).size(), 3u);
    const auto listed = query_day_orders_at(db_, c.second_account, c.second);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), 3u);
    for (const auto& o : *listed) EXPECT_TRUE(o.version.has_value()) << kestrova_core::types::to_json_text(o);
    first->shutdown();
    second->shutdown();
    ASSERT_EQ(first->ended().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second->ended().wait_for(60s), std::future_status::ready);
  }
}

// Two programs on one file, each with its own gateway that starts its order ids at 1000,
// send at once, with the clock standing still (every order sent in the same millisecond) and
// with the real one: every order has a row of its own, under a key the log had SQLite hand
// out. So does an order sent under an id the day knew, with the gateway restarted and the
// clock set back onto the earlier send's millisecond.
TEST_F(OrderLoggerTest, TwoProgramsSendingAtOnceOnOneFileNeverGiveTwoOrdersOneKey) {
  constexpr int kOrders = 25;
  const auto frozen = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'000));
  };
  for (const bool stands_still : {true, false}) {
    SCOPED_TRACE(stands_still ? "the clock stands still" : "the real clock");
    fs::remove_all(db_.parent_path());
    OrderLogOptions options;
    if (stands_still) options.clock = frozen;
    auto a = OrderLogger::start(db_, kIb, options);
    auto b = OrderLogger::start(db_, kIb, options);
    ASSERT_TRUE(a.has_value() && b.has_value());
    const auto sends = [&](OrderLogger& log, std::int64_t client_id, int perm_base) {
      for (int i = 0; i < kOrders; ++i) {
        Order o = sent_as_100();
        o.orderId = o.orderChainId = o.clientOrderId = std::to_string(1000 + i);
        o.clientId = client_id;
        log.log_sending(o);
        std::vector<Order> report{reported_as(std::to_string(perm_base + i), std::to_string(1000 + i), client_id,
                                              "WORKING")};
        log.log_reported("DU1", report);
      }
    };
    std::thread other([&] { sends(*b, 8, 820000); });
    sends(*a, 7, 810000);
    other.join();
    // The first program's gateway restarted: order 1000 again, sent in the millisecond its
    // earlier order 1000 went out in when the clock stands still.
    Order again = sent_as_100();
    again.orderId = again.orderChainId = again.clientOrderId = "1000";
    a->log_sending(again);
    std::vector<Order> report{reported_as("830000", "1000", 7, "WORKING")};
    a->log_reported("DU1", report);
    a->shutdown();
    b->shutdown();
    ASSERT_EQ(a->ended().wait_for(60s), std::future_status::ready);
    ASSERT_EQ(b->ended().wait_for(60s), std::future_status::ready);
    const std::string n = std::to_string(2 * kOrders + 1);
    EXPECT_EQ(sqlite_cli(db_, "SELECT count(*), count(DISTINCT order_id), count(DISTINCT row_key), "
                              "sum(row_key LIKE 'sent:%') FROM order_log;"),
              n + "|" + n + "|" + n + "|" + n + "\n");
    const auto day = query_session_orders_at(db_);
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_EQ(day->size(), 2u * kOrders + 1);
  }
}

// A file of a later layout than this program's (a newer version wrote it) is left as it is,
// byte for byte, and no file is made beside it: the logger writes nothing, the day's orders
// are not read from it, and start-up has its notice to give. A file of this layout, of an
// earlier one (no version recorded), a missing file and one that is no database give none.
TEST_F(OrderLoggerTest, AFileOfALaterLayoutIsLeftAsItIs) {
  fs::create_directories(db_.parent_path());
  EXPECT_FALSE(layout_notice(db_).has_value()) << "a missing file";
  std::ofstream(db_) << "not a database";
  EXPECT_FALSE(layout_notice(db_).has_value()) << "a file that is no database";
  fs::remove(db_);
  ASSERT_EQ(sqlite_cli(db_, kOrdersTable), "");
  EXPECT_FALSE(layout_notice(db_).has_value()) << "an earlier layout";
  ASSERT_EQ(sqlite_cli(db_, "PRAGMA user_version = 1;"), "");
  EXPECT_FALSE(layout_notice(db_).has_value()) << "this layout";

  ASSERT_EQ(sqlite_cli(db_, "PRAGMA user_version = 2; CREATE TABLE order_log (things); INSERT INTO order_log "
                            "VALUES ('kept');"),
            "");
  const std::string before = bytes_of(db_);
  ASSERT_FALSE(before.empty());
  const auto notice = layout_notice(db_);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, "Order history " + db_.string() +
                         " not used: it was written by a newer version of the program (its layout 2, this version's "
                         "1). It is left as it is: orders are not logged and no earlier orders are listed.");
  const auto read = query_session_orders_at(db_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), *notice);

  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  ASSERT_EQ(logger->ended().wait_for(60s), std::future_status::ready) << "the logger ends at once";
  logger->log_orders("DU1", {order("1", 1)});  // does nothing, fails nothing
  logger->log_sending(sent_as_100());
  EXPECT_EQ(read_capture_file(), "[order-logger] thread error: " + *notice + "\n");
  const std::string after = bytes_of(db_);
  EXPECT_TRUE(before == after) << "the file changed";
  for (const auto* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(db_.string() + suffix)) << suffix;
  }
}

// A file of the layout before this one keeps a sent order's rows by the name it was sent
// under and when (its own key column): it reads as before, and once taken in, the broker's
// later word on that order (a session's connect takes up the day) stands in its place.
TEST_F(OrderLoggerTest, AFileWhoseSentOrdersHaveKeysOfTheirOwnIsTakenInWithThem) {
  Order sent = sent_as_100();
  sent.account = "DU1";
  sent.orderId = sent.orderChainId = sent.clientOrderId = "1000";
  sent.status = "UNKNOWN";
  sent.rejectReason = std::string(kSentReason);
  sent.issueTime = "2024-01-02T15:00:00.000Z";
  Order filled = order("880001", std::nullopt, "FILLED");
  fs::create_directories(db_.parent_path());
  ASSERT_EQ(sqlite_cli(db_, "PRAGMA journal_mode=WAL;" + kOrdersTable +
                                "ALTER TABLE orders ADD COLUMN order_ref TEXT;"
                                "CREATE UNIQUE INDEX orders_order_id_version_or_none ON orders "
                                "(ifnull(order_ref, order_id), ifnull(version, ''));"
                                "INSERT INTO orders (account_id, order_id, status, raw_json, order_ref) VALUES ('DU1', "
                                "'1000', 'UNKNOWN', " +
                                sql_text(kestrova_core::types::to_json_text(sent)) +
                                ", '1000@2024-01-02T15:00:00.000Z');"
                                "INSERT INTO orders (account_id, order_id, status, raw_json) VALUES ('DU1', '880001', "
                                "'FILLED', " +
                                sql_text(kestrova_core::types::to_json_text(filled)) + ");"),
            "wal\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"880001/FILLED", "1000/UNKNOWN"}));
  auto logger = OrderLogger::start(db_, kIb);
  ASSERT_TRUE(logger.has_value());
  ASSERT_EQ(logger->written().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sqlite_cli(db_, "SELECT row_key FROM order_log ORDER BY id;"),
            "sent:1000@2024-01-02T15:00:00.000Z\norder:880001\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"880001/FILLED", "1000/UNKNOWN"}));
  const auto day = query_accounts_day_at(db_, kIb);
  ASSERT_TRUE(day.has_value()) << day.error();
  logger->remember_logged("DU1", day->at("DU1"));
  std::vector<Order> report{reported_as("880002", "1000", 7, "WORKING")};
  logger->log_reported("DU1", report);
  stop_and_collect(*logger);
  EXPECT_EQ(sqlite_cli(db_, "SELECT broker || ' ' || order_id || ' ' || row_key FROM order_log ORDER BY id;"),
            " 1000 sent:1000@2024-01-02T15:00:00.000Z\n 880001 order:880001\n"
            "ibkr 880002 sent:1000@2024-01-02T15:00:00.000Z\n");
  EXPECT_EQ(day_as_read(db_), (std::vector<std::string>{"880002/WORKING", "880001/FILLED"}));
}
