#pragma once
#include <map>
#include <mutex>

#include "ports/credential_store.hpp"
#include "ports/fake/fault_plan.hpp"

namespace kiv::ports {

// An in-memory credential store. Every call (read, write or remove) counts
// against `faults`; a call the plan fails answers `failure` and changes nothing.
class FakeCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (faults.fail_next()) return std::unexpected(failure);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  CredentialResult<void> write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (faults.fail_next()) return std::unexpected(failure);
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  CredentialResult<bool> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (faults.fail_next()) return std::unexpected(failure);
    return entries.erase(std::string(account)) > 0;
  }

  std::map<std::string, std::string> entries;
  FaultPlan faults;
  CredentialFailure failure = CredentialFailure::failed;

 private:
  std::mutex mutex_;
};

}  // namespace kiv::ports
