#include "platform/http/client.h"
#include "platform/http/text.h"

#include <gtest/gtest.h>

namespace {

using kestrova_platform::http::Header;
using kestrova_platform::http::Response;
namespace detail = kestrova_platform::http::detail;

TEST(HeaderLine, SplitsNameAndTrimmedValue) {
  struct Case {
    const char* line;
    std::optional<Header> expected;
  };
  const Case cases[] = {
      {"Set-Cookie: a=b; Path=/\r\n", Header{"Set-Cookie", "a=b; Path=/"}},
      {"X-Empty:   \r\n", Header{"X-Empty", ""}},
      {"Location:/next\n", Header{"Location", "/next"}},
      {"Odd: a: b\r\n", Header{"Odd", "a: b"}},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {": no name\r\n", std::nullopt},
      {"Bad Name: v\r\n", std::nullopt},
      {"no colon\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_header_line(c.line), c.expected) << c.line;
  }
}

TEST(HeaderLine, RefusesLineBreaksAndBadNames) {
  EXPECT_TRUE(detail::valid_header({"X-CSRF-Token", ""}));
  EXPECT_TRUE(detail::valid_header({"Sec-CH-UA", "\"Not(A:Brand\";v=\"99\""}));
  EXPECT_FALSE(detail::valid_header({"X", "a\r\nInjected: 1"}));
  EXPECT_FALSE(detail::valid_header({"X", std::string("a\0b", 3)}));
  EXPECT_FALSE(detail::valid_header({"", "v"}));
  EXPECT_FALSE(detail::valid_header({"Two Words", "v"}));
  EXPECT_FALSE(detail::valid_header({"Colon:", "v"}));
}

TEST(Response, FindsEveryValueOfANameWhateverItsCase) {
  Response r;
  r.headers = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}};
  const auto values = r.header_values("set-cookie");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "a=1");
  EXPECT_EQ(values[2], "c=3");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("Location"), std::nullopt);
}

TEST(Url, PercentEncodesAllButUnreservedBytes) {
  using kestrova_platform::http::percent_encode;
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b&c=d+e/f"), "a%20b%26c%3Dd%2Be%2Ff");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(Url, AddressWithoutQuery) {
  using kestrova_platform::http::without_query;
  EXPECT_EQ(without_query("https://h:1/p?api_key=s&x=1"), "https://h:1/p");
  EXPECT_EQ(without_query("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(without_query("https://h/p"), "https://h/p");
}

}  // namespace
