#include "app/src/order_logger.h"

#include "app/src/config.h"
#include "core/src/diag.h"
#include "core/src/error.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <system_error>
#include <thread>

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

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
    "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
    "issue_time, transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17)";

constexpr const char* kSessionQuery =
    "SELECT raw_json FROM orders WHERE date(logged_at) = date('now') ORDER BY logged_at DESC";

constexpr int kBusyTimeoutMs = 5000;

void line(std::string_view text) { kestrova_core::diag::write_stderr(fmt::format("[order-logger] {}\n", text)); }

struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (stmt) sqlite3_finalize(stmt);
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

// Binds the 17 parameters and runs the insert; SQLITE_DONE on success.
int insert_one(sqlite3_stmt* s, const std::string& account_id, const Order& o, const std::string& raw) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int rc = SQLITE_OK;
  auto bind = [&](int result) {
    if (rc == SQLITE_OK) rc = result;
  };
  bind(sqlite3_bind_text(s, 1, account_id.data(), static_cast<int>(account_id.size()), SQLITE_TRANSIENT));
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
  if (rc != SQLITE_OK) return rc;
  return sqlite3_step(s);
}

// Opens and prepares the database; the failure text on error.
std::optional<std::string> open_for_writing(const std::filesystem::path& path, Connection& conn) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fmt::format("Failed to create DB directory: {}", ec.message());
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
  return std::nullopt;
}

void write_batch(Connection& conn, Statement& insert, LogEvent::Orders& batch) {
  if (!insert.stmt &&
      sqlite3_prepare_v3(conn.db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert.stmt, nullptr) != SQLITE_OK) {
    line(fmt::format("insert error: {}", conn.error()));
    insert.stmt = nullptr;
    return;
  }
  for (const auto& order : batch.orders) {
    const std::string raw = kestrova_core::types::to_json_text(order);
    const int rc = insert_one(insert.stmt, batch.account_id, order, raw);
    if (rc != SQLITE_DONE) {
      line(fmt::format("insert error: {}", conn.error()));
      sqlite3_reset(insert.stmt);
      return;  // the rest of this batch is dropped
    }
  }
  sqlite3_reset(insert.stmt);
}

void run(std::filesystem::path path, kestrova_platform::runtime::EventReceiver<LogEvent> events) {
  pthread_setname_np(pthread_self(), "order-logger");
  Connection conn;
  if (auto failure = open_for_writing(path, conn)) {
    line(fmt::format("thread error: {}", *failure));
    return;
  }
  line(fmt::format("started, db={}", path.string()));
  Statement insert;
  for (;;) {
    auto event = events.recv();
    if (!event) break;  // every handle dropped and nothing left queued
    if (auto* batch = std::get_if<LogEvent::Orders>(&event->value)) {
      write_batch(conn, insert, *batch);
    } else {
      break;
    }
  }
  line("shutting down");
}

}  // namespace

std::expected<OrderLogger, std::string> OrderLogger::start(std::filesystem::path db_path) {
  auto [tx, rx] = kestrova_platform::runtime::event_channel<LogEvent>();
  try {
    std::thread thread(run, std::move(db_path), std::move(rx));
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx));
}

void OrderLogger::log_orders(std::string_view account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  (void)sender_.send(LogEvent{LogEvent::Orders{std::string(account_id), orders}});
}

void OrderLogger::shutdown() const { (void)sender_.send(LogEvent{LogEvent::Shutdown{}}); }

std::expected<std::vector<Order>, std::string> query_session_orders_at(const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return std::vector<Order>{};
  Connection conn;
  if (sqlite3_open_v2(db_path.c_str(), &conn.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(fmt::format("Failed to open orders DB: {}", conn.error()));
  }
  sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  Statement query;
  if (sqlite3_prepare_v2(conn.db, kSessionQuery, -1, &query.stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("Query failed: {}", conn.error()));
  }
  std::vector<Order> orders;
  while (sqlite3_step(query.stmt) == SQLITE_ROW) {  // a failing step ends the list
    if (sqlite3_column_type(query.stmt, 0) != SQLITE_TEXT) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(query.stmt, 0));
    const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(query.stmt, 0)));
    if (!kestrova_core::error::is_valid_utf8(text)) continue;
    auto order = kestrova_core::types::order_from_json_text(text);
    if (order) orders.push_back(std::move(*order));
  }
  return orders;
}

std::expected<std::vector<Order>, std::string> query_session_orders() {
  auto dir = kestrova2::config::config_dir();
  if (!dir) return std::unexpected(std::string("Could not determine DB path"));
  return query_session_orders_at(*dir / "orders.db");
}

}  // namespace kestrova2::order_logger
