#pragma once
// Restarting the program so that changed permissions take effect: a command
// marks the request and ends the event loop with kRestartExitCode; once the
// windows, the pool and the single-instance lock are gone, the program runs
// its own executable again with the same arguments.
#include <atomic>
#include <limits>

#include "context/arguments.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr int kRestartExitCode = std::numeric_limits<int>::max();

struct RestartRequest {
  std::atomic<bool> requested{false};
};

// Replaces the process image with the same executable and arguments; every
// descriptor above the standard three is closed on the exec. Answers only
// when the exec failed.
Status exec_same_program(const ArgumentList& args);

}  // namespace kiv
