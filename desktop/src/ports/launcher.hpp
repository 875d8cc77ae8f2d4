#pragma once
// Starting other programs: always an argument vector handed to the system
// directly, never a command line for a shell.
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::ports {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Starts argv[0] with the other elements as its arguments and does not
  // wait for it; an error when the program could not be started.
  virtual Status start_detached(const std::vector<std::string>& argv) = 0;
  // Runs argv and waits for its end: true when it ended successfully, false
  // when it ended otherwise; an error when it could not be started.
  virtual Result<bool> run_and_wait(const std::vector<std::string>& argv) = 0;
};

}  // namespace kiv::ports
