// The probe of a quiet connection: a gateway that hangs with its socket open (keep-alive
// sees nothing wrong) ends the connection as lost, a quiet but live one does not, and a
// write the hung gateway never takes in does not block for ever.
#include "platform/tws/client.h"
#include "platform/tws/protocol.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace kestrova_platform::tws {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

ConnectOptions probed(const kestrova_test::FakeTwsGateway& gw, std::chrono::milliseconds idle,
                      std::chrono::milliseconds answer) {
  ConnectOptions o;
  o.address = gw.address();
  o.client_id = 2001;
  o.timings.connect = 5s;
  o.timings.handshake = 5s;
  o.timings.request = 30s;  // far beyond the test: only the probe may end a wait
  o.timings.liveness_idle = idle;
  o.timings.liveness_answer = answer;
  return o;
}

const Json kScenario{{"accounts", {"DU111"}}, {"next_valid_id", 100}};

TEST(ClientLiveness, AQuietGatewayIsAskedForItsTimeAndStays) {
  kestrova_test::FakeTwsGateway gw(kMaxServerVersion, kScenario);
  auto client = TwsClient::connect(probed(gw, 100ms, 3s));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  // Three probes answered in a row: the connection outlived several quiet spells.
  const auto probes = gw.wait_for(49, 3);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes.front()["fields"], (Json{"49", "1"}));
  EXPECT_TRUE((*client)->is_connected());
  EXPECT_FALSE((*client)->peer_unresponsive());
  EXPECT_TRUE((*client)->positions().complete());
}

TEST(ClientLiveness, AHungGatewayEndsTheConnectionAndReleasesEveryWaiter) {
  struct Case {
    const char* what;
    Json scenario;
    bool freeze;
  };
  auto hangs_on_positions = kScenario;
  hangs_on_positions["hang_on"] = Json::array({61});
  const Case cases[] = {{"stops answering", hangs_on_positions, false}, {"process stopped", kScenario, true}};
  for (const auto& k : cases) {
    kestrova_test::FakeTwsGateway gw(kMaxServerVersion, k.scenario);
    auto client = TwsClient::connect(probed(gw, 200ms, 1s));
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto c = *client;
    auto updates = c->order_updates();
    ASSERT_TRUE(updates.has_value());
    if (k.freeze) gw.freeze();
    const auto started = Clock::now();
    auto positions = std::async(std::launch::async, [c] { return c->positions(); });
    const auto ended = positions.get();
    ASSERT_FALSE(ended.complete()) << k.what;
    EXPECT_EQ(ended.error->kind, TwsErrorKind::Disconnected) << k.what;
    EXPECT_EQ(ended.error->text, "disconnected: TWS/Gateway not responding (no answer within 1000 ms)") << k.what;
    EXPECT_LT(Clock::now() - started, 5s) << k.what;
    EXPECT_FALSE(c->is_connected());
    EXPECT_TRUE(c->peer_unresponsive());
    EXPECT_EQ(updates->next(5s).error().text, ended.error->text);
    if (k.freeze) gw.thaw();
  }
}

TEST(ClientLiveness, AGatewayThatClosesIsNoHungOne) {
  kestrova_test::FakeTwsGateway gw(kMaxServerVersion, kScenario);
  auto client = TwsClient::connect(probed(gw, 200ms, 3s));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates.has_value());
  gw.hang_up();
  const auto end = updates->next(5s);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text, "disconnected: connection closed by TWS/Gateway");
  EXPECT_FALSE((*client)->peer_unresponsive());
}

TEST(ClientLiveness, AWriteTheHungGatewayNeverTakesInFailsInsteadOfBlocking) {
  kestrova_test::FakeTwsGateway gw(kMaxServerVersion, kScenario);
  // The probe waits long here: only the stuck write may end the connection.
  auto client = TwsClient::connect(probed(gw, 60s, 300ms));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto c = *client;
  gw.freeze();
  Order order;
  order.action = "BUY";
  order.total_quantity = 1;
  order.order_type = "MKT";
  order.order_ref = std::string(1 << 20, 'x');  // a megabyte a write: the socket buffers fill soon
  std::expected<Subscription, TwsError> sent = std::unexpected(TwsError{});
  const auto started = Clock::now();
  for (int i = 0; i < 200; ++i) {
    sent = c->place_order(c->next_order_id(), Contract::stock("AAPL"), order);
    if (!sent) break;
  }
  ASSERT_FALSE(sent.has_value()) << "every write was taken in";
  EXPECT_EQ(sent.error().text, "disconnected: TWS/Gateway not responding");
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_TRUE(c->peer_unresponsive());
  const auto deadline = Clock::now() + 5s;
  while (c->is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(c->is_connected());
  gw.thaw();
}

}  // namespace
}  // namespace kestrova_platform::tws
