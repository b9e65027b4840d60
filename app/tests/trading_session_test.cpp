// Connect, disconnect, account switch, refresh and the broker event stream against a
// scripted broker.
#include "app/tests/trading_fakes.h"

#include "app/src/trading/order_log.h"
#include "core/src/dxtrade/mod.h"

#include <map>

namespace kestrova2::trading_test {
namespace {

using kestrova_platform::webview::RecordedEvent;

class SessionTest : public TradingFixture {};

// The captured lines of one area; other threads (the order log) write there too.
std::string stream_lines(const StderrCapture& err, std::string_view prefix = "[stream]") {
  std::istringstream in(err.text());
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out += line + "\n";
  }
  return out;
}

TEST_F(SessionTest, ConnectAnnouncesTheSessionThenRefreshesThenStreams) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  kt::ShortLocateRequest a;
  a.id = "L1";
  kt::ShortLocateRequest b;
  b.id = "L2";
  initial.short_locate_requests = {a, b};
  initial.short_locate_destinations = {"LOCA"};
  handle->orders = std::vector<kt::Order>{order("7", "AAPL")};
  connect();

  EXPECT_EQ(names(), (std::vector<std::string>{"connection-status", "state-update", "short-locate-update",
                                               "short-locate-update", "short-locate-destinations", "state-update"}));
  const auto events = sink->events();
  EXPECT_EQ(events[0].payload.dump(), R"({"connected":true,"account":"DU1","status":"IBKR: Connected"})");
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[1].target, std::optional<std::string>("main"));
  EXPECT_TRUE(events[1].payload["state"]["orders"].empty());  // the session's own state
  EXPECT_EQ(events[2].payload["id"], "L1");
  EXPECT_EQ(events[3].payload["id"], "L2");
  EXPECT_EQ(events[4].payload, Json::array({"LOCA"}));
  EXPECT_EQ(events[5].payload["state"]["orders"].size(), 1u);  // the refresh's
  EXPECT_TRUE(read(state->broker_connected));
  EXPECT_FALSE(read(state->stream_stop));
  EXPECT_TRUE(read(state->order_logger).has_value());
  // The core configuration: settings' broker section, fixed tui values.
  ASSERT_TRUE(seen_config);
  EXPECT_EQ(seen_config->tui.refresh_ms, 100u);
  EXPECT_FALSE(seen_config->tui.debug_log.has_value());
  EXPECT_FALSE(handle->lock_seen_held());
}

TEST_F(SessionTest, AStateWithoutAccountAnnouncesANullAccountAndTheDxTradeLabel) {
  auto settings = config::Kestrova2Config{};
  make_state(settings, /*ibkr=*/false);
  auto a = adapters();
  a.dxtrade = a.ibkr;
  trading_cmds::configure(state, a, {50ms, 20ms});
  connect();
  EXPECT_EQ(sink->named("connection-status").at(0).payload.dump(),
            R"({"connected":true,"account":null,"status":"dxTrade: Connected"})");
}

struct ConnectFailure {
  const char* name;
  std::function<void(TradingFixture&)> arrange;
  const char* text;
  bool handle_disconnected;
};

class ConnectFailureTest : public TradingFixture, public ::testing::WithParamInterface<ConnectFailure> {
 public:
  using TradingFixture::api_key;
  using TradingFixture::connect_error;
  using TradingFixture::have_config_dir;
  void use_tunnel() {
    auto s = config::Kestrova2Config{};
    s.l2.broker_tunnel = true;
    make_state(s);
  }
  // The real DXtrade adapter over the default settings, which name no server.
  void use_dxtrade() {
    make_state(config::Kestrova2Config{}, false);
    auto a = adapters();
    a.dxtrade = [](const kc::config::Config& c) {
      kc::dxtrade::ConnectOptions options;
      options.credentials = [] { return Result<std::pair<std::string, std::string>>(std::pair("user", "pass")); };
      return kc::dxtrade::connect(c, {}, options);
    };
    trading_cmds::configure(state, a, {50ms, 20ms});
  }
};

TEST_P(ConnectFailureTest, FailsWithItsTextAndLeavesNoSession) {
  GetParam().arrange(*this);
  auto r = run("connect_broker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().text);
  EXPECT_FALSE(read(state->broker_connected));
  EXPECT_EQ(read(state->broker), nullptr);
  EXPECT_FALSE(read(state->trading_state).has_value());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(handle->calls("disconnect").size(), GetParam().handle_disconnected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"adapter", [](TradingFixture& f) {
                         static_cast<ConnectFailureTest&>(f).connect_error = Error::LiveAccountGuard("U1", false);
                       },
                       "Connection failed: live account guard: account U1 is not a paper account (paperMoney=Some(false)). "
                       "Set allow_live = true to trade on live accounts.",
                       false},
        ConnectFailure{"dxtrade", [](TradingFixture& f) { static_cast<ConnectFailureTest&>(f).use_dxtrade(); },
                       "Connection failed: HTTP error: unsupported address (http or https only): ", false},
        ConnectFailure{"tunnel_without_key", [](TradingFixture& f) { static_cast<ConnectFailureTest&>(f).use_tunnel(); },
                       "API key required for broker tunnel", false},
        ConnectFailure{"tunnel_with_key",
                       [](TradingFixture& f) {
                         auto& fixture = static_cast<ConnectFailureTest&>(f);
                         fixture.use_tunnel();
                         fixture.api_key = "k";
                       },
                       "Broker tunnel failed: the relay tunnel is not available in this build", false},
        ConnectFailure{"no_config_dir",
                       [](TradingFixture& f) { static_cast<ConnectFailureTest&>(f).have_config_dir = false; },
                       "Failed to determine DB path", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SessionTest, TheStreamLogsAppliesAndPublishesOrders) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  connect();
  sink->clear();
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {order("41", "MSFT")}}));
  ASSERT_TRUE(feed->send(BrokerEvent::Heartbeat{}));
  ASSERT_TRUE(eventually([&] { return !sink->named("state-update").empty(); }));
  EXPECT_EQ(sink->named("state-update").at(0).payload["state"]["orders"][0]["orderId"], "41");
  // The order went to the order log on disk.
  ASSERT_TRUE(eventually([&] {
    auto rows = order_logger::query_session_orders_at(dir / "orders.db");
    return rows && rows->size() == 1;
  }));
  // A heartbeat changes nothing and publishes nothing.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->named("state-update").size(), 1u);
}

// A lost session's connection is closed and its handle dropped before the page hears of
// the loss: from then on every trading command answers as after a disconnect, and nothing
// reaches the broker the session lost.
TEST_F(SessionTest, AClosedChannelIsALostConnection) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  handle->positions = std::vector<kt::Position>{position("AAPL", 100)};
  connect();
  StderrCapture err;
  sink->clear();
  feed->close();
  ASSERT_TRUE(eventually([&] { return !sink->named("connection-status").empty(); }));
  EXPECT_EQ(sink->named("connection-status")[0].payload.dump(),
            R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x");
  EXPECT_EQ(stream_lines(err),
            "[stream] Broker streaming channel disconnected (server closed connection)\n"
            "[stream] Unexpected broker disconnect \xe2\x80\x94 notifying frontend\n");
  EXPECT_FALSE(read(state->broker_connected));
  EXPECT_EQ(read(state->broker), nullptr);
  EXPECT_EQ(handle->calls("disconnect").size(), 1u);

  const auto calls_before = handle->calls().size();
  const std::vector<std::pair<const char*, Json>> commands{
      {"place_order",
       {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10}, {"price", 10.5},
        {"stopPrice", nullptr}, {"tif", "DAY"}}},
      {"cancel_order", {{"orderChainId", "7"}}},
      {"close_position", {{"positionCode", "AAPL"}, {"symbol", "AAPL"}}},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}}},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    const auto r = run(command, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not connected");
  }
  EXPECT_EQ(handle->calls().size(), calls_before);
  // A disconnect afterwards still closes what is left.
  ASSERT_TRUE(run("disconnect_broker").has_value());
  EXPECT_FALSE(read(state->order_logger).has_value());
}

// The trader's Disconnect ends the stream without a lost report; its last line says who
// ended it.
TEST_F(SessionTest, DisconnectEndsTheStreamWithoutALostReport) {
  connect();
  StderrCapture err;
  sink->clear();
  ASSERT_TRUE(run("disconnect_broker").has_value());
  EXPECT_EQ(handle->calls("disconnect").size(), 1u);
  // The stream notices the stop within its wait and drops its receiver.
  ASSERT_TRUE(eventually([&] { return !feed->send(BrokerEvent::Heartbeat{}); }));
  EXPECT_EQ(names(), std::vector<std::string>{"connection-status"});
  EXPECT_EQ(sink->events()[0].payload.dump(), R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(stream_lines(err),
            "[stream] Broker streaming channel disconnected (closed by this program: the trader asked to "
            "disconnect)\n");
  EXPECT_EQ(read(state->broker), nullptr);
  EXPECT_FALSE(read(state->order_logger).has_value());
  EXPECT_TRUE(read(state->trading_state).has_value());  // the last state stays
  EXPECT_TRUE(read(state->stream_stop));
}

// What a broker said before this program ended its session still counts: the events its
// adapter hands over after the stop (a fill on its way in) are logged and applied to the
// session's trading state until the adapter's channel ends, or, when it never does, until
// the stream's last take is over; then the order log writes them and ends. The page hears
// nothing more of the session.
struct LastWord {
  const char* name;
  bool channel_ends;
};

void PrintTo(const LastWord& c, std::ostream* os) { *os << c.name; }

class AfterTheEnd : public TradingFixture, public ::testing::WithParamInterface<LastWord> {};

TEST_P(AfterTheEnd, WhatTheAdapterStillHandsOverIsLoggedAndAppliedAndThePageHearsNothing) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  trading_cmds::Timings t;
  t.stream_wait = 50ms;
  t.link_check = 20ms;
  t.end_drain = 3s;  // far beyond the send below; an open channel is let go at this limit
  trading_cmds::configure(state, adapters(), t);
  connect();
  sink->clear();
  ASSERT_TRUE(run("disconnect_broker").has_value());
  auto filled = order("41", "MSFT");
  filled.status = "FILLED";
  filled.filledQuantity = 5.0;
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {filled}}));
  if (GetParam().channel_ends) feed->close();

  for (const auto& ended : trading_cmds::still_ending(*state).logs) {
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the order log never ended";
  }
  const auto day = order_logger::query_session_orders_at(dir / "orders.db");
  ASSERT_TRUE(day.has_value()) << day.error();
  ASSERT_EQ(day->size(), 1u) << "the fill handed over after the stop is not in the order log";
  EXPECT_EQ((*day)[0].orderId, "41");
  EXPECT_EQ((*day)[0].status, "FILLED");
  const auto kept = read(state->trading_state);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->orders.size(), 1u);
  EXPECT_EQ(kept->orders[0].status, "FILLED");
  ASSERT_TRUE(eventually([&] { return !feed->send(BrokerEvent::Heartbeat{}); }, 20s)) << "the stream never ended";
  EXPECT_EQ(names(), std::vector<std::string>{"connection-status"});
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterTheEnd,
                         ::testing::Values(LastWord{"channel_ends", true}, LastWord{"channel_stays_open", false}),
                         [](const ::testing::TestParamInfo<LastWord>& c) { return std::string(c.param.name); });

// The program's end keeps the broker's connection open while its stream may still hear of
// what was sent: it is closed at once when nothing is waited for; not while an order sent
// has no answer (a report of the order answers it, whether or not its call has returned);
// and not before news of a working order has had its time.
class TheEndReadsTheBroker : public TradingFixture {
 protected:
  void SetUp() override {
    TradingFixture::SetUp();
    initial.accounts = {account("DU1", true)};
    initial.current_account = initial.accounts[0];
  }
  void with_listen(std::chrono::milliseconds listen) {
    trading_cmds::Timings t;
    t.stream_wait = 50ms;
    t.link_check = 20ms;
    t.end_listen = listen;
    trading_cmds::configure(state, adapters(), t);
  }
  // Runs the program's end's broker step, waiting for it to end.
  std::chrono::steady_clock::duration end(std::chrono::seconds bound = 20s) {
    const auto started = std::chrono::steady_clock::now();
    auto ending = kestrova_platform::runtime::Runtime::current_or_global().spawn(
        trading_cmds::end_for_quit(state, started + bound));
    EXPECT_TRUE(ending.blocking_wait_for(60s)) << "the broker step never ended";
    return std::chrono::steady_clock::now() - started;
  }
  std::vector<kt::Order> logged() {
    for (const auto& ended : trading_cmds::still_ending(*state).logs) {
      EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "the order log never ended";
    }
    auto day = order_logger::query_account_day_at(dir / "orders.db", "DU1");
    EXPECT_TRUE(day.has_value()) << day.error();
    return day ? *day : std::vector<kt::Order>{};
  }
};

TEST_F(TheEndReadsTheBroker, WithNothingToWaitForTheConnectionClosesAtOnce) {
  with_listen(20s);
  connect();
  // Neither the bound for answers nor the listen for working orders is waited out.
  EXPECT_LT(end(), 10s);
  EXPECT_EQ(handle->calls("disconnect").size(), 1u);
}

TEST_F(TheEndReadsTheBroker, AnOrderWithoutAnswerHoldsTheConnectionOpenUntilTheBrokersWord) {
  with_listen(20s);
  kt::Order sent = order("100", "MSFT");
  sent.account = "DU1";
  sent.clientOrderId = "100";
  sent.status.reset();
  handle->sends = sent;
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  handle->place_gate = [answered] { answered.wait(); };
  connect();
  std::thread placing([&] {
    (void)run("place_order", Json{{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 5},
                                  {"tif", "DAY"}});
  });
  ASSERT_TRUE(eventually([&] { return !handle->calls("place_order").empty(); }));
  const auto started = std::chrono::steady_clock::now();
  auto ending = kestrova_platform::runtime::Runtime::current_or_global().spawn(
      trading_cmds::end_for_quit(state, started + 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(handle->calls("disconnect").empty()) << "closed while the order sent had no answer";
  // The broker's word under its own id: the order filled. Nothing is left to wait for.
  kt::Order filled = order("555", "MSFT");
  filled.clientOrderId = "100";
  filled.status = "FILLED";
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {filled}}));
  EXPECT_TRUE(eventually([&] { return !handle->calls("disconnect").empty(); }, 10s));
  answer.set_value();
  placing.join();
  EXPECT_TRUE(ending.blocking_wait_for(60s));
  const auto rows = logged();
  ASSERT_EQ(rows.size(), 1u) << "the row logged as the order was sent stands beside the broker's";
  EXPECT_EQ(rows[0].orderId, "555");
  EXPECT_EQ(rows[0].status, "FILLED");
}

TEST_F(TheEndReadsTheBroker, AWorkingOrdersNewsHasItsTimeBeforeTheConnectionCloses) {
  with_listen(700ms);
  kt::Order working = order("41", "MSFT");
  initial.orders = {working};
  handle->orders = std::vector<kt::Order>{working};  // the refresh's listing too
  connect();
  // A part of it fills a moment into the end; the rest still works.
  auto part = working;
  part.filledQuantity = 2.0;
  std::thread fill([&] {
    std::this_thread::sleep_for(200ms);
    (void)feed->send(BrokerEvent::Orders{"DU1", {part}});
  });
  const auto took = end();
  fill.join();
  EXPECT_GE(took, 700ms);  // the listen is not cut short
  EXPECT_EQ(handle->calls("disconnect").size(), 1u);
  const auto rows = logged();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().filledQuantity, 2.0) << "a fill that came while the end listened is not in the order log";
}

// A session replaced by a new connect: what its adapter still hands over as it is
// disconnected goes to its own order log, never into the new session's trading state.
TEST_F(SessionTest, WhatAReplacedSessionHearsLastIsLoggedButNotAppliedToTheNewSession) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  connect();
  auto first_feed = feed;
  auto filled = order("41", "MSFT");
  filled.status = "FILLED";
  std::atomic<bool> handed{false};
  handle->on_disconnect = [&, first_feed] {
    handed = first_feed->send(BrokerEvent::Orders{"DU1", {filled}});
    first_feed->close();
  };
  handle = std::make_shared<FakeHandle>();
  connect();
  ASSERT_NE(feed, first_feed);
  ASSERT_TRUE(handed.load()) << "the replaced session's stream had ended before its adapter's last word";
  ASSERT_TRUE(eventually([&] {
    const auto day = order_logger::query_session_orders_at(dir / "orders.db");
    return day && day->size() == 1 && (*day)[0].orderId == "41";
  }, 20s)) << "the replaced session's last word is not in the order log";
  const auto current = read(state->trading_state);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->orders.empty()) << "the replaced session's order reached the new session's state";
}

TEST_F(SessionTest, DisconnectWithoutSessionStillAnnounces) {
  ASSERT_TRUE(run("disconnect_broker").has_value());
  EXPECT_EQ(sink->named("connection-status").size(), 1u);
  EXPECT_TRUE(read(state->stream_stop));
}

TEST_F(SessionTest, ASecondConnectRetiresTheFirstSessionWithoutALostReport) {
  connect();
  auto first_feed = feed;
  auto first_handle = handle;
  handle = std::make_shared<FakeHandle>();
  StderrCapture err;
  connect();
  EXPECT_EQ(first_handle->calls("disconnect").size(), 1u);
  sink->clear();
  first_feed->close();  // the old adapter's channel ends after the replacement
  ASSERT_TRUE(eventually([&] { return !first_feed->send(BrokerEvent::Heartbeat{}); }));
  EXPECT_TRUE(eventually([&] { return !stream_lines(err).empty(); }));
  EXPECT_EQ(stream_lines(err),
            "[stream] Broker streaming channel disconnected (closed by this program: a new connect replaced the "
            "session)\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink->named("connection-status").empty());
  EXPECT_TRUE(read(state->broker_connected));
  EXPECT_EQ(read(state->broker), handle);
}

TEST_F(SessionTest, ConcurrentConnectsLeaveOneSession) {
  std::mutex m;
  std::vector<std::shared_ptr<FakeHandle>> handles;
  std::vector<std::shared_ptr<StreamFeed>> feeds;
  auto a = adapters();
  a.ibkr = [&](const kc::config::Config&) -> Result<kc::broker::BrokerSession> {
    std::lock_guard lock(m);
    handles.push_back(std::make_shared<FakeHandle>());
    feeds.push_back(std::make_shared<StreamFeed>());
    return kc::broker::BrokerSession{initial, handles.back(), std::make_unique<FakeStreamer>(feeds.back())};
  };
  trading_cmds::configure(state, a, {50ms, 20ms});
  std::thread other([&] { (void)run("connect_broker"); });
  auto r = run("connect_broker");
  other.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(handles.size(), 2u);
  // The first session was retired and its connection closed before the second was stored.
  EXPECT_EQ(handles[0]->calls("disconnect").size(), 1u);
  EXPECT_EQ(handles[1]->calls("disconnect").size(), 0u);
  EXPECT_EQ(read(state->broker), handles[1]);
  EXPECT_EQ(sink->named("connection-status").size(), 2u);
  ASSERT_TRUE(eventually([&] { return feeds[1]->started.load(); }));
  feeds[0]->close();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->named("connection-status").size(), 2u);
}

// ---- how a session is stored ----

template <class T>
using Member = kestrova_platform::runtime::AsyncMutex<T> state::CombinedState::*;

// One member a connect stores, and how to tell the new session's value from the one a
// stopped, never connected state holds.
struct SessionMember {
  const char* name;
  std::function<std::shared_ptr<void>(state::CombinedState&)> hold;
  std::function<bool(state::CombinedState&)> awaited;
  // Whether the member shows the new session; none while someone else holds it.
  std::function<std::optional<bool>(state::CombinedState&)> shows_new;
};

template <class T, class IsNew>
SessionMember session_member(const char* name, Member<T> member, IsNew is_new) {
  using Guard = typename kestrova_platform::runtime::AsyncMutex<T>::Guard;
  return {name,
          [member](state::CombinedState& s) -> std::shared_ptr<void> {
            return std::make_shared<Guard>((s.*member).blocking_lock());
          },
          [member](state::CombinedState& s) { return (s.*member).waiting() > 0; },
          [member, is_new](state::CombinedState& s) -> std::optional<bool> {
            auto guard = (s.*member).try_lock();
            if (!guard) return std::nullopt;
            return is_new(**guard);
          }};
}

// A reader that holds any one member while a connect stores its session finds each other
// member either held by the store or still as before: never part of the new session.
TEST_F(SessionTest, AReaderHoldingAnySessionMemberSeesNoPartOfASessionBeingStored) {
  using state::CombinedState;
  const std::vector<SessionMember> members = {
      session_member("trading_state", &CombinedState::trading_state, [](const auto& v) { return v.has_value(); }),
      session_member("order_logger", &CombinedState::order_logger, [](const auto& v) { return v.has_value(); }),
      session_member("broker", &CombinedState::broker, [](const auto& v) { return v != nullptr; }),
      session_member("broker_connected", &CombinedState::broker_connected, [](bool v) { return v; }),
      session_member("stream_stop", &CombinedState::stream_stop, [](bool v) { return !v; }),
  };
  for (const auto& held : members) {
    SCOPED_TRACE(held.name);
    make_state(config::Kestrova2Config{});
    ASSERT_TRUE(run("disconnect_broker").has_value());  // a stop request the new session clears
    std::jthread connecting;  // joined after the hold below is released
    auto hold = held.hold(*state);
    connecting = std::jthread([this] { EXPECT_TRUE(run("connect_broker").has_value()); });
    // Blocked on the held member (for broker this may be the connect's look at an earlier
    // session, before any store).
    ASSERT_TRUE(eventually([&] { return held.awaited(*state); }));
    for (const auto& other : members) {
      if (&other == &held) continue;
      EXPECT_NE(other.shows_new(*state), std::optional<bool>(true)) << other.name;
    }
    hold.reset();
    connecting.join();
    for (const auto& other : members) {
      EXPECT_TRUE(eventually([&] { return other.shows_new(*state) == std::optional<bool>(true); })) << other.name;
    }
    ASSERT_TRUE(run("disconnect_broker").has_value());
  }
}

// The session control (connect lock, adapters, timings, the stream's stop) belongs to its
// state: nothing keeps it once the state is gone, connected before or not.
TEST_F(SessionTest, TheSessionControlGoesWithItsState) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "never connected");
    make_state(config::Kestrova2Config{});
    std::weak_ptr<int> configured;
    {
      auto token = std::make_shared<int>(0);  // kept only by the configured adapters
      configured = token;
      auto a = adapters();
      a.api_key = [inner = a.api_key, token] { return inner(); };
      trading_cmds::configure(state, a, {50ms, 20ms});
    }
    if (connected) {
      connect();
      ASSERT_TRUE(run("disconnect_broker").has_value());
    }
    ASSERT_FALSE(configured.expired());
    handle->watched.reset();
    state.reset();
    // The stopped stream lets go of the state within its wait.
    EXPECT_TRUE(eventually([&] { return configured.expired(); }));
  }
}

// ---- orders across reconnects ----

// The order log's latest row of each order today, by order id, once `ready` holds.
std::map<std::string, kt::Order> logged_orders(const std::filesystem::path& db,
                                               const std::function<bool(const std::map<std::string, kt::Order>&)>& ready) {
  std::map<std::string, kt::Order> latest;
  eventually([&] {
    latest.clear();
    auto day = order_logger::query_session_orders_at(db);
    if (!day) return false;
    for (auto& o : *day) latest.try_emplace(o.orderId.value_or(""), std::move(o));  // newest first
    return ready(latest);
  }, 30s);
  return latest;
}

// The orders of the connect's own "state-update", by order id.
std::map<std::string, Json> connect_orders(const RecordingSink& sink) {
  std::map<std::string, Json> out;
  const Json orders = sink.named("state-update").at(0).payload["state"]["orders"];
  for (const auto& o : orders) {
    out[o["orderId"].get<std::string>()] = o;
  }
  return out;
}

kt::Order with_status(kt::Order o, std::string status) {
  o.status = std::move(status);
  return o;
}

// What a gateway sends for a status without the order's own record: ids, status, fills.
kt::Order bare_status(std::string id, std::string status, double filled) {
  kt::Order o;
  o.orderId = id;
  o.orderChainId = std::move(id);
  o.status = std::move(status);
  o.filledQuantity = filled;
  return o;
}

// An order the session saw working that the broker, at the reconnect, lists neither as
// open nor as ended is shown and logged as ended with its end not known, once; the news
// the broker brings of it later takes its place.
TEST_F(SessionTest, AReconnectEndsWhatTheBrokerNoLongerListsAsNotKnown) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  auto first_seen = order("1", "AAPL");
  first_seen.issueTime = "2024-01-02T13:18:35Z";  // the time the order was first seen
  initial.orders = {first_seen, order("2", "MSFT"), order("3", "IBM")};
  connect();
  // The connect's orders reach the log.
  ASSERT_EQ(logged_orders(dir / "orders.db", [](const auto& l) { return l.size() == 3; }).size(), 3u);
  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));

  // Meanwhile order 1 filled and the broker keeps no record of it; order 3 it lists as cancelled.
  initial.orders = {order("2", "MSFT"), with_status(order("3", "IBM"), "CANCELLED")};
  sink->clear();
  connect();
  auto shown = connect_orders(*sink);
  ASSERT_EQ(shown.size(), 3u) << sink->named("state-update").at(0).payload.dump();
  EXPECT_EQ(shown["1"]["status"], "UNKNOWN");
  EXPECT_EQ(shown["1"]["finalStatus"], true);
  EXPECT_EQ(shown["1"]["instrument"], "AAPL");
  EXPECT_EQ(shown["1"]["rejectReason"],
            "No longer listed by the broker: its end is not known. Check it with the broker.");
  // The mark keeps the time the order was shown with.
  EXPECT_EQ(shown["1"]["issueTime"], "2024-01-02T13:18:35Z");
  EXPECT_EQ(shown["1"]["transactionTime"], nullptr);
  EXPECT_EQ(shown["2"]["status"], "WORKING");
  EXPECT_EQ(shown["3"]["status"], "CANCELLED");
  // The log no longer keeps order 1 working: its row was replaced.
  auto logged = logged_orders(dir / "orders.db", [](const auto& l) {
    return l.contains("1") && l.at("1").status == "UNKNOWN" && l.contains("3") && l.at("3").status == "CANCELLED";
  });
  EXPECT_EQ(logged["1"].status, "UNKNOWN");
  EXPECT_EQ(logged["3"].status, "CANCELLED");
  EXPECT_EQ(order_logger::query_session_orders_at(dir / "orders.db").value().size(), 3u);

  // A later status of order 1 (a bare one, as a gateway sends for an order of an earlier
  // connection) is the news: whole, with the order's own time (not older than the mark).
  sink->clear();
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {bare_status("1", "FILLED", 10)}}));
  ASSERT_TRUE(eventually([&] { return !sink->named("state-update").empty(); }));
  const auto news = sink->named("state-update").at(0).payload["state"]["orders"].at(0);
  EXPECT_EQ(news["status"], "FILLED");
  EXPECT_EQ(news["instrument"], "AAPL");
  EXPECT_EQ(news["rejectReason"], nullptr);
  EXPECT_EQ(news["issueTime"], "2024-01-02T13:18:35Z");
  EXPECT_EQ(news["transactionTime"], nullptr);
  // Its next word, without a time of its own, does not read as older than the news.
  sink->clear();
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {with_status(order("1", "AAPL"), "CANCELLED")}}));
  ASSERT_TRUE(eventually([&] { return !sink->named("state-update").empty(); }));
  const auto next = sink->named("state-update").at(0).payload["state"]["orders"].at(0);
  EXPECT_EQ(next["status"], "CANCELLED");
  EXPECT_EQ(next["issueTime"], news["issueTime"]);
  EXPECT_EQ(next["transactionTime"], news["transactionTime"]);

  // Another reconnect adds no second mark for an order already ended.
  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));
  initial.orders = {order("2", "MSFT")};
  sink->clear();
  connect();
  shown = connect_orders(*sink);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown.contains("2"));
}

// A list of orders that was not whole ends nothing: an order the session saw working that
// the list lacks stays as last known, its id handed back to the adapter for cancels; the
// failure is said once, with the session's announcement, and logged.
TEST_F(SessionTest, AListOfOrdersThatWasNotWholeEndsNothing) {
  StderrCapture err;
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  initial.orders = {order("1", "AAPL"), order("2", "MSFT")};
  connect();
  ASSERT_EQ(logged_orders(dir / "orders.db", [](const auto& l) { return l.size() == 2; }).size(), 2u);
  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));

  initial.orders = {order("2", "MSFT")};
  listing_failure = "the open orders: TWS/Gateway did not finish the answer within 30000 ms";
  sink->clear();
  connect();
  auto shown = connect_orders(*sink);
  ASSERT_EQ(shown.size(), 2u) << sink->named("state-update").at(0).payload.dump();
  EXPECT_EQ(shown["1"]["status"], "WORKING");
  EXPECT_EQ(shown["1"]["instrument"], "AAPL");
  EXPECT_EQ(shown["1"]["rejectReason"], nullptr);
  EXPECT_EQ(shown["2"]["status"], "WORKING");
  const auto recalled = handle->calls("recall_orders");
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(recalled[0].args, std::vector<std::string>{"1"});
  const auto announced = sink->named("connection-status");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload["status"], "IBKR: Connected");
  EXPECT_EQ(announced[0].payload["notice"],
            "Could not read the broker's order list: the open orders: TWS/Gateway did not finish the answer within "
            "30000 ms");
  EXPECT_NE(err.text().find("[orders] Could not read the broker's order list: the open orders: TWS/Gateway did not "
                            "finish the answer within 30000 ms; no order is marked as ended\n"),
            std::string::npos)
      << err.text();
  // The log keeps order 1 working: what it wrote after the connect comes after nothing else.
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {with_status(order("2", "MSFT"), "FILLED")}}));
  const auto logged = logged_orders(dir / "orders.db", [](const auto& l) {
    return l.contains("2") && l.at("2").status == "FILLED";
  });
  EXPECT_EQ(logged.at("1").status, "WORKING");

  // A whole list at the next connect does tell: order 1 then ends not known.
  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));
  listing_failure.reset();
  sink->clear();
  connect();
  shown = connect_orders(*sink);
  EXPECT_EQ(shown["1"]["status"], "UNKNOWN");
  EXPECT_EQ(handle->calls("recall_orders").size(), 1u);
  EXPECT_EQ(sink->named("connection-status").at(0).payload["status"], "IBKR: Connected");
}

// Quick waits, and quick pauses before a list of orders is asked again.
trading_cmds::Timings quick_relist() {
  trading_cmds::Timings t;
  t.stream_wait = 50ms;
  t.link_check = 20ms;
  t.relist_first = 20ms;
  t.relist_longest = 80ms;
  return t;
}

// A list of orders at connect that was not whole is asked again, with pauses that grow, for
// as long as the session lasts: a lost session asks no more and is never said connected.
TEST_F(SessionTest, AListThatWasNotWholeIsAskedAgainWhileTheSessionLasts) {
  trading_cmds::configure(state, adapters(), quick_relist());
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  handle->orders = std::unexpected(Error::ConfigError("Failed to fetch orders: no answer"));
  listing_failure = "the open orders: no answer";
  StderrCapture err;
  connect();
  ASSERT_TRUE(eventually([&] { return handle->calls("get_orders").size() >= 3; })) << err.text();
  EXPECT_NE(err.text().find("[orders] asking again for the broker's order list: config error: Failed to fetch "
                            "orders: no answer\n"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(sink->named("connection-status").size(), 1u);  // the notice stays

  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));
  const auto asked = handle->calls("get_orders").size();
  std::this_thread::sleep_for(400ms);  // five of the longest pauses
  EXPECT_LE(handle->calls("get_orders").size(), asked + 1);  // one may have been under way
  const auto said = sink->named("connection-status");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1].payload["connected"], false);
}

// Sessions whose list of orders at connect is not whole, asked again at quick pauses.
class RelistTest : public SessionTest {
 protected:
  // A fresh state and broker whose connect lists these paper accounts, the first current,
  // and answers get_orders with `answer`.
  void fresh(const std::vector<std::string>& accounts, std::function<Result<std::vector<kt::Order>>()> answer) {
    handle = std::make_shared<FakeHandle>();
    make_state(config::Kestrova2Config{});
    trading_cmds::configure(state, adapters(), quick_relist());
    initial.accounts.clear();
    for (const auto& id : accounts) initial.accounts.push_back(account(id, true));
    initial.current_account = initial.accounts[0];
    handle->orders_answer = std::move(answer);
    listing_failure = "the open orders: no answer";
  }
};

constexpr std::string_view kNoLongerAsked =
    "[orders] nothing left to learn from the broker's order list: it is no longer asked for\n";

// A list of orders that was not whole at connect is still awaited after an account switch,
// as the new account's: once a whole one is read, by the switch's refresh or by the asking
// again, it is applied for the new account, and nothing more is asked.
TEST_F(RelistTest, AfterASwitchTheListAskedAgainIsTheNewAccountsAndEndsOnceWhole) {
  for (const bool refresh_reads_it : {true, false}) {
    SCOPED_TRACE(refresh_reads_it ? "the switch's refresh reads it" : "the asking again reads it");
    auto whole = std::make_shared<std::atomic<bool>>(false);
    fresh({"DU1", "DU2"}, [whole]() -> Result<std::vector<kt::Order>> {
      if (!whole->load()) return std::unexpected(Error::ConfigError("Failed to fetch orders: no answer"));
      return std::vector<kt::Order>{order("5", "MSFT")};
    });
    StderrCapture err;
    connect();
    ASSERT_TRUE(eventually([&] { return handle->calls("get_orders").size() >= 2; })) << err.text();

    if (refresh_reads_it) whole->store(true);
    ASSERT_TRUE(run("switch_account", {{"accountId", "DU2"}}).has_value());
    whole->store(true);
    ASSERT_TRUE(eventually([&] { return err.text().find(kNoLongerAsked) != std::string::npos; })) << err.text();
    EXPECT_NE(err.text().find("[orders] the broker's order list was read whole\n"), std::string::npos);
    const auto s = read(state->trading_state);
    EXPECT_EQ(s->current_account_id(), std::optional<std::string>("DU2"));
    ASSERT_EQ(s->orders.size(), 1u);
    EXPECT_EQ(s->orders[0].orderId, "5");
    const auto said = sink->named("connection-status");
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().payload.dump(), R"({"connected":true,"account":"DU2","status":"IBKR: Connected"})");
    ASSERT_TRUE(run("disconnect_broker").has_value());
  }
}

// A list asked again is applied only while the session that asked is still the live one
// when the broker's answer comes: an answer that comes after a Disconnect, or after a
// connect replaced the session, is dropped.
TEST_F(RelistTest, AListAskedAgainIsDroppedWhenItsSessionEndedMeanwhile) {
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "a connect replaced the session" : "Disconnect");
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::promise<void>>();
    fresh({"DU1"}, [asked, answer = release->get_future().share()]() -> Result<std::vector<kt::Order>> {
      ++*asked;
      answer.wait();
      return std::vector<kt::Order>{order("OLD", "AAPL")};
    });
    StderrCapture err;
    connect();
    ASSERT_TRUE(eventually([&] { return asked->load() >= 1; }));  // the asking again is under way

    if (reconnect) {
      handle = std::make_shared<FakeHandle>();
      handle->watched = state;
      listing_failure.reset();
      connect();
    } else {
      ASSERT_TRUE(run("disconnect_broker").has_value());
    }
    sink->clear();
    release->set_value();
    ASSERT_TRUE(eventually([&] {
      return err.text().find("[refresh] lists read for a session that is over are dropped\n") != std::string::npos;
    })) << err.text();
    for (const auto& update : sink->named("state-update")) {
      for (const auto& o : update.payload["state"]["orders"]) EXPECT_NE(o.value("orderId", ""), "OLD");
    }
    const auto now = read(state->trading_state);
    ASSERT_TRUE(now.has_value());
    for (const auto& o : now->orders) EXPECT_NE(o.orderId, "OLD");
    ASSERT_TRUE(run("disconnect_broker").has_value());
  }
}

// An order keeps the earliest time known of it: an adapter that stamps an order when it first
// sees it stamps it anew at every connect.
TEST_F(SessionTest, AnOrderKeepsTheEarliestTimeKnownOfIt) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  const auto at = [](std::string time) {
    auto o = order("1", "AAPL");
    o.issueTime = std::move(time);
    return o;
  };
  initial.orders = {at("2024-01-02T15:00:00.000Z")};
  connect();
  ASSERT_EQ(logged_orders(dir / "orders.db", [](const auto& l) { return l.size() == 1; }).size(), 1u);
  feed->close();
  ASSERT_TRUE(eventually([&] { return !read(state->broker_connected); }));

  initial.orders = {at("2024-01-02T16:00:00.000Z")};
  sink->clear();
  connect();
  EXPECT_EQ(connect_orders(*sink)["1"]["issueTime"], "2024-01-02T15:00:00.000Z");
  sink->clear();
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {with_status(at("2024-01-02T17:00:00.000Z"), "FILLED")}}));
  ASSERT_TRUE(eventually([&] { return !sink->named("state-update").empty(); }));
  const auto later = sink->named("state-update").at(0).payload["state"]["orders"].at(0);
  EXPECT_EQ(later["issueTime"], "2024-01-02T15:00:00.000Z");
}

// A status the broker sends without the order's own record updates the order already known.
TEST_F(SessionTest, ABareStatusIsMadeWholeFromTheLogBeforeItIsLoggedAndApplied) {
  initial.accounts = {account("DU1", true)};
  initial.current_account = initial.accounts[0];
  kt::Order placed = order("5", "TSLA");
  placed.side = "SELL";
  placed.quantity = 20;
  placed.limitPrice = 250.5;
  initial.orders = {placed};
  connect();
  sink->clear();
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU1", {bare_status("5", "CANCELLED", 0)}}));
  ASSERT_TRUE(eventually([&] { return !sink->named("state-update").empty(); }));
  const auto shown = sink->named("state-update").at(0).payload["state"]["orders"].at(0);
  EXPECT_EQ(shown["status"], "CANCELLED");
  EXPECT_EQ(shown["instrument"], "TSLA");
  EXPECT_EQ(shown["side"], "SELL");
  EXPECT_EQ(shown["quantity"], 20.0);
  EXPECT_EQ(shown["limitPrice"], 250.5);
  const auto logged = logged_orders(dir / "orders.db", [](const auto& l) {
    return l.contains("5") && l.at("5").status == "CANCELLED";
  });
  EXPECT_EQ(logged.at("5").instrument, "TSLA");
  EXPECT_EQ(logged.at("5").limitPrice, 250.5);
}

// ---- refresh ----

TEST_F(SessionTest, RefreshAppliesWhatItGetsAndReportsWhatFailed) {
  handle->positions = std::vector<kt::Position>{position("OLD", 1)};
  connect();
  StderrCapture err;
  handle->positions = std::unexpected(Error::HttpError("down"));
  handle->orders = std::vector<kt::Order>{order("9", "IBM")};
  sink->clear();
  ASSERT_TRUE(run("refresh").has_value());
  EXPECT_EQ(stream_lines(err, "[refresh]"), "[refresh] get_positions failed: HTTP error: down\n");
  const auto s = sink->named("state-update").at(0).payload["state"];
  EXPECT_EQ(s.at("positions").at(0).at("symbol"), "OLD");
  EXPECT_EQ(s.at("orders").at(0).at("orderId"), "9");
  const auto history = handle->calls("request_order_history");
  ASSERT_FALSE(history.empty());
  const auto from = std::stoll(history.back().args[0]);
  const auto to = std::stoll(history.back().args[1]);
  EXPECT_EQ(from, trading_cmds::new_york_day_start_ms(to));
}

TEST_F(SessionTest, RefreshOverAPushOnlyBrokerKeepsItsLists) {
  handle->name = "dxtrade";
  initial.positions = {position("KEEP", 3)};
  initial.orders = {order("5", "KEEP")};
  connect();
  sink->clear();
  ASSERT_TRUE(run("refresh").has_value());
  const auto s = sink->named("state-update").at(0).payload["state"];
  EXPECT_EQ(s["positions"].size(), 1u);
  EXPECT_EQ(s["orders"].size(), 1u);
  EXPECT_EQ(handle->calls("request_order_history").size(), 2u);  // connect's and this one
}

TEST_F(SessionTest, RefreshWithoutBrokerDoesNothing) {
  ASSERT_EQ(run("refresh").value(), Json(nullptr));
  EXPECT_TRUE(sink->events().empty());
}

// ---- account switch ----

TEST_F(SessionTest, SwitchAccountGuardsLiveAccountsAndFollowsTheSwitch) {
  initial.accounts = {account("DU1", true), account("DU2", true), account("U3", false), account("DU2", false)};
  initial.current_account = initial.accounts[0];
  initial.orders = {order("1", "AAPL")};
  connect();
  handle->positions = std::vector<kt::Position>{position("NEW", 2)};
  sink->clear();

  EXPECT_EQ(run("switch_account", {{"accountId", "U3"}}).error(),
            "Blocked: U3 is a live account (turn on Allow Live in Settings → Broker)");
  EXPECT_EQ(run("switch_account", {{"accountId", "NOPE"}}).error(),
            "Blocked: NOPE is a live account (turn on Allow Live in Settings → Broker)");
  EXPECT_TRUE(sink->events().empty());

  ASSERT_TRUE(run("switch_account", {{"accountId", "DU2"}}).has_value());
  EXPECT_EQ(sink->events().at(0).payload.dump(), R"({"connected":true,"account":"DU2","status":"IBKR: Connected"})");
  const auto s = read(state->trading_state);
  EXPECT_EQ(s->current_account_id(), std::optional<std::string>("DU2"));
  EXPECT_TRUE(s->orders.empty());
  ASSERT_EQ(s->positions.size(), 1u);
  // Order updates of the new account now reach the state.
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"DU2", {order("2", "IBM")}}));
  ASSERT_TRUE(eventually([&] { return read(state->trading_state)->orders.size() == 1; }));
}

TEST_F(SessionTest, SwitchAccountFailures) {
  EXPECT_EQ(run("switch_account", {{"accountId", "DU1"}}).error(),
            "Blocked: DU1 is a live account (turn on Allow Live in Settings → Broker)");
  auto s = config::Kestrova2Config{};
  s.account.allow_live = true;
  make_state(s);
  EXPECT_EQ(run("switch_account", {{"accountId", "DU1"}}).error(), "Not connected");
  connect();
  handle->switch_result = std::unexpected(Error::HttpError("no answer"));
  EXPECT_EQ(run("switch_account", {{"accountId", "ANY"}}).error(), "Switch failed: HTTP error: no answer");
  // The broker's refusal is told as the broker gave it.
  handle->switch_result =
      std::unexpected(Error::Refused("Switch refused (HTTP 403): Account P1002 is suspended for trading"));
  EXPECT_EQ(run("switch_account", {{"accountId", "P1002"}}).error(),
            "Switch refused (HTTP 403): Account P1002 is suspended for trading");
}

// ---- depth, trades and quotes of the active symbol ----

kc::broker::DepthLevel level(double price, std::int64_t size,
                             std::vector<std::pair<std::string, std::int64_t>> venues = {}) {
  return {price, size, std::move(venues)};
}

TEST_F(SessionTest, BrokerPrintsOfTheActiveSymbolBecomeDepthAndTradeEvents) {
  connect();
  // Without an active symbol nothing is forwarded.
  ASSERT_TRUE(feed->send(BrokerEvent::Depth{"ABC", {level(10, 100)}, {}}));
  ASSERT_TRUE(feed->send(BrokerEvent::TimeAndSale{"ABC", "ARCA", 1705329000125, 5.0, 5.0}));
  ASSERT_TRUE(feed->send(BrokerEvent::Orders{"", {order("1", "ABC")}}));  // a marker the page sees
  ASSERT_TRUE(eventually([&] { return sink->named("state-update").size() == 3; }));
  EXPECT_TRUE(sink->named("depth-update").empty());
  EXPECT_TRUE(sink->named("trade-update").empty());
  {
    auto symbol = state->l2_symbol.blocking_lock();
    *symbol = "ABC";
  }
  kt::PriceQuote other;
  other.symbol = "abc";
  other.volume = 5;
  ASSERT_TRUE(feed->send(BrokerEvent::PriceUpdate{other}));
  kt::PriceQuote quote;
  quote.symbol = "ABC";
  quote.volume = 123456;
  ASSERT_TRUE(feed->send(BrokerEvent::PriceUpdate{quote}));
  ASSERT_TRUE(feed->send(BrokerEvent::TimeAndSale{"ABC", "ARCA", 1705329000125, 0.0, 0.0}));  // size 0 first
  ASSERT_TRUE(feed->send(BrokerEvent::TimeAndSale{"ABC", "NSDQ", 1705329000125, 10.0, 100}));
  ASSERT_TRUE(feed->send(BrokerEvent::TimeAndSale{"ABC", "NSDQ", 1721050200125, 10.5, 300}));
  std::vector<kc::broker::DepthLevel> bids;
  for (int i = 0; i < 25; ++i) bids.push_back(level(100 - i, 1, {{"Z", 7}}));
  ASSERT_TRUE(feed->send(BrokerEvent::Depth{"ABC", bids, {level(101, 3, {{"ARCA", 2}, {"NSDQ", 9}})}}));
  ASSERT_TRUE(feed->send(BrokerEvent::Depth{"ABC", {}, {level(101, 3)}}));
  ASSERT_TRUE(eventually([&] { return sink->named("depth-update").size() == 2; }));

  const auto trades = sink->named("trade-update");
  ASSERT_EQ(trades.size(), 3u);
  EXPECT_EQ(trades[0].payload.dump(), R"({"time":"09:30:00.125","price":0.0,"size":0.0,"exchange":"ARCA"})");
  EXPECT_EQ(trades[2].payload["time"], "09:30:00.125");  // daylight saving time
  EXPECT_EQ(trades[2].target, std::optional<std::string>("main"));
  EXPECT_DOUBLE_EQ(read(state->session_vwap), 10.375);
  EXPECT_DOUBLE_EQ(read(state->day_volume), 123456.0);

  const auto depth = sink->named("depth-update");
  const auto& full = depth[0].payload;
  ASSERT_EQ(full["bids"].size(), 25u);
  EXPECT_EQ(full["bids"][24]["price"], 76.0);
  EXPECT_EQ(full["asks"][0].dump(), R"({"price":101.0,"total_size":3,"exchanges":[["ARCA",2],["NSDQ",9]]})");
  EXPECT_EQ(full["best_bid"], 100.0);
  EXPECT_EQ(full["spread"], 1.0);
  EXPECT_EQ(full["update_count"], 0);
  EXPECT_EQ(full["total_volume"], 123456.0);
  EXPECT_EQ(full["vwap"], 10.375);
  const auto& empty_bids = depth[1].payload;
  EXPECT_TRUE(empty_bids["best_bid"].is_null());
  EXPECT_TRUE(empty_bids["spread"].is_null());
  EXPECT_EQ(empty_bids["bids"], Json::array());
}

TEST_F(SessionTest, ShortLocateEventsAreForwarded) {
  connect();
  sink->clear();
  kt::ShortLocateRequest r;
  r.id = "X";
  r.symbol = "GME";
  r.status = kt::ShortLocateStatus::Quoted;
  ASSERT_TRUE(feed->send(BrokerEvent::ShortLocateUpdate{r}));
  ASSERT_TRUE(feed->send(BrokerEvent::ShortLocateDestinations{{}}));
  ASSERT_TRUE(eventually([&] { return sink->named("short-locate-destinations").size() == 1; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"short-locate-update", "state-update", "short-locate-destinations"}));
  EXPECT_EQ(sink->named("short-locate-update")[0].payload["status"], "QUOTED");
}

}  // namespace
}  // namespace kestrova2::trading_test
