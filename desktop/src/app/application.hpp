#pragma once
#include "app/arguments.hpp"

namespace kiv {

// Assembles the desktop application and runs its event loop; answers the
// process exit code.
int run_application(const ArgumentList& args);

}  // namespace kiv
