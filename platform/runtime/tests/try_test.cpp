#include "platform/runtime/try.h"

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace rt = kestrova_platform::runtime;

namespace {

struct Failure {
  int code = 0;
};
// A wider error type the narrower one converts to, as a layer's error wraps a library's.
struct Wrapped {
  Wrapped(Failure f) : code(f.code + 1000) {}  // NOLINT: converting on purpose
  int code = 0;
};

std::expected<std::string, Failure> text(bool ok) {
  if (!ok) return std::unexpected(Failure{7});
  return std::string(40, 'x');  // beyond the small-string buffer: a move must keep it
}
std::expected<void, Failure> check(bool ok) {
  if (!ok) return std::unexpected(Failure{8});
  return {};
}
std::expected<std::unique_ptr<int>, Failure> owned(bool ok) {
  if (!ok) return std::unexpected(Failure{9});
  return std::make_unique<int>(42);
}

std::expected<std::size_t, Wrapped> plain(bool text_ok, bool check_ok, std::vector<int>& reached) {
  auto value = TRY(text(text_ok));
  reached.push_back(1);
  TRY(check(check_ok));
  reached.push_back(2);
  const auto pointer = TRY(owned(true));  // move-only values come out moved
  return value.size() + static_cast<std::size_t>(*pointer);
}

TEST(Try, ReturnsTheFirstErrorAndStopsThere) {
  std::vector<int> reached;
  EXPECT_EQ(plain(true, true, reached), 82u);
  EXPECT_EQ(reached, (std::vector<int>{1, 2}));

  reached.clear();
  EXPECT_EQ(plain(false, true, reached).error().code, 1007);
  EXPECT_TRUE(reached.empty());

  reached.clear();
  EXPECT_EQ(plain(true, false, reached).error().code, 1008);
  EXPECT_EQ(reached, (std::vector<int>{1}));
}

rt::Task<std::expected<std::string, Failure>> fetch(bool ok) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return text(ok);
}
rt::Task<std::expected<void, Failure>> send(bool ok) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return check(ok);
}

rt::Task<std::expected<std::size_t, Wrapped>> session(bool fetch_ok, bool send_ok, std::vector<int>& reached) {
  CO_TRY_ASSIGN(auto first, co_await fetch(fetch_ok));
  reached.push_back(1);
  CO_TRY(co_await send(send_ok));
  reached.push_back(2);
  std::string second;
  CO_TRY_ASSIGN(second, co_await fetch(true));  // into an existing variable
  co_return first.size() + second.size();
}

TEST(Try, CoroutineFormsCoReturnTheFirstError) {
  rt::Runtime runtime{rt::testing::test_options(2)};
  struct Case {
    bool fetch_ok;
    bool send_ok;
    std::expected<std::size_t, int> result;  // the error as its code
    std::vector<int> reached;
  };
  const std::vector<Case> cases{
      {true, true, 80u, {1, 2}},
      {false, true, std::unexpected(1007), {}},
      {true, false, std::unexpected(1008), {1}},
  };
  for (const auto& c : cases) {
    std::vector<int> reached;
    auto joined = runtime.spawn(session(c.fetch_ok, c.send_ok, reached)).blocking_join();
    ASSERT_TRUE(joined.has_value());
    if (c.result) {
      EXPECT_EQ(**joined, *c.result);
    } else {
      EXPECT_EQ(joined->error().code, c.result.error());
    }
    EXPECT_EQ(reached, c.reached);
  }
}

}  // namespace
