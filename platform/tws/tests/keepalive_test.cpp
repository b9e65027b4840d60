// The gateway connection's TCP keep-alive, read back from the kernel after a real connect:
// a gateway that goes silent without closing (host suspended, NAT entry dropped) must end
// the connection within about 30 s, as any other loss does.
#include "platform/net/tests/keepalive_probe.h"
#include "platform/tws/client.h"
#include "platform/tws/protocol.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>

namespace kestrova_platform::tws {
namespace {

using namespace std::chrono_literals;

TEST(ClientConnect, TurnsOnTcpKeepAlive) {
  kestrova_test::FakeTwsGateway gateway(kMaxServerVersion,
                                        nlohmann::json{{"accounts", {"DU111"}}, {"next_valid_id", 1}});
  ConnectOptions options;
  options.address = gateway.address();
  options.client_id = 7;
  options.timings.connect = 5s;
  options.timings.handshake = 5s;
  auto client = TwsClient::connect(options);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(kestrova_test::keepalive_of_sockets_to(gateway.port()),
            std::vector<kestrova_test::KeepAliveSettings>{kestrova_test::kProgramKeepAlive});
}

}  // namespace
}  // namespace kestrova_platform::tws
