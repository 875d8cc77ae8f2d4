/*
 * Reads, replaces and removes small entry files, and works out the user's autostart folder from
 * the environment. The functions share no state and work on the path they are given. Failures come
 * back as values with a readable text, while a file that does not exist is a normal outcome for
 * reading and removing.
 */
#include "ports/autostart_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"

namespace kiv::ports {

namespace {

std::string os_text(int code) {
  const char* d = ::strerrordesc_np(code);
  return d ? d : "system error";
}

}  // namespace

Result<std::optional<std::string>> read_entry_file(const std::filesystem::path& file, std::size_t max_bytes) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a pipe would wait for a writer before the check for a regular
    // file could reject it.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail("entry too large");
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was really read.
    if (text.size() > max_bytes) return fail("entry too large");
  }
  return std::optional<std::string>(std::move(text));
}

Status write_entry_file(const std::filesystem::path& file, std::string_view text) {
  // The temporary file lies beside the target so that rename stays within one file system and
  // replaces it in one step: readers find the old entry or the new one.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_text(errno));
  // mkostemp creates the file for its owner only, so the usual mode is set before it takes the
  // target's place.
  bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text);
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    // Kept because unlink may overwrite errno.
    int saved = errno;
    ::unlink(temp.c_str());
    return fail(os_text(saved));
  }
  return {};
}

Result<std::filesystem::path> autostart_folder() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path counts as unset.
  if (xdg && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("no home folder");
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart";
}

bool remove_entry_file(const std::filesystem::path& file) { return ::unlink(file.c_str()) == 0 || errno == ENOENT; }

}  // namespace kiv::ports
