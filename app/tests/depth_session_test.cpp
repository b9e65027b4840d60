// Depth session set-up, start and teardown, and the session and depth control commands,
// through the dispatcher on hand-fed feeds.
#include "app/tests/depth_session_fixture.h"

#include "app/src/depth/connect_symbol.h"
#include "depthwatch/src/relay/session_wait.h"

#include <fstream>
#include <sstream>

namespace kestrova2::depth_test {
namespace {

using depthwatch::book::DepthUpdate;
using depthwatch::l2_types::ControlCommand;
using depthwatch::l2_types::TradeUpdate;

class DepthSession : public DepthSessionFixture {
 protected:
  // A relay Level 2 session for AAPL over the given protocol, its relay reached, announced
  // and running.
  void open_relay(const std::string& protocol = "quic", bool luld = false) {
    make_state(relay_settings(protocol, luld));
    auto r = run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}});
    ASSERT_TRUE(r.has_value()) << r.error();
    reach(relay(relay_count() - 1));
  }

  std::string settings_text() {
    std::ifstream in(config_home_ / "kestrova2" / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(DepthSession, ARelaySessionStartsSixTasksAndItsTeardownLeavesNothingBehind) {
  open_relay("quic", /*luld=*/true);
  ASSERT_EQ(relay_count(), 1u);
  auto feed = relay(0);
  EXPECT_TRUE(feed->quic);
  EXPECT_EQ(feed->request.address, "quic://relay.example:4433");
  EXPECT_EQ(feed->request.symbol, "AAPL");
  EXPECT_FALSE(feed->request.api_key.has_value()) << "no key stored: subscribed all the same";
  EXPECT_TRUE(feed->request.with_luld);
  EXPECT_FALSE(feed->request.l1_only);
  EXPECT_EQ(feed->request.depth, std::optional<std::int32_t>(10)) << "the feed tells the relay the session's rows";
  for (auto* slot : {&state->depth_task, &state->trades_task, &state->rtvolume_task, &state->info_task,
                     &state->status_task, &state->luld_task}) {
    EXPECT_TRUE(has_task(*slot));
  }
  EXPECT_TRUE(present(state->l2_control));
  EXPECT_TRUE(read(state->l2_connected));
  EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(),
            R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");

  // Every queue reaches the page.
  send_relay_book(*feed, {DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0}});
  ASSERT_TRUE(feed->senders.trades.try_send(TradeUpdate{"09:30:00", 10.0, 5, "ARCA"}).has_value());
  ASSERT_TRUE(feed->senders.volume.try_send({1000.0, 10.1}).has_value());
  ASSERT_TRUE(feed->senders.status.try_send("delayed").has_value());
  ASSERT_TRUE(feed->senders.luld.try_send({11.0, 9.0}).has_value());
  ASSERT_TRUE(eventually([&] {
    return !named("depth-update").empty() && !named("trades-batch").empty() && !named("depth-status").empty() &&
           !named("luld-update").empty() && read(state->day_volume) == 1000.0;
  }));

  sink->clear();
  ASSERT_TRUE(run("disconnect_l2").has_value());
  // The announcement is the last event: every task had ended before it went out.
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events().back().event, "l2-connection-status");
  EXPECT_EQ(sink->events().back().payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  const auto count = sink->events().size();
  // Every queue's reader is gone with its task, so nothing can follow the announcement.
  EXPECT_EQ(feed->senders.depth.try_send(DepthUpdate{}).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.trades.try_send(TradeUpdate{}).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.volume.try_send({}).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.info.try_send(std::nullopt).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.status.try_send("late").error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.luld.try_send({}).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(feed->senders.link.try_send({}).error().reason, rt::QueueError::Closed);
  EXPECT_EQ(sink->events().size(), count) << "nothing after the announcement";

  EXPECT_TRUE(feed->request.shutdown.borrow()) << "the feed was told to stop";
  EXPECT_EQ(feed->control_rx.try_recv().error(), rt::QueueError::Closed) << "the control sender is gone";
  for (auto* slot : {&state->depth_task, &state->trades_task, &state->rtvolume_task, &state->info_task,
                     &state->status_task, &state->luld_task}) {
    EXPECT_FALSE(has_task(*slot));
  }
  EXPECT_FALSE(present(state->l2_shutdown));
  EXPECT_FALSE(present(state->luld_shutdown));
  EXPECT_FALSE(read(state->l2_connected));
  EXPECT_FALSE(read(state->luld_connected));
  EXPECT_EQ(read(state->day_volume), 0.0);
  EXPECT_EQ(read(state->session_vwap), 0.0);
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL")) << "the symbol stays";
  EXPECT_EQ(l2_cmds::publish_gate(state), nullptr);
}

TEST_F(DepthSession, ALevelOneRelaySessionHasNoDepthTaskNoControlAndSaysL1) {
  make_state(relay_settings("WS-anything"));
  api_key = "k+/=&";
  ASSERT_TRUE(run("connect_l1", Json{{"symbol", " msft "}}).has_value());
  auto feed = relay(0);
  EXPECT_FALSE(feed->quic) << "any protocol but quic and quic-tunnel is the WebSocket";
  EXPECT_EQ(feed->request.address, "wss://relay.example/api/ws/l2");
  EXPECT_EQ(feed->request.api_key, std::optional<std::string>("k+/=&"));
  EXPECT_TRUE(feed->request.l1_only);
  EXPECT_FALSE(feed->request.depth.has_value()) << "a quote feed asks the relay for no rows";
  EXPECT_FALSE(has_task(state->depth_task));
  for (auto* slot : {&state->trades_task, &state->rtvolume_task, &state->info_task, &state->status_task,
                     &state->luld_task}) {
    EXPECT_TRUE(has_task(*slot));
  }
  EXPECT_FALSE(present(state->l2_control));
  reach(feed);
  EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(),
            R"({"connected":true,"symbol":"MSFT","protocol":"WS-anything","level":"l1"})");
  EXPECT_EQ(read(state->l2_depth), 10u) << "a quote session leaves the depth rows alone";
}

TEST_F(DepthSession, SymbolsAreNormalisedAndDepthRowsKeptWithinTenToThirty) {
  make_state(relay_settings("quic"));
  struct Case {
    const char* symbol;
    std::uint64_t depth;
    std::uint64_t stored;
  };
  for (const Case& c : {Case{" aapl ", 5, 10}, Case{"aapl", 25, 25}, Case{"aapl", 50, 30},
                        Case{"aapl", std::uint64_t{1} << 40, 30}}) {
    SCOPED_TRACE(c.depth);
    ASSERT_TRUE(run("connect_l2", Json{{"symbol", c.symbol}, {"depth", c.depth}}).has_value());
    EXPECT_EQ(read(state->l2_depth), c.stored);
    EXPECT_EQ(relay(relay_count() - 1)->request.depth, std::optional<std::int32_t>(c.stored));
    EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL"));
  }
  sink->clear();
  const auto relays = relay_count();
  for (const char* command : {"connect_l2", "connect_l1"}) {
    auto r = run(command, Json{{"symbol", " \t "}, {"depth", 12u}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Symbol cannot be empty");
  }
  EXPECT_EQ(read(state->l2_depth), 30u) << "unchanged";
  EXPECT_TRUE(sink->events().empty()) << "no teardown happened";
  EXPECT_EQ(relay_count(), relays);
  EXPECT_TRUE(read(state->l2_connected));
}

TEST_F(DepthSession, ASecondConnectReplacesTheFirstCleanly) {
  open_relay("quic");
  auto first = relay(0);
  ASSERT_TRUE(run("connect_l2", Json{{"symbol", "msft"}, {"depth", 10u}}).has_value());
  ASSERT_EQ(relay_count(), 2u);
  reach(relay(1));
  EXPECT_TRUE(first->request.shutdown.borrow()) << "the first feed was stopped";
  EXPECT_EQ(first->control_rx.try_recv().error(), rt::QueueError::Closed);
  // The first session's queues have no reader left: its tasks are gone.
  EXPECT_TRUE(eventually([&] { return !first->senders.trades.try_send(TradeUpdate{}).has_value(); }));
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("MSFT"));
  EXPECT_EQ(named("l2-connection-status").size(), 2u);
  EXPECT_EQ(named("l2-connection-status").back().payload["symbol"], "MSFT");

  // Two set-ups at once run one after the other; one session is left.
  std::vector<std::future<dispatcher::CommandResult>> pending;
  for (const char* symbol : {"ibm", "tsla"}) {
    pending.push_back(std::async(std::launch::async, [this, symbol] {
      return run("connect_l2", Json{{"symbol", symbol}, {"depth", 10u}});
    }));
  }
  for (auto& p : pending) ASSERT_TRUE(p.get().has_value());
  ASSERT_EQ(relay_count(), 4u);
  std::size_t live = 0;
  for (std::size_t i = 0; i < relay_count(); ++i) live += relay(i)->request.shutdown.borrow() ? 0 : 1;
  EXPECT_EQ(live, 1u);
  const auto last = relay(3)->request.symbol;
  EXPECT_FALSE(relay(3)->request.shutdown.borrow());
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>(last));
}

// Set-ups asked for one after another take their turns in that order, whichever of their
// tasks gets to run first: the session asked for last is the one left, as a trader who
// switches symbols quickly expects. Quote sessions and disconnects keep their places too,
// and a command refused before its set-up neither stalls the line nor lets a later set-up
// overtake an earlier one.
TEST_F(DepthSession, SetUpsAndDisconnectsRunInTheOrderTheirCommandsCame) {
  make_state(relay_settings("ws"));
  struct Asked {
    std::string symbol;  // empty: a disconnect, or a command refused before its set-up
    bool l1_only = false;
    std::optional<std::string> refusal;
  };
  std::vector<Asked> asked;
  std::vector<std::future<kestrova_platform::webview::CallOutcome>> replies;
  for (int i = 0; i < 400; ++i) {
    const std::string symbol = "S" + std::to_string(i);
    if (i % 50 == 49) {
      asked.push_back({});
      replies.push_back(start("disconnect_l2"));
    } else if (i % 50 == 23) {
      asked.push_back({"", false, "Symbol cannot be empty"});
      replies.push_back(start("connect_l2", Json{{"symbol", "  "}, {"depth", 10u}}));
    } else if (i % 50 == 37) {
      asked.push_back({"", false,
                       "invalid args `symbol` for command `connect_symbol`: command connect_symbol missing "
                       "required key symbol"});
      replies.push_back(start("connect_symbol", Json::object()));
    } else if (i % 10 == 9) {
      asked.push_back({symbol, true});
      replies.push_back(start("connect_l1", Json{{"symbol", symbol}}));
    } else {
      asked.push_back({symbol, false});
      replies.push_back(start("connect_l2", Json{{"symbol", symbol}, {"depth", 10u}}));
    }
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready) << i;
    const auto outcome = replies[i].get();
    if (asked[i].refusal) {
      ASSERT_FALSE(outcome.has_value()) << i;
      EXPECT_EQ(outcome.error(), *asked[i].refusal);
    } else {
      ASSERT_TRUE(outcome.has_value()) << i << ": " << outcome.error();
    }
  }
  std::vector<Asked> set_up;
  for (const auto& a : asked) {
    if (!a.symbol.empty()) set_up.push_back(a);
  }
  ASSERT_EQ(relay_count(), set_up.size());
  std::size_t out_of_turn = 0;
  for (std::size_t i = 0; i < set_up.size(); ++i) {
    const auto feed = relay(i);
    if (feed->request.symbol != set_up[i].symbol || feed->request.l1_only != set_up[i].l1_only) ++out_of_turn;
  }
  EXPECT_EQ(out_of_turn, 0u) << "set-ups that ran out of their turn";
  // The last command was a disconnect: nothing is left running.
  for (std::size_t i = 0; i < relay_count(); ++i) EXPECT_TRUE(relay(i)->request.shutdown.borrow()) << i;
  EXPECT_FALSE(read(state->l2_connected));
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>(set_up.back().symbol));

  // And a quick run that ends on a set-up leaves that one live.
  replies.clear();
  for (const char* symbol : {"ibm", "tsla", "msft", "amd", "nvda"}) {
    replies.push_back(start("connect_l2", Json{{"symbol", symbol}, {"depth", 10u}}));
  }
  for (auto& reply : replies) ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  const auto last = relay(relay_count() - 1);
  EXPECT_EQ(last->request.symbol, "NVDA");
  EXPECT_FALSE(last->request.shutdown.borrow());
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("NVDA"));
}

TEST_F(DepthSession, TheBrokerSourceSubscribesAtTheBrokerWithoutHoldingALock) {
  config::Kestrova2Config s;
  s.l2.market_data_source = "broker";
  make_state(s);

  // No broker connected: nothing would ever arrive, so no session, and the page is told why.
  auto none = run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "A connected broker is required for broker depth");
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_FALSE(read(state->l2_connected));
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL"));
  EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status"}));
  EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_EQ(named("depth-status").at(0).payload, Json("A connected broker is required for broker depth"));

  connect_broker();
  ASSERT_TRUE(run("connect_l1", Json{{"symbol", "msft"}}).has_value());
  const auto calls = broker->calls();
  // The teardown drops the last symbol's depth and prints (never its quotes); the quote
  // session subscribes all three and still says "l2".
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, "depth");
  EXPECT_EQ(calls[0].remove, std::vector<std::string>{"AAPL"});
  EXPECT_TRUE(calls[0].symbol_locked);
  EXPECT_EQ(calls[1].op, "tas");
  EXPECT_EQ(calls[1].remove, std::vector<std::string>{"AAPL"});
  EXPECT_EQ(calls[2].op, "depth");
  EXPECT_EQ(calls[2].add, std::vector<std::string>{"MSFT"});
  EXPECT_FALSE(calls[2].symbol_locked);
  EXPECT_EQ(calls[3].op, "tas");
  EXPECT_EQ(calls[4].op, "quotes");
  EXPECT_EQ(calls[4].add, std::vector<std::string>{"MSFT"});
  EXPECT_EQ(named("l2-connection-status").back().payload["level"], "l2");
  EXPECT_FALSE(broker->lock_seen_held());
  for (auto* slot : {&state->depth_task, &state->trades_task, &state->luld_task}) EXPECT_FALSE(has_task(*slot));
  EXPECT_FALSE(present(state->l2_shutdown));

  // Depth toggles drop and add the broker's depth subscription.
  ASSERT_TRUE(run("toggle_depth_off").has_value());
  ASSERT_TRUE(run("toggle_depth_on").has_value());
  const auto after = broker->calls();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[5].remove, std::vector<std::string>{"MSFT"});
  EXPECT_EQ(after[6].add, std::vector<std::string>{"MSFT"});
  EXPECT_EQ(named("depth-toggle").at(0).payload.dump(), R"({"level":"l1"})");
  EXPECT_EQ(named("depth-toggle").at(1).payload.dump(), R"({"level":"l2"})");

  // A depth change rebuilds a broker session.
  const auto announced = named("l2-connection-status").size();
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 20u}}).has_value());
  EXPECT_EQ(named("l2-connection-status").size(), announced + 1);
  EXPECT_FALSE(broker->lock_seen_held());
}

// A session on the broker's own feed is live only while the broker connection that feeds
// it is up: the end of that connection, lost or closed on request, ends the session as
// lost, and a later connection does not bring it back until the symbol is opened again.
TEST_F(DepthSession, ABrokerSessionEndsWithTheBrokerConnectionThatFeedsIt) {
  config::Kestrova2Config s;
  s.l2.market_data_source = "broker";
  make_state(s);
  const auto lost = R"({"connected":false,"symbol":"AAPL","protocol":null})";
  for (const char* how : {"lost", "disconnected"}) {
    SCOPED_TRACE(how);
    connect_broker();
    ASSERT_TRUE(run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}}).has_value());
    ASSERT_EQ(named("l2-connection-status").back().payload.dump(),
              R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})");
    sink->clear();
    end_broker_connection();
    ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); }));
    EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status"}));
    EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(), lost);
    EXPECT_EQ(named("depth-status").at(0).payload, Json("L2: broker disconnected for AAPL"));
    EXPECT_FALSE(read(state->l2_connected));
    EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL"));

    // The same end reported again, or the broker back: nothing is announced, nothing runs.
    l2_cmds::broker_connection_ended(sink, state);
    connect_broker();
    EXPECT_FALSE(read(state->l2_connected));
    ASSERT_TRUE(run("toggle_depth_off").has_value());  // a marker: its event follows whatever came before
    EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status", "depth-toggle"}));
    sink->clear();
  }

  // A session of another source is not the broker's: the broker's end leaves it running.
  make_state(relay_settings("ws"));
  connect_broker();
  ASSERT_TRUE(run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}}).has_value());
  reach(relay(relay_count() - 1));
  sink->clear();
  end_broker_connection();
  ASSERT_TRUE(run("toggle_depth_off").has_value());
  EXPECT_EQ(named("depth-toggle").size(), 1u);
  EXPECT_TRUE(named("l2-connection-status").empty());
  EXPECT_TRUE(named("depth-status").empty());
  EXPECT_TRUE(read(state->l2_connected));
}

// The broker connection ends while the set-up asks the broker for the symbol: the session
// was announced live, so its end is reported as the session's loss once the set-up is over.
TEST_F(DepthSession, ABrokerConnectionEndingDuringTheSubscriptionEndsTheSessionAsLost) {
  config::Kestrova2Config s;
  s.l2.market_data_source = "broker";
  make_state(s);
  connect_broker();
  broker->during_call = [this](const std::string& op) {
    if (op == "depth") end_broker_connection();
  };
  auto r = run("connect_l1", Json{{"symbol", "aapl"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); }));
  EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "l2-connection-status", "depth-status"}));
  EXPECT_EQ(named("l2-connection-status").at(0).payload["connected"], true);
  EXPECT_EQ(named("l2-connection-status").at(1).payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_EQ(named("depth-status").at(0).payload, Json("L2: broker disconnected for AAPL"));
  EXPECT_FALSE(read(state->l2_connected));
  broker->during_call = nullptr;
}

// A broker whose subscriptions bring no depth is never shown live: the set-up fails with
// a text that names the source to choose instead, and asks the broker nothing. A broker
// that gives depth is announced before it is asked, so that its first rows and prints,
// however fast they come back, reach the page after the announcement that clears it.
TEST_F(DepthSession, TheBrokerSourceIsLiveOnlyOnABrokerThatGivesDepthAnnouncedBeforeItIsAsked) {
  config::Kestrova2Config s;
  s.l2.market_data_source = "broker";
  const std::string refusal =
      "The connected broker (depth-broker) gives no market depth of its own: choose Source \"IBKR (L2)\" under "
      "Market Data in Settings \u2192 Broker";
  for (const char* command : {"connect_l2", "connect_l1"}) {
    SCOPED_TRACE(command);
    const Json args = command == std::string("connect_l2") ? Json{{"symbol", "aapl"}, {"depth", 10u}}
                                                          : Json{{"symbol", "aapl"}};
    make_state(s);
    broker->gives_market_depth = false;
    connect_broker();
    const auto before = broker->calls().size();
    auto r = run(command, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(broker->calls().size(), before);
    EXPECT_FALSE(read(state->l2_connected));
    EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status"}));
    EXPECT_EQ(named("l2-connection-status").at(0).payload["connected"], false);
    EXPECT_EQ(named("depth-status").at(0).payload, Json(refusal));
    sink->clear();

    // The control: the same broker with depth.
    broker->gives_market_depth = true;
    std::vector<std::string> announced_at_call;
    broker->during_call = [&](const std::string& op) {
      std::string seen;
      for (const auto& e : sink->named("l2-connection-status")) seen += e.payload.dump();
      announced_at_call.push_back(op + " " + seen);
    };
    ASSERT_TRUE(run(command, args).has_value());
    broker->during_call = nullptr;
    const std::string live = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
    // The teardown drops the symbol's subscriptions first, before anything is announced.
    EXPECT_EQ(announced_at_call, (std::vector<std::string>{"depth ", "tas ", "depth " + live, "tas " + live,
                                                           "quotes " + live}));
    EXPECT_TRUE(read(state->l2_connected));
    EXPECT_TRUE(named("depth-status").empty());
    sink->clear();
    (void)run("disconnect_l2");
    sink->clear();
  }
}

TEST_F(DepthSession, TunnelSessionsCheckKeyAndHostThenRunOverTheTwsFeed) {
  make_state(relay_settings("quic-tunnel", /*luld=*/true));
  auto fails = [&](const char* command, const std::string& text) {
    auto r = run(command, Json{{"symbol", "aapl"}, {"depth", 20u}});
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), text);
    EXPECT_TRUE(present(state->l2_shutdown)) << "the signal was made before the checks";
    EXPECT_FALSE(read(state->l2_connected));
    EXPECT_FALSE(has_task(state->trades_task));
    EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL"));
  };
  fails("connect_l2", "API key is required for quic-tunnel mode");
  {
    auto settings = state->config.blocking_lock();
    settings->l2.tunnel_ibkr_host.clear();
  }
  api_key = "";
  fails("connect_l2", "API key is required for quic-tunnel mode");
  api_key = "secret-key";
  fails("connect_l2", "Tunnel IBKR Host is required for quic-tunnel mode");
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(tunnel_calls.empty()) << "no tunnel for a set-up that cannot run";
  }
  {
    auto settings = state->config.blocking_lock();
    settings->l2.tunnel_ibkr_host = "10.0.0.9:4001";
  }
  tunnel_error = "Failed to bind tunnel listener: no room";
  fails("connect_l2", "Failed to start tunnel: Failed to bind tunnel listener: no room");
  tunnel_error.reset();
  tws_error = "connection refused";
  sink->clear();
  fails("connect_l2", "IBKR connect via tunnel failed: connection refused");
  // The page learns that the symbol has no depth, and why.
  EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status"}));
  EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_EQ(named("depth-status").at(0).payload, Json("IBKR connect via tunnel failed: connection refused"));
  fails("connect_l1", "IBKR L1 connect via tunnel failed: connection refused");
  const auto earlier_tunnel = last_tunnel_shutdown();
  EXPECT_FALSE(earlier_tunnel.borrow()) << "the tunnel of a failed set-up runs until the next teardown";
  tws_error.reset();
  sink->clear();

  ASSERT_TRUE(run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 20u}}).has_value());
  EXPECT_TRUE(earlier_tunnel.borrow()) << "the next set-up's teardown stopped the earlier tunnel";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(tunnel_calls.back(), "quic://tunnel.example:4433 secret-key ibkr");
  }
  auto tws = tws_session(0);
  EXPECT_EQ(tws->args.host, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(tws->args.port, std::optional<std::uint16_t>(40123));
  EXPECT_EQ(tws->args.rows, 20);
  EXPECT_EQ(tws->args.client_id, 1100);
  EXPECT_FALSE(tws->l1_only);
  EXPECT_EQ(tws->symbol, "AAPL");
  EXPECT_FALSE(present(state->l2_control)) << "a TWS session has no control queue";
  // Status and limit bands have no source here: their tasks end at once, and limit bands
  // say so right after saying they are on.
  ASSERT_TRUE(eventually([&] { return named("luld-connection-status").size() == 2; }));
  EXPECT_EQ(named("luld-connection-status")[0].payload["connected"], true);
  EXPECT_EQ(named("luld-connection-status")[1].payload["connected"], false);
  EXPECT_TRUE(has_task(state->depth_task));
  ASSERT_TRUE(tws->depth.try_send(DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0}).has_value());
  ASSERT_TRUE(tws->trades.try_send(TradeUpdate{"09:30:00", 10.0, 5, "ARCA"}).has_value());
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty() && !named("trades-batch").empty(); }));
  EXPECT_EQ(named("l2-connection-status").back().payload["protocol"], "quic-tunnel");

  // A Level 1 session keeps the default rows.
  ASSERT_TRUE(run("connect_l1", Json{{"symbol", "aapl"}}).has_value());
  EXPECT_TRUE(tws->shutdown.borrow());
  EXPECT_TRUE(tws_session(1)->l1_only);
  EXPECT_EQ(tws_session(1)->args.rows, 10);
  EXPECT_FALSE(has_task(state->depth_task));
}

TEST_F(DepthSession, DisconnectStopsASetUpInProgressAndWins) {
  make_state(relay_settings("quic-tunnel"));
  api_key = "secret-key";
  tws_waits_for_shutdown = true;  // the TWS connection hangs until the session is stopped
  auto setting_up = std::async(std::launch::async, [this] { return run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}}); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return tunnel_shutdown.has_value();
  }));
  ASSERT_TRUE(run("disconnect_l2").has_value());
  auto r = setting_up.get();
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(read(state->l2_connected));
  EXPECT_FALSE(has_task(state->trades_task));
  EXPECT_EQ(sink->events().back().payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
}

TEST_F(DepthSession, SetDepthBoundsAndWhereTheRowsGo) {
  // No session: stored and saved, nothing rebuilt.
  auto over = run("set_l2_depth", Json{{"depth", 31u}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Maximum depth is 30 levels");
  EXPECT_EQ(named("depth-status").at(0).payload, Json("Maximum depth is 30 levels"));
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 0u}}).has_value());
  EXPECT_EQ(read(state->l2_depth), 10u);
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 30u}}).has_value());
  EXPECT_EQ(read(state->l2_depth), 30u);
  EXPECT_NE(settings_text().find("depth = 30"), std::string::npos) << settings_text();
  EXPECT_TRUE(named("l2-connection-status").empty());
  EXPECT_TRUE(state->depth_reset.load());

  // A relay Level 2 session gets the rows on its control queue and is not rebuilt.
  open_relay("quic");
  auto feed = relay(0);
  sink->clear();
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 15u}}).has_value());
  auto sent = feed->control_rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (ControlCommand{ControlCommand::SetDepth{15}}));
  EXPECT_TRUE(named("l2-connection-status").empty());
  EXPECT_EQ(relay_count(), 1u);

  // A feed that reads nothing (an unreachable relay) never holds the command up, and the
  // newest count arrives last once the feed reads again.
  for (int d = 10; d <= 30; ++d) {
    auto r = run("set_l2_depth", Json{{"depth", d % 2 == 0 ? 12u : 14u}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 27u}}).has_value());
  // Later set-ups and disconnects are not held up either.
  EXPECT_FALSE(state->l2_control.is_locked());
  std::vector<std::int32_t> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto c = feed->control_rx.try_recv()) seen.push_back(std::get<0>(c->kind).depth);
    return !seen.empty() && seen.back() == 27;
  }));
  EXPECT_EQ(read(state->l2_depth), 27u);

  // A Level 1 relay session keeps no control queue: it is rebuilt, as Level 2.
  ASSERT_TRUE(run("connect_l1", Json{{"symbol", "aapl"}}).has_value());
  reach(relay(relay_count() - 1));
  ASSERT_TRUE(run("set_l2_depth", Json{{"depth", 20u}}).has_value());
  EXPECT_EQ(relay(relay_count() - 1)->request.l1_only, false);
  EXPECT_EQ(relay(relay_count() - 1)->request.depth, std::optional<std::int32_t>(20));
  reach(relay(relay_count() - 1));
  EXPECT_EQ(named("l2-connection-status").back().payload["level"], "l2");
}

// The page is told a relay session is live only once its feed has reached the relay, told
// at once of every loss (with the reason), and shown no picture of the book meanwhile.
TEST_F(DepthSession, ARelaySessionIsLiveOnlyWhileItsRelayIsReached) {
  make_state(relay_settings("ws"));
  ASSERT_TRUE(run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 10u}}).has_value());
  auto feed = relay(0);
  EXPECT_TRUE(read(state->l2_connected)) << "the session runs";
  send_relay_book(*feed, {DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0}});
  ASSERT_TRUE(eventually([&] { return state->l2_book.blocking_lock()->bids.size() == 1; }));

  const auto link = [&](bool up, std::string reason) {
    ASSERT_TRUE(feed->senders.link.try_send(depthwatch::l2_types::FeedLink{up, std::move(reason)}).has_value());
  };
  // A first connect that fails: not live, and why.
  link(false, "L2 WS connect failed (wss://relay.example/api/ws/l2): refused");
  ASSERT_TRUE(eventually([&] { return !named("depth-status").empty(); }));
  EXPECT_EQ(names(), (std::vector<std::string>{"l2-connection-status", "depth-status"}));
  EXPECT_EQ(named("l2-connection-status").at(0).payload.dump(), R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_EQ(named("depth-status").at(0).payload, Json("L2 WS connect failed (wss://relay.example/api/ws/l2): refused"));

  // Reached: announced, then the book as it stands.
  link(true, "");
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  EXPECT_EQ(named("l2-connection-status").at(1).payload.dump(),
            R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})");
  const auto order = names();
  ASSERT_EQ(order.at(2), "l2-connection-status");
  EXPECT_EQ(order.at(3), "depth-update");
  EXPECT_EQ(named("depth-update").at(0).payload["best_bid"], 10.0);

  // Lost: told at once; the feed's rows of meanwhile are applied but not shown.
  link(false, "L2 WS error: end of stream");
  ASSERT_TRUE(eventually([&] { return named("depth-status").size() == 2; }));
  sink->clear();
  ASSERT_TRUE(feed->senders.depth.try_send(relay_row(DepthUpdate{"ARCA", 10.5, 100, 1, 0, 0}, 2)).has_value());
  ASSERT_TRUE(eventually([&] { return state->l2_book.blocking_lock()->bids.size() == 2; }));
  wait_for_depth_tick();
  EXPECT_TRUE(named("depth-update").empty()) << "no picture of a dead feed";
  EXPECT_TRUE(read(state->l2_connected)) << "the session runs on, reconnecting";

  // Back: announced before its first picture.
  link(true, "");
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  EXPECT_EQ(names().at(0), "l2-connection-status");
  EXPECT_EQ(named("depth-update").at(0).payload["best_bid"], 10.5);
}

// Pausing a relay session's depth keeps the feed and the book: the relay's rows keep
// reaching the book, only its pictures stop; resuming shows the whole current book at once.
TEST_F(DepthSession, TogglingDepthOnARelaySessionKeepsTheFeedAndTheBook) {
  open_relay("ws");
  auto feed = relay(0);
  send_relay_book(*feed, {DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0}, DepthUpdate{"NSDQ", 10.2, 300, 0, 1, 0}});
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));

  ASSERT_TRUE(run("toggle_depth_off").has_value());
  EXPECT_EQ(named("depth-toggle").back().payload["level"], "l1");
  EXPECT_TRUE(has_task(state->depth_task)) << "the depth task goes on";
  EXPECT_TRUE(read(state->l2_connected));
  EXPECT_FALSE(feed->request.shutdown.borrow());
  EXPECT_EQ(named("l2-connection-status").size(), 1u);
  sink->clear();
  // A row that changes while paused, and the other streams.
  ASSERT_TRUE(feed->senders.depth.try_send(relay_row(DepthUpdate{"ARCA", 10.1, 150, 0, 0, 1}, 2)).has_value());
  ASSERT_TRUE(feed->senders.trades.try_send(TradeUpdate{"09:30:00", 10.0, 5, "ARCA"}).has_value());
  ASSERT_TRUE(eventually([&] { return !named("trades-batch").empty(); }));
  ASSERT_TRUE(eventually([&] { return state->l2_book.blocking_lock()->best_bid() == 10.1; }));
  wait_for_depth_tick();
  EXPECT_TRUE(named("depth-update").empty()) << "paused: nothing shown";

  ASSERT_TRUE(run("toggle_depth_on").has_value());
  EXPECT_EQ(named("depth-toggle").back().payload["level"], "l2");
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
  const auto first = named("depth-update").at(0).payload;
  EXPECT_EQ(first["best_bid"], 10.1) << "the row changed meanwhile";
  EXPECT_EQ(first["best_ask"], 10.2) << "and the rows that did not";
  EXPECT_EQ(relay_count(), 1u) << "no new subscription";
  ASSERT_TRUE(run("toggle_depth_on").has_value()) << "twice in a row";

  // A quote session on the relay has no depth to resume.
  ASSERT_TRUE(run("connect_l1", Json{{"symbol", "aapl"}}).has_value());
  auto r = run("toggle_depth_on");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No active IBKR connection — cannot re-subscribe depth");
}

TEST_F(DepthSession, TogglingDepthOnATunnelSessionSubscribesDepthAgain) {
  make_state(relay_settings("quic-tunnel"));
  api_key = "k";
  ASSERT_TRUE(run("connect_l2", Json{{"symbol", "aapl"}, {"depth", 22u}}).has_value());
  ASSERT_TRUE(run("toggle_depth_off").has_value());
  EXPECT_FALSE(has_task(state->depth_task));
  ASSERT_TRUE(run("toggle_depth_on").has_value());
  ASSERT_TRUE(has_task(state->depth_task));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(tws_depth_calls, std::vector<std::string>{"AAPL 22"});
    ASSERT_TRUE(tws_depth_senders.at(0).try_send(DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0}).has_value());
  }
  ASSERT_TRUE(eventually([&] { return !named("depth-update").empty(); }));
}

// The watcher of a TWS API session's connection belongs to its session: it starts once the
// session is announced and the teardown stops it and waits for it, so it can never report
// against a later session.
TEST_F(DepthSession, TheTwsConnectionWatcherLivesAndEndsWithItsSession) {
  make_state(relay_settings("quic-tunnel"));
  api_key = "k";
  struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<std::size_t> announced_at_start{0};
  };
  auto probe = std::make_shared<Probe>();
  auto f = feeds();
  f.tws_watch = [this, probe](std::weak_ptr<kestrova_platform::tws::TwsClient>,
                              rt::ShutdownReceiver) -> rt::Task<bool> {
    // Never sees a loss and ignores the signal: only an abort ends it.
    return [](std::shared_ptr<Probe> p, std::size_t announced) -> rt::Task<bool> {
      p->announced_at_start = announced;
      ++p->started;
      struct Ended {
        Probe& probe;
        ~Ended() { ++probe.ended; }
      } ended{*p};
      co_await depthwatch::relay::wait_forever();
      co_return true;
    }(probe, named("l2-connection-status").size());
  };
  l2_cmds::configure(state, f);

  for (const char* command : {"connect_l1", "connect_l2"}) {
    SCOPED_TRACE(command);
    const auto before = named("l2-connection-status").size();
    const int started = probe->started;
    ASSERT_TRUE(run(command, Json{{"symbol", "aapl"}, {"depth", 10u}}).has_value());
    ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
    EXPECT_EQ(probe->announced_at_start, before + 1) << "started after the announcement";
    EXPECT_EQ(probe->ended, started) << "running";
    ASSERT_TRUE(run("disconnect_l2").has_value());
    EXPECT_EQ(probe->ended, started + 1) << "stopped and awaited by the teardown";
  }
}

TEST_F(DepthSession, TogglesWithoutASymbol) {
  auto r = run("toggle_depth_on");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No active symbol");
  EXPECT_TRUE(sink->events().empty());

  {
    auto metrics = state->metrics.blocking_lock();
    (void)metrics->update({}, {}, std::nullopt);
  }
  {
    auto book = state->l2_book.blocking_lock();
    book->apply(DepthUpdate{"ARCA", 10.0, 100, 0, 0, 0});
  }
  ASSERT_TRUE(run("toggle_depth_off").has_value());
  EXPECT_EQ(state->l2_book.blocking_lock()->update_count, 1u) << "no symbol: the book stays";
  EXPECT_TRUE(state->depth_reset.load());
  EXPECT_EQ(names(), std::vector<std::string>{"depth-toggle"});
}

TEST_F(DepthSession, ConnectSymbolGoesOnWithTheBrokerWhenDepthCannotOpen) {
  make_state(relay_settings("quic-tunnel"));  // no API key stored
  *state->l2_depth.blocking_lock() = 5;
  connect_broker();
  ASSERT_TRUE(run("connect_symbol", Json{{"symbol", " aapl "}}).has_value());
  EXPECT_EQ(named("l2-connection-status").back().payload.dump(),
            R"({"connected":false,"symbol":"AAPL","protocol":null,"level":null})");
  EXPECT_EQ(read(state->l2_symbol), std::optional<std::string>("AAPL"));
  EXPECT_FALSE(read(state->l2_connected));
  EXPECT_EQ(read(state->l2_depth), 10u);
  ASSERT_FALSE(broker->calls().empty());
  EXPECT_EQ(broker->calls().back().op, "quotes");
  EXPECT_EQ(broker->calls().back().add, std::vector<std::string>{"AAPL"});
  EXPECT_FALSE(broker->lock_seen_held());

  auto empty = run("connect_symbol", Json{{"symbol", "  "}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Symbol cannot be empty");

  // With the broker's own feed the session subscribes quotes and the command once more.
  {
    auto settings = state->config.blocking_lock();
    settings->l2.market_data_source = "broker";
  }
  const auto before = broker->calls().size();
  ASSERT_TRUE(run("connect_symbol", Json{{"symbol", "msft"}}).has_value());
  EXPECT_TRUE(read(state->l2_connected));
  std::size_t quotes = 0;
  const auto calls = broker->calls();
  for (std::size_t i = before; i < calls.size(); ++i) quotes += calls[i].op == "quotes" ? 1 : 0;
  EXPECT_EQ(quotes, 2u);
}

}  // namespace
}  // namespace kestrova2::depth_test
