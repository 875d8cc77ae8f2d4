#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv {

// Writes all of `text` to the descriptor, retrying interrupted and short
// writes; false on any other failure.
bool write_all(int fd, std::string_view text);

// Private state on a shared machine: a folder only its owner can enter
// (0700) and files only its owner can read (0600).
//
// Creates the folder (its parents as usual) when missing; an existing folder
// is tightened to 0700.
Status ensure_private_folder(const std::filesystem::path& folder);
// Creates the file empty when missing; an existing file is tightened to 0600.
Status ensure_private_file(const std::filesystem::path& file);
// Tightens the file to 0600 when it exists; a missing file is fine.
Status tighten_private_file(const std::filesystem::path& file);

// An open descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now; false when the close reported a failure.
  bool close();

 private:
  int fd_ = -1;
};

// A regular file opened for reading. The open never blocks (a FIFO or a
// device chosen by the user answers at once) and anything but a regular file
// is refused.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // from the open descriptor's metadata
};
Result<RegularFile> open_regular_file(const std::filesystem::path& path);

// Reads from the descriptor's position until the end or `limit` bytes; a
// read failure fails.
Result<std::string> read_up_to(int fd, std::size_t limit);

}  // namespace kiv
