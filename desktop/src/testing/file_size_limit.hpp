#pragma once
// A lowered limit on the size of the files this process writes, with the
// signal such a write raises ignored, so the write fails with EFBIG as it
// would on a full disk. Both come back when the limit goes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace kiv::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) {
      ADD_FAILURE() << "the file size limit could not be read";
      return;
    }
    rlimit low = old_;
    low.rlim_cur = bytes;
    lowered_ = ::setrlimit(RLIMIT_FSIZE, &low) == 0;
    if (!lowered_) ADD_FAILURE() << "the file size limit could not be lowered";
  }
  ~FileSizeLimit() {
    if (lowered_) ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*previous_handler_)(int);
  rlimit old_{};
  bool lowered_ = false;
};

}  // namespace kiv::testing
