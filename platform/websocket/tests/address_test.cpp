#include "platform/websocket/address.h"
#include "platform/websocket/options.h"

#include <gtest/gtest.h>

namespace {

namespace ws = kestrova_platform::websocket;

TEST(Address, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.com/api/ws/l2?api_key=k", true, "relay.example.com", 443, "relay.example.com",
       "/api/ws/l2?api_key=k"},
      {"ws://127.0.0.1:8080/client/connector", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/client/connector"},
      {"WSS://Host:9/", true, "Host", 9, "Host:9", "/"},
      {"ws://h", false, "h", 80, "h", "/"},
      {"ws://h?x=1#frag", false, "h", 80, "h", "/?x=1"},
      {"wss://[::1]:4433/p", true, "::1", 4433, "[::1]:4433", "/p"},
  };
  for (const auto& c : cases) {
    auto a = ws::parse_address(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().text;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->authority, c.authority) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
}

TEST(Address, RefusesWhatItCannotConnectTo) {
  for (const char* url : {"https://h/", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/", "ws://h:x/", "ws://u:p@h/",
                          "ws://h h/", "ws://[::1/", "ws://h/a b", "ws://h:/"}) {
    auto a = ws::parse_address(url);
    ASSERT_FALSE(a) << url;
    EXPECT_EQ(a.error().kind, ws::WsErrorKind::InvalidRequest) << url;
  }
  // The refusal never repeats the query.
  auto a = ws::parse_address("ftp://h/p?api_key=secret");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text.find("secret"), std::string::npos);
}

TEST(Address, AppendsAPercentEncodedQueryValue) {
  EXPECT_EQ(ws::append_query_value("wss://h/api/ws/l2", "api_key", "k"), "wss://h/api/ws/l2?api_key=k");
  EXPECT_EQ(ws::append_query_value("wss://h/p?x=1", "api_key", "a+b/c=d&e f"),
            "wss://h/p?x=1&api_key=a%2Bb%2Fc%3Dd%26e%20f");
  EXPECT_EQ(ws::append_query_value("wss://h/p", "api_key", ""), "wss://h/p?api_key=");
}

TEST(Address, LeavesOutANamedQueryValue) {
  EXPECT_EQ(ws::redact_query_value("wss://h/p?api_key=s3cr%2Bt", "api_key"), "wss://h/p?api_key=");
  EXPECT_EQ(ws::redact_query_value("wss://h/p?x=1&api_key=s&y=2#f", "api_key"), "wss://h/p?x=1&api_key=&y=2#f");
  EXPECT_EQ(ws::redact_query_value("wss://h/p?api_key=a&api_key=b", "api_key"), "wss://h/p?api_key=&api_key=");
  EXPECT_EQ(ws::redact_query_value("wss://h/p?my_api_key=v", "api_key"), "wss://h/p?my_api_key=v");
  EXPECT_EQ(ws::redact_query_value("wss://h/p", "api_key"), "wss://h/p");
}

TEST(Address, OriginOfARedirectsLocation) {
  const auto from = ws::parse_address("wss://trade.example:8443/client/connector?k=v");
  ASSERT_TRUE(from);
  EXPECT_EQ(ws::location_origin(*from, "/elsewhere?token=t"), "wss://trade.example:8443");
  EXPECT_EQ(ws::location_origin(*from, "HTTPS://User:Pw@Other.Example/x?token=t"), "https://other.example:443");
  EXPECT_EQ(ws::location_origin(*from, "http://[::1]/x"), "http://[::1]:80");
  EXPECT_EQ(ws::location_origin(*from, "ws://h:81#f"), "ws://h:81");
  EXPECT_EQ(ws::location_origin(*ws::parse_address("ws://[::1]:9/"), "x?y=://z"), "ws://[::1]:9");
}

TEST(RequestHeaders, RefusesLineBreaksAndTheClientsOwnHeaders) {
  using ws::check_request_headers;
  EXPECT_FALSE(check_request_headers({{"Cookie", ""}, {"Origin", "https://h"}, {"Host", "h:1"}}));
  for (const ws::Header& bad : std::vector<ws::Header>{{"Cookie", "a=b\r\nX: 1"},
                                                       {"Bad Name", "v"},
                                                       {"", "v"},
                                                       {"Sec-WebSocket-Key", "abc"},
                                                       {"connection", "Upgrade"}}) {
    auto error = check_request_headers({bad});
    ASSERT_TRUE(error) << bad.name;
    EXPECT_EQ(error->kind, ws::WsErrorKind::InvalidRequest);
  }
}

}  // namespace
