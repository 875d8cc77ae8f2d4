/*
 * Assembles the whole report before writing it, then flushes explicitly because std::_Exit skips
 * destructors and exit handlers.
 */
#include "context/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kiv {

void fatal_error(std::string_view message) {
  std::string report = "Kiv fatal error: ";
  report.append(message);
  report.push_back('\n');
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kExitFatal);
}

}  // namespace kiv
