/*
 * Replaces the running process with a new start of its own executable, or returns which step
 * failed.
 */
#include "app/restart.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ports/executable.hpp"

namespace kiv {

Status exec_same_program(const ArgumentList& args) {
  auto path = ports::running_executable_path();
  if (!path) return fail(path.error());
  // No descriptor of this run leaks into the new image.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return fail(std::string("close_range: ") + std::strerror(errno));
  }
  // The pointers in argv lead into these strings, so the copy must not change after they are
  // taken. An empty list still gets the path as argv[0].
  std::vector<std::string> copy(args.begin(), args.end());
  if (copy.empty()) copy.push_back(*path);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path->c_str(), argv.data());
  return fail(std::string("exec: ") + std::strerror(errno));
}

}  // namespace kiv
