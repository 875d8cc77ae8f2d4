/*
 * Decides whether the running program is the copy recorded for this user, and if so answers its
 * canonical folder. resolve_install_location reads the desktop entry at install_record_path, takes
 * the folder from it and compares the real path of that folder's kiv with the real path of the
 * running program; the first check that fails picks the message. install_folder_text is a separate
 * step that turns a folder into text. Nothing here writes to disk or keeps state between calls.
 */
#include "updater/install_location.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/utf8.hpp"
#include "ports/executable.hpp"
#include "ports/key_file.hpp"
#include "ports/user_folders.hpp"
#include "updater/update_messages.hpp"

namespace kiv::updater {

namespace {

// A longer record is cut, not refused: a key after the first 65,536 bytes is not seen by the
// lookup.
constexpr std::size_t kRecordLimit = 64 * 1024;
constexpr const char* kRecordGroup = "Desktop Entry";
constexpr const char* kRecordKey = "X-Kiv-InstallLocation";

Result<std::filesystem::path> refuse(std::string_view message) { return fail(std::string(message)); }

// realpath needs each component of the path to exist, so a missing file gives nullopt. It
// allocates its result with malloc, hence std::free as the deleter.
std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// At most the first 64 KiB; nullopt when the file cannot be opened.
std::optional<std::string> read_record(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kRecordLimit, '\0');
  std::size_t size = 0;
  // read may deliver less than was asked for, so the loop goes on until the end of the file or the
  // limit.
  while (size < kRecordLimit) {
    const ssize_t n = ::read(fd, text.data() + size, kRecordLimit - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

}  // namespace

std::filesystem::path install_record_path(const UpdaterSettings& settings) {
  if (settings.install_record) return *settings.install_record;
  std::filesystem::path data;
  // An empty or relative XDG_DATA_HOME is passed over and HOME decides instead.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    data = std::filesystem::path(ports::home_folder()) / ".local" / "share";
  }
  return data / "applications" / "app.zenmar.windows.desktop";
}

Result<std::filesystem::path> resolve_install_location(const UpdaterSettings& settings) {
  auto text = read_record(install_record_path(settings));
  // No record, or one without the group, means a portable copy; a group without the key means an
  // installation that cannot be located.
  if (!text) return refuse(msg::kPortableCopy);
  auto record = ports::key_file_string(*text, kRecordGroup, kRecordKey);
  if (record.lookup == ports::KeyFileLookup::unreadable) return refuse(msg::kCannotLocateInstalled);
  if (record.lookup == ports::KeyFileLookup::no_group) return refuse(msg::kPortableCopy);
  if (record.lookup == ports::KeyFileLookup::no_value) return refuse(msg::kCannotLocateInstalled);
  std::string location = std::move(record.value);
  if (!utf8::is_valid(location)) return refuse(msg::kCannotLocateInstalled);
  while (location.starts_with('"')) location.erase(0, 1);
  while (location.ends_with('"')) location.pop_back();
  const std::filesystem::path folder(location);

  std::optional<std::string> running;
  if (settings.running_program) {
    running = real_path(*settings.running_program);
  } else if (auto exe = ports::running_executable_path()) {
    running = real_path(*exe);
  }
  if (!running) return refuse(msg::kCannotResolveRunning);

  struct stat st {};
  // lstat looks at a link itself, and must run before real_path(folder), whose result no longer
  // shows that there was one.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(msg::kRunInstalledCopy);
  if (::lstat((folder / "uninstall").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(msg::kRunInstalledCopy);
  }
  auto installed = real_path(folder / "kiv");
  if (!installed) return refuse(msg::kCannotResolveInstalled);
  // Both sides are canonical, so comparing the text is enough even when a parent folder is a link.
  if (*installed != *running) return refuse(msg::kRunInstalledCopy);
  auto resolved = real_path(folder);
  if (!resolved) return refuse(msg::kCannotResolveInstallDir);
  return std::filesystem::path(*resolved);
}

Result<std::string> install_folder_text(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  // The length 4 is needed because the literal begins with NUL; without it the set would be empty
  // and match nothing.
  if (!utf8::is_valid(text) || text.find_first_of(std::string_view("\0\r\n\"", 4)) != std::string::npos) {
    return fail(std::string(msg::kUnsupportedInstallPath));
  }
  return text;
}

}  // namespace kiv::updater
