// The DXtrade cookie jar and the request header sets.
#include "core/src/debug.h"
#include "core/src/dxtrade/cookies.h"
#include "core/src/dxtrade/headers.h"
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kestrova_core::dxtrade::auth::CookieJar;
using kestrova_core::dxtrade::auth::Headers;
using kestrova_platform::http::Header;
using kestrova_platform::http::Response;
namespace auth = kestrova_core::dxtrade::auth;

Response reply_setting(std::vector<std::string> cookies) {
  Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "application/json"});
  for (auto& c : cookies) r.headers.push_back({"Set-Cookie", std::move(c)});
  return r;
}

TEST(CookieJar, MergesEachSetCookieHeaderAsTabled) {
  struct Case {
    const char* header;
    bool stored;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"JSESSIONID=abc123; Path=/; HttpOnly; Secure", true, "JSESSIONID", "abc123"},
      {"  spaced name \t=  spaced value  ; Path=/", true, "spaced name", "spaced value"},
      {"token=a=b==; Max-Age=60", true, "token", "a=b=="},
      {"empty=; Path=/", true, "empty", ""},
      {"=no-name", true, "", "no-name"},
      {"bare", false, "", ""},
      {"no-equals; Path=/x=y", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    EXPECT_EQ(jar.merge_set_cookie(c.header), c.stored) << c.header;
    if (c.stored) {
      EXPECT_EQ(jar.size(), 1u) << c.header;
      EXPECT_EQ(jar.value(c.name), std::optional<std::string>(c.value)) << c.header;
      EXPECT_EQ(jar.to_header_string(), std::string(c.name) + "=" + c.value) << c.header;
    } else {
      EXPECT_TRUE(jar.empty()) << c.header;
    }
  }
}

TEST(CookieJar, DropsACookieThatWouldBreakEveryRequestAndKeepsTheOthers) {
  kestrova_core::debug::DEBUG_ENABLED.store(true);
  testing::internal::CaptureStderr();
  CookieJar jar;
  const std::string with_nul("nul=a\0b; Path=/", 15);
  Response reply = reply_setting({"good=1", "cr=se\rcret-1", "lf=se\ncret-2; Path=/", with_nul, "na\rme=v", "also=2"});
  EXPECT_EQ(jar.merge_from_response(reply), 6u);
  const std::string err = testing::internal::GetCapturedStderr();
  kestrova_core::debug::DEBUG_ENABLED.store(false);
  EXPECT_EQ(jar.to_header_string(), "also=2; good=1");
  EXPECT_TRUE(kestrova_platform::http::detail::valid_header({"Cookie", jar.to_header_string()}));
  for (const char* line : {"[auth] Cookie \"cr\" dropped: it holds a CR, LF or NUL byte\n",
                           "[auth] Cookie \"lf\" dropped", "[auth] Cookie \"nul\" dropped",
                           "[auth] Cookie \"na\\rme\" dropped"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  }
  EXPECT_EQ(err.find("cret"), std::string::npos) << err;  // never a value
}

TEST(CookieJar, ReadsEverySetCookieOfAReplyAndKeepsTheLaterValue) {
  CookieJar jar;
  Response reply = reply_setting({"a=1; Path=/", "b=2", "ignored", "a=3"});
  reply.headers.push_back({"set-cookie", "c=4"});
  reply.headers.push_back({"SET-COOKIE", "d=5"});
  EXPECT_EQ(jar.merge_from_response(reply), 6u);
  EXPECT_EQ(jar.value("a"), "3");
  EXPECT_EQ(jar.size(), 4u);

  // A later reply overwrites; the name appears once in the header text.
  jar.merge_from_response(reply_setting({"b=22"}));
  const std::string text = jar.to_header_string();
  EXPECT_NE(text.find("b=22"), std::string::npos);
  EXPECT_EQ(text.find("b=2;"), std::string::npos);
  EXPECT_EQ(text.find("b="), text.rfind("b="));
  EXPECT_EQ(jar.merge_from_response(Response{}), 0u);
}

TEST(CookieJar, HeaderTextJoinsEntriesWithSemicolonAndSpace) {
  CookieJar jar;
  EXPECT_EQ(jar.to_header_string(), "");
  jar.merge_from_response(reply_setting({"x=1", "y=2", "z=3"}));
  const std::string text = jar.to_header_string();
  EXPECT_EQ(text.size(), std::string("x=1; y=2; z=3").size());
  for (const char* part : {"x=1", "y=2", "z=3"}) EXPECT_NE(text.find(part), std::string::npos);
  EXPECT_EQ(text.find(";;"), std::string::npos);
}

TEST(CookieNames, ListsNamesOnlyNeverValues) {
  struct Case {
    const char* text;
    const char* names;
  };
  const Case cases[] = {
      {"", R"([""])"},
      {"JSESSIONID=secret-value", R"(["JSESSIONID"])"},
      {"a=1; b=x=y; c", R"(["a", "b", "c"])"},
      {"a=1;b=2", R"(["a"])"},
      {"we\"ird=1", R"(["we\"ird"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::cookie_name_list(c.text), c.names) << c.text;

  CookieJar empty;
  EXPECT_EQ(auth::cookie_keys_line(empty), R"([sls] Cookie keys: [""] (len=0))");
  CookieJar jar;
  jar.merge_from_response(reply_setting({"SESSION=top-secret-value"}));
  const std::string line = auth::cookie_keys_line(jar);
  EXPECT_EQ(line, R"([sls] Cookie keys: ["SESSION"] (len=24))");
  EXPECT_EQ(line.find("top-secret"), std::string::npos);
}

TEST(SharedCookieJar, ServesSeveralThreadsAndHoldsTheLockForAWholeOperation) {
  auth::SharedCookieJar shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 200; ++i) {
        shared.merge_from_response(reply_setting({"t" + std::to_string(t) + "=" + std::to_string(i)}));
        (void)shared.header_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.with_lock([](CookieJar& jar) { return jar.size(); }), 4u);
  EXPECT_EQ(shared.with_lock([](CookieJar& jar) { return jar.value("t3"); }), "199");
}

const char* const kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

TEST(HeaderSets, DocumentHeaders) {
  const Headers expected{
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", kSecChUa},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
  EXPECT_EQ(auth::document_headers(), expected);
  EXPECT_EQ(std::string(kSecChUa).size(), 65u);
}

TEST(HeaderSets, ApiLoginAndSwitchHeaders) {
  const std::string base = "https://trade.example.com";
  const Headers api = auth::api_headers(base, "tok", "0f8e-track", "JSESSIONID=s");
  const Headers expected{
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", "tok"},
      {"X-Atmosphere-tracking-id", "0f8e-track"},
      {"Sec-CH-UA", kSecChUa},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", "JSESSIONID=s"},
  };
  EXPECT_EQ(api, expected);

  // The switch: the API headers without the tracking id, in the same order.
  Headers without_tracking = expected;
  without_tracking.erase(without_tracking.begin() + 6);
  EXPECT_EQ(auth::switch_headers(base, "tok", "JSESSIONID=s"), without_tracking);

  // The login: no page token and no tracking id.
  Headers login = without_tracking;
  login.erase(login.begin() + 5);
  EXPECT_EQ(auth::login_headers(base, "JSESSIONID=s"), login);
  EXPECT_EQ(login.size(), 14u);
}

TEST(HeaderSets, EmptyTokenTrackingIdAndCookiesAreSentEmpty) {
  const Headers api = auth::api_headers("http://h:1", "", "", "");
  ASSERT_EQ(api.size(), 16u);
  EXPECT_EQ(api[5], (Header{"X-CSRF-Token", ""}));
  EXPECT_EQ(api[6], (Header{"X-Atmosphere-tracking-id", ""}));
  EXPECT_EQ(api[15], (Header{"Cookie", ""}));
  EXPECT_EQ(auth::refresh_headers("", "", "")[2], (Header{"X-CSRF-Token", ""}));
}

TEST(HeaderSets, SettingsWriteAndRefreshHeaders) {
  EXPECT_EQ(auth::settings_write_headers("tok", "c=1"),
            (Headers{{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", "tok"}, {"Cookie", "c=1"}}));
  EXPECT_EQ(auth::refresh_headers("tok", "trk", "c=1"), (Headers{{"Accept", "application/json"},
                                                                  {"X-Requested-With", "XMLHttpRequest"},
                                                                  {"X-CSRF-Token", "tok"},
                                                                  {"X-Atmosphere-tracking-id", "trk"},
                                                                  {"Cookie", "c=1"},
                                                                  {"Sec-Fetch-Dest", "empty"},
                                                                  {"Sec-Fetch-Mode", "cors"},
                                                                  {"Sec-Fetch-Site", "same-origin"}}));
}

}  // namespace
