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
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrova2::order_logger {

namespace {

using kestrova_core::types::Order;

// The log's table. It keeps the columns of the table earlier versions of the program wrote
// ("orders", below), and names each row's broker connection (BrokerConnection) and the key
// its rows are kept by (`row_key`):
// - a broker's word that carries a version: "order:" and the order id; the row of that key
//   and version is replaced by a later logging of the same;
// - a row without a version (every word of a broker that gives none, and this program's own
//   words: an order as it was sent, a cancel's mark): for an order this program sent, its
//   sent key (kSentKeyPrefix), else "order:" and its order id; one such row per key;
// - an order without an order id: none, and every logging of it adds a row.
// The unique index holds all of it within one connection and account: what one broker or
// account logs never replaces another's row. An absent version matches too (no integer
// equals ''), and "OR REPLACE" keeps one row per key.
constexpr const char* kCreateLog =
    "CREATE TABLE IF NOT EXISTS order_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "broker TEXT NOT NULL, "
    "server TEXT NOT NULL, "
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
    "row_key TEXT)";
// The key of a row kept by its order id is this and the id.
constexpr std::string_view kOrderKeyPrefix = "order:";
// The key leads the index, so that a reader's look for a later row of an order (shown_rows)
// finds it by its key whichever connection wrote it.
constexpr const char* kCreateLogKey =
    "CREATE UNIQUE INDEX IF NOT EXISTS order_log_key ON order_log "
    "(row_key, account_id, broker, server, ifnull(version, ''))";

// Earlier versions of the program keep their rows in the table "orders" (its unique pair,
// order id and version, names no broker and no account). A file of theirs is taken into
// the log once, in one transaction: its rows move, as rows of no named connection, keeping
// their times and their order; a sent order's rows keep the key it was sent under (its
// `order_ref`, where the table has one). The emptied table stays as it is, with its index,
// so an earlier version that opens the file finds its own table and writes only there:
// nothing it does reaches the log's rows. Its rows move in at the log's next start.
constexpr const char* kHasLegacyTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'orders'";
constexpr const char* kHasLogTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'order_log'";
constexpr const char* kHasLegacyRef = "SELECT 1 FROM pragma_table_info('orders') WHERE name = 'order_ref'";

// The key an earlier version's row is kept by, as the log writes it.
std::string legacy_row_key(bool has_ref) {
  const std::string by_id = fmt::format("WHEN order_id IS NOT NULL THEN '{}' || order_id END", kOrderKeyPrefix);
  return has_ref ? fmt::format("CASE WHEN version IS NULL AND order_ref IS NOT NULL THEN '{}' || order_ref {}",
                               kSentKeyPrefix, by_id)
                 : "CASE " + by_id;
}

// The columns every row carries, in the log's order, from `account_id` to `raw_json`.
constexpr const char* kOrderColumns =
    "account_id, order_id, order_chain_id, version, instrument, side, order_type, status, final_status, quantity, "
    "limit_price, average_price, filled_quantity, tif, issue_time, transaction_time, raw_json";

std::string legacy_move(bool has_ref) {
  return fmt::format(
      "INSERT OR REPLACE INTO order_log (logged_at, broker, server, {0}, row_key) "
      "SELECT logged_at, '', '', {0}, {1} FROM orders ORDER BY id",
      kOrderColumns, legacy_row_key(has_ref));
}
constexpr const char* kEmptyLegacy = "DELETE FROM orders";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO order_log (broker, server, account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json, row_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)";

// The first row of an order sent here is given its key in the transaction that writes it:
// the number SQLite handed out for that row, which no row of the file ever had before or will
// again (AUTOINCREMENT), whichever program writes the file.
constexpr const char* kGiveSentKey = "UPDATE order_log SET row_key = ?1 || id WHERE id = ?2";

// The rows without a version kept under a key, of one connection and account: this program's
// own words on an order whose broker gives versions, which its broker's next word replaces.
constexpr const char* kDeleteUnversioned =
    "DELETE FROM order_log WHERE broker = ?1 AND server = ?2 AND account_id = ?3 AND row_key = ?4 "
    "AND version IS NULL";

// The rows a reader sees, each with its connection and key: the log's, or, in a file no
// logger of this version has opened yet, an earlier version's, as they will move in. The
// queries name them as a view that is not copied ("NOT MATERIALIZED"), so that a look for a
// later row of an order uses the log's index rather than a copy of the whole file.
struct Source {
  bool found = false;  // a table of orders is there
  std::string rows;    // a query giving id, logged_at, broker, server, account_id, version, status,
                       // raw_json and row_key
};

// Whether `n` is a later word of the order of row `o` (both rows of one Source): its key, in
// the same account and connection. A row of no named connection gives way to a later one of
// its account and key of any connection: the session that took it up wrote it.
constexpr const char* kSameOrder =
    "n.row_key = o.row_key AND n.account_id IS o.account_id "
    "AND ((n.broker = o.broker AND n.server = o.server) OR o.broker = '')";

// The rows the page is given of those `picked` selects, newest logging first.
// Only the latest row without a version of an order counts (a file from before any index
// holds several). The id breaks ties within one second, so the newest logging comes first.
// An end marked not known is the app's guess: once the broker has reported the order
// again, its word stands alone (the marked row stays in the file).
std::string shown_rows(const Source& source, std::string_view picked) {
  return fmt::format(
      "WITH r AS NOT MATERIALIZED ({0}) SELECT o.raw_json FROM r AS o WHERE {1} "
      "AND NOT (o.version IS NULL AND o.row_key IS NOT NULL AND EXISTS (SELECT 1 FROM r AS n "
      "WHERE {2} AND n.version IS NULL AND n.id > o.id)) "
      "AND NOT (o.status = 'UNKNOWN' AND o.row_key IS NOT NULL AND EXISTS (SELECT 1 FROM r AS n "
      "WHERE {2} AND n.id > o.id AND n.status IS NOT 'UNKNOWN')) "
      "ORDER BY o.logged_at DESC, o.id DESC",
      source.rows, picked, kSameOrder);
}

// One account's day as the loggers wrote it.
std::string account_day_query(const Source& source) {
  return fmt::format(
      "WITH r AS NOT MATERIALIZED ({}) SELECT raw_json FROM r WHERE date(logged_at) = date('now') AND account_id = ?1 "
      "ORDER BY logged_at ASC, id ASC",
      source.rows);
}
// Every account's day of one connection (and of none named), for taking up its latest
// versions again, each row with the account it was logged for and the key it is kept by.
std::string accounts_day_query(const Source& source) {
  return fmt::format(
      "WITH r AS NOT MATERIALIZED ({}) SELECT raw_json, account_id, row_key FROM r WHERE date(logged_at) = date('now') "
      "AND ifnull(account_id, '') != '' AND ((broker = ?1 AND server = ?2) OR broker = '') "
      "ORDER BY logged_at ASC, id ASC",
      source.rows);
}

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

// One row to write: the order with the account it was reported for, and where its rows
// without a version stand (LoggedVersion::row).
struct Row {
  std::string account_id;
  Order order;
  std::string row;
};

// Binds the 20 parameters and runs the insert; SQLITE_DONE on success.
int insert_one(sqlite3_stmt* s, const BrokerConnection& connection, const Row& row,
               const std::optional<std::string>& key) {
  const Order& o = row.order;
  const std::string raw = kestrova_core::types::to_json_text(o);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int rc = SQLITE_OK;
  auto bind = [&](int result) {
    if (rc == SQLITE_OK) rc = result;
  };
  const auto text = [&](int i, std::string_view v) {
    bind(sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  };
  text(1, connection.broker);
  text(2, connection.server);
  text(3, row.account_id);
  bind(bind_text(s, 4, o.orderId));
  bind(bind_text(s, 5, o.orderChainId));
  bind(bind_int(s, 6, o.version));
  bind(bind_text(s, 7, o.instrument));
  bind(bind_text(s, 8, o.side));
  bind(bind_text(s, 9, o.type));
  bind(bind_text(s, 10, o.status));
  bind(o.finalStatus ? sqlite3_bind_int(s, 11, *o.finalStatus ? 1 : 0) : sqlite3_bind_null(s, 11));
  bind(bind_real(s, 12, o.quantity));
  bind(bind_real(s, 13, o.limitPrice));
  bind(bind_real(s, 14, o.averagePrice));
  bind(bind_real(s, 15, o.filledQuantity));
  bind(bind_text(s, 16, o.tif));
  bind(bind_text(s, 17, o.issueTime));
  bind(bind_text(s, 18, o.transactionTime));
  text(19, raw);
  bind(bind_text(s, 20, key));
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

// Whether a query of one value finds a row; none when it fails.
std::optional<bool> finds(sqlite3* db, const char* sql) {
  Statement q;
  if (sqlite3_prepare_v2(db, sql, -1, &q.stmt, nullptr) != SQLITE_OK) return std::nullopt;
  const int rc = sqlite3_step(q.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  return rc == SQLITE_ROW;
}

// The file's layout version as SQLite reads it, in a transaction or out of one.
std::optional<std::int64_t> layout_of(sqlite3* db) {
  Statement q;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q.stmt, nullptr) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(q.stmt, 0);
}

// The file's layout version as its header holds it (bytes 60 to 63, big-endian: SQLite's
// user_version), read without opening it as a database, so that nothing is made beside it
// and nothing in it changes; none for a file that is missing, short or not a database. The
// header is the file's own: what a write-ahead log holds that is not yet in the file is not
// in it (the logger and the readers look again once open).
// It is read through SQLite's own file layer, never through a descriptor of ours: closing one
// would drop every POSIX lock this process holds on the file, SQLite's included (see
// owner_only), while SQLite keeps such a descriptor open until those locks are let go.
std::optional<std::int64_t> layout_in_header(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return std::nullopt;
  // SQLite's file names end in two NULs (its URI parameters follow the first).
  const std::string name = path.string() + std::string(2, '\0');
  std::vector<std::max_align_t> storage(static_cast<std::size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  file->pMethods = nullptr;
  int opened_as = 0;
  const int opened = vfs->xOpen(vfs, name.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &opened_as);
  std::array<unsigned char, 64> header{};
  int rc = opened;
  if (opened == SQLITE_OK) {
    rc = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
  }
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  if (rc != SQLITE_OK) return std::nullopt;
  constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) return std::nullopt;
  const std::uint32_t raw = (std::uint32_t{header[60]} << 24) | (std::uint32_t{header[61]} << 16) |
                            (std::uint32_t{header[62]} << 8) | std::uint32_t{header[63]};
  return static_cast<std::int32_t>(raw);
}

// What is said of a file of a later layout, and why nothing is written to it.
std::string newer_layout_text(const std::filesystem::path& path, std::int64_t found) {
  return fmt::format(
      "Order history {} not used: it was written by a newer version of the program (its layout {}, this "
      "version's {}). It is left as it is: orders are not logged and no earlier orders are listed.",
      path.string(), found, kOrderLogLayout);
}

// Makes the file the log's, in one transaction: the log's table and index, the rows of an
// earlier version's table moved in (see kHasLegacyTable), the layout version recorded. A file
// of a later layout is left as it is: its text is returned, as is SQLite's on a failure.
std::optional<std::string> take_the_file(sqlite3* db, const std::filesystem::path& path) {
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  if (!exec("BEGIN IMMEDIATE")) return fmt::format("Failed to create orders table: {}", sqlite3_errmsg(db));
  std::optional<std::string> failure;
  const auto layout = layout_of(db);
  if (!layout) {
    failure = fmt::format("Failed to create orders table: {}", sqlite3_errmsg(db));
  } else if (*layout > kOrderLogLayout) {
    failure = newer_layout_text(path, *layout);
  } else {
    bool done = exec(kCreateLog) && exec(kCreateLogKey);
    const auto legacy = done ? finds(db, kHasLegacyTable) : std::nullopt;
    done = legacy.has_value();
    if (done && *legacy) {
      const auto has_ref = finds(db, kHasLegacyRef);
      done = has_ref && exec(legacy_move(*has_ref).c_str()) && exec(kEmptyLegacy);
    }
    if (done && *layout < kOrderLogLayout) {
      done = exec(fmt::format("PRAGMA user_version = {}", kOrderLogLayout).c_str());
    }
    if (!done || !exec("COMMIT")) failure = fmt::format("Failed to create orders table: {}", sqlite3_errmsg(db));
  }
  if (failure) exec("ROLLBACK");
  return failure;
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
  // A file of a later layout is not even opened for writing: opening it could change it
  // (the journal mode is written into the file).
  if (const auto layout = layout_in_header(path); layout && *layout > kOrderLogLayout) {
    return newer_layout_text(path, *layout);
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
  // Another connection setting up the same new file (a second program, a logger of the
  // session before) can hold it while the journal mode changes, and SQLite then answers at
  // once, without its wait for a lock: the change is tried again within that wait.
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_exec(conn.db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= given_up) {
      return fmt::format("Failed to set WAL mode: {}", conn.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return take_the_file(conn.db, path);
}

// The writing side of one logger thread: its connection, its cached insert and the rows
// that wait for the file to take them again.
class Writer {
 public:
  Writer(Connection& conn, BrokerConnection connection, std::size_t max_waiting_rows)
      : conn_(conn), connection_(std::move(connection)), max_waiting_rows_(max_waiting_rows) {}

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
    give_key_.finalize();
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

  // Prepares a statement of the connection's once, for every later use.
  bool prepared(Statement& statement, const char* sql) {
    if (statement.stmt) return true;
    if (sqlite3_prepare_v3(conn_.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement.stmt, nullptr) == SQLITE_OK) {
      return true;
    }
    statement.stmt = nullptr;
    return false;
  }

  // Runs `steps` in one write transaction; SQLITE_DONE once committed.
  int in_transaction(const std::function<int()>& steps) {
    int rc = sqlite3_exec(conn_.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = steps();
    if (rc == SQLITE_DONE) {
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

  // The key the rows without a version of the row's order stand under in the file; none for
  // an order without an id, and none yet for an order sent here whose first row is still to
  // be written (`to_give`).
  std::optional<std::string> unversioned_key(const Row& row, bool& to_give) const {
    to_give = false;
    if (row.row.starts_with(kNewKeyPrefix)) {
      if (const auto given = given_.find(row.row); given != given_.end()) return given->second;
      to_give = true;
      return std::nullopt;
    }
    if (!row.row.empty()) return row.row;
    if (row.order.orderId && !row.order.orderId->empty()) return std::string(kOrderKeyPrefix) + *row.order.orderId;
    return std::nullopt;
  }

  // Writes one row. The broker's word of a version replaces, in the same transaction, this
  // app's own rows of the order without a version (its row as sent, a cancel's mark), so the
  // file never holds the order twice, nor not at all. The first row of an order sent here is
  // given the order's key as it is written.
  int write_one(const Row& row) {
    bool to_give = false;
    const std::optional<std::string> key = unversioned_key(row, to_give);
    if (row.order.version) {
      std::optional<std::string> own;
      if (row.order.orderId && !row.order.orderId->empty()) own = std::string(kOrderKeyPrefix) + *row.order.orderId;
      if (!key) return insert_one(insert_.stmt, connection_, row, own);
      if (!prepared(delete_unversioned_, kDeleteUnversioned)) return sqlite3_errcode(conn_.db);
      return in_transaction([&] {
        sqlite3_stmt* d = delete_unversioned_.stmt;
        sqlite3_reset(d);
        sqlite3_clear_bindings(d);
        for (const auto& [i, text] : {std::pair<int, std::string_view>{1, connection_.broker},
                                      {2, connection_.server}, {3, row.account_id}, {4, *key}}) {
          sqlite3_bind_text(d, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        int rc = sqlite3_step(d);
        sqlite3_reset(d);
        if (rc == SQLITE_DONE) rc = insert_one(insert_.stmt, connection_, row, own);
        sqlite3_reset(insert_.stmt);
        return rc;
      });
    }
    if (!to_give) return insert_one(insert_.stmt, connection_, row, key);
    if (!prepared(give_key_, kGiveSentKey)) return sqlite3_errcode(conn_.db);
    sqlite3_int64 first = 0;
    const int rc = in_transaction([&] {
      int step = insert_one(insert_.stmt, connection_, row, std::nullopt);
      sqlite3_reset(insert_.stmt);
      if (step != SQLITE_DONE) return step;
      first = sqlite3_last_insert_rowid(conn_.db);
      sqlite3_stmt* g = give_key_.stmt;
      sqlite3_reset(g);
      sqlite3_bind_text(g, 1, kSentKeyPrefix.data(), static_cast<int>(kSentKeyPrefix.size()), SQLITE_STATIC);
      sqlite3_bind_int64(g, 2, first);
      step = sqlite3_step(g);
      sqlite3_reset(g);
      return step;
    });
    if (rc == SQLITE_DONE) given_.emplace(row.row, fmt::format("{}{}", kSentKeyPrefix, first));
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
    if (waiting_.size() <= max_waiting_rows_) return;
    waiting_.pop_front();
    if (!dropped_reported_) {
      dropped_reported_ = true;
      kestrova_core::debug::log_always(fmt::format(
          "[order-logger] more than {} rows are waiting: the oldest dropped", max_waiting_rows_));
    }
  }

  Connection& conn_;
  const BrokerConnection connection_;
  const std::size_t max_waiting_rows_;
  Statement insert_;
  Statement delete_unversioned_;
  Statement give_key_;
  // The keys given to the orders this log's sends named (kNewKeyPrefix) as their first rows
  // were written.
  std::map<std::string, std::string> given_;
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
         BrokerConnection connection, std::size_t max_waiting_rows, std::unique_ptr<EndedSignal> ended) {
  pthread_setname_np(pthread_self(), "order-logger");
  {
    Connection conn;
    if (auto failure = open_for_writing(path, conn)) {
      line(fmt::format("thread error: {}", *failure));
      return;
    }
    line(fmt::format("started, db={}", path.string()));
    Writer writer(conn, std::move(connection), max_waiting_rows);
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

OrderLogger::OrderLogger(kestrova_platform::runtime::EventSender<LogEvent> sender, std::shared_future<void> ended,
                         std::shared_ptr<const BrokerConnection> connection,
                         std::function<std::chrono::system_clock::time_point()> clock)
    : sender_(std::move(sender)),
      latest_(std::make_shared<Latest>()),
      ended_(std::move(ended)),
      connection_(std::move(connection)),
      clock_(std::move(clock)) {}

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path, BrokerConnection connection,
                                                           OrderLogOptions options) {
  auto [tx, rx] = kestrova_platform::runtime::event_channel<LogEvent>();
  auto ended = std::make_unique<EndedSignal>();
  std::shared_future<void> ended_future = ended->promise.get_future().share();
  auto shared = std::make_shared<const BrokerConnection>(connection);
  try {
    std::thread thread(run, std::move(db_path), std::move(rx), std::move(connection), options.max_waiting_rows,
                       std::move(ended));
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  return OrderLogger(std::move(tx), std::move(ended_future), std::move(shared), std::move(options.clock));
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

// A time an order is logged as sent with, as the adapters write the times they give.
std::string time_text(std::chrono::system_clock::time_point at) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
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
    version = latest_->orders.sending(account, sent, time_text(clock_()));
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

// The SQL of a query over the rows a reader sees.
using QueryText = std::function<std::string(const Source&)>;

// What a reader of the file sees (Source), or the failure's text.
std::expected<Source, std::string> source_of(const std::filesystem::path& db_path, sqlite3* db) {
  const auto layout = layout_of(db);
  if (!layout) return std::unexpected(fmt::format("Query failed: {}", sqlite3_errmsg(db)));
  if (*layout > kOrderLogLayout) return std::unexpected(newer_layout_text(db_path, *layout));
  const auto failed = [&] { return std::unexpected(fmt::format("Query failed: {}", sqlite3_errmsg(db))); };
  Source source;
  const auto log = finds(db, kHasLogTable);
  if (!log) return failed();
  if (*log) {
    source.found = true;
    source.rows = "SELECT id, logged_at, broker, server, account_id, version, status, raw_json, row_key FROM order_log";
    return source;
  }
  const auto legacy = finds(db, kHasLegacyTable);
  if (!legacy) return failed();
  if (*legacy) {
    const auto has_ref = finds(db, kHasLegacyRef);
    if (!has_ref) return failed();
    source.found = true;
    source.rows = fmt::format(
        "SELECT id, logged_at, '' AS broker, '' AS server, account_id, version, status, raw_json, {} AS row_key "
        "FROM orders",
        legacy_row_key(*has_ref));
  }
  return source;
}

// Hands `take` the order of each row a query selects (its first column), in row order, with
// the row; `params` are bound to the query's parameters in turn, as texts. A row whose order
// cannot be read is left out.
std::expected<void, std::string> read_rows(const std::filesystem::path& db_path, const QueryText& sql,
                                           std::initializer_list<std::string_view> params,
                                           const std::function<void(sqlite3_stmt*, Order)>& take) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return {};
  // A file of a later layout is not opened: a reader could leave files beside it.
  if (const auto layout = layout_in_header(db_path); layout && *layout > kOrderLogLayout) {
    return std::unexpected(newer_layout_text(db_path, *layout));
  }
  Connection conn;
  if (sqlite3_open_v2(db_path.c_str(), &conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(fmt::format("Failed to open orders DB: {}", conn.error()));
  }
  sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  const auto source = source_of(db_path, conn.db);
  if (!source) return std::unexpected(source.error());
  // The logger makes the file a moment before its table: until then nothing is logged.
  if (!source->found) return {};
  const std::string query_text = sql(*source);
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
  const auto of_the_day = [](const Source& source) { return shown_rows(source, "date(o.logged_at) = date('now')"); };
  return read_orders(db_path, of_the_day, {});
}

std::expected<std::vector<Order>, std::string> query_day_orders_at(const std::filesystem::path& db_path,
                                                                   std::string_view account_id,
                                                                   const std::optional<BrokerConnection>& connection) {
  // The rows of one account, and those logged without one.
  static constexpr const char* kOfAccount =
      "date(o.logged_at) = date('now') AND (o.account_id = ?1 OR ifnull(o.account_id, '') = '')";
  if (!connection) {
    return read_orders(db_path, [](const Source& source) { return shown_rows(source, kOfAccount); }, {account_id});
  }
  const auto of_connection = [](const Source& source) {
    return shown_rows(source, fmt::format("{} AND ((o.broker = ?2 AND o.server = ?3) OR o.broker = '')", kOfAccount));
  };
  return read_orders(db_path, of_connection, {account_id, connection->broker, connection->server});
}

std::expected<std::vector<Order>, std::string> query_account_day_at(const std::filesystem::path& db_path,
                                                                    std::string_view account_id) {
  return read_orders(db_path, account_day_query, {account_id});
}

std::expected<std::map<std::string, std::vector<LoggedRow>>, std::string> query_accounts_day_at(
    const std::filesystem::path& db_path, const BrokerConnection& connection) {
  std::map<std::string, std::vector<LoggedRow>> day;
  const auto take = [&](sqlite3_stmt* row, Order order) {
    if (sqlite3_column_type(row, 1) == SQLITE_NULL) return;
    // Only a sent order's key says where its rows stand; any other row is kept by its order id.
    std::string key = column_text(row, 2);
    if (!key.starts_with(kSentKeyPrefix)) key.clear();
    day[column_text(row, 1)].push_back(LoggedRow{std::move(order), std::move(key)});
  };
  auto read = read_rows(db_path, accounts_day_query, {connection.broker, connection.server}, take);
  if (!read) return std::unexpected(std::move(read.error()));
  return day;
}

std::expected<std::vector<Order>, std::string> query_day_orders(std::optional<std::string_view> account_id,
                                                                const std::optional<BrokerConnection>& connection) {
  auto dir = kestrova2::config::config_dir();
  if (!dir) return std::unexpected(std::string("Could not determine DB path"));
  const auto db = *dir / "orders.db";
  return account_id ? query_day_orders_at(db, *account_id, connection) : query_session_orders_at(db);
}

BrokerConnection connection_of(const kestrova_core::config::BrokerConfig& broker) {
  if (broker.broker_type == kestrova_core::config::BrokerType::Ibkr) return BrokerConnection{"ibkr", ""};
  // As the DXtrade connect reaches it: without the slashes that may end the address.
  std::string server = broker.base_url;
  while (server.ends_with('/')) server.pop_back();
  return BrokerConnection{"dxtrade", std::move(server)};
}

std::optional<std::string> layout_notice(const std::filesystem::path& db_path) {
  const auto layout = layout_in_header(db_path);
  if (!layout || *layout <= kOrderLogLayout) return std::nullopt;
  return newer_layout_text(db_path, *layout);
}

}  // namespace kestrova2::order_logger
