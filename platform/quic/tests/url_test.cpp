#include "platform/quic/url.h"

#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

namespace kestrova_platform::quic {
namespace {

TEST(QuicUrl, ParsesAddressesAndRefusesBadOnes) {
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    std::string host;
    std::uint16_t port;
    bool literal;
  };
  const std::vector<Case> cases{
      {"quic://127.0.0.1:4433", "", "127.0.0.1", 4433, true},
      {"quic://[::1]:4433", "", "::1", 4433, true},
      {"quic://relay.example.com:4433", "", "relay.example.com", 4433, false},
      {"quic://relay.example.com:+4433", "", "relay.example.com", 4433, false},
      {"quic://127.0.0.1:+4433", "", "127.0.0.1", 4433, false},  // not a socket address: resolved
      {"quic://relay.example.com:0", "", "relay.example.com", 0, false},
      {"quic://relay.example.com", "QUIC URL must include port: relay.example.com", "", 0, false},
      {"quic://relay.example.com:", "Invalid port '': cannot parse integer from empty string", "", 0, false},
      {"quic://relay.example.com:70000", "Invalid port '70000': number too large to fit in target type", "", 0,
       false},
      {"quic://relay.example.com:44a3", "Invalid port '44a3': invalid digit found in string", "", 0, false},
      {"quic://relay.example.com:+", "Invalid port '+': invalid digit found in string", "", 0, false},
      {"wss://relay.example.com:4433", "QUIC URL must start with quic://", "", 0, false},
      {"QUIC://relay.example.com:4433", "QUIC URL must start with quic://", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_quic_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->literal.has_value(), c.literal);
  }
}

TEST(QuicUrl, ResolvesLiteralsWithoutLookupAndNamesThroughTheResolver) {
  runtime::Runtime rt;
  auto v6 = rt.block_on(resolve_quic_url("quic://[::1]:4433"));
  ASSERT_TRUE(v6 && *v6) << (v6 ? v6->error() : v6.error().message);
  EXPECT_EQ((*v6)->server_name, "::1");
  EXPECT_EQ((*v6)->endpoint_text(), "[::1]:4433");

  auto plus = rt.block_on(resolve_quic_url("quic://127.0.0.1:+4433"));
  ASSERT_TRUE(plus && *plus);
  EXPECT_EQ((*plus)->server_name, "127.0.0.1");
  EXPECT_EQ((*plus)->endpoint_text(), "127.0.0.1:4433");

  auto name = rt.block_on(resolve_quic_url("quic://localhost:4433"));
  ASSERT_TRUE(name && *name);
  EXPECT_EQ((*name)->server_name, "localhost");
  EXPECT_TRUE((*name)->address.is_loopback());
}

}  // namespace
}  // namespace kestrova_platform::quic
