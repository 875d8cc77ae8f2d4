#pragma once
// One environment variable set (or removed) for as long as the guard lives;
// the earlier value, or its absence, comes back when it goes, also when a
// fatal assertion leaves the test early.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace kiv::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`; nullopt removes it.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kiv::testing
