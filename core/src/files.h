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
#include <system_error>

namespace kestrova_core::files {

// `mode`: the permission bits of the new file; none keeps those of the file replaced,
// or gives a new file 0666 less the umask. The error is the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              std::optional<mode_t> mode = std::nullopt);

// Creates `folder` and every missing folder above it, each with mode 0700 (less the umask):
// what the program keeps there is the user's alone. Folders that exist keep their mode.
// The error is the system's.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

}  // namespace kestrova_core::files
