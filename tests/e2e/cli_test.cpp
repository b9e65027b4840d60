// The real program's command line: help and malformed input end it before anything
// else runs. No display is offered, so a start-up by mistake fails instead of opening a
// window.
#include "tests/e2e/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kestrova_e2e;

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> in_stdout;  // every one must appear
  std::vector<std::string> in_stderr;
};

// Names the case in test listings (ctest test names stay stable).
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("kestrova2-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
};

TEST_P(CommandLine, ExitsWithItsCodeAndWritesOnlyWhereExpected) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv{KESTROVA2_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const EnvChanges env{{"HOME", home_.string()},
                       {"XDG_CONFIG_HOME", std::nullopt},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"NO_COLOR", "1"}};
  RunResult r = run(argv, env, 20s, home_.string());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  for (const auto& text : c.in_stdout) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  for (const auto& text : c.in_stderr) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  if (c.in_stdout.empty()) {
    EXPECT_EQ(r.out, "");  // no start-up line: nothing started
  }
  if (c.in_stderr.empty()) {
    EXPECT_EQ(r.err, "");
  }
  // Nothing was read or written on the way: no settings folder, no debug log.
  EXPECT_TRUE(std::filesystem::is_empty(home_)) << "the program left files in its HOME";
}

const std::vector<std::string> kHelp = {"Brisklane Trader 2 — Combined Trading + L2", "Usage: kestrova2",
                                        "-h,--help", "-d,--debug", "Enable debug logging to stderr"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        // A malformed command line: the parser's message, then the usage.
        CliCase{"unknown_option", {"--bogus"}, 2, {}, {"--bogus", "Usage: kestrova2", "-d,--debug"}},
        CliCase{"unknown_short_option", {"-x"}, 2, {}, {"-x", "Usage: kestrova2"}},
        CliCase{"positional_argument", {"extra"}, 2, {}, {"extra", "Usage: kestrova2"}},
        // The switch takes no value.
        CliCase{"switch_with_value", {"--debug=1"}, 2, {}, {"disallowed flag override", "Usage: kestrova2"}},
        CliCase{"long_help", {"--help"}, 0, kHelp, {}},
        CliCase{"short_help", {"-h"}, 0, kHelp, {}},
        CliCase{"help_wins_over_debug", {"-d", "--help"}, 0, kHelp, {}}),
    [](const ::testing::TestParamInfo<CliCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
