/*
 * Wraps POSIX file calls so that callers get a Status or Result with a message, or a plain bool,
 * in place of errno. The permission helpers create or tighten private paths, UniqueFd owns a
 * descriptor, and open_regular_file hands such a descriptor to callers, who can pass it to
 * read_up_to.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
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
    // A short write only moves the offset, and the loop sends the rest.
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
  // Only the last folder is made private; missing parents get the default permissions.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Creating first and then looking at EEXIST avoids a gap between a check and the creation. A new
  // folder never exists with wider permissions than 0700.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return os_failure("create", folder);
  if (::chmod(folder.c_str(), 0700) != 0) return os_failure("make private", folder);
  return {};
}

Status ensure_private_file(const std::filesystem::path& file) {
  // Without O_TRUNC an existing file keeps its contents. The mode here applies only to a new file,
  // hence the fchmod for one that was already there.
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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // after it has been reused for another file.
  const int rc = ::close(release());
  // After EINTR the descriptor is gone on Linux; only real errors count.
  return rc == 0 || errno == EINTR;
}

Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // will be read.
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Regular files ignore O_NONBLOCK; clear it all the same so reads behave
  // as ordinary blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  while (out.size() < limit) {
    // Chunks double from 64 KiB up to 1 MiB but never pass the limit: with a limit of 100 KiB the
    // second read asks for at most 36 KiB when the first was full. A result of exactly `limit`
    // bytes does not tell whether more follows.
    const std::size_t want = std::min(chunk, limit - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  return out;
}

}  // namespace kiv
