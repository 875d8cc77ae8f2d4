#pragma once
// What a process mode works with wherever it lives: the exit codes it ends
// with and the streams it prints to. The table of modes is app/process_modes.
#include <iosfwd>

namespace kiv {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadArgument = 2;
inline constexpr int kExitFailed = 3;

// Where a mode prints; tests pass string streams.
struct ModeIo {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

}  // namespace kiv
