#pragma once
#include <map>
#include <mutex>

#include "ports/credential_store.hpp"

namespace kiv::ports {

// An in-memory credential store; `fail_with` makes every call fail.
class FakeCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  CredentialResult<void> write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  CredentialResult<bool> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    return entries.erase(std::string(account)) > 0;
  }

  std::map<std::string, std::string> entries;
  std::optional<CredentialFailure> fail_with;

 private:
  std::mutex mutex_;
};

}  // namespace kiv::ports
