#pragma once
#include <string_view>

namespace kiv {

inline constexpr int kExitFatal = 101;

// Writes a report with the message to standard error and ends the process
// with exit code 101.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace kiv
