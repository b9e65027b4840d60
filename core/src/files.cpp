#include "core/src/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kestrova_core::files {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              std::optional<mode_t> mode) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A file with fixed bits starts private, so nothing readable by others ever holds
  // its content; otherwise the umask applies as for any new file.
  const mode_t create_mode = mode ? 0600 : 0666;
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name = (folder / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(),
                                      temp_counter.fetch_add(1)))
                    .string();
    fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (fd < 0) return std::unexpected(errno_text(EEXIST));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp_name.c_str());
    return std::unexpected(errno_text(err));
  };
  if (mode) {
    if (::fchmod(fd, *mode) != 0) return fail(errno);
  } else if (struct stat existing {}; ::stat(target.c_str(), &existing) == 0) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_name.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_name.c_str());
    return std::unexpected(errno_text(err));
  }
  // Make the rename itself durable; a failure here still leaves a correct file.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int err = errno;
  // Made by someone else meanwhile, or a trailing separator that names the parent again.
  if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
  return std::unexpected(std::error_code(err, std::system_category()));
}

}  // namespace kestrova_core::files
