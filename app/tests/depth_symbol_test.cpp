#include "app/src/depth/symbol.h"

#include "depthwatch/src/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrova2::l2_cmds {
namespace {

TEST(DepthSymbol, TrimmedAndUpperCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  aapl  ", "AAPL"},
      {"msft", "MSFT"},
      {"Brk.b", "BRK.B"},
      {"\t\n\v\f\r ibm \u00a0\u2003\u3000\u0085", "IBM"},  // Unicode white space at both ends
      {"a b", "A B"},                                        // inside stays
      {"stra\u00dfe", "STRASSE"},                            // full mapping: one letter becomes two
      {"\uFB01x", "FIX"},
      {"\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"\u200bx", "\u200bX"},  // a zero-width space is not white space
  };
  for (const auto& [given, wanted] : cases) {
    auto result = normalize_symbol(given);
    ASSERT_TRUE(result.has_value()) << given;
    EXPECT_EQ(*result, wanted) << given;
  }
}

TEST(DepthSymbol, SameInEveryLocale) {
  // Under a Turkish locale a locale-aware upper case turns "i" into a dotted capital. The
  // locale is compiled into a folder of the test's own when the system has none.
  const char* turkish = std::setlocale(LC_ALL, "tr_TR.UTF-8");
  if (turkish == nullptr) {
    const auto dir = std::filesystem::temp_directory_path() / ("kestrova-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string command =
        "localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", dir.c_str(), 1);
      turkish = std::setlocale(LC_ALL, "tr_TR.UTF-8");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // the loaded locale stays mapped
  }
  if (turkish == nullptr) GTEST_SKIP() << "no Turkish locale available";
  auto result = normalize_symbol("ibm");
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "IBM");
}

TEST(DepthSymbol, Refusals) {
  for (const std::string given : {"", "   ", "\t\u3000\n"}) {
    auto result = normalize_symbol(given);
    ASSERT_FALSE(result.has_value()) << given;
    EXPECT_EQ(result.error(), "Symbol cannot be empty");
  }
  auto bad = normalize_symbol("AA\xffPL");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Symbol is not valid UTF-8");
}

TEST(DepthRows, FloorAndCeiling) {
  // The rows a session stores: at least 10 and at most what the page offers (30).
  const std::vector<std::pair<std::uint64_t, std::int32_t>> cases = {
      {0, 10}, {5, 10}, {9, 10}, {10, 10}, {25, 25}, {30, 30}, {31, 30}, {50, 30}, {4294967306ull, 30},
  };
  for (const auto& [requested, stored] : cases) {
    EXPECT_EQ(depthwatch::config::clamp_depth_rows(requested), stored) << requested;
  }
}

}  // namespace
}  // namespace kestrova2::l2_cmds
