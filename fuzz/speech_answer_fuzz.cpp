// A speech service's answer to a transcription (the connection test's and a
// dictation's): the first byte picks how the exchange ended and its HTTP
// status, the rest is the body. The answer is recognised text, trimmed and
// never empty, or a fixed error: the service's own words never reach the
// user as an error.
#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "fuzz_check.hpp"
#include "models/service_errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  if (size == 0) return 0;
  constexpr long kStatuses[] = {200, 201, 204, 299, 300, 400, 401, 403, 404, 413, 429, 500, 502, 503, 0, 999};
  constexpr HttpOutcome kOutcomes[] = {HttpOutcome::answered, HttpOutcome::read_failed, HttpOutcome::too_large,
                                       HttpOutcome::answered};
  HttpResult answer;
  answer.outcome = kOutcomes[data[0] >> 6];
  answer.status = kStatuses[data[0] & 0x0F];
  answer.body = std::string(fuzz::as_text(data + 1, size - 1));
  answer.body_read = answer.outcome == HttpOutcome::answered;

  const auto result = read_transcription_answer(answer);
  fuzz::check(!std::holds_alternative<Cancelled>(result), "an answer is never a cancellation");
  if (const auto* text = std::get_if<std::string>(&result)) {
    fuzz::check(!text->empty(), "recognised text is never empty");
    fuzz::check(utf8::trim(*text) == *text, "recognised text is trimmed");
    fuzz::check(answer.status >= 200 && answer.status <= 299 && answer.outcome == HttpOutcome::answered,
                "text only from a complete success");
    return 0;
  }
  // Errors are our own fixed texts (with the status for a refusal), so they
  // stay short whatever the body holds.
  const auto& error = std::get<ServiceError>(result);
  fuzz::check(!error.message.empty() && error.message.size() < 300, "an error is one short fixed message");
  const bool refusal = answer.outcome == HttpOutcome::answered && (answer.status < 200 || answer.status > 299);
  fuzz::check(!refusal || error.message.ends_with(fmt::format("（HTTP {}）", answer.status)),
              "a refusal names its status");
  return 0;
}
