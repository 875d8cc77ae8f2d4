#pragma once
// The dictation's two model calls, as the session sees them: transcribe a
// recording and refine a transcript. Both block the calling thread (the
// session runs them on its blocking pool) and watch a stop token: within
// 50 ms of a stop request they answer `Cancelled`, which is no failure and is
// dropped silently by the caller. Each call owns copies of its inputs, so a
// caller that gives up may leave without joining it.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/session/notice.hpp"
#include "core/writing/writing.hpp"
#include "store/diagnostic.hpp"
#include "store/settings.hpp"

namespace kiv {

// A failed request, as the user is told of it.
struct ServiceError {
  std::string message;
  bool retryable = false;            // transport failures, unreadable answers, HTTP 429 and 5xx
  bool no_speech = false;            // the speech service found no usable speech
  std::optional<NoticeCode> notice;  // set only by the selection checks
  bool operator==(const ServiceError&) const = default;
};

// A plain error: not retryable, no speech mark, no notice.
inline ServiceError plain_service_error(std::string message) {
  return ServiceError{std::move(message), false, false, {}};
}

// The request was stopped before it finished.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// What a refinement is asked to do with one transcript.
struct RefinementRequest {
  std::string transcript;
  WritingPlan plan;
  std::vector<std::string> dictionary;
  std::optional<std::string> translation;
  std::optional<std::string> selection;
  bool completion_requested = false;
};

struct RefinementOutcome {
  std::string text;
  RefinementDiagnostic diagnostic;
  std::string first_output;
  std::optional<std::string> repair_output;
};

// A value, a service failure, or a stop.
template <class T>
using ServiceAnswer = std::variant<T, ServiceError, Cancelled>;

class ModelService {
 public:
  virtual ~ModelService() = default;

  // One speech-to-text request with a WAV image. `language` "auto" leaves the
  // language out; `words` are the user's dictionary words.
  virtual ServiceAnswer<std::string> transcribe_audio(std::stop_token stop, std::vector<std::uint8_t> wav,
                                                      ConnectionConfig connection, std::string key,
                                                      std::string language, std::vector<std::string> words) = 0;

  // The text request with review, repair or completion check, within a
  // budget of one or two model requests.
  virtual ServiceAnswer<RefinementOutcome> refine_with_review(std::stop_token stop, ConnectionConfig connection,
                                                              std::string key, RefinementRequest request,
                                                              std::uint32_t generation_budget) = 0;
};

}  // namespace kiv
