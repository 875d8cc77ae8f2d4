#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "ports/credential_store.hpp"

namespace kiv::ports {

// Credentials in the Secret Service (gnome-keyring and the like), one item per
// account with the attributes service and account. Every call runs on one
// worker thread of its own and is waited for with a deadline, so a locked
// keyring that raises a prompt can never block the caller for long.
class SecretCredentialStore final : public CredentialStore {
 public:
  explicit SecretCredentialStore(std::string service, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  ~SecretCredentialStore() override;

  CredentialResult<std::optional<std::string>> read(std::string_view account) override;
  CredentialResult<void> write(std::string_view account, std::string_view secret) override;
  CredentialResult<bool> remove(std::string_view account) override;

 private:
  struct Worker;
  std::shared_ptr<Worker> worker_;
  std::string service_;
  std::chrono::milliseconds deadline_;
};

}  // namespace kiv::ports
