/*
 * Decides whether speech and text each use the user's own connection or the hosted trial, and
 * which stored key goes with that choice. Both resolve_model_routes and build_trial_state rely on
 * resolve_connection; the first stops at the first error, the second turns the same findings into
 * flags. Saved keys are recorded together with their base, and the base is passed again when the
 * key is read.
 */
#include "models/routes.hpp"

#include "core/base/endpoint.hpp"
#include "core/base/utf8.hpp"
#include "models/client_settings.hpp"
#include "models/credentials.hpp"

namespace kiv {

Result<ResolvedConnection> resolve_connection(const ConnectionConfig& config, bool is_speech, bool trial_enabled,
                                              bool provisioned) {
  // Trimmed first, so a field holding only spaces counts as empty.
  const bool has_base = !utf8::trim(config.base).empty();
  const bool has_model = !utf8::trim(config.model).empty();
  if (has_base || has_model) {
    // A half-filled connection is an error and does not fall back to the trial, so dictation is
    // not sent to a service the user did not choose.
    if (!has_base || !has_model) {
      return fail("自有连接未填写完整，请补全或清空自有连接 / Complete or clear the custom connection");
    }
    // The endpoint is built only to check the base; the result keeps the base as configured.
    if (auto url = endpoint_url(config.base, "models"); !url) return fail(url.error());
    return ResolvedConnection{config.base, config.model, config.protocol, false};
  }
  if (!trial_enabled) return fail("体验服务已关闭，请启用体验或配置自有模型 / Enable trial or connect your models");
  if (!provisioned) return fail("此设备尚未开通体验服务，请配置自有模型 / Trial not provisioned on this device");
  if (is_speech) return ResolvedConnection{trial_service_base(), "kiv-asr", "openai_audio", true};
  return ResolvedConnection{trial_service_base(), "kiv-refine", "openai_chat", true};
}

namespace {
bool is_provisioned(ports::CredentialStore& store) {
  auto present = credential_present(store, "trial_device");
  // A failed read of the store counts as not provisioned, the same as an absent credential.
  return present && *present;
}
}  // namespace

Result<ModelRoutes> resolve_model_routes(const Settings& settings, ports::CredentialStore& store) {
  const bool provisioned = is_provisioned(store);
  auto speech = resolve_connection(settings.asr, true, settings.trial_enabled, provisioned);
  if (!speech) return fail(speech.error());
  auto text = resolve_connection(settings.llm, false, settings.trial_enabled, provisioned);
  if (!text) return fail(text.error());
  // One hosted route is enough to require consent to the current version; with two custom
  // connections consent is not looked at.
  if ((speech->hosted || text->hosted) && settings.trial_consent_version != kTrialConsentVersion) {
    return fail(
        "请先在模型连接页确认体验服务说明并开通，或配置自有模型 / Activate the trial or connect your models first");
  }
  return ModelRoutes{std::move(*speech), std::move(*text)};
}

Result<std::string> connection_key(const ResolvedConnection& connection, std::string_view slot,
                                   ports::CredentialStore& store) {
  // Hosted connections share the device credential, so the slot matters only for custom ones.
  if (connection.hosted) return read_credential(store, "trial_device");
  return read_connection_key(store, slot, connection.base);
}

json::Value build_trial_state(const Settings& settings, ports::CredentialStore& store) {
  const bool provisioned = is_provisioned(store);
  const bool consented = settings.trial_consent_version == kTrialConsentVersion;
  auto source = [](const ConnectionConfig& c) { return (!c.base.empty() || !c.model.empty()) ? "custom" : "trial"; };
  auto speech = resolve_connection(settings.asr, true, settings.trial_enabled, provisioned);
  auto text = resolve_connection(settings.llm, false, settings.trial_enabled, provisioned);
  bool ready = speech && text;
  // ready must be tested first, because speech and text may be dereferenced only when both
  // resolved.
  if (ready && (speech->hosted || text->hosted)) ready = consented;
  json::Value v = json::Value::object();
  v["provisioned"] = provisioned;
  v["consented"] = consented;
  v["enabled"] = settings.trial_enabled;
  v["asr_source"] = source(settings.asr);
  v["llm_source"] = source(settings.llm);
  v["ready"] = ready;
  return v;
}

Status save_key(ports::CredentialStore& store, std::string_view slot, std::string_view value, std::string_view base) {
  if ((slot != "asr" && slot != "llm" && slot != "backup") || value.size() > 4096) return fail("invalid credential");
  // A key travels in an HTTP header: a control character could forge headers.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return fail("invalid credential");
  }
  // An empty value is stored before the base is checked, so a key can be cleared even when the
  // base is blank or invalid.
  if (value.empty()) return store_credential(store, slot, "");
  if (auto url = endpoint_url(base, "models"); !url) return fail(url.error());
  // The base is normalized before it goes into the record, which binds the key to that service.
  return store_credential(store, slot, key_record(normalize_key_base(base), value));
}

}  // namespace kiv
