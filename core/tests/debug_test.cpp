/*
 * Tests the debug logger: the line format and its local time stamp, the switch that gates log
 * while log_always writes regardless, the path that can be set once, and how the log file is
 * opened, created and appended. The fixture's in_child runs each scenario in a forked child with
 * standard error sent to a file. The parent then compares that text, and the log file where one is
 * set, with the expected lines.
 */
#include "core/src/debug.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace debug = kestrova_core::debug;
using namespace std::chrono;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The switch and the path are process-wide and the path can be set only once, so each
// scenario runs in a forked child whose standard error goes to a file.
class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-debug-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `body` in a child; returns what it wrote to standard error.
  std::string in_child(const std::function<void()>& body) {
    // Removed first so text left by an earlier child cannot be read back if this child fails
    // before writing.
    const fs::path err = dir_ / "stderr.txt";
    fs::remove(err);
    // Flushing before fork keeps buffered error output from being written twice, once by each
    // process.
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // In the child, descriptor 2 is pointed at the file; exit code 99 marks a failed redirect.
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(99);
      // The child ends with _exit so no exit handlers or test teardown run in it; error output is
      // flushed by hand because _exit does not flush stdio buffers.
      body();
      std::fflush(stderr);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A non-zero exit, which bodies use to flag a failed check, fails the test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return file_text(err);
  }

  fs::path dir_;
};

// Local midnight-based helpers would hide a UTC/local mix-up; fixed zones show it.
TEST_F(DebugLog, LineFormatUsesLocalTimeAndCutsMilliseconds) {
  // 2025-03-07 14:05:09.042999 UTC
  const auto when = system_clock::time_point(seconds(1741356309)) + microseconds(42999);
  struct Case {
    const char* tz;
    const char* message;
    const char* line;
  };
  // Kathmandu is five hours forty-five ahead and New York five behind at that instant; .042999
  // prints as .042, so milliseconds are cut, not rounded; the message is written as given with one
  // newline added, even if it already ends in one or contains one.
  const Case cases[] = {
      {"UTC0", "hello", "[2025-03-07 14:05:09.042] hello\n"},
      {"Asia/Kathmandu", "[order] sent", "[2025-03-07 19:50:09.042] [order] sent\n"},
      {"America/New_York", "", "[2025-03-07 09:05:09.042] \n"},
      {"UTC0", "ends in newline\n", "[2025-03-07 14:05:09.042] ends in newline\n\n"},
      {"UTC0", "two\nlines", "[2025-03-07 14:05:09.042] two\nlines\n"},
  };
  for (const auto& c : cases) {
    const std::string out = in_child([&] {
      ::setenv("TZ", c.tz, 1);
      ::tzset();
      const std::string line = debug::format_line(when, c.message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    });
    EXPECT_EQ(out, c.line) << c.tz;
  }
  // Just below a whole second stays in that second.
  const std::string edge = in_child([&] {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // One nanosecond before a whole second must show .999 of the previous second, not round up
    // into the next.
    const std::string line = debug::format_line(system_clock::time_point(seconds(1741356309)) - nanoseconds(1), "x");
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  EXPECT_EQ(edge, "[2025-03-07 14:05:08.999] x\n");
}

TEST_F(DebugLog, WrittenLinesCarryTheCurrentLocalTime) {
  const std::string out = in_child([] {
    ::setenv("TZ", "Asia/Kathmandu", 1);  // +05:45 all year
    ::tzset();
    debug::log_always("now");
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3}\] now\n)")))
      << out;
  // Reads the stamp back as if it were UTC with timegm; taking off the fixed offset must land
  // within 5 seconds of now, which shows the stamp is local time.
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const std::time_t stamped_as_utc = ::timegm(&tm);
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(std::abs((stamped_as_utc - (5 * 3600 + 45 * 60)) - now), 5) << out;
}

TEST_F(DebugLog, SwitchDecidesForLogButNotForLogAlways) {
  const fs::path file = dir_ / "debug.log";
  const std::string out = in_child([&] {
    // Exit codes 8 and 7 mark setup failures; toggle_enabled returns the new state, so flipping
    // from on must give false.
    if (!debug::LOG_PATH.set(file.string())) ::_exit(8);
    debug::log("hidden");
    debug::log_always("always one");
    debug::DEBUG_ENABLED.store(true);
    debug::log("shown");
    if (debug::toggle_enabled()) ::_exit(7);
    debug::log("hidden again");
    debug::log_always("always two");
  });
  const std::regex lines(R"(\[[^\]]+\] always one\n\[[^\]]+\] shown\n\[[^\]]+\] always two\n)");
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
  // Every line goes to standard error and to the file alike.
  EXPECT_EQ(file_text(file), out);  // the same lines, byte for byte
}

TEST_F(DebugLog, SwitchOffWritesNothingAnywhere) {
  const fs::path file = dir_ / "debug.log";
  const std::string out = in_child([&] {
    // With the switch off, log writes neither to standard error nor to the file, and the file is
    // not created.
    debug::LOG_PATH.set(file.string());
    debug::log("nothing");
  });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DebugLog, PathIsSetOnlyOnce) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  in_child([&] {
    // Each check exits with its own code so the parent can tell which broke; the second set must
    // be refused and leave the first path in place.
    if (debug::LOG_PATH.get() != nullptr) ::_exit(3);
    if (!debug::LOG_PATH.set(first.string())) ::_exit(4);
    if (debug::LOG_PATH.set(second.string())) ::_exit(5);
    if (*debug::LOG_PATH.get() != first.string()) ::_exit(6);
    debug::log_always("line");
  });
  EXPECT_NE(file_text(first).find("] line\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(DebugLog, UnusableFilesFailSilently) {
  // Unset path, a folder that does not exist, an empty path: standard error still gets it.
  const fs::path missing_folder = dir_ / "no" / "such" / "debug.log";
  for (const std::string& path : {std::string("<unset>"), missing_folder.string(), std::string()}) {
    const std::string out = in_child([&] {
      // "<unset>" is only a marker for skipping the set call.
      if (path != "<unset>") debug::LOG_PATH.set(path);
      debug::log_always("still here");
    });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[[^\]]+\] still here\n)"))) << path << ": " << out;
  }
  // The logger does not create missing folders for its file.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(DebugLog, AppendsCreatesAgainAndUsesDefaultBits) {
  const fs::path file = dir_ / "debug.log";
  {
    std::ofstream(file) << "earlier\n";
  }
  // The file removed mid-run is created again on the next write, with bits from the current umask:
  // 027 leaves 0640.
  in_child([&] {
    debug::LOG_PATH.set(file.string());
    debug::log_always("appended");
    fs::remove(file);
    ::umask(027);
    debug::log_always("recreated");
  });
  const std::string text = file_text(file);
  // Only the recreated line remains, since the removed file took the appended line with it.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] recreated\n)"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const fs::path kept = dir_ / "kept.log";
  {
    std::ofstream(kept) << "earlier\n";
  }
  in_child([&] {
    debug::LOG_PATH.set(kept.string());
    debug::log_always("appended");
  });
  // Without a removal, new lines are appended after the existing content.
  EXPECT_TRUE(std::regex_match(file_text(kept), std::regex(R"(earlier\n\[[^\]]+\] appended\n)"))) << file_text(kept);
}

TEST_F(DebugLog, LinesFromManyThreadsStayWhole) {
  const fs::path file = dir_ / "debug.log";
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  // Six threads each write 200 lines of 300 repeated letters; each line in both outputs must match
  // the whole pattern with the letter of its thread, and there must be 1200 of them, so no line
  // was split or mixed with another.
  const std::string out = in_child([&] {
    debug::LOG_PATH.set(file.string());
    debug::DEBUG_ENABLED.store(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) debug::log("t" + std::to_string(t) + " " + payload);
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] t(\d) ([a-z])\2{299})");
  for (const std::string& text : {out, file_text(file)}) {
    std::istringstream in(text);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
      EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

}  // namespace
