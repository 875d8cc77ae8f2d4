/*
 * Replaces a file by preparing a temporary and moving it into place. A caller gets the temporary
 * from create_temp_file, with a name that can come from the random helpers, and hands it to
 * write_and_replace. That writes, flushes and closes it before replace_file picks between a rename
 * over a present target and a move that refuses an occupied name. The temporary must be on the
 * target's file system, since neither rename nor link crosses file systems.
 */
#include "base/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kiv {

namespace {

std::unexpected<std::string> system_error(int error) { return fail(std::strerror(error)); }

void random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is always there on Linux 3.17+
    }
    done += static_cast<std::size_t>(n);
  }
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  // A bare file name has no parent part, and an empty path cannot be opened.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the folder makes the new directory entry itself durable, which flushing the file does
  // not promise.
  return dir && ::fsync(dir.get()) == 0;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> raw(bytes);
  random_bytes(raw.data(), raw.size());
  std::string out;
  out.reserve(bytes * 2);
  for (auto b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    std::uint8_t b = 0;
    random_bytes(&b, 1);
    // Bytes 248 to 255 are dropped and drawn again; 61 gives '9' and 62 wraps round to 'A'.
    if (b < 248) out.push_back(kChars[b % 62]);  // 248 = 4 * 62: no bias
  }
  return out;
}

Result<TempFile> create_temp_file(const std::filesystem::path& folder, const std::function<std::string()>& name,
                                  std::size_t attempts) {
  // The error reported when `attempts` is zero and the loop never runs.
  int last = EEXIST;
  for (std::size_t i = 0; i < attempts; ++i) {
    auto path = folder / name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    last = errno;
    // Another name only helps against a collision; errors such as a missing folder or no
    // permission would just repeat.
    if (last != EEXIST) break;
  }
  return system_error(last);
}

Status move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return system_error(error);
  // No RENAME_NOREPLACE here: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return system_error(errno);
  if (::unlink(from.c_str()) != 0) {
    // Kept before the clean-up, which may overwrite errno. Removing the new link leaves the file
    // under its old name only, as before the call.
    const int unlink_error = errno;
    (void)::unlink(to.c_str());
    return system_error(unlink_error);
  }
  return {};
}

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Done before the rename, so the new file never appears at the target with the temporary's own
    // permissions.
    if (::chmod(temporary.c_str(), st.st_mode & 07777) != 0) return system_error(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return system_error(errno);
  } else {
    // Any stat failure leads here, not just a missing target. The move fails on an occupied name,
    // so a target that could not be examined is not overwritten.
    if (auto s = move_to_free_name(temporary, target); !s) return s;
  }
  // The move is done: a folder that cannot be flushed does not undo it.
  (void)sync_folder(folder_of(target));
  return {};
}

ReplaceStep write_and_replace(TempFile file, std::string_view bytes, const std::filesystem::path& target) {
  ReplaceStep failed = ReplaceStep::done;
  // Each step runs only if the one before succeeded. The data is flushed before the rename so that
  // a crash cannot leave the target's name on unwritten contents.
  if (!write_all(file.fd.get(), bytes)) {
    failed = ReplaceStep::write;
  } else if (::fsync(file.fd.get()) != 0 || !file.fd.close()) {
    failed = ReplaceStep::flush;
  } else if (!replace_file(file.path, target)) {
    failed = ReplaceStep::replace;
  }
  if (failed != ReplaceStep::done) {
    // Does nothing if close() already gave up the descriptor.
    file.fd.reset();
    (void)::unlink(file.path.c_str());
  }
  return failed;
}

}  // namespace kiv
