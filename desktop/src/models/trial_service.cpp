/*
 * Obtains a device credential from the hosted trial service, keeps it in the credential store and
 * uses it for status queries, a short text test and a full fixture check. Enrolment stores an
 * installation key, sends it, and stores the token that comes back; the status query and the text
 * test read that token again from the store on each call. The fixture check runs speech and text
 * requests one after another and ends with the status query. Failures of the store, the network or
 * the service come back as the message of a Result, and the first one ends the operation.
 */
#include "models/trial_service.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <mutex>

#include "core/base/text_ops.hpp"
#include "core/writing/writing.hpp"
#include "models/credentials.hpp"
#include "models/model_client.hpp"
#include "models/routes.hpp"
#include "models/service_errors.hpp"
#include "models/trial_fixture.hpp"

namespace kiv {

namespace {

// Held across a whole enrolment, the status request of an enrolled device
// included, so two enrolments never make two installation keys.
std::mutex g_enrolment;

// Also handed to requests as read_body, so the same test decides which answers have their body
// read and which are reported by status alone.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The speaker says tomorrow at three, then corrects it to the day after at four; a good answer
// keeps only the second time. The text test and the fixture check both send it.
constexpr std::string_view kTrialTestText = "明天下午三点开会，不对，后天下午四点。";

// The hosted routes of the build, pointed at the settings' trial service.
ResolvedConnection at_trial_base(ResolvedConnection c, const ClientSettings& settings) {
  // A connection that is not hosted keeps its own base.
  if (c.hosted) c.base = settings.trial_base;
  return c;
}

// The hosted flag is lost here, so at_trial_base has to be applied first.
ConnectionConfig as_config(const ResolvedConnection& c) { return {c.base, c.model, c.protocol}; }

// Anything but text in the answer becomes a failure with its error text.
Result<std::string> text_of(ServiceAnswer<std::string> answer) {
  if (auto* text = std::get_if<std::string>(&answer)) return std::move(*text);
  return fail(answer_error_text(answer));
}

}  // namespace

// Gives 32 random bytes as 64 lower-case hex digits.
std::string new_installation_key() {
  std::uint8_t bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // The call may be interrupted or deliver fewer bytes than asked, so the loop goes on from what
    // it already has.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Ending the program is preferred to returning a key whose remaining bytes were never filled.
    if (n <= 0) std::abort();  // the kernel's generator is always there on supported systems
    got += static_cast<std::size_t>(n);
  }
  return hex_lower(bytes);
}

// The length limits of 40 and 160 are inclusive and count the prefix: "kiv-device-" (11) with 40
// more characters makes 51 and passes.
bool is_valid_device_credential(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix) || token.size() < 40 || token.size() > 160) return false;
  for (unsigned char c : token) {
    // Only '!' to '~' pass. Spaces, line breaks and non-ASCII bytes fail, so the token fits in one
    // header line.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// enroll_trial_device calls this with g_enrolment held. The mutex is not recursive, so this
// function must not lock it.
Result<json::Value> fetch_trial_status(const ClientSettings& settings, ports::CredentialStore& store) {
  if (!names_real_service(settings.trial_base)) return fail(std::string(kNoTrialService));
  auto device = read_credential(store, "trial_device");
  if (!device) return fail(device.error());
  // An empty value means that no credential is stored, which is told apart from a store that could
  // not be read.
  if (device->empty()) return fail("设备尚未开通体验服务 / Device is not provisioned");
  if (auto s = build_model_client(); !s) return fail(s.error());
  HttpRequest request;
  request.post = false;
  request.url = settings.trial_base + "/experience";
  request.read_body = is_success;
  if (auto s = bearer_auth(request, *device); !s) return fail(s.error());
  HttpResult r = perform_http(settings, request, {});
  if (r.outcome == HttpOutcome::init_failed) return fail(std::string(kClientInitFailed));
  if (r.outcome == HttpOutcome::not_sent || r.outcome == HttpOutcome::cancelled) {
    return fail("体验服务连接失败 / Trial connection failed");
  }
  // A refused status is reported by its number here. What remains for map_service_error is a
  // successful answer, whose JSON it returns, or another failure.
  if (r.outcome == HttpOutcome::answered && !is_success(r.status)) {
    return fail(fmt::format("体验服务 HTTP {}，请检查开通状态或稍后重试 / Trial unavailable", r.status));
  }
  auto value = map_service_error(r);
  if (!value) return fail(value.error().message);
  return std::move(*value);
}

Result<json::Value> enroll_trial_device(const ClientSettings& settings, ports::CredentialStore& store, bool consent) {
  if (!names_real_service(settings.trial_base)) return fail(std::string(kNoTrialService));
  // Consent is checked before the store is read or anything is sent.
  if (!consent) return fail("请先同意体验服务的数据处理说明 / Confirm the trial privacy notice first");
  std::lock_guard lock(g_enrolment);
  auto present = credential_present(store, "trial_device");
  if (!present) return fail(present.error());
  // For an enrolled device the result is the service's status as it stands, without the "enrolled"
  // field that a new enrolment adds.
  if (*present) return fetch_trial_status(settings, store);
  auto installation = read_credential(store, "trial_installation");
  if (!installation) return fail(installation.error());
  if (installation->empty()) {
    *installation = new_installation_key();
    // The key is stored before the request goes out, so a retry after a lost connection or a
    // refusal sends the same key instead of posing as a new installation.
    if (auto s = store_credential(store, "trial_installation", *installation); !s) return fail(s.error());
  }
  if (auto s = build_model_client(); !s) return fail(s.error());
  json::Value body = {{"consent_version", std::string(kTrialConsentVersion)}, {"installation_key", *installation}};
  HttpRequest request;
  request.url = settings.trial_base + "/enroll";
  request.json_body = json::write(body);
  request.read_body = is_success;
  HttpResult r = perform_http(settings, request, {});
  if (r.outcome == HttpOutcome::init_failed) return fail(std::string(kClientInitFailed));
  if (r.outcome == HttpOutcome::not_sent || r.outcome == HttpOutcome::cancelled) {
    return fail("开通连接失败，请稍后重试；也可配置自有模型 / Enrollment connection failed");
  }
  // Two statuses have their own advice: 403 means this installation's credential is disabled, 429
  // that the service is busy. Others show the number.
  if (r.outcome == HttpOutcome::answered && !is_success(r.status)) {
    if (r.status == 403)
      return fail("此安装的服务凭据已停用，请配置自有模型 / Service credential disabled; connect your models");
    if (r.status == 429)
      return fail("共享服务繁忙，请稍后再试，或配置自有模型 / Shared service busy; retry later or connect your models");
    return fail(fmt::format("体验开通失败（HTTP {}），请稍后重试 / Enrollment failed", r.status));
  }
  auto value = map_service_error(r);
  if (!value) return fail(value.error().message);
  const json::Value* token = nullptr;
  // The answer may be any JSON value; token stays null unless it is an object with a string under
  // "token".
  if (value->is_object()) {
    auto t = value->find("token");
    if (t != value->end() && t->is_string()) token = &*t;
  }
  // The null test comes first, since the second half dereferences token. Past this point the
  // answer is known to be an object, which the lookups below rely on.
  if (!token || !is_valid_device_credential(token->get_ref<const std::string&>(), settings.trial_prefix)) {
    return fail("开通凭据无效 / Invalid device credential");
  }
  // Checked before the credential is stored, so an incomplete answer leaves the device unenrolled
  // and the next attempt can enrol again.
  auto device = value->find("device");
  if (device == value->end() || !device->is_object()) return fail("开通响应缺少设备状态 / Missing enrollment status");
  if (auto s = store_credential(store, "trial_device", token->get_ref<const std::string&>()); !s)
    return fail(s.error());
  // The result is built afresh instead of passing the answer on, which keeps the token out of what
  // callers show.
  json::Value result = json::Value::object();
  result["device"] = *device;
  result["enrolled"] = true;
  auto max_audio = value->find("max_audio_seconds");
  result["max_audio_seconds"] = max_audio == value->end() ? json::Value(nullptr) : *max_audio;
  return result;
}

Result<std::string> run_trial_test(const ClientSettings& settings, ports::CredentialStore& store,
                                   const Settings& stored_settings) {
  if (!names_real_service(settings.trial_base)) return fail(std::string(kNoTrialService));
  if (!stored_settings.trial_enabled) return fail("体验服务已关闭 / Trial is disabled");
  // Consent counts only for exactly the current version of the notice; agreement to another
  // version has to be given again.
  if (stored_settings.trial_consent_version != kTrialConsentVersion) {
    return fail("请先同意体验服务说明 / Confirm the trial privacy notice");
  }
  auto device = read_credential(store, "trial_device");
  if (!device) return fail(device.error());
  if (device->empty()) return fail("此设备尚未开通 / Not provisioned");
  auto connection = resolve_connection(ConnectionConfig{}, false, true, true);
  if (!connection) return fail(connection.error());
  // The prompt asks to keep only the final content of an explicit correction and to add no facts.
  return text_of(refine_text_task(settings, {}, as_config(at_trial_base(*connection, settings)), *device,
                                  kTrialTestText, "你是语音整理器。只保留明确改口的最终内容，不添加事实。", {}, {}));
}

// Makes one transcription, four text requests and a status query, in that order. A failure at any
// step discards the results so far.
Result<json::Value> verify_trial_fixture(const ClientSettings& settings, ports::CredentialStore& store,
                                         const std::string& path) {
  auto audio = read_trial_fixture(path);
  if (!audio) return fail(audio.error());
  // Default settings replace the user's, so the check does not depend on what the user configured.
  // Consent is filled in here, without asking.
  Settings defaults = default_settings();
  defaults.trial_consent_version = std::string(kTrialConsentVersion);
  auto routes = resolve_model_routes(defaults, store, names_real_service(settings.trial_base));
  if (!routes) return fail(routes.error());
  // Both keys are fetched before the first request, so a failure to get either one ends the check
  // with nothing sent.
  auto speech_key = connection_key(routes->speech, "asr", store);
  if (!speech_key) return fail(speech_key.error());
  auto text_key = connection_key(routes->text, "llm", store);
  if (!text_key) return fail(text_key.error());
  const ConnectionConfig speech = as_config(at_trial_base(routes->speech, settings));
  const ConnectionConfig text = as_config(at_trial_base(routes->text, settings));

  // The clock starts when the lambda is created and is not reset, so the times are cumulative: 900
  // ms of transcription and 600 ms of refinement give asr_ms 900 and dictation_ms 1500.
  auto ms_since = [start = std::chrono::steady_clock::now()] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // A view of the bytes in audio, which must stay unchanged while the request uses it.
  const std::span<const std::uint8_t> wav(reinterpret_cast<const std::uint8_t*>(audio->data()), audio->size());
  auto transcript = text_of(transcribe_audio(settings, {}, wav, speech, *speech_key, "zh", {}));
  if (!transcript) return fail(transcript.error());
  const std::uint64_t asr_ms = ms_since();

  const std::string plain = build_system_prompt(Preset::message, false, {}, std::nullopt, false);
  auto ask = [&](std::string_view input, const std::string& prompt, std::optional<std::string> selection) {
    return text_of(refine_text_task(settings, {}, text, *text_key, input, prompt, {}, selection));
  };
  // Refines the transcript just received; the three requests after it use fixed sentences.
  auto dictated = ask(*transcript, plain, std::nullopt);
  if (!dictated) return fail(dictated.error());
  const std::uint64_t dictation_ms = ms_since();
  auto correction = ask(kTrialTestText, plain, std::nullopt);
  if (!correction) return fail(correction.error());
  auto translation =
      ask("明天下午四点见。", build_system_prompt(Preset::message, false, {}, "English", false), std::nullopt);
  if (!translation) return fail(translation.error());
  // The instruction, to change tomorrow to the day after and nothing else, applies to the selected
  // text, a request to send the report tomorrow. The prompt's last argument is true only here,
  // where a selection is given.
  auto selection = ask("把明天改成后天，其他不变。",
                       build_system_prompt(Preset::message, false, {}, std::nullopt, true), "请明天发送报告。");
  if (!selection) return fail(selection.error());
  // Asked last, so the report shows the device's state after the model requests.
  auto status = fetch_trial_status(settings, store);
  if (!status) return fail(status.error());

  json::Value report = json::Value::object();
  report["asr_ms"] = asr_ms;
  report["correction"] = *correction;
  report["dictation_ms"] = dictation_ms;
  report["kind"] = "installed client adapters over HTTPS with public audio fixture; no microphone or delivery";
  report["selection"] = *selection;
  report["status"] = *status;
  report["text"] = *dictated;
  report["transcript"] = *transcript;
  report["translation"] = *translation;
  return report;
}

}  // namespace kiv
