// Writing the settings record from a command.
#pragma once

#include "app/src/settings/settings_file.h"
#include "platform/runtime/runtime.h"

#include <expected>
#include <memory>
#include <string>

namespace kestrova2::config {

// Writes the whole record on the blocking pool; the caller holds the settings lock from its
// change through the write, so saves never interleave. A save that replaced a settings file
// that was not used changes what `notice` tells the page, in the same job, so the notice
// follows the file even when the caller stops waiting. Fails with the save's text, or with
// "Task join error: {}" when the job could not run.
kestrova_platform::runtime::Task<std::expected<void, std::string>> save_settings(
    Kestrova2Config snapshot, std::shared_ptr<SettingsNotice> notice);

}  // namespace kestrova2::config
