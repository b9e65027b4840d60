// The asynchronous face against the fake gateway: contract details as one awaitable
// request, and a subscription whose consumer stops reading holding the connection's reading
// back until it is released.
#include "platform/runtime/runtime.h"
#include "platform/tws/async_client.h"
#include "platform/tws/protocol.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace kestrova_platform::tws {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace rt = kestrova_platform::runtime;

ConnectOptions options_for(const kestrova_test::FakeTwsGateway& gw, std::chrono::milliseconds request = 5s) {
  ConnectOptions o;
  o.address = gw.address();
  o.client_id = 7;
  o.timings.connect = 5s;
  o.timings.handshake = 5s;
  o.timings.request = request;
  return o;
}

using Details = std::expected<std::vector<ContractDetails>, TwsError>;

rt::JoinHandle<Details> fetch_details(rt::Runtime& runtime, std::shared_ptr<TwsClient> client, const char* symbol) {
  return runtime.spawn([client, symbol]() -> rt::Task<Details> {
    auto fetching = async_contract_details(client, Contract::stock(symbol));
    co_return co_await std::move(fetching);
  });
}

TEST(AsyncClient, ContractDetailsEndWithTheMarkerTheGatewaysErrorOrTheTimeLimit) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  const Json contracts{{"AAPL", {{{"symbol", "AAPL"}, {"long_name", "APPLE INC"}, {"industry", "Technology"}},
                                 {{"symbol", "AAPL"}, {"long_name", "APPLE INC (2)"}}}}};
  kestrova_test::FakeTwsGateway gw(kMaxServerVersion, Json{{"contracts", contracts}});
  auto client = TwsClient::connect(options_for(gw));
  ASSERT_TRUE(client) << client.error().text;

  auto found = fetch_details(runtime, *client, "AAPL").blocking_join();
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 2U);
  EXPECT_EQ((**found)[0].long_name, "APPLE INC");
  EXPECT_EQ((**found)[0].industry, "Technology");

  auto unknown = fetch_details(runtime, *client, "NOPE").blocking_join();
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().kind, TwsErrorKind::Gateway);
  EXPECT_EQ(unknown->error().text, "TWS error 200: No security definition has been found for the request");

  kestrova_test::FakeTwsGateway silent(kMaxServerVersion, Json{{"silent", {9}}});
  auto slow = TwsClient::connect(options_for(silent, 100ms));
  ASSERT_TRUE(slow) << slow.error().text;
  auto late = fetch_details(runtime, *slow, "AAPL").blocking_join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().kind, TwsErrorKind::Timeout);
}

TEST(AsyncClient, AnUnreadSubscriptionHoldsTheReadingBackUntilReleased) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  Json rows = Json::array();
  for (int i = 0; i < 10; ++i) {
    rows.push_back({{"position", i}, {"market_maker", "NSDQ"}, {"operation", 0}, {"side", 1}, {"price", 10.0},
                    {"size", "1"}});
  }
  const Json contracts{{"AAPL", {{{"symbol", "AAPL"}, {"long_name", "APPLE INC"}}}}};
  kestrova_test::FakeTwsGateway gw(kMaxServerVersion,
                                   Json{{"depth_rows", rows}, {"depth_repeat", 500}, {"contracts", contracts}});
  auto connected = TwsClient::connect(options_for(gw));
  ASSERT_TRUE(connected) << connected.error().text;
  std::shared_ptr<TwsClient> client = *connected;

  auto opened = async_market_depth(client, Contract::stock("AAPL"), 10, true);
  ASSERT_TRUE(opened) << opened.error().text;
  std::optional<AsyncSubscription> depth(std::move(*opened));
  // 5000 rows: the buffer fills and the reader waits for its consumer.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (depth->buffered() < kAsyncStreamCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(depth->buffered(), kAsyncStreamCapacity);

  auto details = fetch_details(runtime, client, "AAPL");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(details.is_finished());  // its answer is behind the rows nobody reads

  // The subscription's first messages are the rows in order.
  auto first = runtime.block_on([&]() -> rt::Task<std::expected<Message, TwsError>> {
    auto next = depth->next();
    co_return co_await std::move(next);
  });
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(std::holds_alternative<MarketDepth>(**first));
  EXPECT_EQ(std::get<MarketDepth>(**first).position, 0);
  EXPECT_EQ(std::get<MarketDepth>(**first).market_maker, "NSDQ");

  const int req_id = depth->id();
  depth.reset();  // the reading goes on; the request is cancelled
  auto answered = details.blocking_join();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->at(0).long_name, "APPLE INC");
  const auto cancels = gw.wait_for(11);
  ASSERT_EQ(cancels.size(), 1U);
  EXPECT_EQ(cancels[0]["parsed"]["reqId"], std::to_string(req_id));
  EXPECT_TRUE(client->is_connected());
}

}  // namespace
}  // namespace kestrova_platform::tws
