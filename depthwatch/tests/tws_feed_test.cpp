// The TWS API depth feed end to end against the fake gateway of tests/fakes/tws_gateway
// (its own field tables, on 127.0.0.1): connect with its client-id rules, the stream tasks
// into the session's queues, the fallback to RT Volume, shutdown and a gateway that hangs up.
#include "depthwatch/src/tws/ibkr.h"
#include "depthwatch/src/tws/ibkr_client.h"
#include "platform/runtime/runtime.h"
#include "platform/tws/protocol.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace depthwatch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace rt = kestrova_platform::runtime;
using Clock = std::chrono::steady_clock;

// ---- log lines --------------------------------------------------------------------------

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;
  std::string text;
};

class LogRecorder final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The feed's loggers are made from the default one on first use: it is replaced before any
// test runs.
std::shared_ptr<LogRecorder> recorder() {
  static const auto sink = [] {
    auto s = std::make_shared<LogRecorder>();
    auto logger = std::make_shared<spdlog::logger>("test", s);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    return s;
  }();
  return sink;
}
const bool kRecorderInstalled = (recorder(), true);

std::size_t count_lines(const std::string& text) {
  const auto lines = recorder()->lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text; }));
}

std::size_t count_containing(const std::string& part) {
  const auto lines = recorder()->lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text.find(part) != std::string::npos; }));
}

std::optional<LogLine> find_line(const std::string& text) {
  for (auto& line : recorder()->lines()) {
    if (line.text == text) return line;
  }
  return std::nullopt;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool wait_for_line(const std::string& text, std::size_t count = 1) {
  return eventually([&] { return count_lines(text) >= count; });
}

// ---- queues -----------------------------------------------------------------------------

// The next item, Closed, or Empty when nothing came within the limit.
template <class T>
std::expected<T, rt::QueueError> recv_within(rt::QueueReceiver<T>& rx, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto got = rx.try_recv();
    if (got || got.error() == rt::QueueError::Closed) return got;
    if (Clock::now() > deadline) return std::unexpected(rt::QueueError::Empty);
    std::this_thread::sleep_for(1ms);
  }
}

// Items until the queue reports closed (false when it never did).
template <class T>
bool drain_until_closed(rt::QueueReceiver<T>& rx) {
  for (;;) {
    auto got = recv_within(rx);
    if (!got) return got.error() == rt::QueueError::Closed;
  }
}

// ---- fixture ----------------------------------------------------------------------------

class TwsFeed : public ::testing::Test {
 protected:
  TwsFeed() {
    // Times of the RT Volume prints are local: one zone for every machine.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    recorder()->clear();
  }

  static ibkr::Timings fast() {
    ibkr::Timings t;
    t.retry_delay = 50ms;
    t.consumer_check = 20ms;
    t.client.connect = 5s;
    t.client.handshake = 5s;
    t.client.request = 5s;
    return t;
  }

  static config::Args args_for(const kestrova_test::FakeTwsGateway& gw) {
    auto args = config::Args::defaults();
    args.host = "127.0.0.1";
    args.port = static_cast<std::uint16_t>(gw.port());
    return args;
  }

  // The feed's own probe of a quiet gateway, its two limits divided by these (a feed without
  // the probe has none here either): asked for its time after idle / `idle_div` of silence,
  // lost after answer / `answer_div` without a word.
  static ibkr::Timings probing(int idle_div, int answer_div) {
    auto t = fast();
    t.client.liveness_idle /= idle_div;
    t.client.liveness_answer /= answer_div;
    return t;
  }

  std::expected<ibkr_client::Subscription, std::string> subscribe(const kestrova_test::FakeTwsGateway& gw,
                                                                  bool l1_only, rt::ShutdownReceiver shutdown,
                                                                  ibkr::Timings timings = fast()) {
    auto args = args_for(gw);
    auto joined = runtime_.block_on([&]() -> rt::Task<std::expected<ibkr_client::Subscription, std::string>> {
      auto subscribing = ibkr_client::subscribe(args, "AAPL", l1_only, std::move(shutdown), timings);
      co_return co_await std::move(subscribing);
    });
    if (!joined) return std::unexpected(joined.error().message);
    return std::move(*joined);
  }

  std::expected<ibkr::SharedClient, std::string> connect(config::Args args) {
    auto joined = runtime_.block_on([&]() -> rt::Task<std::expected<ibkr::SharedClient, std::string>> {
      auto connecting = ibkr::connect(args, fast());
      co_return co_await std::move(connecting);
    });
    if (!joined) return std::unexpected(joined.error().message);
    return std::move(*joined);
  }

  ibkr::DepthFeed subscribe_depth(const ibkr::SharedClient& client, std::int32_t rows) {
    auto joined = runtime_.block_on([&]() -> rt::Task<std::expected<ibkr::DepthFeed, std::string>> {
      auto subscribing = ibkr::subscribe_depth(client, "AAPL", rows, fast());
      co_return co_await std::move(subscribing);
    });
    EXPECT_TRUE(joined && *joined);
    return std::move(**joined);
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .thread_name = "twsfeed"}};
};

Json depth_row(int position, const char* maker, int operation, int side, double price, const char* size) {
  return Json{{"position", position}, {"market_maker", maker}, {"operation", operation},
              {"side", side},         {"price", price},        {"size", size}};
}

Json full_scenario() {
  auto l1_row = depth_row(1, "", 7, 0, 10.7, "12.9");
  l1_row["l1"] = true;
  return Json{
      {"depth_rows",
       {depth_row(0, "NSDQ", 0, 1, 10.5, "300"), depth_row(0, "ARCA", 0, 0, 10.6, "200"),
        depth_row(0, "ARCA", 1, 0, 10.6, "250"), l1_row, depth_row(0, "NSDQ", 2, 1, 10.5, "0"),
        depth_row(2, "BATS", 0, 1, 10.4, "1e19")}},
      {"depth_notices",
       {{2152, "Exchanges - Depth: BATS; ARCA; Top: BYX"}, {317, "Market depth data has been RESET"}}},
      {"trades",
       {{{"time", 1704204187}, {"price", 190.25}, {"size", "100"}, {"exchange", "ARCA"}},
        {{"time", 1704186303}, {"price", 190.3}, {"size", "0.5"}, {"exchange", "NSDQ"}}}},
      {"market_data",
       {{{"type", "size"}, {"tick_type", 8}, {"size", "123"}},
        {{"type", "size"}, {"tick_type", 0}, {"size", "5"}},
        {{"type", "string"}, {"tick_type", 48}, {"value", "10.25;100;0;5000;10.2;true"}},
        {{"type", "string"}, {"tick_type", 48}, {"value", "10.25;x;0;5000;10.2"}},
        {{"type", "error"}, {"code", 10167}, {"text", "Displaying delayed market data"}}}},
      {"contracts",
       {{"AAPL",
         {{{"symbol", "AAPL"}, {"long_name", "APPLE INC"}, {"industry", "Technology"}, {"category", "Computers"}},
          {{"symbol", "AAPL"}, {"long_name", "SECOND"}, {"industry", "x"}, {"category", "y"}}}}}},
  };
}

book::DepthUpdate row(const char* exchange, double price, std::int64_t size, std::int32_t position,
                      std::uint8_t side, std::uint8_t operation) {
  book::DepthUpdate u;
  u.exchange = exchange;
  u.price = price;
  u.size = size;
  u.position = position;
  u.side = side;
  u.operation = operation;
  return u;
}

void expect_row(const book::DepthUpdate& got, const book::DepthUpdate& want) {
  EXPECT_EQ(got.exchange, want.exchange);
  EXPECT_EQ(got.price, want.price);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.position, want.position);
  EXPECT_EQ(got.side, want.side);
  EXPECT_EQ(got.operation, want.operation);
  EXPECT_EQ(got.kind, book::DepthUpdate::Kind::Row);
}

// ---- tests ------------------------------------------------------------------------------

TEST_F(TwsFeed, SessionFillsEveryQueueAndShutdownCancelsAndCloses) {
  kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, full_scenario());
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  auto session = subscribe(gw, false, std::move(shutdown_rx));
  ASSERT_TRUE(session) << session.error();
  const std::string address = "127.0.0.1:" + std::to_string(gw.port());
  EXPECT_TRUE(find_line("Connecting to IBKR at " + address + " (client_id=1100)"));
  EXPECT_TRUE(find_line("Connected to IBKR at " + address));
  EXPECT_EQ(session->client->client_id(), 1100);

  // Depth: both sides, insert, update, delete, the row without a market maker, saturation.
  const book::DepthUpdate want[] = {
      row("NSDQ", 10.5, 300, 0, 0, 0), row("ARCA", 10.6, 200, 0, 1, 0), row("ARCA", 10.6, 250, 0, 1, 1),
      row("", 10.7, 12, 1, 1, 1),      row("NSDQ", 10.5, 0, 0, 0, 2),   row("BATS", 10.4, std::numeric_limits<std::int64_t>::max(), 2, 0, 0)};
  for (const auto& w : want) {
    auto got = recv_within(session->depth_rx);
    ASSERT_TRUE(got);
    expect_row(*got, w);
  }
  EXPECT_TRUE(session->depth_active->load());
  EXPECT_TRUE(wait_for_line("Depth notice for AAPL: Exchanges - Depth: BATS; ARCA; Top: BYX"));
  EXPECT_TRUE(wait_for_line("Depth error for AAPL: TWS error 317: Market depth data has been RESET"));

  // Trades: tick-by-tick prints with their UTC times.
  EXPECT_EQ(recv_within(session->trade_rx), (l2_types::TradeUpdate{"14:03:07", 190.25, 100, "ARCA"}));
  EXPECT_EQ(recv_within(session->trade_rx), (l2_types::TradeUpdate{"09:05:03", 190.3, 0, "NSDQ"}));

  // Volume: the day's volume in lots of 100, the VWAP of the RT Volume text; other ticks
  // and an unreadable text give nothing, and without the fallback no RT Volume print.
  EXPECT_EQ(recv_within(session->volume_rx), (l2_types::RtVolumeUpdate{12300.0, 0.0}));
  EXPECT_EQ(recv_within(session->volume_rx), (l2_types::RtVolumeUpdate{0.0, 10.2}));
  EXPECT_TRUE(wait_for_line("RT Volume tick error for AAPL: TWS error 10167: Displaying delayed market data"));
  EXPECT_EQ(session->volume_rx.try_recv().error(), rt::QueueError::Empty);
  EXPECT_EQ(session->trade_rx.try_recv().error(), rt::QueueError::Empty);

  // Company information: the first detail, once, then the queue closes.
  const auto info = recv_within(session->info_rx);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (l2_types::CompanyInfoItem{l2_types::CompanyInfo{"APPLE INC", "Technology", "Computers"}}));
  EXPECT_EQ(recv_within(session->info_rx).error(), rt::QueueError::Closed);
  EXPECT_TRUE(find_line("AAPL: APPLE INC | Technology / Computers"));

  // What the gateway was asked, field by field.
  const auto depth_requests = gw.wait_for(10);
  ASSERT_EQ(depth_requests.size(), 1U);
  const auto& depth = depth_requests[0]["parsed"];
  EXPECT_EQ(depth["symbol"], "AAPL");
  EXPECT_EQ(depth["secType"], "STK");
  EXPECT_EQ(depth["exchange"], "SMART");
  EXPECT_EQ(depth["currency"], "USD");
  EXPECT_EQ(depth["numRows"], "10");
  EXPECT_EQ(depth["isSmartDepth"], "1");
  EXPECT_EQ(depth_requests[0]["unread"], 0);
  const auto tbt = gw.wait_for(97).at(0);
  EXPECT_EQ(tbt["parsed"]["symbol"], "AAPL");
  EXPECT_EQ(tbt["parsed"]["tickType"], "AllLast");
  EXPECT_EQ(tbt["parsed"]["numberOfTicks"], "0");
  EXPECT_EQ(tbt["parsed"]["ignoreSize"], "0");
  EXPECT_EQ(tbt["unread"], 0);
  const auto mkt = gw.wait_for(1).at(0);
  EXPECT_EQ(mkt["parsed"]["genericTickList"], "233");
  EXPECT_EQ(mkt["parsed"]["snapshot"], "0");
  EXPECT_EQ(mkt["parsed"]["regulatorySnapshot"], "0");
  EXPECT_EQ(mkt["unread"], 0);
  EXPECT_EQ(gw.wait_for(9).at(0)["fields"][4], "AAPL");

  for (const char* line : {"Subscribing to market depth for AAPL (10 rows, smart_depth=true)",
                           "Market depth subscription active for AAPL", "Subscribing to tick-by-tick trades for AAPL",
                           "Trade tick subscription active for AAPL", "Subscribing to RT Volume for AAPL",
                           "RT Volume subscription active for AAPL"}) {
    EXPECT_EQ(count_lines(line), 1U) << line;
  }
  EXPECT_EQ(find_line("Subscribing to RT Volume for AAPL")->logger, "depthwatch::ibkr_client");
  EXPECT_EQ(find_line("Market depth subscription active for AAPL")->logger, "depthwatch::ibkr");

  // Shutdown: the keeper lets go and lowers the flag; once the session's ends are dropped
  // every request is cancelled and the connection closes.
  auto depth_active = session->depth_active;
  shutdown_tx.send(true);
  ASSERT_TRUE(wait_for_line("IBKR direct connection released for AAPL"));
  EXPECT_FALSE(depth_active->load());
  session = std::unexpected(std::string("dropped"));
  const auto depth_cancel = gw.wait_for(11);
  ASSERT_EQ(depth_cancel.size(), 1U);
  EXPECT_EQ(depth_cancel[0]["parsed"]["reqId"], depth["reqId"]);
  EXPECT_EQ(depth_cancel[0]["parsed"]["isSmartDepth"], "1");
  ASSERT_EQ(gw.wait_for(98).size(), 1U);
  EXPECT_EQ(gw.wait_for(98)[0]["parsed"]["reqId"], tbt["parsed"]["reqId"]);
  ASSERT_EQ(gw.wait_for(2).size(), 1U);
  EXPECT_EQ(gw.wait_for(2)[0]["parsed"]["reqId"], mkt["parsed"]["reqId"]);
  EXPECT_TRUE(eventually([&] { return gw.all_closed(); }));
  EXPECT_EQ(count_lines("IBKR direct connection released for AAPL"), 1U);
}

TEST_F(TwsFeed, LevelOneSessionWithoutTickByTickTakesPrintsFromRtVolume) {
  auto scenario = Json{
      {"tick_by_tick_error", {10189, "Failed to request tick-by-tick data: not available for this contract"}},
      {"market_data", {{{"type", "string"}, {"tick_type", 48}, {"value", "10.25;100;0;5000;10.2;true"}}}},
      {"market_data_interval_ms", 20},
      {"depth_rows", {depth_row(0, "NSDQ", 0, 1, 10.5, "300")}},
  };
  kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, scenario);
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  auto session = subscribe(gw, true, std::move(shutdown_rx));
  ASSERT_TRUE(session) << session.error();

  // No depth: the queue reports closed at once, nothing asks the gateway for depth, and the
  // flag reads true until shutdown.
  EXPECT_EQ(session->depth_rx.try_recv().error(), rt::QueueError::Closed);
  EXPECT_TRUE(session->depth_active->load());

  ASSERT_TRUE(wait_for_line("Tick-by-tick not supported for AAPL — using RT Volume fallback for T&S"));
  // Once the fallback is on, RT Volume texts give a print each (local time, no exchange).
  auto print = recv_within(session->trade_rx);
  ASSERT_TRUE(print);
  EXPECT_EQ(*print, (l2_types::TradeUpdate{"00:00:00", 10.25, 100, ""}));
  EXPECT_EQ(recv_within(session->volume_rx), (l2_types::RtVolumeUpdate{0.0, 10.2}));
  // The refused request is given up, not retried.
  EXPECT_EQ(gw.wait_for(98).size(), 1U);
  EXPECT_EQ(gw.received(97).size(), 1U);
  EXPECT_TRUE(gw.received(10).empty());
  EXPECT_EQ(count_containing("Subscribing to market depth"), 0U);

  shutdown_tx.send(false);  // a change to false keeps the session
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(session->depth_active->load());
  shutdown_tx.send(true);
  ASSERT_TRUE(wait_for_line("IBKR direct connection released for AAPL"));
  EXPECT_FALSE(session->depth_active->load());
}

TEST_F(TwsFeed, ClientIdsRiseOnlyWhileTheGatewaySaysInUse) {
  struct Case {
    const char* name;
    Json scenario;
    int connects_as;  // 0: the connect fails
    std::size_t attempts;
  };
  const Case cases[] = {
      {"one id in use", {{"refuse_client_ids", {1100}}}, 1101, 2},
      {"gateway hangs up on an id", {{"hang_up_client_ids", {1100, 1101}}}, 1102, 3},
      {"ten ids in use",
       {{"refuse_client_ids", {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109, 1110}}},
       0,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, c.scenario);
    const auto before = recorder()->lines().size();
    auto client = connect(args_for(gw));
    EXPECT_EQ(gw.wait_for(71, c.attempts).size(), c.attempts);
    const auto lines = recorder()->lines();
    std::vector<std::string> connecting;
    std::vector<std::string> in_use;
    for (auto i = before; i < lines.size(); ++i) {
      if (lines[i].text.starts_with("Connecting to IBKR")) connecting.push_back(lines[i].text);
      if (lines[i].text.starts_with("Client ID")) in_use.push_back(lines[i].text);
    }
    ASSERT_EQ(connecting.size(), c.attempts);
    EXPECT_EQ(in_use.size(), c.attempts - 1);
    EXPECT_EQ(in_use.front(), "Client ID 1100 in use, trying 1101");
    EXPECT_TRUE(connecting[1].ends_with("(client_id=1101, retry 2/10)")) << connecting[1];
    if (c.connects_as != 0) {
      ASSERT_TRUE(client) << client.error();
      EXPECT_EQ((*client)->client_id(), c.connects_as);
      EXPECT_TRUE(find_line("Connected with alternate client_id=" + std::to_string(c.connects_as) +
                            " (original 1100 was in use)"));
    } else {
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().find("client id 1109 is already in use"), std::string::npos) << client.error();
      EXPECT_TRUE(connecting.back().ends_with("(client_id=1109, retry 10/10)")) << connecting.back();
      EXPECT_EQ(in_use.back(), "Client ID 1108 in use, trying 1109");
    }
  }
}

TEST_F(TwsFeed, OtherConnectFailuresEndAtTheFirstId) {
  // A port nobody listens on: refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto args = config::Args::defaults();
  args.host = "127.0.0.1";
  args.port = ntohs(addr.sin_port);
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  auto joined = runtime_.block_on([&]() -> rt::Task<std::expected<ibkr_client::Subscription, std::string>> {
    auto subscribing = ibkr_client::subscribe(args, "AAPL", false, std::move(shutdown_rx), fast());
    co_return co_await std::move(subscribing);
  });
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_NE(joined->error().find("refused"), std::string::npos) << joined->error();
  EXPECT_EQ(count_containing("Connecting to IBKR"), 1U);
  EXPECT_EQ(count_containing("in use"), 0U);
}

// However the gateway goes (it hangs up, its process stops, it stops answering while its
// socket stays open), the feed ends the same way: every queue closes, which is how the depth
// session learns it is lost, and nothing is asked again of the dead connection.
TEST_F(TwsFeed, ALostGatewayEndsTheFeedAndClosesItsQueues) {
  enum class How { HangUp, Freeze, Silence };
  struct Case {
    const char* what;
    How how;
    const char* reason;  // what the stream tasks log the connection's end with
    bool unresponsive;
  };
  const Case cases[] = {
      {"hangs up", How::HangUp, "disconnected: connection closed by TWS/Gateway", false},
      {"process stopped", How::Freeze, "disconnected: TWS/Gateway not responding (no answer within 1000 ms)", true},
      {"stops answering", How::Silence, "disconnected: TWS/Gateway not responding (no answer within 1000 ms)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder()->clear();
    auto scenario = full_scenario();
    if (c.how == How::Silence) {
      // Quiet after the first answers; the first time request hangs the gateway.
      scenario["hang_on"] = Json::array({49});
    } else {
      scenario["market_data_interval_ms"] = 20;
    }
    kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, scenario);
    auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
    auto session = subscribe(gw, false, std::move(shutdown_rx), probing(10, 5));
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(recv_within(session->depth_rx));
    ASSERT_TRUE(recv_within(session->trade_rx));
    ASSERT_TRUE(recv_within(session->volume_rx));

    const auto went = Clock::now();
    switch (c.how) {
      case How::HangUp: gw.hang_up(); break;
      case How::Freeze: gw.freeze(); break;
      case How::Silence: ASSERT_EQ(gw.wait_for(49).size(), 1U); break;
    }
    // Everything sent before the end is still handed over; then each queue closes.
    EXPECT_TRUE(drain_until_closed(session->depth_rx));
    EXPECT_TRUE(drain_until_closed(session->trade_rx));
    EXPECT_TRUE(drain_until_closed(session->volume_rx));
    EXPECT_TRUE(drain_until_closed(session->info_rx));
    EXPECT_LT(Clock::now() - went, 8s);  // about 1.5 s of probing; room for a busy machine
    EXPECT_FALSE(session->depth_active->load());
    EXPECT_FALSE(session->client->is_connected());
    EXPECT_EQ(session->client->peer_unresponsive(), c.unresponsive);
    const auto why = std::string(" stopped: TWS connection lost (") + c.reason + ")";
    for (const char* task : {"Market depth for AAPL", "Trade ticks for AAPL", "RT Volume for AAPL"}) {
      const auto lost = find_line(task + why);
      ASSERT_TRUE(lost) << task;
      EXPECT_EQ(lost->level, spdlog::level::err) << task;
    }
    // Nothing was asked again of the dead connection.
    EXPECT_EQ(count_containing("retrying in 2s"), 0U);
    EXPECT_EQ(count_lines("Market depth subscription active for AAPL"), 1U);
    if (c.how == How::Freeze) gw.thaw();
  }
}

// A gateway with nothing to say is no hung one: it answers the feed's time requests, and the
// feed stays with it.
TEST_F(TwsFeed, AQuietGatewayThatAnswersKeepsTheFeed) {
  kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, full_scenario());
  auto [shutdown_tx, shutdown_rx] = rt::make_shutdown_signal();
  auto session = subscribe(gw, false, std::move(shutdown_rx), probing(25, 2));
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(recv_within(session->depth_rx));

  // A third request is only sent once the second was answered and another quiet spell went by.
  ASSERT_EQ(gw.wait_for(49, 3, 20s).size(), 3U);
  EXPECT_TRUE(session->client->is_connected());
  EXPECT_FALSE(session->client->peer_unresponsive());
  EXPECT_TRUE(session->depth_active->load());
  EXPECT_FALSE(session->depth_rx.senders_gone());
  EXPECT_FALSE(session->trade_rx.senders_gone());
  EXPECT_FALSE(session->volume_rx.senders_gone());
  EXPECT_EQ(count_containing("TWS connection lost"), 0U);
  EXPECT_TRUE(gw.received(11).empty()) << "the depth request stays open";
}

TEST_F(TwsFeed, DepthRowsAreClampedAndADroppedDepthQueueCancelsItsRequest) {
  kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion, Json::object());
  auto client = connect(args_for(gw));
  ASSERT_TRUE(client) << client.error();

  auto first = subscribe_depth(*client, 500);
  auto requests = gw.wait_for(10);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["parsed"]["numRows"], "30");
  EXPECT_TRUE(find_line("Subscribing to market depth for AAPL (30 rows, smart_depth=true)"));

  // The depth toggle replaces the depth queue: the old task notices its consumer is gone on
  // a quiet stream and cancels its request.
  first.depth_rx = {};
  auto second = subscribe_depth(*client, -5);
  requests = gw.wait_for(10, 2);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1]["parsed"]["numRows"], "10");
  const auto cancels = gw.wait_for(11);
  ASSERT_EQ(cancels.size(), 1U);
  EXPECT_EQ(cancels[0]["parsed"]["reqId"], requests[0]["parsed"]["reqId"]);
  EXPECT_TRUE(wait_for_line("Depth receiver dropped for AAPL"));
  EXPECT_TRUE(second.depth_active->load());
  EXPECT_TRUE(client.value()->is_connected());
}

TEST_F(TwsFeed, ASlowConsumerLosesNoRow) {
  // 6000 rows: more than the depth queue and the client's stream buffer hold together, so
  // the reading of the connection must wait for the consumer.
  Json rows = Json::array();
  for (int i = 0; i < 10; ++i) rows.push_back(depth_row(i, "NSDQ", 0, 1, 10.0 + i, "100"));
  kestrova_test::FakeTwsGateway gw(kestrova_platform::tws::kMaxServerVersion,
                                   Json{{"depth_rows", rows}, {"depth_repeat", 600}});
  auto client = connect(args_for(gw));
  ASSERT_TRUE(client) << client.error();
  auto feed = subscribe_depth(*client, 10);
  ASSERT_TRUE(eventually([&] { return feed.depth_rx.size() == l2_types::kDepthQueueCapacity; }));
  std::this_thread::sleep_for(100ms);  // the rest piles up behind the full queue
  EXPECT_EQ(feed.depth_rx.size(), l2_types::kDepthQueueCapacity);
  for (int i = 0; i < 6000; ++i) {
    auto got = recv_within(feed.depth_rx);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->position, i % 10) << i;
  }
  EXPECT_EQ(feed.depth_rx.try_recv().error(), rt::QueueError::Empty);
}

}  // namespace
}  // namespace depthwatch
