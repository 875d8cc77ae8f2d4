#pragma once
// The client side of the hosted trial service: the installation key,
// enrolment of this device, the quota status, the one-sentence test, and the
// end-to-end check with a WAV fixture.
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "models/client_settings.hpp"
#include "models/trial_fixture.hpp"
#include "ports/credential_store.hpp"
#include "store/settings.hpp"

namespace kiv {

// 32 random bytes from the operating system as 64 lower-case hex digits.
std::string new_installation_key();

// True for a device credential the service may have issued: the prefix, 40
// to 160 bytes, visible ASCII only.
bool is_valid_device_credential(std::string_view token, std::string_view prefix);

// Enrols this device (serialised process-wide); an enrolled device answers
// its status instead.
Result<json::Value> enroll_trial_device(const ClientSettings& settings, ports::CredentialStore& store, bool consent);

// The service's status answer for this device, unchanged.
Result<json::Value> fetch_trial_status(const ClientSettings& settings, ports::CredentialStore& store);

// The body of test_trial for the stored settings: the refined sample text.
Result<std::string> run_trial_test(const ClientSettings& settings, ports::CredentialStore& store,
                                   const Settings& stored_settings);

// Transcribes a WAV fixture and runs the four fixed text requests and the
// status request through the hosted routes; the report or the first failure.
Result<json::Value> verify_trial_fixture(const ClientSettings& settings, ports::CredentialStore& store,
                                         const std::string& path);

// The answer of every trial command in a build without a trial service.
inline constexpr std::string_view kNoTrialService =
    "此版本没有体验服务，请连接自有模型 / This build has no trial service; connect your models";

}  // namespace kiv
