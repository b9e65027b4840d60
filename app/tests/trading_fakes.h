// A scripted broker for the trading command tests: a BrokerHandle whose answers the test
// sets and whose calls it records, a streamer whose channel the test feeds and closes, and
// a fixture that runs commands through the dispatcher against a recording sink.
#pragma once

#include "app/src/commands/dispatcher.h"
#include "app/src/state.h"
#include "app/src/trading/commands.h"
#include "core/src/broker/handle.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova2::trading_test {

using namespace std::chrono_literals;
namespace kc = kestrova_core;
namespace kt = kestrova_core::types;
using kc::broker::BrokerEvent;
using kc::broker::Error;
using kc::broker::Result;
using kestrova_core::json::Json;
using kestrova_platform::webview::RecordedEvent;
using kestrova_platform::webview::RecordingSink;

inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Folders of one test process live under one root that goes when the process ends: an
// order log may still be opening its file in a test's folder after that test has ended.
inline const std::filesystem::path& test_root() {
  static const struct Root {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kestrova-trading-" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } root;
  return root.path;
}

inline std::filesystem::path fresh_dir(const char* what) {
  static std::atomic<int> counter{0};
  auto dir = test_root() / (std::string(what) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Standard error into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : dir_(fresh_dir("trading-stderr")) {
    fd_ = ::open((dir_ / "err.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(dir_ / "err.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  int saved_ = -1;
};

class FakeHandle final : public kc::broker::BrokerHandle {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
  };

  // Every broker call checks that no lock of this state is held meanwhile.
  std::shared_ptr<state::CombinedState> watched;
  std::string name = "fake";
  Result<std::string> place_result = std::string("placed");
  Result<std::string> cancel_result = std::string("cancelled");
  Result<std::string> close_result = std::string("closed");
  Result<std::vector<kt::SymbolSuggest>> suggestions = std::vector<kt::SymbolSuggest>{};
  Result<kt::Instrument> instrument = std::unexpected(Error::ConfigError("unknown"));
  Result<void> switch_result{};
  Result<void> quotes_result{};
  std::optional<Result<std::vector<kt::Position>>> positions;  // none: the shared default
  std::optional<Result<std::vector<kt::Order>>> orders;
  // When set, get_orders answers what this gives (it may wait); set before the connect.
  std::function<Result<std::vector<kt::Order>>()> orders_answer;
  std::optional<Result<void>> locate_result;  // none: the shared default
  // Its depth and print subscriptions are the do-nothing defaults; a test of a session on
  // the broker's own feed lets it claim depth all the same.
  bool gives_market_depth = false;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(std::string_view op) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  bool lock_seen_held() const { return lock_held_.load(); }

  Result<std::string> place_order(const kc::broker::OrderRequest& o) const override {
    std::optional<std::string_view> effect;
    if (o.position_effect) effect = kc::broker::position_effect_name(*o.position_effect);
    record("place_order", {o.symbol, std::string(kc::broker::side_name(o.side)), num(o.quantity),
                           std::string(kc::broker::order_type_name(o.type)), opt(o.limit_price), opt(o.stop_price),
                           std::string(kc::broker::time_in_force_name(o.time_in_force)), opt(effect),
                           opt(o.instrument_id)});
    // As an adapter does, when the test says what goes out: the watcher hears of the order
    // as it goes, then (after `place_gate`, which may hold the answer back) of its answer.
    const auto watcher = send_watcher();
    if (watcher && sends) watcher->order_sending(*sends);
    if (place_gate) place_gate();
    if (watcher && sends) watcher->order_answered(*sends, place_result);
    return place_result;
  }
  // The order as it goes out, told to the watcher; none: the watcher hears nothing.
  std::optional<kt::Order> sends;
  std::function<void()> place_gate;
  Result<std::string> cancel_order(std::string_view account, std::string_view chain) const override {
    record("cancel_order", {std::string(account), std::string(chain)});
    return cancel_result;
  }
  Result<std::string> close_position(std::string_view code, std::string_view symbol) const override {
    record("close_position", {std::string(code), std::string(symbol)});
    return close_result;
  }
  Result<std::vector<kt::SymbolSuggest>> search_symbol(std::string_view query) const override {
    record("search_symbol", {std::string(query)});
    return suggestions;
  }
  Result<kt::Instrument> get_instrument_info(std::string_view symbol) const override {
    record("get_instrument_info", {std::string(symbol)});
    return instrument;
  }
  Result<void> switch_account(std::string_view account) const override {
    record("switch_account", {std::string(account)});
    return switch_result;
  }
  Result<void> subscribe_quotes(std::span<const std::string> symbols) const override {
    record("subscribe_quotes", std::vector<std::string>(symbols.begin(), symbols.end()));
    return quotes_result;
  }
  Result<std::vector<kt::Position>> get_positions() const override {
    record("get_positions", {});
    return positions ? *positions : BrokerHandle::get_positions();
  }
  Result<std::vector<kt::Order>> get_orders() const override {
    record("get_orders", {});
    if (orders_answer) return orders_answer();
    return orders ? *orders : BrokerHandle::get_orders();
  }
  std::string_view broker_name() const override { return name; }
  // A fake named like the push-only adapter lists nothing, as that adapter does.
  kc::broker::Capabilities capabilities() const override {
    return {.lists_positions_and_orders = name != "dxtrade", .gives_market_depth = gives_market_depth};
  }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override {
    record("request_order_history", {std::to_string(from_ms), std::to_string(to_ms)});
    return {};
  }
  Result<void> request_short_locate(std::string_view symbol, std::uint64_t quantity,
                                    std::string_view destination) const override {
    record("request_short_locate", {std::string(symbol), std::to_string(quantity), std::string(destination)});
    return locate_result ? *locate_result : BrokerHandle::request_short_locate(symbol, quantity, destination);
  }
  Result<void> accept_short_locate(std::string_view id) const override {
    record("accept_short_locate", {std::string(id)});
    return locate_result ? *locate_result : BrokerHandle::accept_short_locate(id);
  }
  Result<void> decline_short_locate(std::string_view id) const override {
    record("decline_short_locate", {std::string(id)});
    return locate_result ? *locate_result : BrokerHandle::decline_short_locate(id);
  }
  void recall_orders(std::span<const kt::Order> last_known) const override {
    std::vector<std::string> ids;
    for (const auto& o : last_known) ids.push_back(o.orderChainId.value_or("-"));
    record("recall_orders", std::move(ids));
  }
  void disconnect() const override {
    record("disconnect", {});
    if (on_disconnect) on_disconnect();
  }
  // What the adapter does as it is disconnected (its last events, the end of its channel).
  std::function<void()> on_disconnect;

 private:
  static std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }
  static std::string opt(std::optional<double> v) { return v ? num(*v) : "-"; }
  static std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "-"; }

  void record(std::string op, std::vector<std::string> args) const {
    if (watched) {
      auto& s = *watched;
      if (s.trading_state.is_locked() || s.broker.is_locked() || s.config.is_locked() || s.order_logger.is_locked() ||
          s.broker_connected.is_locked() || s.stream_stop.is_locked()) {
        lock_held_ = true;
      }
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(op), std::move(args)});
  }

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  mutable std::atomic<bool> lock_held_{false};
};

// The streamer's channel stays with the test: it sends events and closes the channel.
struct StreamFeed {
  std::mutex mutex;
  std::optional<kc::broker::EventSender> sender;
  std::atomic<bool> started{false};

  bool send(BrokerEvent e) {
    std::lock_guard lock(mutex);
    return sender && sender->send(std::move(e));
  }
  void close() {
    std::lock_guard lock(mutex);
    sender.reset();
  }
};

class FakeStreamer final : public kc::broker::BrokerStreamer {
 public:
  explicit FakeStreamer(std::shared_ptr<StreamFeed> feed) : feed_(std::move(feed)) {}
  Result<kc::broker::StreamStart> start() && override {
    auto [tx, rx] = kestrova_platform::runtime::event_channel<BrokerEvent>();
    {
      std::lock_guard lock(feed_->mutex);
      feed_->sender.emplace(std::move(tx));
    }
    feed_->started = true;
    return kc::broker::StreamStart{std::move(rx), std::thread()};
  }

 private:
  std::shared_ptr<StreamFeed> feed_;
};

inline kt::Account account(std::string id, std::optional<bool> paper) {
  kt::Account a;
  a.id = std::move(id);
  a.paperMoney = paper;
  return a;
}

inline kt::Order order(std::string id, std::string symbol) {
  kt::Order o;
  o.orderId = id;
  o.orderChainId = id;
  o.instrument = std::move(symbol);
  o.status = "WORKING";
  return o;
}

inline kt::Position position(std::optional<std::string> symbol, std::optional<double> qty,
                             std::optional<std::string> code = std::nullopt) {
  kt::Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  if (code) p.positionKey = kt::PositionKey{std::nullopt, std::move(code)};
  return p;
}

inline kt::Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol,
                                 std::optional<std::string> description = std::nullopt) {
  kt::Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  i.description = std::move(description);
  return i;
}

// A shared state wired to scripted brokers, with commands run through the dispatcher.
class TradingFixture : public ::testing::Test {
 protected:
  void SetUp() override { make_state(config::Kestrova2Config{}); }
  void TearDown() override {
    if (state) (void)run("disconnect_broker");
  }

  void make_state(config::Kestrova2Config settings, bool ibkr = true) {
    if (ibkr) settings.broker.broker_type = kc::config::BrokerType::Ibkr;
    state = state::make_combined_state(std::move(settings));
    handle->watched = state;
    trading_cmds::Timings t;
    t.stream_wait = 50ms;
    t.link_check = 20ms;
    trading_cmds::configure(state, adapters(), t);
  }

  trading_cmds::Adapters adapters() {
    trading_cmds::Adapters a;
    a.ibkr = [this](const kc::config::Config& c) -> Result<kc::broker::BrokerSession> {
      seen_config = c;
      if (connect_error) return std::unexpected(*connect_error);
      feed = std::make_shared<StreamFeed>();
      return kc::broker::BrokerSession{initial, handle, std::make_unique<FakeStreamer>(feed), listing_failure};
    };
    a.dxtrade = nullptr;
    a.api_key = [this] { return api_key; };
    a.config_dir = [this]() -> std::optional<std::filesystem::path> {
      if (!have_config_dir) return std::nullopt;
      return dir;
    };
    return a;
  }

  dispatcher::CommandResult run(std::string_view command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<kestrova_platform::webview::CallOutcome>>();
    auto future = promise->get_future();
    auto reply = kestrova_platform::webview::Reply::make(
        std::string(command), [promise](kestrova_platform::webview::CallOutcome o) { promise->set_value(std::move(o)); });
    dispatcher::CommandEnv env{state, sink, nullptr, nullptr};
    dispatcher::dispatch_or_reject(env, command, args, reply);
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("test: no reply"));
    auto outcome = future.get();
    if (!outcome) return std::unexpected(outcome.error());
    return Json(*outcome);
  }

  // Connects and waits until the stream has started.
  void connect() {
    auto r = run("connect_broker");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(eventually([&] { return feed && feed->started.load(); }));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.event);
    return out;
  }

  template <class T>
  T read(kestrova_platform::runtime::AsyncMutex<T>& m) {
    auto g = m.blocking_lock();
    return *g;
  }

  std::filesystem::path dir = fresh_dir("trading-test");
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  std::shared_ptr<state::CombinedState> state;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<StreamFeed> feed;
  kc::state::AppState initial;
  std::optional<std::string> listing_failure;  // the session's, when its list of orders is not whole
  std::optional<Error> connect_error;
  std::optional<std::string> api_key;
  bool have_config_dir = true;
  std::optional<kc::config::Config> seen_config;
};

}  // namespace kestrova2::trading_test
