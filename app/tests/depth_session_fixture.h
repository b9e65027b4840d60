// Depth sessions on hand-fed feeds: relay subscriptions whose queues the test fills, a
// tunnel and a TWS API session that answer as the test says, a scripted broker that
// records its subscriptions, and commands run through the dispatcher against a recording
// sink. Settings files go to a folder of the test's own.
#pragma once

#include "app/src/depth/commands.h"
#include "app/src/depth/session.h"
#include "app/src/commands/dispatcher.h"
#include "core/src/broker/handle.h"
#include "depthwatch/src/relay/protocol.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova2::depth_test {

using namespace std::chrono_literals;
namespace rt = kestrova_platform::runtime;
namespace kc = kestrova_core;
using kestrova_core::json::Json;
using kestrova_platform::webview::RecordedEvent;
using kestrova_platform::webview::RecordingSink;

inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records its depth, time-and-sale and quote subscriptions, and whether a lock of the
// watched state that no broker call may run under was held meanwhile.
class DepthBroker final : public kc::broker::BrokerHandle {
 public:
  struct Call {
    std::string op;  // "depth", "tas", "quotes"
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool symbol_locked = false;  // the teardown keeps the symbol locked on purpose
  };

  // Weak: the state holds this broker once it is connected.
  std::weak_ptr<state::CombinedState> watched;
  // Runs inside every subscription call, after it is recorded (on the blocking pool).
  std::function<void(const std::string& op)> during_call;
  // What its capabilities say of its own depth.
  bool gives_market_depth = true;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool lock_seen_held() const { return lock_held_.load(); }

  kc::broker::Result<void> subscribe_quotes(std::span<const std::string> symbols) const override {
    record("quotes", symbols, {});
    return {};
  }
  kc::broker::Result<void> subscribe_depth(std::span<const std::string> add,
                                           std::span<const std::string> remove) const override {
    record("depth", add, remove);
    return std::unexpected(kc::broker::Error::HttpError("refused"));  // failures are ignored
  }
  kc::broker::Result<void> subscribe_timeandsale(std::span<const std::string> add,
                                                 std::span<const std::string> remove) const override {
    record("tas", add, remove);
    return {};
  }

  kc::broker::Result<std::string> place_order(const kc::broker::OrderRequest&) const override {
    return std::string();
  }
  kc::broker::Result<std::string> cancel_order(std::string_view, std::string_view) const override {
    return std::string();
  }
  kc::broker::Result<std::string> close_position(std::string_view, std::string_view) const override {
    return std::string();
  }
  kc::broker::Result<std::vector<kc::types::SymbolSuggest>> search_symbol(std::string_view) const override {
    return std::vector<kc::types::SymbolSuggest>{};
  }
  kc::broker::Result<kc::types::Instrument> get_instrument_info(std::string_view) const override {
    return kc::types::Instrument{};
  }
  kc::broker::Result<void> switch_account(std::string_view) const override { return {}; }
  std::string_view broker_name() const override { return "depth-broker"; }
  kc::broker::Capabilities capabilities() const override { return {.gives_market_depth = gives_market_depth}; }

 private:
  void record(std::string op, std::span<const std::string> add, std::span<const std::string> remove) const {
    bool symbol_locked = false;
    if (const auto held = watched.lock()) {
      auto& s = *held;
      if (s.config.is_locked() || s.broker.is_locked() || s.broker_connected.is_locked() ||
          s.l2_connected.is_locked() || s.l2_book.is_locked() || s.l2_shutdown.is_locked() ||
          s.l2_control.is_locked() || s.depth_task.is_locked() || s.l2_depth.is_locked()) {
        lock_held_ = true;
      }
      symbol_locked = s.l2_symbol.is_locked();
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({op, {add.begin(), add.end()}, {remove.begin(), remove.end()}, symbol_locked});
    }
    if (during_call) during_call(op);
  }

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  mutable std::atomic<bool> lock_held_{false};
};

// One hand-fed relay subscription: the request it was opened with and the feed's ends.
struct FakeRelay {
  l2_cmds::RelayRequest request;
  bool quic = false;
  depthwatch::relay::FeedSenders senders;
  rt::QueueReceiver<depthwatch::l2_types::ControlCommand> control_rx;
};

// One hand-fed TWS API session.
struct FakeTws {
  depthwatch::config::Args args;
  std::string symbol;
  bool l1_only = false;
  rt::ShutdownReceiver shutdown;
  rt::QueueSender<depthwatch::book::DepthUpdate> depth;  // empty for a Level 1 session
  rt::QueueSender<depthwatch::l2_types::TradeUpdate> trades;
  rt::QueueSender<depthwatch::l2_types::RtVolumeUpdate> volume;
  rt::QueueSender<depthwatch::l2_types::CompanyInfoItem> info;
};

// A relay feed's row numbered `seq`.
inline depthwatch::book::DepthUpdate relay_row(depthwatch::book::DepthUpdate row, std::uint64_t seq) {
  row.seq = seq;
  return row;
}
// What a relay sends a new subscriber first: its book, as a snapshot numbered 1.
inline void send_relay_book(FakeRelay& feed, std::vector<depthwatch::book::DepthUpdate> rows) {
  using depthwatch::book::DepthUpdate;
  ASSERT_TRUE(feed.senders.depth.try_send(DepthUpdate::snapshot_begin(1, true)).has_value());
  for (auto& row : rows) ASSERT_TRUE(feed.senders.depth.try_send(relay_row(std::move(row), 1)).has_value());
  ASSERT_TRUE(feed.senders.depth.try_send(DepthUpdate::snapshot_end(1)).has_value());
}

class DepthSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings saves land in a folder of this test's own.
    config_home_ = std::filesystem::temp_directory_path() /
                   ("kestrova-depth-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(config_home_);
    ::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
    make_state(config::Kestrova2Config{});
  }
  void TearDown() override {
    if (state) (void)run("disconnect_l2");
    std::error_code ec;
    std::filesystem::remove_all(config_home_, ec);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  void make_state(config::Kestrova2Config settings) {
    state = state::make_combined_state(std::move(settings));
    broker->watched = state;
    l2_cmds::configure(state, feeds());
  }

  // Settings of a relay source with the given protocol.
  static config::Kestrova2Config relay_settings(std::string protocol, bool luld = false) {
    config::Kestrova2Config s;
    s.l2.market_data_source = "ibkr";
    s.l2.protocol = std::move(protocol);
    s.l2.quic_url = "quic://relay.example:4433";
    s.l2.remote = "wss://relay.example/api/ws/l2";
    s.l2.tunnel_quic_url = "quic://tunnel.example:4433";
    s.l2.tunnel_ibkr_host = "10.0.0.9:4001";
    s.l2.luld_enabled = luld;
    return s;
  }

  l2_cmds::Feeds feeds() {
    l2_cmds::Feeds f;
    f.api_key = [this] {
      std::lock_guard lock(mutex_);
      return api_key;
    };
    auto relay = [this](bool quic) {
      return [this, quic](l2_cmds::RelayRequest r) {
        auto q = depthwatch::relay::make_feed_queues();
        std::lock_guard lock(mutex_);
        relays_.push_back(std::make_shared<FakeRelay>(FakeRelay{std::move(r), quic, std::move(q.senders),
                                                                std::move(q.control_rx)}));
        return std::move(q.channels);
      };
    };
    f.quic = relay(true);
    f.ws = relay(false);
    f.start_tunnel = [this](std::string url, std::string key, std::string service, rt::ShutdownReceiver shutdown)
        -> rt::Task<std::expected<l2_cmds::TunnelEnd, std::string>> {
      return tunnel(std::move(url), std::move(key), std::move(service), std::move(shutdown));
    };
    f.tws_subscribe = [this](depthwatch::config::Args args, std::string symbol, bool l1_only,
                             rt::ShutdownReceiver shutdown) {
      return tws(std::move(args), std::move(symbol), l1_only, std::move(shutdown));
    };
    f.tws_subscribe_depth = [this](std::shared_ptr<kestrova_platform::tws::TwsClient>, std::string symbol,
                                   std::int32_t rows) { return tws_depth(std::move(symbol), rows); };
    f.timings = l2_tasks::Timings{5ms, 5ms};
    return f;
  }

  rt::Task<std::expected<l2_cmds::TunnelEnd, std::string>> tunnel(std::string url, std::string key,
                                                                  std::string service, rt::ShutdownReceiver shutdown) {
    {
      std::lock_guard lock(mutex_);
      tunnel_calls.push_back(url + " " + key + " " + service);
      tunnel_shutdown = shutdown;
    }
    if (tunnel_error) co_return std::unexpected(*tunnel_error);
    co_return l2_cmds::TunnelEnd{"127.0.0.1", 40123};
  }

  rt::Task<std::expected<l2_cmds::TwsSession, std::string>> tws(depthwatch::config::Args args, std::string symbol,
                                                                bool l1_only, rt::ShutdownReceiver shutdown) {
    if (tws_waits_for_shutdown) co_await rt::wait_shutdown(shutdown);
    if (tws_error) co_return std::unexpected(*tws_error);
    auto [depth_tx, depth_rx] = rt::make_queue<depthwatch::book::DepthUpdate>(1000);
    auto [trade_tx, trade_rx] = rt::make_queue<depthwatch::l2_types::TradeUpdate>(1000);
    auto [volume_tx, volume_rx] = rt::make_queue<depthwatch::l2_types::RtVolumeUpdate>(200);
    auto [info_tx, info_rx] = rt::make_queue<depthwatch::l2_types::CompanyInfoItem>(4);
    auto session = std::make_shared<FakeTws>();
    session->args = args;
    session->symbol = symbol;
    session->l1_only = l1_only;
    session->shutdown = shutdown;
    if (!l1_only) session->depth = std::move(depth_tx);
    session->trades = std::move(trade_tx);
    session->volume = std::move(volume_tx);
    session->info = std::move(info_tx);
    {
      std::lock_guard lock(mutex_);
      tws_sessions_.push_back(session);
    }
    co_return l2_cmds::TwsSession{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                                  std::move(info_rx), std::make_shared<std::atomic<bool>>(true), stand_in_client()};
  }

  // The session's client as the depth commands see it: only handed back to the fake depth
  // subscription, never used.
  static std::shared_ptr<kestrova_platform::tws::TwsClient> stand_in_client() {
    static char place;
    return std::shared_ptr<kestrova_platform::tws::TwsClient>(std::make_shared<int>(0),
                                                             reinterpret_cast<kestrova_platform::tws::TwsClient*>(&place));
  }

  rt::Task<std::expected<l2_cmds::TwsDepth, std::string>> tws_depth(std::string symbol, std::int32_t rows) {
    auto [tx, rx] = rt::make_queue<depthwatch::book::DepthUpdate>(1000);
    {
      std::lock_guard lock(mutex_);
      tws_depth_calls.push_back(symbol + " " + std::to_string(rows));
      tws_depth_senders.push_back(std::move(tx));
    }
    co_return l2_cmds::TwsDepth{std::move(rx), std::make_shared<std::atomic<bool>>(true)};
  }

  // Hands the command to the dispatcher, as the window does, and returns at once.
  std::future<kestrova_platform::webview::CallOutcome> start(std::string_view command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<kestrova_platform::webview::CallOutcome>>();
    auto future = promise->get_future();
    auto reply = kestrova_platform::webview::Reply::make(
        std::string(command), [promise](kestrova_platform::webview::CallOutcome o) { promise->set_value(std::move(o)); });
    dispatcher::CommandEnv env{state, sink, nullptr, nullptr};
    dispatcher::dispatch_or_reject(env, command, std::move(args), reply);
    return future;
  }

  dispatcher::CommandResult run(std::string_view command, Json args = Json::object()) {
    auto future = start(command, std::move(args));
    if (future.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("test: no reply"));
    auto outcome = future.get();
    if (!outcome) return std::unexpected(outcome.error());
    return Json(*outcome);
  }

  // A broker that counts as connected.
  void connect_broker() {
    *state->broker.blocking_lock() = broker;
    *state->broker_connected.blocking_lock() = true;
  }
  // Its connection ends, as the trading session reports it: not connected, then the call.
  void end_broker_connection() {
    *state->broker_connected.blocking_lock() = false;
    l2_cmds::broker_connection_ended(sink, state);
  }

  // Waits until the depth task has ticked once more (each tick consumes `depth_reset`), so
  // a picture it would publish by then has gone out. The row changes applied before the
  // call are in that tick's look.
  void wait_for_depth_tick() {
    state->depth_reset.store(true);
    ASSERT_TRUE(eventually([&] { return !state->depth_reset.load(); })) << "the depth task never ticked";
  }

  template <class T>
  T read(rt::AsyncMutex<T>& m) {
    auto g = m.blocking_lock();
    return *g;
  }
  template <class T>
  bool present(rt::AsyncMutex<std::optional<T>>& m) {
    return m.blocking_lock()->has_value();
  }
  bool has_task(state::TaskSlot& slot) { return present(slot); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.event);
    return out;
  }
  std::vector<RecordedEvent> named(std::string_view event) const { return sink->named(event); }

  // The relay feed reports the relay reached; waits until the page is told.
  void reach(const std::shared_ptr<FakeRelay>& feed) {
    const auto announced = named("l2-connection-status").size();
    ASSERT_TRUE(feed->senders.link.try_send(depthwatch::l2_types::FeedLink{true, ""}).has_value());
    ASSERT_TRUE(eventually([&] { return named("l2-connection-status").size() > announced; }));
  }

  std::shared_ptr<FakeRelay> relay(std::size_t i) {
    std::lock_guard lock(mutex_);
    return relays_.at(i);
  }
  std::size_t relay_count() {
    std::lock_guard lock(mutex_);
    return relays_.size();
  }
  rt::ShutdownReceiver last_tunnel_shutdown() {
    std::lock_guard lock(mutex_);
    return *tunnel_shutdown;
  }
  std::shared_ptr<FakeTws> tws_session(std::size_t i) {
    std::lock_guard lock(mutex_);
    return tws_sessions_.at(i);
  }
  std::size_t tws_count() {
    std::lock_guard lock(mutex_);
    return tws_sessions_.size();
  }

  std::shared_ptr<state::CombinedState> state;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DepthBroker> broker = std::make_shared<DepthBroker>();

  std::mutex mutex_;
  std::optional<std::string> api_key;                 // guarded by mutex_
  std::vector<std::shared_ptr<FakeRelay>> relays_;    // guarded by mutex_
  std::vector<std::shared_ptr<FakeTws>> tws_sessions_;  // guarded by mutex_
  std::vector<std::string> tunnel_calls;               // guarded by mutex_
  std::optional<rt::ShutdownReceiver> tunnel_shutdown;  // guarded by mutex_
  std::vector<std::string> tws_depth_calls;            // guarded by mutex_
  std::vector<rt::QueueSender<depthwatch::book::DepthUpdate>> tws_depth_senders;  // guarded by mutex_
  std::optional<std::string> tunnel_error;
  std::optional<std::string> tws_error;
  std::atomic<bool> tws_waits_for_shutdown{false};
  std::filesystem::path config_home_;
};

}  // namespace kestrova2::depth_test
