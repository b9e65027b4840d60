#include "app/src/trading/order_log.h"

#include "app/src/settings/settings_file.h"
#include "core/src/debug.h"
#include "core/src/diag.h"
#include "core/src/error.h"
#include "core/src/files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrova2::order_logger {

namespace {

using kestrova_core::types::Order;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

// Which row an order's word replaces. A broker's word that carries a version replaces the
// row of that order id and version (the table's UNIQUE pair). Rows without a version (every
// word of a broker that gives none, and this app's own words: an order as it was sent, a
// cancel's mark) are kept by `order_ref`, the key LatestOrders gives them (an order sent
// here: the name it was sent under and when, so that no later order of a reused id takes
// them), else by their order id; the index lets an absent version match too (no integer
// equals ''), and the table's "OR REPLACE" then keeps one such row per order.
// The index keeps the name of the one it replaced (by order id alone), so that a program
// from before it finds its index in place and leaves the file's rows alone. Files from
// before any index hold repeated rows of unversioned orders: all but the latest of each
// order go first.
constexpr const char* kReplaceIndexName = "orders_order_id_version_or_none";
constexpr const char* kDropRepeatedUnversioned =
    "DELETE FROM orders WHERE version IS NULL AND order_id IS NOT NULL AND id NOT IN "
    "(SELECT max(id) FROM orders WHERE version IS NULL AND order_id IS NOT NULL GROUP BY order_id)";
constexpr const char* kAddRowColumn = "ALTER TABLE orders ADD COLUMN order_ref TEXT";
constexpr const char* kDropReplaceIndex = "DROP INDEX IF EXISTS orders_order_id_version_or_none";
constexpr const char* kCreateReplaceIndex =
    "CREATE UNIQUE INDEX orders_order_id_version_or_none ON orders (ifnull(order_ref, order_id), ifnull(version, ''))";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
    "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json, order_ref) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// The rows without a version kept under a key: this app's own words on an order whose
// broker gives versions, which its broker's next word replaces.
constexpr const char* kDeleteUnversioned =
    "DELETE FROM orders WHERE ifnull(order_ref, order_id) = ?1 AND version IS NULL";

// The key a row is kept by, in the form a query names it (`table` is its alias); a file
// no logger has opened since the key came keeps every row by its order id.
std::string row_key(std::string_view table, bool has_ref) {
  return has_ref ? fmt::format("ifnull({0}.order_ref, {0}.order_id)", table) : fmt::format("{}.order_id", table);
}

// The rows the page is given of those `picked` selects, newest logging first.
// A file that a logger has not opened since the index above came may still hold several
// rows of one unversioned order: only its latest counts. The id breaks ties within one
// second, so the newest logging comes first.
// An end marked not known is the app's guess: once the broker has reported the order
// again, its word stands alone (the marked row stays in the file).
std::string shown_rows(std::string_view picked, bool has_ref) {
  const std::string o = row_key("o", has_ref);
  const std::string n = row_key("n", has_ref);
  return fmt::format(
      "SELECT o.raw_json FROM orders AS o WHERE {0} "
      "AND NOT (o.version IS NULL AND {1} IS NOT NULL AND EXISTS (SELECT 1 FROM orders AS n "
      "WHERE {2} = {1} AND n.version IS NULL AND n.id > o.id)) "
      "AND NOT (o.status = 'UNKNOWN' AND {1} IS NOT NULL AND EXISTS (SELECT 1 FROM orders AS n "
      "WHERE {2} = {1} AND n.account_id IS o.account_id AND n.id > o.id "
      "AND n.status IS NOT 'UNKNOWN')) "
      "ORDER BY o.logged_at DESC, o.id DESC",
      picked, o, n);
}

// One account's day as the logger wrote it, for taking up its latest versions again.
std::string account_day_query(bool /*has_ref*/) {
  return "SELECT raw_json FROM orders WHERE date(logged_at) = date('now') AND account_id = ?1 "
         "ORDER BY logged_at ASC, id ASC";
}
// Every account's day the same way, each row with the account it was logged for and the key
// it is kept by.
std::string accounts_day_query(bool has_ref) {
  return fmt::format(
      "SELECT o.raw_json, o.account_id, {} FROM orders AS o WHERE date(o.logged_at) = date('now') "
      "AND ifnull(o.account_id, '') != '' ORDER BY o.logged_at ASC, o.id ASC",
      row_key("o", has_ref));
}

constexpr const char* kHasOrdersTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'orders'";
constexpr const char* kHasRowColumn = "SELECT 1 FROM pragma_table_info('orders') WHERE name = 'order_ref'";

constexpr int kBusyTimeoutMs = 5000;

void line(std::string_view text) { kestrova_core::diag::write_stderr(fmt::format("[order-logger] {}\n", text)); }

struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  // Closing the last connection checkpoints the write-ahead log into the file.
  void close() {
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }
  void finalize() {
    if (stmt) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
};

int bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  return v ? sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
           : sqlite3_bind_null(s, i);
}
int bind_real(sqlite3_stmt* s, int i, const std::optional<double>& v) {
  return v ? sqlite3_bind_double(s, i, *v) : sqlite3_bind_null(s, i);
}
int bind_int(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(s, i, *v) : sqlite3_bind_null(s, i);
}

// One row to write: the order with the account it was reported for, and the key its rows
// without a version are kept by (empty: its order id).
struct Row {
  std::string account_id;
  Order order;
  std::string row;

  // The key, as the index reads it.
  std::string key() const { return row.empty() ? order.orderId.value_or("") : row; }
};

// Binds the 18 parameters and runs the insert; SQLITE_DONE on success. A row with a version
// is kept by its order id and version, one without by its key.
int insert_one(sqlite3_stmt* s, const Row& row) {
  const Order& o = row.order;
  const std::string raw = kestrova_core::types::to_json_text(o);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int rc = SQLITE_OK;
  auto bind = [&](int result) {
    if (rc == SQLITE_OK) rc = result;
  };
  bind(sqlite3_bind_text(s, 1, row.account_id.data(), static_cast<int>(row.account_id.size()), SQLITE_TRANSIENT));
  bind(bind_text(s, 2, o.orderId));
  bind(bind_text(s, 3, o.orderChainId));
  bind(bind_int(s, 4, o.version));
  bind(bind_text(s, 5, o.instrument));
  bind(bind_text(s, 6, o.side));
  bind(bind_text(s, 7, o.type));
  bind(bind_text(s, 8, o.status));
  bind(o.finalStatus ? sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 9));
  bind(bind_real(s, 10, o.quantity));
  bind(bind_real(s, 11, o.limitPrice));
  bind(bind_real(s, 12, o.averagePrice));
  bind(bind_real(s, 13, o.filledQuantity));
  bind(bind_text(s, 14, o.tif));
  bind(bind_text(s, 15, o.issueTime));
  bind(bind_text(s, 16, o.transactionTime));
  bind(sqlite3_bind_text(s, 17, raw.data(), static_cast<int>(raw.size()), SQLITE_TRANSIENT));
  const bool own_key = !o.version && !row.row.empty() && row.row != o.orderId.value_or("");
  bind(own_key ? sqlite3_bind_text(s, 18, row.row.data(), static_cast<int>(row.row.size()), SQLITE_TRANSIENT)
               : sqlite3_bind_null(s, 18));
  if (rc != SQLITE_OK) return rc;
  return sqlite3_step(s);
}

// Failures that say nothing against the row itself: a full disk, a file that fails or
// stays locked. Such rows wait and are tried again; a refused row (a constraint, a
// trigger) never would succeed.
bool passing_failure(int rc) {
  switch (rc & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

// The index's definition as the file holds it; empty when it has none.
std::string replace_index_sql(sqlite3* db) {
  Statement q;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", -1, &q.stmt,
                         nullptr) != SQLITE_OK) {
    return {};
  }
  sqlite3_bind_text(q.stmt, 1, kReplaceIndexName, -1, SQLITE_STATIC);
  if (sqlite3_step(q.stmt) != SQLITE_ROW || sqlite3_column_type(q.stmt, 0) != SQLITE_TEXT) return {};
  return reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
}

bool has_row_column(sqlite3* db) {
  Statement q;
  return sqlite3_prepare_v2(db, kHasRowColumn, -1, &q.stmt, nullptr) == SQLITE_OK && sqlite3_step(q.stmt) == SQLITE_ROW;
}

// Gives an existing table the replace rule of the index above, in one transaction: a file
// from before any index loses its repeated rows first; one whose index keeps rows by order
// id alone gets the key column (NULL in every row it holds: each stays kept by its order id).
std::optional<std::string> ensure_replace_index(sqlite3* db) {
  const std::string index = replace_index_sql(db);
  if (index.find("order_ref") != std::string::npos) return std::nullopt;
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  if (!exec("BEGIN IMMEDIATE")) return sqlite3_errmsg(db);
  const bool done = (!index.empty() || exec(kDropRepeatedUnversioned)) && (has_row_column(db) || exec(kAddRowColumn)) &&
                    exec(kDropReplaceIndex) && exec(kCreateReplaceIndex) && exec("COMMIT");
  if (!done) {
    std::string error = sqlite3_errmsg(db);
    exec("ROLLBACK");
    return error;
  }
  return std::nullopt;
}

// The files SQLite keeps beside a database: the write-ahead log, its shared-memory index and
// a rollback journal. SQLite creates each with the permission bits of the database file.
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-wal", "-shm", "-journal"};

// Takes the group's and others' bits off one regular file; with `create`, a missing file is
// made empty with mode 0600 (an empty file is an empty database to SQLite). A missing file
// is no problem; anything else that fails is returned. A file that is there is changed by
// its path, never through a descriptor of ours: closing one would drop every POSIX lock this
// process holds on the file, SQLite's included, and another process could then truncate the
// shared index under a connection of ours (which dies of SIGBUS at its next write).
std::optional<std::string> owner_only(const std::filesystem::path& path, bool create) {
  const auto failed = [&] { return fmt::format("{}: {}", path.string(), std::system_category().message(errno)); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed();
    if (!create) return std::nullopt;
    // Only a file that is not there yet, so no connection of this process has it open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (errno != EEXIST) return failed();
    // Made meanwhile by someone else: tightened as any that is there.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(failed());
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return failed();
  }
  return std::nullopt;
}

// Opens and prepares the database; the failure text on error.
std::optional<std::string> open_for_writing(const std::filesystem::path& path, Connection& conn) {
  if (path.has_parent_path()) {
    if (auto made = kestrova_core::files::create_private_folders(path.parent_path()); !made) {
      return fmt::format("Failed to create DB directory: {}", made.error().message());
    }
  }
  // Made, or tightened, before SQLite opens it: its log and index then take its bits.
  for (const auto& problem : make_owner_only(path, /*create=*/true)) {
    line(fmt::format("could not make the order history private: {}", problem));
  }
  if (sqlite3_open_v2(path.c_str(), &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    return fmt::format("Failed to open orders DB: {}", conn.error());
  }
  sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  if (sqlite3_exec(conn.db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fmt::format("Failed to set WAL mode: {}", conn.error());
  }
  if (sqlite3_exec(conn.db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fmt::format("Failed to create orders table: {}", conn.error());
  }
  if (auto failure = ensure_replace_index(conn.db)) return fmt::format("Failed to create orders table: {}", *failure);
  return std::nullopt;
}

// The writing side of one logger thread: its connection, its cached insert and the rows
// that wait for the file to take them again.
class Writer {
 public:
  Writer(Connection& conn, OrderLogLimits limits) : conn_(conn), limits_(limits) {}

  // Rows that wait go first, so a later logging of an order still replaces an earlier one.
  void write(LogEvent::Orders& batch) {
    if (!prepare()) return;
    const auto row_of = [&](std::size_t i) {
      return Row{batch.account_id, std::move(batch.orders[i]),
                 i < batch.rows.size() ? std::move(batch.rows[i]) : std::string()};
    };
    while (!waiting_.empty()) {
      const int rc = write_one(waiting_.front());
      if (rc == SQLITE_DONE) {
        waiting_.pop_front();
        continue;
      }
      line(fmt::format("insert error: {}", failure_text()));
      sqlite3_reset(insert_.stmt);
      if (!passing_failure(rc)) {
        waiting_.pop_front();  // refused for itself: the others still go
        continue;
      }
      for (std::size_t i = 0; i < batch.orders.size(); ++i) keep(row_of(i));
      return;
    }
    stalled_ = false;
    for (std::size_t i = 0; i < batch.orders.size(); ++i) {
      Row row = row_of(i);
      const int rc = write_one(row);
      if (rc == SQLITE_DONE) continue;
      line(fmt::format("insert error: {}", failure_text()));
      sqlite3_reset(insert_.stmt);
      if (!passing_failure(rc)) break;  // the rest of this batch is dropped
      keep(std::move(row));
      for (++i; i < batch.orders.size(); ++i) keep(row_of(i));
      break;
    }
    sqlite3_reset(insert_.stmt);
  }

  // A last try for the rows that wait; what still cannot be written is reported lost.
  void finish() {
    if (waiting_.empty()) return;
    LogEvent::Orders none;
    write(none);
    if (!waiting_.empty()) line(fmt::format("{} waiting rows could not be written and are lost", waiting_.size()));
    insert_.finalize();
  }

  void close() {
    insert_.finalize();
    delete_unversioned_.finalize();
  }

 private:
  bool prepare() {
    if (insert_.stmt) return true;
    if (sqlite3_prepare_v3(conn_.db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_.stmt, nullptr) == SQLITE_OK) {
      return true;
    }
    line(fmt::format("insert error: {}", conn_.error()));
    insert_.stmt = nullptr;
    return false;
  }

  // The text of the last failure: a transaction's, kept before its ROLLBACK, else the
  // connection's.
  std::string failure_text() {
    if (failure_.empty()) return conn_.error();
    return std::exchange(failure_, std::string());
  }

  // Writes one row. The broker's word of a version replaces, in the same transaction, this
  // app's own rows of the order without a version (its row as sent, a cancel's mark), so the
  // file never holds the order twice, nor not at all.
  int write_one(const Row& row) {
    if (!row.order.version || row.key().empty()) return insert_one(insert_.stmt, row);
    if (!delete_unversioned_.stmt &&
        sqlite3_prepare_v3(conn_.db, kDeleteUnversioned, -1, SQLITE_PREPARE_PERSISTENT, &delete_unversioned_.stmt,
                           nullptr) != SQLITE_OK) {
      delete_unversioned_.stmt = nullptr;
      return sqlite3_errcode(conn_.db);
    }
    int rc = sqlite3_exec(conn_.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_reset(delete_unversioned_.stmt);
    sqlite3_clear_bindings(delete_unversioned_.stmt);
    const std::string key = row.key();
    sqlite3_bind_text(delete_unversioned_.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(delete_unversioned_.stmt);
    sqlite3_reset(delete_unversioned_.stmt);
    if (rc == SQLITE_DONE) rc = insert_one(insert_.stmt, row);
    if (rc == SQLITE_DONE) {
      sqlite3_reset(insert_.stmt);
      const int committed = sqlite3_exec(conn_.db, "COMMIT", nullptr, nullptr, nullptr);
      if (committed == SQLITE_OK) return SQLITE_DONE;
      rc = committed;
    }
    const std::string error = conn_.error();
    sqlite3_reset(insert_.stmt);
    sqlite3_exec(conn_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // The caller reports the failure: the text is the one of the step that failed.
    failure_ = error;
    return rc;
  }

  void keep(Row row) {
    if (!stalled_) {
      stalled_ = true;
      dropped_reported_ = false;
      kestrova_core::debug::log_always(
          "[order-logger] rows are waiting: the database did not take them; they are written with the next batch");
    }
    waiting_.push_back(std::move(row));
    if (waiting_.size() <= limits_.max_waiting_rows) return;
    waiting_.pop_front();
    if (!dropped_reported_) {
      dropped_reported_ = true;
      kestrova_core::debug::log_always(fmt::format(
          "[order-logger] more than {} rows are waiting: the oldest dropped", limits_.max_waiting_rows));
    }
  }

  Connection& conn_;
  OrderLogLimits limits_;
  Statement insert_;
  Statement delete_unversioned_;
  std::string failure_;  // a failed transaction's text, read before ROLLBACK cleared it
  std::deque<Row> waiting_;
  bool stalled_ = false;
  bool dropped_reported_ = false;
};

// Tells whoever waits for the thread that it has ended, however it ends.
struct EndedSignal {
  std::promise<void> promise;
  ~EndedSignal() { promise.set_value(); }
};

void run(std::filesystem::path path, kestrova_platform::runtime::EventReceiver<LogEvent> events,
         OrderLogLimits limits, std::unique_ptr<EndedSignal> ended) {
  pthread_setname_np(pthread_self(), "order-logger");
  {
    Connection conn;
    if (auto failure = open_for_writing(path, conn)) {
      line(fmt::format("thread error: {}", *failure));
      return;
    }
    line(fmt::format("started, db={}", path.string()));
    Writer writer(conn, limits);
    for (;;) {
      auto event = events.recv();
      if (!event) break;  // every handle dropped and nothing left queued
      if (auto* written = std::get_if<LogEvent::Written>(&event->value)) {
        written->done->set_value();
        continue;
      }
      auto* batch = std::get_if<LogEvent::Orders>(&event->value);
      if (!batch) break;
      writer.write(*batch);
    }
    writer.finish();
    writer.close();
    conn.close();
  }
  // Only now: whoever waits for this line finds the file closed and checkpointed.
  line("shutting down");
  ended.reset();
}

}  // namespace

std::vector<std::string> make_owner_only(const std::filesystem::path& db_path, bool create) {
  std::vector<std::string> problems;
  if (auto problem = owner_only(db_path, create)) problems.push_back(std::move(*problem));
  for (const auto suffix : kCompanionSuffixes) {
    if (auto problem = owner_only(db_path.string() + std::string(suffix), false)) problems.push_back(std::move(*problem));
  }
  return problems;
}

// The latest logged versions, shared by the copies of one handle's callers (connect,
// refresh, the broker event stream).
struct OrderLogger::Latest {
  std::mutex mutex;
  LatestOrders orders;
};

OrderLogger::OrderLogger(kestrova_platform::runtime::EventSender<LogEvent> sender, std::shared_future<void> ended)
    : sender_(std::move(sender)), latest_(std::make_shared<Latest>()), ended_(std::move(ended)) {}

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path, OrderLogLimits limits) {
  auto [tx, rx] = kestrova_platform::runtime::event_channel<LogEvent>();
  auto ended = std::make_unique<EndedSignal>();
  std::shared_future<void> ended_future = ended->promise.get_future().share();
  try {
    std::thread thread(run, std::move(db_path), std::move(rx), limits, std::move(ended));
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx), std::move(ended_future));
}

void OrderLogger::send(std::string_view account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  (void)sender_.send(LogEvent{LogEvent::Orders{std::string(account_id), orders, {}}});
}

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) const {
  {
    std::lock_guard lock(latest_->mutex);
    for (const auto& order : orders) latest_->orders.remember(account_id, order);
  }
  send(account_id, orders);
}

void OrderLogger::send(std::string_view account_id, std::vector<LoggedVersion> versions) const {
  if (versions.empty()) return;
  LogEvent::Orders batch{std::string(account_id), {}, {}};
  for (auto& version : versions) {
    batch.orders.push_back(std::move(version.order));
    batch.rows.push_back(std::move(version.row));
  }
  (void)sender_.send(LogEvent{std::move(batch)});
}

void OrderLogger::log_reported(std::string_view account_id, std::vector<Order>& orders) const {
  std::vector<LoggedVersion> news;
  {
    std::lock_guard lock(latest_->mutex);
    news = latest_->orders.take_reported(account_id, orders);
  }
  send(account_id, std::move(news));
}

namespace {

// The time an order is logged as sent with, as the adapters write the times they give.
std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace

std::optional<Order> OrderLogger::send_shown(std::string_view account_id, std::optional<LoggedVersion> version) const {
  if (!version) return std::nullopt;
  Order shown = version->order;
  send(account_id, std::vector<LoggedVersion>{std::move(*version)});
  return shown;
}

Order OrderLogger::log_sending(const Order& sent) const {
  const std::string account = sent.account.value_or("");
  LoggedVersion version;
  {
    std::lock_guard lock(latest_->mutex);
    version = latest_->orders.sending(account, sent, now_text());
  }
  return *send_shown(account, std::move(version));
}

std::optional<Order> OrderLogger::log_order_answer(const Order& sent, Answer answer, std::string_view why) const {
  const std::string account = sent.account.value_or("");
  std::optional<LoggedVersion> version;
  {
    std::lock_guard lock(latest_->mutex);
    version = latest_->orders.order_answered(account, sent, answer, why);
  }
  return send_shown(account, std::move(version));
}

std::optional<Order> OrderLogger::log_cancel_sending(std::string_view account_id, std::string_view key) const {
  std::optional<LoggedVersion> version;
  {
    std::lock_guard lock(latest_->mutex);
    version = latest_->orders.cancel_sending(account_id, key);
  }
  return send_shown(account_id, std::move(version));
}

std::optional<Order> OrderLogger::log_cancel_answer(std::string_view account_id, std::string_view key,
                                                    Answer answer) const {
  std::optional<LoggedVersion> version;
  {
    std::lock_guard lock(latest_->mutex);
    version = latest_->orders.cancel_answered(account_id, key, answer);
  }
  return send_shown(account_id, std::move(version));
}

Outstanding OrderLogger::outstanding() const {
  std::lock_guard lock(latest_->mutex);
  return latest_->orders.outstanding();
}

std::string OrderLogger::name_at_broker(std::string_view key) const {
  std::lock_guard lock(latest_->mutex);
  return latest_->orders.name_at_broker(key);
}

void OrderLogger::remember_logged(std::string_view account_id, const std::vector<LoggedRow>& day) const {
  std::lock_guard lock(latest_->mutex);
  for (const auto& logged : day) latest_->orders.remember(account_id, logged.order, logged.row);
}

std::vector<Order> OrderLogger::log_unknown_ends(std::string_view account_id, const std::vector<Order>& listed,
                                                 const std::set<std::string>* among) const {
  std::vector<LoggedVersion> ends;
  {
    std::lock_guard lock(latest_->mutex);
    ends = latest_->orders.unknown_ends(account_id, listed, among);
  }
  std::vector<Order> out;
  out.reserve(ends.size());
  for (const auto& end : ends) out.push_back(end.order);
  send(account_id, std::move(ends));
  return out;
}

std::vector<Order> OrderLogger::working_beside(std::string_view account_id, const std::vector<Order>& listed) const {
  std::lock_guard lock(latest_->mutex);
  return latest_->orders.working_beside(account_id, listed);
}

void OrderLogger::shutdown() const { (void)sender_.send(LogEvent{LogEvent::Shutdown{}}); }

std::shared_future<void> OrderLogger::written() const {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = done->get_future().share();
  // A thread that has ended (or ends before it gets here) wrote all it ever will.
  if (!sender_.send(LogEvent{LogEvent::Written{done}})) return ended_;
  return ready;
}

namespace {

// The SQL of a query, by whether the file keeps the rows' key column (a file no logger has
// opened since it came has none).
using QueryText = std::function<std::string(bool has_ref)>;

// Hands `take` the order of each row a query selects (its first column), in row order, with
// the row; `params` are bound to the query's parameters in turn, as texts. A row whose order
// cannot be read is left out.
std::expected<void, std::string> read_rows(const std::filesystem::path& db_path, const QueryText& sql,
                                           std::initializer_list<std::string_view> params,
                                           const std::function<void(sqlite3_stmt*, Order)>& take) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return {};
  Connection conn;
  if (sqlite3_open_v2(db_path.c_str(), &conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(fmt::format("Failed to open orders DB: {}", conn.error()));
  }
  sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  // The logger makes the file a moment before its table: until then nothing is logged.
  Statement table;
  if (sqlite3_prepare_v2(conn.db, kHasOrdersTable, -1, &table.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  }
  const int found = sqlite3_step(table.stmt);
  if (found == SQLITE_DONE) return {};
  if (found != SQLITE_ROW) return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  Statement column;
  if (sqlite3_prepare_v2(conn.db, kHasRowColumn, -1, &column.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  }
  const int has_ref = sqlite3_step(column.stmt);
  if (has_ref != SQLITE_ROW && has_ref != SQLITE_DONE) {
    return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  }
  const std::string query_text = sql(has_ref == SQLITE_ROW);
  Statement query;
  if (sqlite3_prepare_v2(conn.db, query_text.c_str(), -1, &query.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  }
  int index = 0;
  for (const auto param : params) {
    if (sqlite3_bind_text(query.stmt, ++index, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      return std::unexpected(fmt::format("Query failed: {}", conn.error()));
    }
  }
  for (;;) {
    const int rc = sqlite3_step(query.stmt);
    if (rc == SQLITE_DONE) break;
    // A step that fails (busy past the wait, a damaged page) would leave the day cut
    // short without a word: the whole answer fails instead.
    if (rc != SQLITE_ROW) return std::unexpected(fmt::format("Query failed: {}", conn.error()));
    if (sqlite3_column_type(query.stmt, 0) != SQLITE_TEXT) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(query.stmt, 0));
    const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(query.stmt, 0)));
    if (!kestrova_core::error::is_valid_utf8(text)) continue;
    auto order = kestrova_core::types::order_from_json_text(text);
    if (order) take(query.stmt, std::move(*order));
  }
  return {};
}

// The orders of the rows a query selects, in row order.
std::expected<std::vector<Order>, std::string> read_orders(const std::filesystem::path& db_path, const QueryText& sql,
                                                           std::initializer_list<std::string_view> params) {
  std::vector<Order> orders;
  auto read = read_rows(db_path, sql, params, [&](sqlite3_stmt*, Order order) { orders.push_back(std::move(order)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return orders;
}

// The text of a column, empty for NULL.
std::string column_text(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

}  // namespace

std::expected<std::vector<Order>, std::string> query_session_orders_at(const std::filesystem::path& db_path) {
  return read_orders(db_path, [](bool has_ref) { return shown_rows("date(o.logged_at) = date('now')", has_ref); }, {});
}

std::expected<std::vector<Order>, std::string> query_day_orders_at(const std::filesystem::path& db_path,
                                                                   std::string_view account_id) {
  // The rows of one account, and those logged without one.
  const auto of_account = [](bool has_ref) {
    return shown_rows("date(o.logged_at) = date('now') AND (o.account_id = ?1 OR ifnull(o.account_id, '') = '')",
                      has_ref);
  };
  return read_orders(db_path, of_account, {account_id});
}

std::expected<std::vector<Order>, std::string> query_account_day_at(const std::filesystem::path& db_path,
                                                                    std::string_view account_id) {
  return read_orders(db_path, account_day_query, {account_id});
}

std::expected<std::map<std::string, std::vector<LoggedRow>>, std::string> query_accounts_day_at(
    const std::filesystem::path& db_path) {
  std::map<std::string, std::vector<LoggedRow>> day;
  auto read = read_rows(db_path, accounts_day_query, {}, [&](sqlite3_stmt* row, Order order) {
    if (sqlite3_column_type(row, 1) == SQLITE_NULL) return;
    day[column_text(row, 1)].push_back(LoggedRow{std::move(order), column_text(row, 2)});
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return day;
}

std::expected<std::vector<Order>, std::string> query_day_orders(std::optional<std::string_view> account_id) {
  auto dir = kestrova2::config::config_dir();
  if (!dir) return std::unexpected(std::string("Could not determine DB path"));
  const auto db = *dir / "orders.db";
  return account_id ? query_day_orders_at(db, *account_id) : query_session_orders_at(db);
}

}  // namespace kestrova2::order_logger
