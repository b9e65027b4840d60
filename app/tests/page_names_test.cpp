// The command and event names the page uses against those the core serves and emits, read
// from the page's own name list, so a typo on either side fails here rather than on a
// trader's screen.
#include "app/src/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The quoted values of `export const <name> = { key: 'value', ... }` in the page's list.
std::set<std::string> page_names(const std::string& block) {
  const std::string text = read_text(fs::path(KESTROVA_SOURCE_DIR) / "app/ui/src/lib/events.ts");
  const auto start = text.find("export const " + block + " = {");
  const auto end = text.find("} as const", start);
  EXPECT_NE(start, std::string::npos) << block;
  std::set<std::string> names;
  const std::string body = text.substr(start, end - start);
  const std::regex entry(R"(\w+:\s*'([^']+)')");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), last; it != last; ++it) names.insert((*it)[1]);
  return names;
}

// Every source file below `dir` with one of the endings; the page's own tests call
// unknown names on purpose and are left out.
std::string sources_below(const fs::path& dir, std::set<std::string> endings) {
  std::string all;
  for (const auto& file : fs::recursive_directory_iterator(dir)) {
    const auto& path = file.path();
    if (!file.is_regular_file() || !endings.contains(path.extension().string())) continue;
    if (path.filename().string().find(".test.") != std::string::npos) continue;
    all += read_text(path);
  }
  return all;
}

TEST(PageNames, TheCommandsThePageCallsAreTheCommandsTheCoreServes) {
  std::set<std::string> served;
  for (const auto& command : kestrova2::dispatcher::command_table()) served.emplace(command.name);
  const auto listed = page_names("Commands");
  EXPECT_EQ(listed, served);

  // Views that name a command directly instead of through the list.
  const std::string page = sources_below(fs::path(KESTROVA_SOURCE_DIR) / "app/ui/src", {".ts", ".svelte"});
  const std::regex direct(R"(invoke(?:<[^>]*>)?\(\s*'([^']+)')");
  for (std::sregex_iterator it(page.begin(), page.end(), direct), last; it != last; ++it) {
    EXPECT_TRUE(served.contains((*it)[1])) << (*it)[1];
  }
}

TEST(PageNames, EveryEventThePageListensForIsOneTheCoreEmits) {
  const fs::path root(KESTROVA_SOURCE_DIR);
  const std::string core = sources_below(root / "app/src", {".cpp", ".h"}) +
                           sources_below(root / "depthwatch/src", {".cpp", ".h"});
  for (const auto& name : page_names("Events")) {
    EXPECT_NE(core.find('"' + name + '"'), std::string::npos) << name;
  }
  // And every event the core emits by a literal name is one the page knows.
  const auto listened = page_names("Events");
  const std::regex emitted(R"(emit\w*\([^;]{0,80}?"([a-z0-9]+(?:-[a-z0-9]+)+)\")");
  for (std::sregex_iterator it(core.begin(), core.end(), emitted), last; it != last; ++it) {
    EXPECT_TRUE(listened.contains((*it)[1])) << (*it)[1];
  }
}

}  // namespace
