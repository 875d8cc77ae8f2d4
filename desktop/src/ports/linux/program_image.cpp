// Sealed images on Linux: a memory file sealed against writing, growing and
// shrinking, started through /proc/self/fd so that what runs is what was
// checked, whatever the mount options of the folder it came from.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ports/program_image.hpp"

// Copies a program from an open descriptor into memory, freezes the copy and later spawns it as a
// new process. seal() returns a MemoryImage that owns both the descriptor and a read-only mapping
// of the same content, so a caller can examine bytes() and then pass that object to start(). The
// image has to stay alive during start(), because the child executes it by descriptor number.
extern char** environ;

namespace kiv::ports {

namespace {

std::string error_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

class MemoryImage final : public SealedImage {
 public:
  MemoryImage(int fd, void* map, std::size_t size) : fd_(fd), map_(map), size_(size) {}
  ~MemoryImage() override {
    if (map_) ::munmap(map_, size_);
    ::close(fd_);
  }
  std::span<const std::uint8_t> bytes() const override {
    return {static_cast<const std::uint8_t*>(map_), map_ ? size_ : 0};
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  void* map_;
  std::size_t size_;
};

class LinuxImageStarter final : public ImageStarter {
 public:
  Result<std::unique_ptr<SealedImage>> seal(int fd, std::size_t limit) override {
    const int image = ::memfd_create("Kiv-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (image < 0) return fail(error_text("memfd_create", errno));
    std::size_t size = 0;
    std::vector<char> buffer(1 << 20);
    while (size < limit) {
      // pread with its own offset ignores and keeps the caller's file position. The copy ends at
      // limit without an error: with a limit of 1,500,000 the first read asks for 1,048,576 bytes
      // and the next for at most 451,424.
      const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), limit - size), static_cast<off_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return close_with(image, error_text("read", errno));
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(image, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return close_with(image, error_text("write", errno));
        done += w;
      }
      size += static_cast<std::size_t>(n);
    }
    // Sealing has to follow the last write. F_SEAL_SEAL also freezes the set of seals itself.
    if (::fcntl(image, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
      return close_with(image, error_text("seal", errno));
    }
    void* map = nullptr;
    // mmap refuses a length of zero, so an empty image keeps a null map and bytes() returns an
    // empty span.
    if (size > 0) {
      map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, image, 0);
      if (map == MAP_FAILED) return close_with(image, error_text("mmap", errno));
    }
    return std::unique_ptr<SealedImage>(std::make_unique<MemoryImage>(image, map, size));
  }

  Status start(const SealedImage& sealed, const std::vector<std::string>& argv) override {
    const auto* image = dynamic_cast<const MemoryImage*>(&sealed);
    if (!image || argv.empty()) return fail("not a sealed image");
    // The child resolves self to its own process, where the image has the same number as here; the
    // close actions below must therefore leave that number open.
    const std::string path = "/proc/self/fd/" + std::to_string(image->fd());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Every descriptor above the standard three is closed; the image's own
    // closes on exec, after the kernel has opened it.
    for (int fd = 3; fd < image->fd(); ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    // With the image at 7, the loop closes 3 to 6 and this closes 8 and up.
    posix_spawn_file_actions_addclosefrom_np(&actions, image->fd() + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling for these two. Neither setting applies without its flag below.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno.
    const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return fail(error_text("posix_spawn", err));
    return {};
  }

 private:
  // Callers build the message from errno before this runs, so close cannot overwrite the cause.
  static Result<std::unique_ptr<SealedImage>> close_with(int fd, std::string message) {
    ::close(fd);
    return fail(std::move(message));
  }
};

}  // namespace

ImageStarter& system_image_starter() {
  static LinuxImageStarter starter;
  return starter;
}

}  // namespace kiv::ports
