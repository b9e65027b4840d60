// Replacing files we own: the new content goes to a temporary file in the same folder,
// is flushed to disk and renamed over the old file, so a crash leaves either the old
// file or the new one, never a cut-short one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_core::files {

// `mode`: the permission bits of the new file; none keeps those of the file replaced,
// or gives a new file 0666 less the umask. The error is the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              std::optional<mode_t> mode = std::nullopt);

}  // namespace kestrova_core::files
