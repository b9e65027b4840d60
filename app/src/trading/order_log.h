// Local history of the orders a broker session reports, in SQLite ("orders.db").
//
// One thread per session ("order-logger") owns the writing connection and takes order
// lists from an unbounded channel, so the paths that publish trading state never wait
// on disk. Problems stay inside the thread and go to standard error.
#pragma once

#include "core/src/types.h"
#include "platform/runtime/event_channel.h"

#include <expected>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova2::order_logger {

struct LogEvent {
  struct Orders {
    std::string account_id;
    std::vector<kestrova_core::types::Order> orders;
  };
  struct Shutdown {};
  std::variant<Orders, Shutdown> value;
};

// Rows that could not be written for a passing reason (a full disk, a busy or failing
// file) wait in memory and go out ahead of the next batch; beyond this many the oldest
// are dropped.
struct OrderLogLimits {
  std::size_t max_waiting_rows = 10'000;
};

class OrderLogger {
 public:
  // Starts the logger thread for the database at `db_path` and returns before the
  // thread touches the file. Fails only when the thread cannot be started.
  static std::expected<OrderLogger, std::string> start(std::filesystem::path db_path, OrderLogLimits limits = {});

  // Queues one batch; an empty list sends nothing. Never blocks, never fails: when the
  // thread has ended the batch is dropped.
  void log_orders(std::string_view account_id, const std::vector<kestrova_core::types::Order>& orders) const;

  // Asks the thread to end after what is already queued. Dropping the handle then
  // closes the channel. The thread writes "[order-logger] shutting down" only once its
  // database is closed.
  void shutdown() const;

 private:
  explicit OrderLogger(kestrova_platform::runtime::EventSender<LogEvent> sender) : sender_(std::move(sender)) {}
  mutable kestrova_platform::runtime::EventSender<LogEvent> sender_;
};

// Orders logged on the current UTC day in the database at `db_path`, newest first, each
// order once. A missing file is an empty day; a row whose order cannot be read is left
// out, while a file that cannot be read to its end (busy past the wait, damaged) fails
// with "Query failed: {}" rather than answering part of the day. Blocks on file input
// and output.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_session_orders_at(
    const std::filesystem::path& db_path);

// The same for "orders.db" in the configuration folder.
std::expected<std::vector<kestrova_core::types::Order>, std::string> query_session_orders();

}  // namespace kestrova2::order_logger
