#pragma once
// The operating system's credential store: one secret per account under the
// program's service name.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv::ports {

enum class CredentialFailure {
  unavailable,  // the store could not be opened at all
  failed,       // the store answered with an error
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nullopt when the account has no entry.
  virtual CredentialResult<std::optional<std::string>> read(std::string_view account) = 0;
  virtual CredentialResult<void> write(std::string_view account, std::string_view secret) = 0;
  // True when an entry was removed, false when there was none.
  virtual CredentialResult<bool> remove(std::string_view account) = 0;
};

}  // namespace kiv::ports
