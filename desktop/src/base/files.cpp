#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace kiv {

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::unexpected<std::string> os_failure(std::string_view what, const std::filesystem::path& path) {
  return fail(fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(errno)));
}

}  // namespace

Status ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return os_failure("create", folder);
  if (::chmod(folder.c_str(), 0700) != 0) return os_failure("make private", folder);
  return {};
}

Status ensure_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return os_failure("create", file);
  const int rc = ::fchmod(fd, 0600);
  ::close(fd);
  if (rc != 0) return os_failure("make private", file);
  return {};
}

Status tighten_private_file(const std::filesystem::path& file) {
  if (::chmod(file.c_str(), 0600) == 0 || errno == ENOENT) return {};
  return os_failure("make private", file);
}

}  // namespace kiv
