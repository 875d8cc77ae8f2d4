#pragma once
// Credential slots: the access keys of the user's own connections ("asr",
// "llm", "backup", each bound to the base URL it was entered for) and the two
// credentials of the hosted trial service ("trial_device",
// "trial_installation"). Secrets never live in the settings or the database.
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "ports/credential_store.hpp"

namespace kiv {

Result<bool> credential_present(ports::CredentialStore& store, std::string_view slot);
// The stored text; empty when there is no entry.
Result<std::string> read_credential(ports::CredentialStore& store, std::string_view slot);
// A non-empty value replaces the entry; an empty value deletes it.
Status store_credential(ports::CredentialStore& store, std::string_view slot, std::string_view value);

// A base URL as keys are bound to it: trimmed, every trailing "/" dropped.
std::string normalize_key_base(std::string_view base);
// The compact key record {"base":…,"key":…}.
std::string key_record(std::string_view base, std::string_view key);
// The access key stored for the slot, bound to the connection's current base
// URL; empty when none is stored.
Result<std::string> read_connection_key(ports::CredentialStore& store, std::string_view slot, std::string_view base);

}  // namespace kiv
