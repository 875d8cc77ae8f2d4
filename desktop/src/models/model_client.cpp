/*
 * Turns a speech or text job into HTTP requests to the configured model service and reduces the
 * reply to trimmed text, a ServiceError or Cancelled. The routes share one path: check the
 * connection, assemble a form or JSON body, resolve the URL, attach the key, send through
 * perform_http, settle transport outcomes, then let map_service_error read the reply. A text job
 * branches on its protocol first: kiv_refine goes to /refine, anything else to Chat Completions. A
 * chat job with a selection away from the trial endpoint first asks a yes-or-no question, and the
 * main request goes out only after a yes. Nothing is remembered between calls.
 */
#include "models/model_client.hpp"

#include <fmt/format.h>

#include "core/base/endpoint.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/spelling.hpp"
#include "core/writing/input_scope.hpp"
#include "models/request_policy.hpp"
#include "models/service_errors.hpp"

namespace kiv {

namespace {

constexpr std::string_view kScopeUnavailable = "暂时无法确认划词请求范围，请稍后重试。";
constexpr std::string_view kRefineTranslation =
    "专用 /refine 接口不支持翻译，请选择 OpenAI Chat Completions / The dedicated /refine API does not support "
    "translation; choose OpenAI Chat Completions";
constexpr std::string_view kRefineSelection =
    "专用 /refine 接口不支持划词指令，请选择 OpenAI Chat Completions / The dedicated /refine API does not support "
    "selection commands; choose OpenAI Chat Completions";
constexpr std::string_view kRefineTextMissing =
    "专用 /refine 接口须返回 JSON text 字段。普通自有文字模型请选择 OpenAI Chat Completions。 / The dedicated /refine "
    "API must return a JSON text field; choose OpenAI Chat Completions for standard custom models.";
constexpr std::string_view kChatContentMissing =
    "文字服务缺少 choices[0].message.content，请检查 OpenAI Chat Completions 协议与模型 / Missing Chat Completions "
    "content; check the protocol and model";

// Stands for "no clear verdict" in the pre-check, which is kept apart from a clear "no". The
// notice code lets a caller recognise it without comparing message text.
ServiceError scope_unavailable() {
  return ServiceError{std::string(kScopeUnavailable), false, false, NoticeCode::selection_scope_unavailable};
}

// What sending came to: an answer to read, or the call's final answer.
template <class T>
std::optional<ServiceAnswer<T>> transport_failure(const HttpResult& r, const ServiceError& not_sent) {
  // Nullopt does not mean success. An outcome with no case here, such as too_large, is left for
  // map_service_error, so callers must run that next and in this order.
  switch (r.outcome) {
    case HttpOutcome::cancelled: return ServiceAnswer<T>(Cancelled{});
    case HttpOutcome::init_failed: return ServiceAnswer<T>(plain_service_error(std::string(kClientInitFailed)));
    case HttpOutcome::bad_header: return ServiceAnswer<T>(plain_service_error(std::string(kInvalidCredential)));
    case HttpOutcome::part_refused: return ServiceAnswer<T>(plain_service_error("音频编码失败"));
    case HttpOutcome::not_sent: return ServiceAnswer<T>(not_sent);
    default: return std::nullopt;
  }
}

// The pointer leads into `v` and lasts only as long as `v` does. Later choices are ignored.
const json::Value* chat_choice(const json::Value& v) {
  if (!v.is_object()) return nullptr;
  auto choices = v.find("choices");
  // The emptiness test has to come before element 0 is read, since a const array cannot grow to
  // supply it.
  if (choices == v.end() || !choices->is_array() || choices->empty()) return nullptr;
  const json::Value& first = (*choices)[0];
  return first.is_object() ? &first : nullptr;
}

// Null means the path is missing or has another type, as with "content": null. An empty string is
// still returned, so that common_result can report it as empty content rather than as a protocol
// mismatch.
const std::string* chat_content(const json::Value& v) {
  const json::Value* choice = chat_choice(v);
  if (!choice) return nullptr;
  auto message = choice->find("message");
  if (message == choice->end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

json::Value chat_messages(std::string_view system_prompt, std::string_view user) {
  json::Value messages = json::Value::array();
  messages.push_back({{"content", std::string(system_prompt)}, {"role", "system"}});
  messages.push_back({{"content", std::string(user)}, {"role", "user"}});
  return messages;
}

// The last step of both text routes. Trimming comes first because the comparison below is exact: a
// reply padded with a line break must still match kSelectionQuestion.
ServiceAnswer<std::string> common_result(std::string_view raw, const std::optional<std::string>& selection) {
  std::string text(utf8::trim(raw));
  if (text.empty()) return plain_service_error("文字模型返回空内容");
  // The model answers with this fixed question when it declines a selection command. Without a
  // selection the same sentence is ordinary text and is returned as such.
  if (selection && text == kSelectionQuestion) return selection_out_of_scope_error();
  return text;
}

// The inside of an opening ```json or ``` fence and its closing fence; the
// text unchanged without both.
std::string_view unfence(std::string_view text) {
  std::string_view inner;
  // The longer prefix is tested first. Otherwise "```json" would match the short one and leave
  // "json" in front of the payload.
  if (text.starts_with("```json")) {
    inner = text.substr(7);
  } else if (text.starts_with("```")) {
    inner = text.substr(3);
  } else {
    return text;
  }
  inner = utf8::trim(inner);
  // An opening fence without a closing one returns the whole text, fence included, so the caller's
  // JSON parse fails instead of accepting a reply that may be cut off.
  if (!inner.ends_with("```")) return text;
  return inner.substr(0, inner.size() - 3);
}

// The selection pre-check: whether the instruction concerns the selection.
std::optional<ServiceAnswer<std::string>> precheck_selection(const ClientSettings& settings, std::stop_token stop,
                                                             const ConnectionConfig& connection, std::string_view key,
                                                             std::string_view text, const std::string& selection) {
  // Nullopt from this function lets refine_text go on to the main request; any value ends the job.
  // Faults found before sending keep their own message, while an unusable reply becomes
  // scope_unavailable.
  if (!build_model_client()) return ServiceAnswer<std::string>(plain_service_error(std::string(kClientInitFailed)));
  auto url = endpoint_url(connection.base, "chat/completions");
  if (!url) return ServiceAnswer<std::string>(plain_service_error(url.error()));
  // Both texts travel as JSON strings, so quotes or line breaks in the selection are escaped and
  // cannot run into the instruction.
  json::Value user = {{"selected_text", selection}, {"voice_instruction", std::string(text)}};
  json::Value body = json::Value::object();
  // The expected reply is one tiny object. A reply cut at this cap carries finish_reason "length"
  // and is turned down below.
  body["max_tokens"] = 32;
  body["messages"] = chat_messages(scope_system_prompt(), json::write(user));
  body["model"] = connection.model;
  body["stream"] = false;
  body["temperature"] = 0;
  HttpRequest request;
  request.url = std::move(*url);
  request.json_body = json::write(body);
  request.timeout = settings.precheck_timeout;
  if (auto s = bearer_auth(request, key); !s) return ServiceAnswer<std::string>(plain_service_error(s.error()));
  HttpResult r = perform_http(settings, request, stop);
  // Checked ahead of the other outcomes so that a user's stop is reported as Cancelled and not as
  // an unavailable service.
  if (r.outcome == HttpOutcome::cancelled) return ServiceAnswer<std::string>(Cancelled{});
  if (r.outcome == HttpOutcome::not_sent || r.outcome == HttpOutcome::init_failed) {
    return ServiceAnswer<std::string>(scope_unavailable());
  }
  auto value = map_service_error(r);
  if (!value) return ServiceAnswer<std::string>(scope_unavailable());
  const json::Value* choice = chat_choice(*value);
  // A missing finish_reason is accepted, since some services leave it out; a string other than
  // "stop" is not. A missing choice passes here and is caught by the null content below.
  if (choice) {
    auto finish = choice->find("finish_reason");
    if (finish != choice->end() && finish->is_string() && finish->get_ref<const std::string&>() != "stop") {
      return ServiceAnswer<std::string>(scope_unavailable());
    }
  }
  const std::string* content = chat_content(*value);
  if (!content) return ServiceAnswer<std::string>(scope_unavailable());
  // The inner trim lets unfence see the fence at the very start; the outer one drops the line
  // break left before the closing fence. "```json\n{\"allowed\": true}\n```" comes out as
  // {"allowed": true}.
  std::string_view verdict = utf8::trim(unfence(utf8::trim(*content)));
  auto parsed = json::parse(verdict);
  // The verdict must be exactly one boolean field. {"allowed":true,"reason":"x"} has size 2 and
  // {"allowed":"true"} holds a string, so both count as no verdict, not as a yes.
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return ServiceAnswer<std::string>(scope_unavailable());
  auto allowed = parsed->find("allowed");
  if (allowed == parsed->end() || !allowed->is_boolean()) return ServiceAnswer<std::string>(scope_unavailable());
  if (!allowed->get<bool>()) return ServiceAnswer<std::string>(selection_out_of_scope_error());
  return std::nullopt;
}

ServiceAnswer<std::string> refine_route(const ClientSettings& settings, std::stop_token stop,
                                        const ConnectionConfig& connection, std::string_view key, std::string_view text,
                                        const std::vector<std::string>& preferences,
                                        const std::optional<std::string>& selection) {
  // Translation is looked for before the selection, so a job with both gets the translation
  // message. Both refusals happen before anything is sent.
  for (const auto& p : preferences) {
    if (p.starts_with("翻译目标：")) return plain_service_error(std::string(kRefineTranslation));
  }
  if (selection) return plain_service_error(std::string(kRefineSelection));
  auto url = endpoint_url(connection.base, "refine");
  if (!url) return plain_service_error(url.error());
  // This protocol carries just the preferences and the text; the model name, system prompt and
  // writing contract have no place in it.
  json::Value body = json::Value::object();
  body["preferences"] = preferences;
  body["text"] = std::string(text);
  if (!build_model_client()) return plain_service_error(std::string(kClientInitFailed));
  HttpRequest request;
  request.url = std::move(*url);
  request.json_body = json::write(body);
  // The body of a 404 or 405 is not read.
  request.read_body = [](long status) { return status != 404 && status != 405; };
  if (auto s = bearer_auth(request, key); !s) return plain_service_error(s.error());
  HttpResult r = perform_http(settings, request, stop);
  // Must precede map_service_error, which would otherwise get an answer whose body was skipped.
  // These statuses get a message that points to the other protocol.
  if (r.outcome == HttpOutcome::answered && (r.status == 404 || r.status == 405)) {
    return plain_service_error(fmt::format(
        "服务不支持当前 /refine 请求（HTTP {}）。普通自有文字模型请选择 OpenAI Chat Completions；此选项仅用于实现 "
        "/refine 的旧服务。 / The service rejected /refine. For standard custom text models, choose OpenAI Chat "
        "Completions.",
        r.status));
  }
  if (auto done = transport_failure<std::string>(r, connection_failure_error())) return std::move(*done);
  auto value = map_service_error(r);
  if (!value) return value.error();
  if (!value->is_object()) return plain_service_error(std::string(kRefineTextMissing));
  auto t = value->find("text");
  if (t == value->end() || !t->is_string()) return plain_service_error(std::string(kRefineTextMissing));
  // `selection` is empty by now, so the fixed-question check inside common_result does not apply
  // on this route.
  return common_result(t->get_ref<const std::string&>(), selection);
}

}  // namespace

// Asks whether the HTTP library is usable and creates no object, so callers have nothing to keep
// or release.
Status build_model_client() {
  if (!http_client_available()) return fail(std::string(kClientInitFailed));
  return {};
}

Status bearer_auth(HttpRequest& request, std::string_view key) {
  // `unsigned char` matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and be refused. CR and LF are caught here, which keeps a key from
  // starting another header line.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) return fail(std::string(kInvalidCredential));
  }
  request.bearer = std::string(key);
  return {};
}

bool is_trial_chat_endpoint(std::string_view base, const ClientSettings& settings) {
  auto url = endpoint_url(base, "chat/completions");
  // Compares resolved URLs, so a base with a trailing slash or the full path matches too.
  // `trial_base` is joined as it stands and must not end in a slash. An unusable base is simply
  // not the trial.
  return url && *url == settings.trial_base + "/chat/completions";
}

// Makes no request. The first fault found is the one reported, in the order protocol, model,
// address.
Status check_speech_protocol(const ConnectionConfig& connection) {
  if (connection.protocol != "openai_audio") return fail("请选择支持的语音协议 / Select a supported speech protocol");
  if (utf8::trim(connection.model).empty()) return fail("请先选择语音模型 / Select a speech model first");
  if (auto url = endpoint_url(connection.base, "audio/transcriptions"); !url) return fail(url.error());
  return {};
}

ServiceAnswer<std::string> transcribe_audio(const ClientSettings& settings, std::stop_token stop,
                                            std::span<const std::uint8_t> wav, const ConnectionConfig& connection,
                                            std::string_view key, std::string_view language,
                                            const std::vector<std::string>& words) {
  // Trimming serves this test alone; the model name is sent with any spaces it has.
  if (utf8::trim(connection.model).empty()) return plain_service_error("请先选择语音模型");
  HttpRequest request;
  request.form.push_back({"file", std::string(wav.begin(), wav.end()), "voice.wav", "audio/wav"});
  request.form.push_back({"model", connection.model, {}, {}});
  request.form.push_back({"response_format", "json", {}, {}});
  // The match is exact: "auto" leaves the field out, while "Auto" is sent as a language.
  if (language != "auto") request.form.push_back({"language", std::string(language), {}, {}});
  if (!words.empty()) {
    std::string prompt;
    for (const auto& w : words) {
      // The separator depends on the text so far, not on the position: {"张三", "Kubernetes"} gives
      // "张三, Kubernetes".
      if (!prompt.empty()) prompt += ", ";
      prompt += w;
    }
    request.form.push_back({"prompt", std::move(prompt), {}, {}});
  }
  if (auto s = build_model_client(); !s) return plain_service_error(s.error());
  auto url = endpoint_url(connection.base, "audio/transcriptions");
  if (!url) return plain_service_error(url.error());
  request.url = std::move(*url);
  if (auto s = bearer_auth(request, key); !s) return plain_service_error(s.error());
  HttpResult r = perform_http(settings, request, stop);
  if (auto done = transport_failure<std::string>(r, connection_failure_error())) return std::move(*done);
  auto value = map_service_error(r);
  if (!value) return value.error();
  if (value->is_object()) {
    auto t = value->find("text");
    if (t != value->end() && t->is_string()) {
      std::string text(utf8::trim(t->get_ref<const std::string&>()));
      // A blank transcript is a valid answer without speech. It gets its own flags, unlike the
      // missing field reported below.
      if (text.empty()) return ServiceError{"未识别到语音，请重新录音", false, true, {}};
      return text;
    }
  }
  return plain_service_error("语音服务缺少text字段");
}

ServiceAnswer<std::string> refine_text(const ClientSettings& settings, std::stop_token stop,
                                       const ConnectionConfig& connection, std::string_view key, std::string_view text,
                                       std::string_view system_prompt, const std::vector<std::string>& preferences,
                                       const std::optional<std::string>& selection,
                                       const std::optional<json::Value>& writing) {
  // Applies to both protocols, even though /refine never sends the model name.
  if (utf8::trim(connection.model).empty()) return plain_service_error("请先选择文字模型");
  if (connection.protocol == "kiv_refine") {
    return refine_route(settings, stop, connection, key, text, preferences, selection);
  }
  // A refusal or an unclear verdict returns here, before the main request is built.
  if (selection && !is_trial_chat_endpoint(connection.base, settings)) {
    if (auto done = precheck_selection(settings, stop, connection, key, text, *selection)) return std::move(*done);
  }
  // The user message is this object written as JSON text, so it ends up as a string inside the
  // body. `preferences` is used by the /refine route alone.
  json::Value contract = json::Value::object();
  if (selection) {
    contract["operation"] = "selection_action";
    contract["selected_text"] = *selection;
    contract["voice_instruction"] = std::string(text);
  } else {
    contract["operation"] = "dictation_cleanup";
    contract["transcript"] = std::string(text);
  }
  // Later assignments win. A selection blocks "translation" but not "completion_review", and a
  // "descriptions" key counts even when its value is null:
  // {"translation":"English","descriptions":null} ends as completion_review.
  if (writing) {
    if (!selection && writing->is_object()) {
      auto t = writing->find("translation");
      if (t != writing->end() && !t->is_null()) contract["operation"] = "translation";
    }
    if (writing->is_object() && writing->contains("descriptions")) contract["operation"] = "completion_review";
    contract["writing"] = *writing;
  }
  // Has to follow the block above, which settles the operation. Other protocol names reach the
  // same endpoint but get no evidence.
  if (contract["operation"] == "dictation_cleanup" && connection.protocol == "openai_chat") {
    json::Value evidence = extract_spelling_evidence(text);
    if (evidence.is_array() && !evidence.empty()) contract["spelling_evidence"] = std::move(evidence);
  }
  auto url = endpoint_url(connection.base, "chat/completions");
  if (!url) return plain_service_error(url.error());
  json::Value body = json::Value::object();
  body["messages"] = chat_messages(system_prompt, json::write(contract));
  body["model"] = connection.model;
  body["stream"] = false;
  if (auto s = build_model_client(); !s) return plain_service_error(s.error());
  HttpRequest request;
  request.url = std::move(*url);
  request.json_body = json::write(body);
  if (auto s = bearer_auth(request, key); !s) return plain_service_error(s.error());
  HttpResult r = perform_http(settings, request, stop);
  if (auto done = transport_failure<std::string>(r, connection_failure_error())) return std::move(*done);
  auto value = map_service_error(r);
  if (!value) return value.error();
  const std::string* content = chat_content(*value);
  if (!content) return plain_service_error(std::string(kChatContentMissing));
  // finish_reason is not consulted here, unlike in the pre-check: a reply cut at a length limit is
  // still returned.
  return common_result(*content, selection);
}

ServiceAnswer<std::string> refine_text_task(const ClientSettings& settings, std::stop_token stop,
                                            const ConnectionConfig& connection, std::string_view key,
                                            std::string_view text, std::string_view system_prompt,
                                            const std::vector<std::string>& preferences,
                                            const std::optional<std::string>& selection) {
  // With no writing contract the chat operation can only be selection_action or dictation_cleanup.
  return refine_text(settings, stop, connection, key, text, system_prompt, preferences, selection, std::nullopt);
}

}  // namespace kiv
