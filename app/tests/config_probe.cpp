// Prints what the configuration folder functions answer in this process's environment,
// so tests can run them under environments of their choosing.
//   config_probe dir|path|save|load
#include "app/src/settings/settings_file.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::optional<std::filesystem::path> p;
  if (std::strcmp(argv[1], "dir") == 0) {
    p = kestrova2::config::config_dir();
  } else if (std::strcmp(argv[1], "path") == 0) {
    p = kestrova2::config::config_path();
  } else if (std::strcmp(argv[1], "save") == 0) {
    auto saved = kestrova2::config::Kestrova2Config{}.save();
    std::fputs(saved ? "saved" : saved.error().c_str(), stdout);
    return 0;
  } else if (std::strcmp(argv[1], "load") == 0) {
    const bool defaults = kestrova2::config::Kestrova2Config::load() == kestrova2::config::Kestrova2Config{};
    std::fputs(defaults ? "defaults" : "other", stdout);
    return 0;
  } else {
    return 2;
  }
  std::fputs(p ? p->c_str() : "<none>", stdout);
  return 0;
}
