// What the relay feed tests share: the captured log lines, waiting for queue items from the
// test thread, and a book built from depth items as the depth task builds it.
#pragma once

#include "depthwatch/src/book.h"
#include "platform/runtime/queue.h"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace depthwatch::feed_test {

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;

// Every log line, kept for assertions. The feeds' loggers are made from the default one on
// first use, so this goes in before any test runs.
inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& log_sink() {
  static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  return sink;
}
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    log_sink() = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
    auto logger = std::make_shared<spdlog::logger>("test", log_sink());
    // KESTROVA_TEST_LOG=1 shows the lines as they come, for a failing run.
    if (std::getenv("KESTROVA_TEST_LOG") != nullptr) logger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("[%l] %v");
    spdlog::set_default_logger(logger);
  }
};

inline std::vector<std::string> log_lines() { return log_sink()->last_formatted(); }
inline std::size_t count_logged(const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}
inline bool logged(const std::string& text) { return count_logged(text) > 0; }

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}
inline bool eventually_logged(const std::string& text, std::chrono::milliseconds limit = 20s) {
  return eventually([&] { return logged(text); }, limit);
}

// The next item, waiting up to `limit`; none when the queue closed or nothing came.
template <class T>
std::optional<T> next_item(rt::QueueReceiver<T>& rx, std::chrono::milliseconds limit = 20s) {
  std::optional<T> out;
  eventually(
      [&] {
        auto item = rx.try_recv();
        if (item) out = std::move(*item);
        return item.has_value() || item.error() == rt::QueueError::Closed;
      },
      limit);
  return out;
}

// True once every sender of the queue is gone and it is drained (items still queued are
// dropped while waiting).
template <class T>
bool closes_within(rt::QueueReceiver<T>& rx, std::chrono::milliseconds limit = 20s) {
  return eventually(
      [&] {
        auto item = rx.try_recv();
        return !item && item.error() == rt::QueueError::Closed;
      },
      limit);
}

// A book fed from the depth queue as the depth task feeds its own.
struct BookReader {
  book::L2Book book{"TEST"};

  // Applies depth items until a snapshot has closed (its end marker applied).
  bool read_snapshot(rt::QueueReceiver<book::DepthUpdate>& rx) {
    for (;;) {
      auto item = next_item(rx);
      if (!item) return false;
      book.apply(*item);
      if (item->kind == book::DepthUpdate::Kind::SnapshotEnd) return true;
    }
  }

  // (position, price, size, exchange) of one side, by position.
  struct Row {
    std::int32_t position;
    double price;
    std::int64_t size;
    std::string exchange;
    bool operator==(const Row&) const = default;
  };
  static std::vector<Row> rows(const book::BookSide& side) {
    std::vector<Row> out;
    side.for_each([&](std::int32_t position, const book::BookLevel& level) {
      out.push_back(Row{position, level.price, level.size, level.exchange});
    });
    return out;
  }
};

inline void PrintTo(const BookReader::Row& row, std::ostream* os) {
  *os << "{" << row.position << ", " << row.price << ", " << row.size << ", " << row.exchange << "}";
}

// Envelopes as the test relays take them (JSON, packed as MessagePack by the relay).
using Json = nlohmann::json;
inline Json depth_envelope(std::uint64_t seq, int position, int operation, const std::string& side, double price,
                    std::int64_t size, const std::string& exchange) {
  return {{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position}, {"operation", operation},
          {"side", side}, {"price", price},  {"size", size},     {"exchange", exchange}};
}
inline Json trade_envelope(std::uint64_t seq, double price) {
  return {{"seq", seq}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01.123"}, {"price", price}, {"size", 100}};
}
inline Json entry(int position, const std::string& side, double price, std::int64_t size, const std::string& exchange) {
  return {{"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", exchange}};
}
inline Json snapshot_envelope(std::uint64_t seq, Json bids, Json asks) {
  return {{"seq", seq}, {"type", "snapshot"}, {"symbol", "AAPL"}, {"bids", std::move(bids)}, {"asks", std::move(asks)}};
}

// No captured line holds the text (for secrets).
inline void expect_never_logged(const std::string& secret) {
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace depthwatch::feed_test
