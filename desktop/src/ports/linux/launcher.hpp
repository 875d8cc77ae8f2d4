#pragma once
// Program starts through GLib: argument vectors only, descriptors other than
// the standard three closed in the child, and detached children reaped by
// GLib's intermediate process so none is left behind as a zombie.
#include "ports/launcher.hpp"

namespace kiv::ports {

class GLibLauncher final : public ProgramLauncher {
 public:
  Status start_detached(const std::vector<std::string>& argv) override;
  Result<bool> run_and_wait(const std::vector<std::string>& argv) override;
};

}  // namespace kiv::ports
