// The program's one build text: the start-up line, `get_version` and the window title.
#pragma once

#include <string_view>

namespace kestrova2 {

inline constexpr std::string_view kBuildText = "0.1.1374 (0636e354)";

}  // namespace kestrova2
