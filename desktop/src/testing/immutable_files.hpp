#pragma once
// Files and folders made immutable (chattr +i) for as long as the guard
// lives, and writable again when it goes, also when a fatal assertion leaves
// the test early. Even root cannot change an immutable file, so the tests
// that run as root can still meet a store that refuses every write. Needs a
// file system with attributes and the right to set them: add() answers why
// not otherwise.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::testing {

// Sets or clears the attribute; answers errno's text on failure.
inline std::string set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  int attributes = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &attributes);
  if (rc == 0) {
    attributes = on ? (attributes | FS_IMMUTABLE_FL) : (attributes & ~FS_IMMUTABLE_FL);
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &attributes);
  }
  const std::string error = rc == 0 ? "" : std::strerror(errno);
  ::close(fd);
  return error;
}

class ImmutableFiles {
 public:
  ImmutableFiles() = default;
  ~ImmutableFiles() { clear(); }
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;

  // Makes `path` immutable; answers the reason when it cannot.
  std::string add(const std::filesystem::path& path) {
    auto error = set_immutable(path, true);
    if (error.empty()) paths_.push_back(path);
    return error;
  }
  // The folder and everything directly in it (chattr -R +i on a flat folder).
  std::string add_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> all{folder};
    for (const auto& entry : std::filesystem::directory_iterator(folder)) all.push_back(entry.path());
    for (const auto& p : all) {
      if (auto error = add(p); !error.empty()) return p.string() + ": " + error;
    }
    return {};
  }
  // Makes everything writable again.
  void clear() {
    for (const auto& p : paths_) (void)set_immutable(p, false);
    paths_.clear();
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace kiv::testing
