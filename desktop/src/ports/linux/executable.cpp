/*
 * Finds the running program's own path by reading the /proc/self/exe link into a buffer that
 * doubles from 1 KiB until the path fits, up to 1 MiB.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ports/executable.hpp"

namespace kiv::ports {

Result<std::string> running_executable_path() {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(::strerrordesc_np(errno) ? ::strerrordesc_np(errno) : "readlink failed");
    // readlink cuts a long target short without an error, so only a count below the buffer size
    // proves the path whole.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1u << 20)) return fail("path too long");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kiv::ports
