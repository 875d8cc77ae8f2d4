#pragma once
// The requests to the user's model services: speech transcription, the text
// request (Chat Completions or the older /refine protocol) with its
// selection pre-check. Each call builds its own client, blocks the calling
// thread and answers a value, a ServiceError or Cancelled when `stop` fires.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "models/client_settings.hpp"
#include "models/http_transport.hpp"
#include "models/model_service.hpp"

namespace kiv {

// The client's own refusal when it cannot start (curl unusable).
Status build_model_client();

// Puts the key into the request's Authorization header. An empty key sends
// none; a key holding a control character (C0 or DEL) is refused with
// "invalid credential" before anything is sent.
Status bearer_auth(HttpRequest& request, std::string_view key);

// True when `base` leads to the hosted trial service's chat endpoint.
bool is_trial_chat_endpoint(std::string_view base, const ClientSettings& settings);

// The completeness check of a speech connection under test.
Status check_speech_protocol(const ConnectionConfig& connection);

ServiceAnswer<std::string> transcribe_audio(const ClientSettings& settings, std::stop_token stop,
                                            std::span<const std::uint8_t> wav, const ConnectionConfig& connection,
                                            std::string_view key, std::string_view language,
                                            const std::vector<std::string>& words);

// One text request. `writing` is the writing contract (absent for the
// connection tests and the trial checks).
ServiceAnswer<std::string> refine_text(const ClientSettings& settings, std::stop_token stop,
                                       const ConnectionConfig& connection, std::string_view key, std::string_view text,
                                       std::string_view system_prompt, const std::vector<std::string>& preferences,
                                       const std::optional<std::string>& selection,
                                       const std::optional<json::Value>& writing);

ServiceAnswer<std::string> refine_text_task(const ClientSettings& settings, std::stop_token stop,
                                            const ConnectionConfig& connection, std::string_view key,
                                            std::string_view text, std::string_view system_prompt,
                                            const std::vector<std::string>& preferences,
                                            const std::optional<std::string>& selection);

// The message of a failed answer; Cancelled reads "cancelled".
template <class T>
std::string answer_error_text(const ServiceAnswer<T>& answer) {
  if (auto* e = std::get_if<ServiceError>(&answer)) return e->message;
  return "cancelled";
}

}  // namespace kiv
