#pragma once
// Which services serve a dictation: the user's own connections (the custom
// route) or the hosted trial service (the hosted route).
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/credential_store.hpp"
#include "store/settings.hpp"

namespace kiv {

// The version of the trial privacy notice the user must have accepted.
inline constexpr std::string_view kTrialConsentVersion = "2026-10-18";

struct ResolvedConnection {
  std::string base;
  std::string model;
  std::string protocol;
  bool hosted = false;
  bool operator==(const ResolvedConnection&) const = default;
};

struct ModelRoutes {
  ResolvedConnection speech;
  ResolvedConnection text;
  bool operator==(const ModelRoutes&) const = default;
};

// The answer when a slot has no connection of its own and the build offers
// no hosted trial.
inline constexpr std::string_view kConnectModelsFirst =
    "请先在“模型连接”中连接语音识别和文字整理 / Connect speech recognition and text refinement in Model connections "
    "first";

// `trial_offered`: whether the build has a trial service at all; without one
// the stored trial switch counts as off.
Result<ResolvedConnection> resolve_connection(const ConnectionConfig& config, bool is_speech, bool trial_enabled,
                                              bool provisioned, bool trial_offered = true);
Result<ModelRoutes> resolve_model_routes(const Settings& settings, ports::CredentialStore& store);
Result<ModelRoutes> resolve_model_routes(const Settings& settings, ports::CredentialStore& store, bool trial_offered);
// The key that goes with a resolved connection: the device credential for the
// hosted route, else the slot's key bound to the connection's base URL.
Result<std::string> connection_key(const ResolvedConnection& connection, std::string_view slot,
                                   ports::CredentialStore& store);

// The trial-route state object the web UI shows; its `service` says whether
// the build offers the trial at all.
json::Value build_trial_state(const Settings& settings, ports::CredentialStore& store);
json::Value build_trial_state(const Settings& settings, ports::CredentialStore& store, bool trial_offered);

// Body of the command save_key: stores or removes the access key of "asr",
// "llm" or "backup", bound to the connection's base URL.
Status save_key(ports::CredentialStore& store, std::string_view slot, std::string_view value, std::string_view base);

}  // namespace kiv
