/*
 * Puts a verified installer on disk for a later step to use. The bytes are checked against the
 * release before anything is created, then a fresh folder is made, and the file is written,
 * flushed and closed inside it. Once the folder exists, a StagedFolder owns it, and success hands
 * that ownership to the caller.
 */
#include "updater/staging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "updater/release_rules.hpp"
#include "updater/update_messages.hpp"

namespace kiv::updater {

namespace {

// write may take fewer bytes than asked, so the loop resumes at the first unwritten one. An
// interrupted call is retried; a return of 0 counts as failure, since looping on it might never
// end.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path temporary_folder(const UpdaterSettings& settings) {
  if (settings.temporary_folder) return *settings.temporary_folder;
  // A relative or empty TMPDIR is ignored, so the result does not depend on the working directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') return tmp;
  return "/tmp";
}

Result<StagedFolder> stage_update_installer(std::span<const std::uint8_t> bytes, const Release& release,
                                            const UpdaterSettings& settings) {
  if (auto s = verify_installer(bytes, release); !s) return fail(s.error());

  std::string pattern = (temporary_folder(settings) / "Kiv-update-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so the real folder name can be read only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string(msg::kCannotPrepareDirectory));
  StagedFolder folder{std::filesystem::path(pattern)};  // deletes the folder on every failure below

  const auto file = folder.path() / kStagedInstallerName;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(std::string(msg::kCannotStage));
  // fsync is skipped after a failed write, but the close below is a separate statement so the
  // descriptor is released either way.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return fail(std::string(msg::kCannotWriteStaged));
  return folder;
}

}  // namespace kiv::updater
