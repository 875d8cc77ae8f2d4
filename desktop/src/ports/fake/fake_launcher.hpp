#pragma once
// A launcher that starts nothing: it records every request and answers
// what the test set.
#include <mutex>
#include <string>
#include <vector>

#include "ports/launcher.hpp"

namespace kiv::ports {

class FakeLauncher final : public ProgramLauncher {
 public:
  Status start_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    started.push_back(argv);
    if (!start_works) return fail("cannot start");
    return {};
  }
  Result<bool> run_and_wait(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    ran.push_back(argv);
    if (!run_starts) return fail("cannot start");
    return run_succeeds;
  }

  bool start_works = true;
  bool run_starts = true;
  bool run_succeeds = true;
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::string>> ran;

 private:
  std::mutex mutex_;
};

}  // namespace kiv::ports
