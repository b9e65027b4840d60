/*
 * Tests the relay protocol layer: the exact request lines sent to the relay, how symbol and key
 * text is escaped, masking of the key in relay replies, feed queue capacities, and the routing of
 * every L2 message kind by dispatch_l2_message into its queue, including snapshot framing,
 * sequence numbers, consumer-gone results and back-pressure. The depth option defaults and row
 * clamping are tested last. All tests share one runtime, and plain test threads drive coroutines
 * on it through block_on. Each test builds its own queues with make_feed_queues, so no queue state
 * passes from one test to the next.
 */
#include "depthwatch/src/config.h"
#include "depthwatch/src/relay/protocol.h"

#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace depthwatch::relay {
namespace {

using namespace std::chrono_literals;
using book::DepthUpdate;
using l2_types::L2Message;
using l2_types::SnapshotEntry;

// A function-local static, so the runtime is built on first use and reused by every later test;
// its options come from an immediately invoked lambda.
rt::Runtime& runtime() {
  static rt::Runtime instance([] {
    rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.thread_name = "relay-test";
    return options;
  }());
  return instance;
}

// Runs one dispatch to its end from a plain thread; the consumer-gone flag.
bool dispatch(L2Message message, FeedSenders& senders, std::uint64_t seq = 0) {
  // block_on returns only once the coroutine has finished, so the message and senders captured by
  // reference stay valid. A result without a value fails the test here and is then reported as
  // "consumer present" (false).
  auto result = runtime().block_on([&]() -> rt::Task<bool> {
    auto routed = quic_client::dispatch_l2_message(message, senders, seq);
    co_return co_await std::move(routed);
  });
  EXPECT_TRUE(result.has_value());
  return result.value_or(false);
}

// Loops on try_recv until it yields nothing, so it never waits; items another task has not yet
// sent are not included.
template <class T>
std::vector<T> drain(rt::QueueReceiver<T>& rx) {
  std::vector<T> out;
  while (auto item = rx.try_recv()) out.push_back(std::move(*item));
  return out;
}

// ---- requests ---------------------------------------------------------------------------

TEST(RelayRequests, ExactTexts) {
  // QUIC requests end in a newline because they are lines on the request stream; WebSocket
  // requests and pong have no newline. A missing key is sent as an empty api_key. set_depth puts
  // symbol before depth on QUIC and depth before symbol on WebSocket.
  EXPECT_EQ(auth_request("k3y"), R"({"action":"auth","api_key":"k3y"})"
                                 "\n");
  EXPECT_EQ(auth_request(std::nullopt), R"({"action":"auth","api_key":""})"
                                        "\n");
  EXPECT_EQ(subscribe_request("AAPL", false, Transport::Quic), R"({"action":"subscribe","symbol":"AAPL"})"
                                                               "\n");
  EXPECT_EQ(subscribe_request("AAPL", true, Transport::WebSocket), R"({"action":"subscribe_l1","symbol":"AAPL"})");
  EXPECT_EQ(luld_request("AAPL", Transport::Quic), R"({"action":"subscribe_luld","symbol":"AAPL"})"
                                                   "\n");
  EXPECT_EQ(luld_request("AAPL", Transport::WebSocket), R"({"action":"subscribe_luld","symbol":"AAPL"})");
  EXPECT_EQ(set_depth_request("AAPL", 20, Transport::Quic), R"({"action":"set_depth","symbol":"AAPL","depth":20})"
                                                            "\n");
  EXPECT_EQ(set_depth_request("AAPL", 20, Transport::WebSocket), R"({"action":"set_depth","depth":20,"symbol":"AAPL"})");
  EXPECT_EQ(pong_request(), R"({"action":"pong"})");
}

TEST(RelayRequests, TextCannotChangeWhatARequestSays) {
  // The symbol holds a quote, a comma, a newline and a backslash, and the key tries to close the
  // object and start a new line. Each request must still parse as one JSON object with its own
  // action, and its values must read back exactly as given.
  const std::string symbol = "X\",\"action\":\"unsubscribe\nY\\";
  const std::string key = "k\"}\n{\"action\":\"subscribe\"";
  for (const std::string& line : {subscribe_request(symbol, false, Transport::Quic), auth_request(key),
                                  set_depth_request(symbol, 10, Transport::WebSocket)}) {
    // Only QUIC lines carry the trailing newline; once it is removed, any newline left over would
    // have come from unescaped input.
    const std::string body = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    EXPECT_EQ(body.find('\n'), std::string::npos) << body;  // one line each
    const auto json = nlohmann::json::parse(body);
    EXPECT_NE(json["action"], "unsubscribe");
    if (json.contains("symbol")) {
      EXPECT_EQ(json["symbol"], symbol);
    }
    if (json.contains("api_key")) {
      EXPECT_EQ(json["api_key"], key);
    }
  }
}

TEST(RelayRequests, ARepliedKeyIsNotShown) {
  // Every occurrence of the key is replaced by ***. An empty key masks nothing. With the key "*",
  // the inserted *** is not scanned again, so "a*b" becomes "a***b" rather than being masked over
  // and over.
  EXPECT_EQ(without_key(R"({"error":"bad key K3Y, K3Y"})", "K3Y"), R"({"error":"bad key ***, ***"})");
  EXPECT_EQ(without_key("no key here", "K3Y"), "no key here");
  EXPECT_EQ(without_key("no key given", ""), "no key given");
  EXPECT_EQ(without_key("a*b", "*"), "a***b") << "a key inside its own mask is not met again";
}

// ---- queues -----------------------------------------------------------------------------

TEST(FeedQueues, CapacitiesAndFlag) {
  // The feed_connected flag is a shared pointer that the feed sets; it starts false before any
  // connection.
  auto q = make_feed_queues();
  EXPECT_EQ(q.senders.depth.capacity(), 1000u);
  EXPECT_EQ(q.senders.trades.capacity(), 1000u);
  EXPECT_EQ(q.senders.volume.capacity(), 200u);
  EXPECT_EQ(q.senders.info.capacity(), 4u);
  EXPECT_EQ(q.senders.status.capacity(), 16u);
  EXPECT_EQ(q.senders.luld.capacity(), 50u);
  EXPECT_EQ(q.channels.control_tx.capacity(), 16u);
  ASSERT_TRUE(q.channels.feed_connected);
  EXPECT_FALSE(q.channels.feed_connected->load());
}

// ---- routing ----------------------------------------------------------------------------

L2Message depth_message(std::string side, std::int32_t operation) {
  return L2Message{l2_types::DepthMessage{"AAPL", 7, operation, std::move(side), 10.5, 300, ""}};
}

TEST(Dispatch, DepthSideAndOperationCodes) {
  struct Case {
    std::string side;
    std::int32_t operation;
    std::uint8_t want_side;
    std::uint8_t want_operation;
  };
  // Only the exact lowercase side "bid" gives side 0; "Bid", "BID", "bid " with a space, and ""
  // give 1. Operations 0 to 2 pass through unchanged, and any other value becomes 1. For example,
  // {"bid", 7} yields side 0 and operation 1.
  const std::vector<Case> cases = {
      {"bid", 0, 0, 0}, {"Bid", 2, 1, 2}, {"BID", 1, 1, 1}, {"ask", 3, 1, 1},
      {"", -1, 1, 1},   {"bid", 7, 0, 1}, {"bid ", 2, 1, 2},
  };
  auto q = make_feed_queues();
  // The same queues are reused for every case, and each case is drained, so every dispatch must
  // add exactly one row.
  for (const auto& c : cases) {
    EXPECT_FALSE(dispatch(depth_message(c.side, c.operation), q.senders));
    auto rows = drain(q.channels.depth_rx);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].side, c.want_side) << c.side;
    EXPECT_EQ(rows[0].operation, c.want_operation) << c.operation;
    EXPECT_EQ(rows[0].kind, DepthUpdate::Kind::Row);
    EXPECT_EQ(rows[0].position, 7);
    EXPECT_EQ(rows[0].price, 10.5);
    EXPECT_EQ(rows[0].size, 300);
    EXPECT_EQ(rows[0].exchange, "");
  }
}

TEST(Dispatch, EachKindToItsQueue) {
  auto q = make_feed_queues();
  EXPECT_FALSE(dispatch(L2Message{l2_types::TradeMessage{"AAPL", "09:30:01.123", 190.25, 100, ""}}, q.senders));
  EXPECT_FALSE(dispatch(L2Message{l2_types::RtVolumeMessage{"AAPL", 0.0, 5.0}}, q.senders));
  EXPECT_FALSE(dispatch(L2Message{l2_types::ContractInfoMessage{"AAPL", "APPLE INC", "Tech", "Computers"}}, q.senders));
  EXPECT_FALSE(dispatch(L2Message{l2_types::DepthStatusMessage{"AAPL", "depth unavailable"}}, q.senders));
  EXPECT_FALSE(dispatch(L2Message{l2_types::LuldMessage{"AAPL", 200.0, 180.0, "C"}}, q.senders));
  EXPECT_FALSE(dispatch(L2Message{l2_types::LuldMessage{"AAPL", 201.0, 181.0, std::nullopt}}, q.senders));

  EXPECT_EQ(drain(q.channels.trade_rx), (std::vector<l2_types::TradeUpdate>{{"09:30:01.123", 190.25, 100, ""}}));
  EXPECT_EQ(drain(q.channels.volume_rx), (std::vector<l2_types::RtVolumeUpdate>{{0.0, 5.0}}));
  EXPECT_EQ(drain(q.channels.info_rx),
            (std::vector<l2_types::CompanyInfoItem>{l2_types::CompanyInfo{"APPLE INC", "Tech", "Computers"}}));
  EXPECT_EQ(drain(q.channels.status_rx), (std::vector<std::string>{"depth unavailable"}));
  EXPECT_EQ(drain(q.channels.luld_rx), (std::vector<luld::LuldUpdate>{{200.0, 180.0}, {201.0, 181.0}}));
  EXPECT_TRUE(drain(q.channels.depth_rx).empty());
}

// A snapshot of two bids and one ask, one of whose entries sits in "asks" but says "bid".
L2Message snapshot_message() {
  // Positions 0 and 1 come from the bid list and position 4 from the ask list.
  return L2Message{l2_types::SnapshotMessage{
      "AAPL",
      {{0, "bid", 10.00, 100, "A"}, {1, "bid", 9.99, 200, "B"}},
      {{4, "bid", 9.98, 50, "C"}},
  }};
}

TEST(Dispatch, SnapshotReplacesTheBook) {
  auto q = make_feed_queues();
  // Rows from before the snapshot (a relay reconnect), at positions it does not name.
  book::L2Book book("AAPL");
  // These rows sit at positions the snapshot does not list, so only the snapshot's clearing of the
  // book can remove them.
  book.apply(DepthUpdate{"OLD", 10.50, 1, 9, 0, 0});
  book.apply(DepthUpdate{"OLD", 10.60, 1, 2, 1, 0});

  EXPECT_FALSE(dispatch(snapshot_message(), q.senders));
  const auto items = drain(q.channels.depth_rx);
  // Five items: SnapshotBegin, three rows, SnapshotEnd. The row from the ask list arrives with
  // side 0, so a row's side follows its own text and not the list that held it.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items.front().kind, DepthUpdate::Kind::SnapshotBegin);
  EXPECT_EQ(items.back().kind, DepthUpdate::Kind::SnapshotEnd);
  const std::vector<std::pair<std::int32_t, std::uint8_t>> rows = {{0, 0}, {1, 0}, {4, 0}};  // bids first
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(items[i + 1].kind, DepthUpdate::Kind::Row);
    EXPECT_EQ(items[i + 1].position, rows[i].first);
    EXPECT_EQ(items[i + 1].side, rows[i].second);
    EXPECT_EQ(items[i + 1].operation, 0);
  }

  // Applying the items in order opens the snapshot at Begin and closes it at End. Begin clears the
  // old rows, which is why position 9 is gone afterwards.
  for (const auto& item : items) {
    book.apply(item);
    if (item.kind == DepthUpdate::Kind::Row) {
      EXPECT_TRUE(book.snapshot_open);
    }
  }
  EXPECT_FALSE(book.snapshot_open);
  EXPECT_EQ(book.bids.size(), 3u);
  EXPECT_EQ(book.asks.size(), 0u);
  EXPECT_EQ(book.bids.find(9), nullptr);
  EXPECT_EQ(book.best_bid(), 10.00);
  ASSERT_NE(book.bids.find(4), nullptr);
  EXPECT_EQ(book.bids.find(4)->exchange, "C");
  // Two earlier rows, their two removals and three inserts.
  EXPECT_EQ(book.update_count, 7u);
}

// The book orders the relay's rows by their envelopes' sequence numbers: every depth item
// carries its envelope's.
TEST(Dispatch, DepthItemsCarryTheirEnvelopesSequenceNumber) {
  auto q = make_feed_queues();
  // All five snapshot items (both markers and the three rows) carry 9, and the later row carries
  // 12.
  EXPECT_FALSE(dispatch(snapshot_message(), q.senders, 9));
  EXPECT_FALSE(dispatch(L2Message{l2_types::DepthMessage{"AAPL", 3, 1, "ask", 10.1, 5, "X"}}, q.senders, 12));
  const auto items = drain(q.channels.depth_rx);
  ASSERT_EQ(items.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(items[i].seq, 9u) << i;
  EXPECT_EQ(items[5].seq, 12u);
  EXPECT_EQ(items[5].position, 3);
}

TEST(Dispatch, ConsumerGone) {
  // Depth, trades and volume end the connection; the other queues may close first.
  {
    auto q = make_feed_queues();
    { auto gone = std::move(q.channels.info_rx); }
    { auto gone = std::move(q.channels.status_rx); }
    { auto gone = std::move(q.channels.luld_rx); }
    // Closing info, status or LULD does not report the consumer as gone, and depth routing
    // continues.
    EXPECT_FALSE(dispatch(L2Message{l2_types::ContractInfoMessage{"A", "n", "i", "c"}}, q.senders));
    EXPECT_FALSE(dispatch(L2Message{l2_types::DepthStatusMessage{"A", "m"}}, q.senders));
    EXPECT_FALSE(dispatch(L2Message{l2_types::LuldMessage{"A", 1.0, 0.5, std::nullopt}}, q.senders));
    EXPECT_FALSE(dispatch(depth_message("bid", 0), q.senders));
    EXPECT_EQ(drain(q.channels.depth_rx).size(), 1u);

    { auto gone = std::move(q.channels.depth_rx); }
    EXPECT_FALSE(dispatch(snapshot_message(), q.senders));  // the replay stops, no more
    // With the depth receiver gone, a single row now reports the consumer as gone (true).
    EXPECT_TRUE(dispatch(depth_message("bid", 0), q.senders));
  }
  {
    auto q = make_feed_queues();
    { auto gone = std::move(q.channels.trade_rx); }
    EXPECT_TRUE(dispatch(L2Message{l2_types::TradeMessage{"A", "t", 1.0, 1, ""}}, q.senders));
  }
  {
    auto q = make_feed_queues();
    { auto gone = std::move(q.channels.volume_rx); }
    EXPECT_TRUE(dispatch(L2Message{l2_types::RtVolumeMessage{"A", 1.0, 1.0}}, q.senders));
  }
}

// The depth queue holds 1000 items, so the feed must wait twice before the last row fits.
constexpr int kRows = 2500;  // two and a half queues' worth

// A full queue makes the feed wait; every row arrives, in order, as the consumer drains.
TEST(Dispatch, FullQueueMakesTheSenderWait) {
  auto q = make_feed_queues();
  // Runs the feed on the runtime while the test thread consumes. It returns the index at which the
  // consumer went away, or kRows if every row was routed.
  auto feed = runtime().spawn([&senders = q.senders]() -> rt::Task<int> {
    for (int i = 0; i < kRows; ++i) {
      L2Message message{l2_types::DepthMessage{"A", i, 0, "bid", 1.0, 1, ""}};
      auto routed = quic_client::dispatch_l2_message(message, senders);
      const bool gone = co_await std::move(routed);
      if (gone) co_return i;
    }
    co_return kRows;
  });

  // The feed fills the queue and then waits for room.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (q.channels.depth_rx.size() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(q.channels.depth_rx.size(), 1000u);
  // The pause gives the feed time to show that it neither finishes nor drops rows. waiting() == 1
  // means exactly one sender is parked on the full queue.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(feed.is_finished());
  EXPECT_EQ(q.senders.depth.waiting(), 1u);
  EXPECT_EQ(q.channels.depth_rx.size(), 1000u);

  int expected = 0;
  while (expected < kRows) {
    // Each receive frees one slot and wakes the parked sender. Checking each position against the
    // counter shows that no row is lost or reordered across those waits.
    auto row = q.channels.depth_rx.blocking_recv();
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->position, expected);
    ++expected;
  }
  EXPECT_EQ(feed.blocking_join().value_or(-1), kRows);
}

// Items sent before the feed ends are all delivered before the queue reports its end.
TEST(Dispatch, DrainThenEnd) {
  auto q = make_feed_queues();
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(dispatch(L2Message{l2_types::TradeMessage{"A", std::to_string(i), 1.0, i, ""}}, q.senders));
  }
  { auto feed_ended = std::move(q.senders); }
  auto result = runtime().block_on([&rx = q.channels.trade_rx]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> times;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        EXPECT_EQ(item.error(), rt::QueueError::Closed);
        break;
      }
      times.push_back(item->time);
    }
    co_return times;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 10u);
  EXPECT_EQ(result->back(), "9");
}

// ---- options ----------------------------------------------------------------------------

TEST(DepthOptions, DefaultsAndHost) {
  // The defaults apply only to an unset host or port. An explicitly empty host stays empty, and a
  // set port is returned as given.
  config::Args args = config::Args::defaults();
  EXPECT_EQ(args.host_or_default(), "127.0.0.1");
  EXPECT_EQ(args.port_or_default(), 4001);
  EXPECT_EQ(args.client_id, 1100);
  EXPECT_EQ(args.rows, 10);
  EXPECT_EQ(args.protocol, "quic");
  EXPECT_EQ(args.quic_url, args.tunnel_quic_url);
  EXPECT_TRUE(args.quic_url.starts_with("quic://") && args.quic_url.ends_with(":4433"));
  EXPECT_TRUE(args.remote.starts_with("wss://") && args.remote.ends_with("/api/ws/l2"));
  args.host = "";
  EXPECT_EQ(args.host_or_default(), "");
  args.port = 40123;
  EXPECT_EQ(args.port_or_default(), 40123);
}

TEST(DepthOptions, RowsAreClamped) {
  // Requests below 10 become 10, requests above 30 become 30, and values in between are kept, so 5
  // gives 10 and 31 gives 30. The input is 64-bit, and values at or beyond 2^32 still give 30
  // rather than wrapping when narrowed to int32.
  const std::vector<std::pair<std::uint64_t, std::int32_t>> cases = {
      {0, 10}, {5, 10}, {10, 10}, {20, 20}, {30, 30}, {31, 30}, {50, 30}, {1ull << 32, 30}, {~0ull, 30},
  };
  for (const auto& [requested, stored] : cases) EXPECT_EQ(config::clamp_depth_rows(requested), stored) << requested;
}

}  // namespace
}  // namespace depthwatch::relay
