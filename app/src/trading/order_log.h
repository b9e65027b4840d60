// Local history of the orders a broker session reports, in SQLite ("orders.db").
//
// One thread per session ("order-logger") owns the writing connection and takes order
// lists from an unbounded channel, so the paths that publish trading state never wait
// on disk. Problems stay inside the thread and go to standard error.
#pragma once

#include "app/src/trading/latest_orders.h"
#include "core/src/config.h"
#include "core/src/types.h"
#include "platform/runtime/event_channel.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova2::order_logger {

struct LogEvent {
  struct Orders {
    std::string account_id;
    std::vector<kestrova_core::types::Order> orders;
    // Empty, or one entry per order: where its rows without a version stand in the file
    // (LoggedVersion::row); an empty one, or none, is its order id.
    std::vector<std::string> rows;
  };
  struct Shutdown {};
  // Everything queued before it is written (or given up for good): its promise is kept.
  struct Written {
    std::shared_ptr<std::promise<void>> done;
  };
  std::variant<Orders, Shutdown, Written> value;
};

// A row read back from the file: the order, and where its rows without a version stand
// (LoggedVersion::row).
struct LoggedRow {
  kestrova_core::types::Order order;
  std::string row;
};

// The broker connection a session's rows come from: with the account each batch names, every
// row says whose it is, and nothing logged for one connection or account ever replaces,
// deletes or stands for another's row, also where their order ids are the same (two DXtrade
// servers number their orders alike; a DXtrade order id can equal an Interactive Brokers
// permanent id). `broker` is "ibkr" or "dxtrade"; `server` the DXtrade server's address. An
// Interactive Brokers account and its orders' permanent ids are the broker's own whichever
// gateway, client id or tunnel reaches them, so its rows name no server.
// Rows written before rows named their connection name none (both empty).
struct BrokerConnection {
  std::string broker;
  std::string server;
};

// The connection a broker configuration reaches.
BrokerConnection connection_of(const kestrova_core::config::BrokerConfig& broker);

// The version of the file's layout this program writes (SQLite's user_version). A file of a
// later layout was written by a newer version of the program: nothing here writes into it.
inline constexpr int kOrderLogLayout = 1;

// How a logger runs. Rows that could not be written for a passing reason (a full disk, a
// busy or failing file) wait in memory and go out ahead of the next batch; beyond
// `max_waiting_rows` the oldest are dropped. `clock` gives the time an order is logged as
// sent with (the system clock when empty).
struct OrderLogOptions {
  std::size_t max_waiting_rows = 10'000;
  std::function<std::chrono::system_clock::time_point()> clock;
};

class OrderLogger {
 public:
  // Starts the logger thread for the database at `db_path`, for the rows of `connection`, and
  // returns before the thread touches the file. Fails only when the thread cannot be started.
  static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path, BrokerConnection connection,
                                                       OrderLogOptions options = {});

  // The connection whose rows this log writes.
  const BrokerConnection& connection() const { return *connection_; }

  // Queues one batch; an empty list sends nothing. Never blocks, never fails: when the
  // thread has ended the batch is dropped. Each order becomes its order's latest logged
  // version (see LatestOrders).
  void log_orders(std::string_view account_id, const std::vector<kestrova_core::types::Order>& orders) const;

  // What the broker reported for an account, made whole from the latest logged versions
  // (LatestOrders::take_reported, in place); only the orders that differ from their latest
  // logged version are logged, so a list asked for again writes no row for an order that
  // did not change. The caller applies the orders as they are after the call.
  void log_reported(std::string_view account_id, std::vector<kestrova_core::types::Order>& orders) const;

  // Takes what an earlier logger wrote of an account's day (oldest logging first) as the
  // latest logged versions; nothing is written.
  void remember_logged(std::string_view account_id, const std::vector<LoggedRow>& day) const;

  // The account's orders logged as working that the broker's whole list `listed` does not
  // hold (with `among`, only those of these keys), each as its version with an end not
  // known (LatestOrders::unknown_ends), logged over the version it replaces. Returns them
  // for the trading state.
  std::vector<kestrova_core::types::Order> log_unknown_ends(std::string_view account_id,
                                                            const std::vector<kestrova_core::types::Order>& listed,
                                                            const std::set<std::string>* among = nullptr) const;

  // The account's orders last logged as working that the broker's list `listed` does not
  // hold (LatestOrders::working_beside); nothing is written.
  std::vector<kestrova_core::types::Order> working_beside(std::string_view account_id,
                                                          const std::vector<kestrova_core::types::Order>& listed) const;

  // What this session's handle sends, as it goes out, and the answers to it (see
  // LatestOrders::sending and the calls after it): an order is logged as sent under its own
  // account before its broker has said a word of it, a refusal ends it as rejected, and a
  // cancel sent marks its order until the broker's word on it.
  // Each returns the version it logged of the order, for the trading state: the order as it
  // went out, the end of one refused, the order marked as a cancel of it goes out, and the
  // order as it was before when that cancel is refused.
  kestrova_core::types::Order log_sending(const kestrova_core::types::Order& sent) const;
  std::optional<kestrova_core::types::Order> log_order_answer(const kestrova_core::types::Order& sent, Answer answer,
                                                              std::string_view why) const;
  std::optional<kestrova_core::types::Order> log_cancel_sending(std::string_view account_id,
                                                                std::string_view key) const;
  std::optional<kestrova_core::types::Order> log_cancel_answer(std::string_view account_id, std::string_view key,
                                                               Answer answer) const;
  // What the requests sent through this log still wait for.
  Outstanding outstanding() const;
  // The id the broker knows an order by (LatestOrders::name_at_broker).
  std::string name_at_broker(std::string_view key) const;

  // Ready once every batch queued before this call is in the file (or given up for good), or
  // once the thread has ended: a reader of the file then finds what the log was handed.
  std::shared_future<void> written() const;

  // Asks the thread to end after what is already queued. Dropping the handle then
  // closes the channel. The thread writes "[order-logger] shutting down" only once its
  // database is closed.
  void shutdown() const;

  // Ready once the thread has ended: everything it was sent before is in the file, or
  // lost with its reason written, and the file is closed.
  std::shared_future<void> ended() const { return ended_; }

 private:
  struct Latest;
  OrderLogger(kestrova_platform::runtime::EventSender<LogEvent> sender, std::shared_future<void> ended,
              std::shared_ptr<const BrokerConnection> connection,
              std::function<std::chrono::system_clock::time_point()> clock);
  void send(std::string_view account_id, const std::vector<kestrova_core::types::Order>& orders) const;
  void send(std::string_view account_id, std::vector<LoggedVersion> versions) const;
  // Logs one version of a request's order, if any, and returns it for the trading state.
  std::optional<kestrova_core::types::Order> send_shown(std::string_view account_id,
                                                        std::optional<LoggedVersion> version) const;

  mutable kestrova_platform::runtime::EventSender<LogEvent> sender_;
  std::shared_ptr<Latest> latest_;
  std::shared_future<void> ended_;
  std::shared_ptr<const BrokerConnection> connection_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

// The order history holds account ids, symbols, prices and sizes: only its owner may read
// it. Takes the group's and others' permission bits off the database at `db_path` and off
// the files SQLite keeps beside it ("-wal", "-shm", "-journal"); with `create`, a missing
// database is made empty with mode 0600, so that SQLite, which gives its companions the
// database's bits, makes them 0600 too. Returns what could not be done ("path: reason").
std::vector<std::string> make_owner_only(const std::filesystem::path& db_path, bool create);

// Orders logged on the current UTC day in the database at `db_path`, newest first, each
// order once. A missing file is an empty day; a row whose order cannot be read is left
// out, while a file that cannot be read to its end (busy past the wait, damaged) fails
// with "Query failed: {}" rather than answering part of the day, and a file of a later
// layout than this program's fails with the text of layout_notice. Blocks on file input
// and output.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_session_orders_at(
    const std::filesystem::path& db_path);

// The same, of one account: the orders logged for it (and those logged without an account)
// on the current UTC day, newest first, each order once; with `connection`, only its rows
// and those written before rows named their connection.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_day_orders_at(
    const std::filesystem::path& db_path, std::string_view account_id,
    const std::optional<BrokerConnection>& connection = std::nullopt);

// The same for "orders.db" in the configuration folder: of one account (and connection), or
// without one of every account.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_day_orders(
    std::optional<std::string_view> account_id, const std::optional<BrokerConnection>& connection = std::nullopt);

// The orders logged for one account on the current UTC day in the database at `db_path`,
// oldest logging first, every logged version (a later logging of the same order id and
// version has replaced the earlier one), of every connection. Fails as the queries above.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_account_day_at(
    const std::filesystem::path& db_path, std::string_view account_id);

// The same of every account at once, by the account each row was logged for (rows logged
// without an account are left out), each row with where the order's rows stand: what a new
// logger of `connection` takes up, so that what is known of an order stays known for
// whichever account the session reaches. Rows of other connections are left out; rows
// written before rows named their connection are taken as the account's.
std::expected<std::map<std::string, std::vector<LoggedRow>>, std::string> query_accounts_day_at(
    const std::filesystem::path& db_path, const BrokerConnection& connection);

// What start-up says of the database at `db_path` when its layout is later than this
// program's (kOrderLogLayout): it was written by a newer version, and it is left as it is.
// Nothing when it is of this layout or an earlier one, missing or not a database. Reads the
// file's header only: nothing is opened that could change it.
std::optional<std::string> layout_notice(const std::filesystem::path& db_path);

}  // namespace kestrova2::order_logger
