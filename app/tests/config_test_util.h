// Shared pieces of the settings tests: a throw-away home folder set up before any test
// runs (and before any thread exists), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace config_test {

namespace fs = std::filesystem;

// Sets HOME to a fresh folder and clears XDG_CONFIG_HOME once, before the first test.
// `extra` runs at the same moment for further environment settings.
class HomeEnvironment : public ::testing::Environment {
 public:
  explicit HomeEnvironment(void (*extra)(const fs::path& root) = nullptr) : extra_(extra) {}

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrova2-config-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root() = pattern;
    fs::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    if (extra_) extra_(root());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }

  static fs::path& root() {
    static fs::path r;
    return r;
  }
  static fs::path home() { return root() / "home"; }

 private:
  void (*extra_)(const fs::path&);
};

inline fs::path home() { return HomeEnvironment::home(); }
inline fs::path settings_file() { return home() / ".config" / "kestrova2" / "config.toml"; }
inline fs::path legacy_file() { return home() / ".config" / "kestrova" / "config.toml"; }

// Empties the home folder so every test starts from nothing.
inline void clear_home() {
  std::error_code ec;
  fs::remove_all(home(), ec);
  fs::create_directories(home());
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// File names in a folder (temporary files left behind show up here).
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace config_test
