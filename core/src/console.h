// The console log: time-stamped lines through spdlog, each naming its module, to the sink
// start-up installs. Every console line goes through `log`.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace kestrova_core::console {

// Installs the program's console logger: standard output; UTC time, level, module,
// message; colour unless NO_COLOR holds a non-empty text, whether or not standard output
// is a terminal. Lines below info are dropped.
void install();

// The program's own logger: the installed logger as it is now.
spdlog::logger& log();

// The logger of one module: a copy of the installed logger under the module's name, made
// at the module's first line and kept for the process, so callers may keep the reference.
spdlog::logger& log(std::string_view module);

}  // namespace kestrova_core::console
