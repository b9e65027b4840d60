#include "app/src/settings/saving.h"

#include <fmt/format.h>

#include <utility>

namespace kestrova2::config {

namespace rt = kestrova_platform::runtime;

rt::Task<std::expected<void, std::string>> save_settings(Kestrova2Config snapshot,
                                                         std::shared_ptr<SettingsNotice> notice) {
  auto job = [snapshot = std::move(snapshot), notice = std::move(notice)]() -> std::expected<void, std::string> {
    auto saved = snapshot.save();
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (notice) notice->saved(*saved);
    return {};
  };
  auto written = co_await rt::run_blocking(std::move(job));
  if (!written) co_return std::unexpected(fmt::format("Task join error: {}", written.error().message));
  co_return std::move(*written);
}

}  // namespace kestrova2::config
