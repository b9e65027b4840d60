// Entry point. The window host is not part of this build yet: the program says so and
// ends instead of pretending to run.
#include <cstdio>

namespace {
constexpr const char* kBuildText = "0.1.1374 (0636e354)";
}

int main() {
  std::printf("kestrova2 v%s\n", kBuildText);
  std::fprintf(stderr,
               "kestrova2: the trading window is not available in this build yet; "
               "run `make test` to exercise the trading core.\n");
  return 0;
}
