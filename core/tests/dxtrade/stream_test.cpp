// The DXtrade push thread against the fake server: pushed frames become broker events in
// order, a silent channel gives heartbeats, the keep-alive text and the session refresh
// go out on time, and the end of the channel ends the event stream.
#include "core/tests/dxtrade/session_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace kestrova_test::dxtrade_session;
using broker::BrokerEvent;
using kestrova_test::FakeDxtradeServer;
using testing::HasSubstr;

struct Started {
  broker::BrokerSession session;
  broker::StreamStart stream;
  double started_at = 0;  // wall-clock seconds, comparable with the fake's record times
};

void drop(broker::EventReceiver& events) { broker::EventReceiver gone(std::move(events)); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Started start(const FakeDxtradeServer& fake, const dx::Timings& timings = fast_timings()) {
  auto session = connect_to(fake, std::nullopt, false, timings);
  if (!session) throw std::runtime_error(session.error().to_string());
  const double at = wall_now();
  auto stream = std::move(*session->streamer).start();
  if (!stream) throw std::runtime_error(stream.error().to_string());
  return Started{std::move(*session), std::move(*stream), at};
}

TEST(DxtradeStream, PushedFramesBecomeBrokerEventsInOrder) {
  FakeDxtradeServer fake;
  dx::Timings timings = fast_timings();
  timings.stream_read_timeout = 2s;  // a quiet spell gives up on an unfinished message
  Started s = start(fake, timings);

  const Json order{{"orderId", 77}, {"orderChainId", 77}, {"quantity", -100}, {"type", "LIMIT"}, {"status", "WORKING"}};
  const Json position{{"uid", "P1"}, {"accountId", "default:FAKE0001"}, {"quantity", 100}, {"symbol", "AAPL"}};
  const Json locate{{"id", "L-1"},        {"symbol", "GME"},          {"requestedQuantity", 100},
                    {"destination", "LOCA"}, {"status", "PENDING"}, {"createdAt", "2024-01-02T03:04:05Z"}};
  fake.push(Json::array({
      message("ACCOUNTS", {{"currentAccount", paper("default:FAKE0001")},
                           {"availableAccounts", Json::array({paper("default:FAKE0001")})}}),
      Json{{"messages", Json::array({Json{{"type", "POSITIONS"}, {"accountId", "default:FAKE0001"},
                                          {"body", Json::array({position})}},
                                     Json{{"type", "ORDERS"}, {"accountId", "default:FAKE0001"},
                                          {"body", Json::array({order})}}})}},
      message("ACCOUNT_METRICS", {{"allMetrics", {{"equity", 100000.5}}}}, "default:FAKE0001"),
      message("SHORT_LOCATE_DESTINATIONS", {{"destinationCodes", {"LOCA"}}}),
      message("SHORT_LOCATE_UPDATE", locate),
      message("NOT_A_TYPE", {{"x", 1}}),
  }));
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.events.size() >= 6; });
  ASSERT_EQ(got.events.size(), 6u);
  const auto& e = got.events;
  EXPECT_TRUE(std::holds_alternative<BrokerEvent::Accounts>(e[0].value));
  ASSERT_TRUE(std::holds_alternative<BrokerEvent::Positions>(e[1].value));
  EXPECT_EQ(std::get<BrokerEvent::Positions>(e[1].value).positions.at(0).uid, "P1");
  ASSERT_TRUE(std::holds_alternative<BrokerEvent::Orders>(e[2].value));
  const auto& orders = std::get<BrokerEvent::Orders>(e[2].value);
  EXPECT_EQ(orders.account_id, "default:FAKE0001");
  EXPECT_EQ(orders.orders.at(0).side, "SELL");
  EXPECT_EQ(orders.orders.at(0).quantity, 100.0);  // a size: the side gives the direction
  ASSERT_TRUE(std::holds_alternative<BrokerEvent::Metrics>(e[3].value));
  EXPECT_EQ(std::get<BrokerEvent::Metrics>(e[3].value).metrics.equity, 100000.5);
  EXPECT_TRUE(std::holds_alternative<BrokerEvent::ShortLocateDestinations>(e[4].value));
  ASSERT_TRUE(std::holds_alternative<BrokerEvent::ShortLocateUpdate>(e[5].value));
  EXPECT_EQ(std::get<BrokerEvent::ShortLocateUpdate>(e[5].value).request.id, "L-1");

  // A message the server continues in the next frame arrives whole.
  const std::string split = R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOCZ"]}})";
  const std::string framed = std::to_string(split.size()) + "|" + split;
  fake.push(Json::array({framed.substr(0, 20), framed.substr(20)}));
  const auto continued = collect(s.stream.events, [](const Collected& c) { return !c.events.empty(); }, 5s);
  ASSERT_EQ(continued.events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<BrokerEvent::ShortLocateDestinations>(continued.events[0].value));
  EXPECT_EQ(std::get<BrokerEvent::ShortLocateDestinations>(continued.events[0].value).destinations,
            std::vector<std::string>{"LOCZ"});

  // The fixture frames the decoding is tested with arrive whole through the channel too.
  fake.push_file(KESTROVA_DXTRADE_SAMPLE_FRAMES);
  const auto more = collect(s.stream.events, [](const Collected& c) { return !c.events.empty(); }, 3s);
  EXPECT_FALSE(more.events.empty());

  drop(s.stream.events);    // the receiver goes away
  s.stream.worker.join();  // the thread notices at its next send
  EXPECT_EQ(fake.wait_for([](const Json& r) { return r["kind"] == "ws_close"; }).size(), 1u);
}

TEST(DxtradeStream, SilentChannelGivesHeartbeatsKeepAlivesAndRefreshes) {
  FakeDxtradeServer fake(Json{{"refresh_cookies", {"AWSALB=refreshed-1; Path=/"}}});
  const dx::Timings timings = fast_timings();
  Started s = start(fake, timings);

  // Two refreshes: the first after `first_refresh`, the next a full interval later.
  const auto refreshes = fake.wait_for(
      [](const Json& r) { return r["kind"] == "http" && r["method"] == "GET" && r["path"] == "/api/users/settings"; }, 2,
      10s);
  ASSERT_EQ(refreshes.size(), 2u);
  // Arrival times only ever lag the sending, so each is checked against the start.
  EXPECT_GE(refreshes[0]["t"].get<double>() - s.started_at, 0.5);
  EXPECT_GE(refreshes[1]["t"].get<double>() - s.started_at, 0.5 + 0.8);
  const std::vector<std::string> refresh_set{"Accept", "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                             "Cookie", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site"};
  EXPECT_EQ(sent_set(refreshes[0], refresh_set), refresh_set);
  EXPECT_EQ(FakeDxtradeServer::header(refreshes[0], "X-CSRF-Token"), "csrf-fake-token");
  // The refresh's cookie serves the web API calls from then on.
  EXPECT_THAT(FakeDxtradeServer::header(refreshes[1], "Cookie").value_or(""), HasSubstr("AWSALB=refreshed-1"));
  ASSERT_TRUE(s.session.handle->request_order_history(0, 1));
  EXPECT_THAT(FakeDxtradeServer::header(fake.requests("POST", "/api/orders/historyToOrders").at(0), "Cookie").value_or(""),
              HasSubstr("AWSALB=refreshed-1"));

  // Keep-alive texts, each at least an interval after the one before.
  const auto keepalives =
      fake.wait_for([](const Json& r) { return r["kind"] == "ws_recv" && r["data"] == "X"; }, 3, 10s);
  ASSERT_EQ(keepalives.size(), 3u);
  for (std::size_t i = 0; i < keepalives.size(); ++i) {
    EXPECT_GE(keepalives[i]["t"].get<double>() - s.started_at, 0.4 * static_cast<double>(i + 1));
  }

  // Nothing but heartbeats reached the events.
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.heartbeats >= 3; });
  EXPECT_TRUE(got.events.empty());
  EXPECT_GE(got.heartbeats, 3);
  drop(s.stream.events);
  s.stream.worker.join();
}

TEST(DxtradeStream, RefreshAnsweredWithAnErrorStillMergesItsCookies) {
  FakeDxtradeServer fake(Json{{"routes", {{"GET /api/users/settings",
                                       {{"status", 500}, {"body", "down"}, {"cookies", {"AWSALB=after-500; Path=/"}}}}}}});
  testing::internal::CaptureStderr();
  Started s = start(fake);
  // The second refresh goes out with what the first one's error reply set.
  const auto refreshes = fake.wait_for(
      [](const Json& r) { return r["kind"] == "http" && r["path"] == "/api/users/settings"; }, 2, 10s);
  drop(s.stream.events);
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_THAT(FakeDxtradeServer::header(refreshes[1], "Cookie").value_or(""), HasSubstr("AWSALB=after-500"));
  EXPECT_THAT(err, HasSubstr("[ws] HTTP session refresh FAILED: HTTP 500 (cookies updated: true)\n"));
}

TEST(DxtradeStream, ServerCloseEndsTheStream) {
  FakeDxtradeServer fake;
  Started s = start(fake);
  testing::internal::CaptureStderr();
  fake.push(Json::array({Json{{"ping", "are-you-there"}}}));
  EXPECT_EQ(fake.wait_for([](const Json& r) { return r["kind"] == "ws_pong"; }).at(0)["data"], "are-you-there");
  fake.push(Json::array({message("QUOTE", Json::array()), Json{{"close", 4000}, {"reason", "replaced"}}}));
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; });
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.closed);
  EXPECT_THAT(err, HasSubstr("[ws] Server sent Close frame \u2014 stream ending\n"));
  EXPECT_TRUE(of_kind<BrokerEvent::Ended>(got).empty());  // the server's own close needs no cause
}

// A connection reset (a server, proxy or network that tore it down) is not told as a
// server that closed the channel: the channel's last event names the reset.
class DxtradeStreamReset : public ::testing::TestWithParam<bool> {};

TEST_P(DxtradeStreamReset, EndsTheStreamWithTheResetAsItsCause) {
  FakeDxtradeServer fake(Json::object(), GetParam());
  Started s = start(fake);
  testing::internal::CaptureStderr();
  fake.reset_push();
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; });
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.closed);
  const auto ended = of_kind<BrokerEvent::Ended>(got);
  ASSERT_EQ(ended.size(), 1u) << err;
  EXPECT_EQ(ended[0].cause, "connection reset");
  EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): the connection was lost: Connection reset by peer\n"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DxtradeStreamReset, ::testing::Values(false, true), [](const auto& param_info) {
  return param_info.param ? std::string("Tls") : std::string("Plain");
});

// Many TLS servers send their Close and then drop TCP without a TLS close_notify: the Close
// already read says how the channel ended.
TEST(DxtradeStream, ServerCloseWithoutTlsShutdownIsStillAServerClose) {
  FakeDxtradeServer fake(Json::object(), true);
  Started s = start(fake);
  testing::internal::CaptureStderr();
  fake.push(Json::array({Json{{"close", 1001}, {"reason", "going away"}, {"cut", true}}}));
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; });
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.closed);
  EXPECT_THAT(err, HasSubstr("[ws] Server sent Close frame \u2014 stream ending\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("Stream error")));
}

// A message over the size limit is refused on this side: the channel's last event says so.
TEST(DxtradeStream, AMessageOverTheSizeLimitEndsTheStreamWithItsCause) {
  FakeDxtradeServer fake;
  Started s = start(fake);
  testing::internal::CaptureStderr();
  fake.push(Json::array({Json{{"big_text", 16 * 1024 * 1024 + 1}}}));
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; });
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.closed);
  const auto ended = of_kind<BrokerEvent::Ended>(got);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].cause, "push channel closed by this program: a message was larger than 16777216 bytes");
  EXPECT_TRUE(std::holds_alternative<BrokerEvent::Ended>(got.events.back().value));
  EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): a message was larger than 16777216 bytes\n"));
}

// A server that stops answering altogether (not even a Pong) while the connection stays up
// ends the stream with a cause that says so, not as a server that closed the channel.
TEST(DxtradeStream, AServerThatStopsAnsweringEndsTheStreamAsNotResponding) {
  FakeDxtradeServer fake;
  dx::Timings timings = fast_timings();
  timings.liveness_ping_after = 300ms;
  timings.liveness_give_up = 2s;
  Started s = start(fake, timings);
  // While the server answers the pings, a quiet channel stays up well past the limit.
  const auto alive = collect(s.stream.events, [](const Collected& c) { return c.heartbeats >= 40; });
  ASSERT_FALSE(alive.closed);
  ASSERT_GE(alive.heartbeats, 40);
  testing::internal::CaptureStderr();
  fake.silence_push();
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; }, 20s);
  drop(s.stream.events);  // a stream still up ends at its next send
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.closed);
  const auto ended = of_kind<BrokerEvent::Ended>(got);
  ASSERT_EQ(ended.size(), 1u) << err;
  EXPECT_EQ(ended[0].cause, "server not responding");
  EXPECT_TRUE(std::holds_alternative<BrokerEvent::Ended>(got.events.back().value));
  EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): "));
}

TEST(DxtradeStream, BrokenConnectionEndsTheStream) {
  FakeDxtradeServer fake;
  Started s = start(fake);
  testing::internal::CaptureStderr();
  fake.drop_push();
  const auto got = collect(s.stream.events, [](const Collected& c) { return c.closed; });
  s.stream.worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.closed);
  EXPECT_THAT(err, HasSubstr("[ws] Stream error (closing): "));
}

}  // namespace
