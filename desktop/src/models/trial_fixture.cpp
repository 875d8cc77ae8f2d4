#include "models/trial_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv {

// Reads at most one byte more than the largest fixture; pipes and devices
// are refused like oversized files.
Result<std::string> read_trial_fixture(const std::string& path) {
  constexpr const char* kUnsuitable = "Expected a WAV fixture under 12 MiB";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("Could not read fixture");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("Could not read fixture");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kUnsuitable);
  }
  // The buffer starts at the file's size and one byte more (which sees a
  // file that grew since), and doubles up to the bound while reads fill it.
  constexpr std::size_t kLimit = kMaxTrialFixtureBytes + 1;
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string data(std::min(size, kMaxTrialFixtureBytes) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= kLimit) break;
      data.resize(std::min(data.size() * 2, kLimit));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("Could not read fixture");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  if (data.size() < 4 || data.size() > kMaxTrialFixtureBytes || !data.starts_with("RIFF")) return fail(kUnsuitable);
  return data;
}

}  // namespace kiv
