#include "core/src/console.h"

#include "core/src/error.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova_core::console {

void install() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color != nullptr && *no_color != '\0' && error::is_valid_utf8(no_color));
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("kestrova2", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

spdlog::logger& log() { return *spdlog::default_logger_raw(); }

spdlog::logger& log(std::string_view module) {
  // Kept for the life of the process: workers may still log while the process exits,
  // after function statics made later than the task runtime are destroyed.
  static std::mutex& mutex = *new std::mutex;
  static auto& modules = *new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
  const std::lock_guard lock(mutex);
  auto it = modules.find(module);
  if (it == modules.end()) {
    // A copy shares the installed logger's sinks, format and level; only the name differs.
    it = modules.emplace(std::string(module), spdlog::default_logger()->clone(std::string(module))).first;
  }
  return *it->second;
}

}  // namespace kestrova_core::console
