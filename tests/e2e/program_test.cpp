// The real program under Xvfb with a window manager: its main window, its start-up line,
// the debug switch, and the end of the process when the user closes the window. Every
// test runs in an X server and HOME of its own.
#include "tests/e2e/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kestrova_e2e;

constexpr const char* kMainTitle = "Kestrova2 v0.1.1374 (0636e354)";

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// The processes whose parent is `parent`, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.emplace_back(pid, line.substr(open + 1, close - open - 1));
  }
  closedir(proc);
  return out;
}

// The value of `name` in a process's environment block (/proc/PID/environ).
std::optional<std::string> env_value(const std::string& block, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    const std::string entry = block.substr(start, end - start);
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    start = end + 1;
  }
  return std::nullopt;
}

TEST(Program, OpensItsTitledMainWindowAndEndsWithCodeZeroWhenTheUserClosesIt) {
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  const std::string out_path = home() + "/stdout.log";
  const std::string err_path = home() + "/stderr.log";
  auto app = Child::start_program({KESTROVA2_BINARY}, {{"KESTROVA_DEBUG", std::nullopt}, {"NO_COLOR", std::nullopt}},
                                  home(), out_path, err_path);
  ASSERT_TRUE(app.has_value());

  // The page replaces the window's first title with the version it asks the core for.
  const std::vector<std::string> ids = shown_windows_of(*app, kMainTitle);
  ASSERT_FALSE(ids.empty())
      << "no window titled " << kMainTitle << "; windows:\n"
      << describe_windows() << "stderr:\n"
      << read_file(err_path);
  ASSERT_TRUE(app->running()) << read_file(err_path);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.front();
  // GTK's hidden leader window keeps the program name; no visible window does.
  EXPECT_TRUE(visible_windows_titled("kestrova2").empty());

  auto geometry = window_geometry(id);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->width, 1400);
  EXPECT_EQ(geometry->height, 800);
  EXPECT_NE(window_property(id, "WM_NORMAL_HINTS").find("minimum size: 800 by 400"), std::string::npos)
      << window_property(id, "WM_NORMAL_HINTS");
  EXPECT_TRUE(screenshot(std::string(KESTROVA_E2E_ARTIFACTS) + "/main-window.png"));

  // The first console line is the start-up line: UTC time, level, target, message.
  const std::string first = first_line(read_file(out_path));
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z )"))) << first;
  EXPECT_NE(first.find("info"), std::string::npos) << first;
  EXPECT_NE(first.find("kestrova2: Starting kestrova2 v0.1.1374 (0636e354)"), std::string::npos) << first;
  // Colour stays on when NO_COLOR is unset, even into a file.
  EXPECT_NE(first.find("\x1b["), std::string::npos) << first;

  ASSERT_TRUE(close_with_window_manager(id));
  const auto code = app->wait_for(kPatience);
  ASSERT_TRUE(code.has_value()) << "the program kept running after its main window was closed";
  EXPECT_EQ(*code, 0) << read_file(err_path);

  // The page's calls all passed the host's checks.
  const std::string err = read_file(err_path);
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;
  EXPECT_EQ(first_line(read_file(out_path)), first);
  // Without a settings file (a first start) there is nothing to say of one.
  EXPECT_EQ(read_file(out_path).find("Settings file"), std::string::npos) << read_file(out_path);
}

// A hand-written settings file that cannot be used (an Interactive Brokers table without
// base_url), and an order history an earlier version left readable by every user: at start
// the console says which file was not used, why, and what the next save does to it, and the
// order history with the files beside it becomes the owner's alone.
TEST(Program, AtStartSaysWhyTheSettingsFileWasNotUsedAndMakesTheOrderHistoryPrivate) {
  auto wm = start_window_manager();
  ASSERT_TRUE(wm.has_value()) << wm.error();
  const std::string dir = home() + "/.config/kestrova2";
  ASSERT_EQ(run({"mkdir", "-p", dir}).exit_code, 0);
  std::ofstream(dir + "/config.toml") << "[broker]\nbroker_type = \"ibkr\"\ngateway_address = \"127.0.0.1:4002\"\n";
  const std::vector<std::string> history{dir + "/orders.db", dir + "/orders.db-wal", dir + "/orders.db-shm"};
  for (const auto& file : history) {
    std::ofstream(file).close();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
  }
  const std::string out_path = home() + "/stdout.log";
  const std::string err_path = home() + "/stderr.log";
  auto app = Child::start_program({KESTROVA2_BINARY}, {{"XDG_CONFIG_HOME", std::nullopt}, {"NO_COLOR", "1"}}, home(),
                                  out_path, err_path);
  ASSERT_TRUE(app.has_value());
  const std::vector<std::string> ids = shown_windows_of(*app, kMainTitle);
  ASSERT_FALSE(ids.empty())
      << describe_windows() << read_file(err_path);
  ASSERT_TRUE(app->running()) << read_file(err_path);

  const std::string out = read_file(out_path);
  const std::string said = "Settings file " + dir + "/config.toml not used: missing field `base_url`. Default "
                           "settings are in use; the next save of the settings keeps that file as " + dir +
                           "/config.toml.bad and writes the settings in use in its place.";
  EXPECT_NE(out.find("warn"), std::string::npos) << out;
  EXPECT_NE(out.find(said), std::string::npos) << out;
  for (const auto& file : history) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  app->stop();
}

struct DebugCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> inherited;  // KESTROVA_DEBUG as the program receives it
  std::optional<std::string> expected;   // as the program's own children see it
};

// Names the case in test listings (ctest test names stay stable).
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class DebugSwitch : public ::testing::TestWithParam<DebugCase> {};

// The switch sets KESTROVA_DEBUG before start-up reads it; the web engine's helper
// processes inherit the program's environment as it is then, so they show it.
TEST_P(DebugSwitch, SetsTheDebugVariableForTheWholeProcess) {
  const DebugCase& c = GetParam();
  std::vector<std::string> argv{KESTROVA2_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const std::string err_path = home() + "/stderr.log";
  auto app = Child::start_program(argv, {{"KESTROVA_DEBUG", c.inherited}, {"NO_COLOR", "1"}}, home(),
                                  home() + "/stdout.log", err_path);
  ASSERT_TRUE(app.has_value());
  // A web process that has already ended (the engine may start one and replace it) shows
  // an empty environment: only one whose environment can be read counts.
  std::string environment;
  ASSERT_TRUE(wait_until([&] {
    if (!app->running()) return true;
    for (const auto& [pid, name] : children_of(app->pid())) {
      if (name.starts_with("WebKitWebProces")) environment = read_file("/proc/" + std::to_string(pid) + "/environ");
      if (!environment.empty()) break;
    }
    return !environment.empty();
  })) << "no web process\n"
      << read_file(err_path);
  ASSERT_TRUE(app->running()) << read_file(err_path);
  EXPECT_EQ(env_value(environment, "KESTROVA_DEBUG"), c.expected);
  EXPECT_NE(read_file(home() + "/stdout.log").find("Starting kestrova2 v0.1.1374 (0636e354)"), std::string::npos);
  app->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugSwitch,
                         ::testing::Values(DebugCase{"short_flag_replaces_value", {"-d"}, "0", "1"},
                                           DebugCase{"long_flag", {"--debug"}, std::nullopt, "1"},
                                           DebugCase{"no_flag", {}, std::nullopt, std::nullopt}),
                         [](const ::testing::TestParamInfo<DebugCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
