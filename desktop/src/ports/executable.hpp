#pragma once
#include <string>

#include "core/base/result.hpp"

namespace kiv::ports {

// The full path of the running executable, as the system reports it (bytes,
// not necessarily UTF-8).
Result<std::string> running_executable_path();

}  // namespace kiv::ports
