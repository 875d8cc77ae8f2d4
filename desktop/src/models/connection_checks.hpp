#pragma once
// What the models page asks of a connection before it is saved: the model
// list, and the text and speech connection tests. Each works on the values
// typed into the card and the key typed there (or, when none was typed, the
// key stored for the slot).
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "models/client_settings.hpp"
#include "ports/credential_store.hpp"
#include "store/records.hpp"

namespace kiv {

// The model identifiers of the service, sorted by their bytes, without
// repeats.
Result<json::Value> fetch_models(const ClientSettings& settings, ports::CredentialStore& store, std::string_view slot,
                                 const TestConnection& config, const std::optional<std::string>& key);

// The fixed dictation sample through a text connection.
Result<ConnectionTestReport> test_llm(const ClientSettings& settings, ports::CredentialStore& store,
                                      std::string_view slot, const TestConnection& config,
                                      const std::optional<std::string>& key);

// The built-in test clip through a speech connection, within the settings'
// speech-test deadline (the transfer is stopped when it passes).
Result<ConnectionTestReport> test_asr(const ClientSettings& settings, ports::CredentialStore& store,
                                      std::string_view slot, const TestConnection& config,
                                      const std::optional<std::string>& key, std::string_view clip_document);

}  // namespace kiv
