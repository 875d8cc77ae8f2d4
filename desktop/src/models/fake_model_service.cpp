/*
 * Stands in for the real model service: a call is recorded, waits at its gate, and then takes the
 * next scripted answer or the default. One mutex guards the scripts, the default transcript and
 * the records, so a test can script and inspect from its own thread while calls run on others.
 */
#include "models/fake_model_service.hpp"

namespace kiv {

RefinementOutcome plain_refinement(std::string text) {
  RefinementOutcome out;
  // Copied here because the same text is moved into first_output on the next line.
  out.text = text;
  out.first_output = std::move(text);
  out.diagnostic.route = "custom_chat";
  out.diagnostic.generation_attempts = 1;
  return out;
}

ServiceAnswer<std::string> FakeModelService::transcribe_audio(std::stop_token stop, std::vector<std::uint8_t> wav,
                                                              ConnectionConfig connection, std::string key,
                                                              std::string language, std::vector<std::string> words) {
  {
    // The lock ends before the gate. Held across the wait, it would block a test that wants to
    // inspect the records or add an answer while the call is held.
    std::lock_guard lock(mutex_);
    transcriptions_.push_back(
        Transcription{std::move(wav), std::move(connection), std::move(key), std::move(language), std::move(words)});
  }
  // A stopped call stays in the record but uses up no scripted answer; the next call gets it.
  if (!transcription_gate.pass(stop) || stop.stop_requested()) return Cancelled{};
  std::lock_guard lock(mutex_);
  // The script is looked at only after the gate, so an answer added during a hold still counts.
  if (transcription_script_.empty()) return default_transcript_;
  auto answer = std::move(transcription_script_.front());
  transcription_script_.pop_front();
  return answer;
}

ServiceAnswer<RefinementOutcome> FakeModelService::refine_with_review(std::stop_token stop, ConnectionConfig connection,
                                                                      std::string key, RefinementRequest request,
                                                                      std::uint32_t generation_budget) {
  // Copied before request is moved into the record, as the default answer needs it afterwards.
  std::string transcript = request.transcript;
  {
    std::lock_guard lock(mutex_);
    refinements_.push_back(Refinement{std::move(connection), std::move(key), std::move(request), generation_budget});
  }
  if (!refinement_gate.pass(stop) || stop.stop_requested()) return Cancelled{};
  std::lock_guard lock(mutex_);
  if (refinement_script_.empty()) return plain_refinement(std::move(transcript));
  auto answer = std::move(refinement_script_.front());
  refinement_script_.pop_front();
  return answer;
}

void FakeModelService::script_transcription(ServiceAnswer<std::string> answer) {
  std::lock_guard lock(mutex_);
  transcription_script_.push_back(std::move(answer));
}

void FakeModelService::script_refinement(ServiceAnswer<RefinementOutcome> answer) {
  std::lock_guard lock(mutex_);
  refinement_script_.push_back(std::move(answer));
}

void FakeModelService::set_default_transcript(std::string text) {
  std::lock_guard lock(mutex_);
  default_transcript_ = std::move(text);
}

// Returns a copy taken under the lock, so later calls do not change what the test holds.
std::vector<FakeModelService::Transcription> FakeModelService::transcriptions() const {
  std::lock_guard lock(mutex_);
  return transcriptions_;
}

std::vector<FakeModelService::Refinement> FakeModelService::refinements() const {
  std::lock_guard lock(mutex_);
  return refinements_;
}

}  // namespace kiv
