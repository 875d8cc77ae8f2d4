#pragma once
// A model service for tests: answers from a script (in order; when the
// script is empty the default answer), records every call, and can hold its
// calls until the test releases them or the caller stops them.
#include <deque>
#include <mutex>

#include "models/model_service.hpp"
#include "ports/fake/call_gate.hpp"

namespace kiv {

class FakeModelService final : public ModelService {
 public:
  struct Transcription {
    std::vector<std::uint8_t> wav;
    ConnectionConfig connection;
    std::string key;
    std::string language;
    std::vector<std::string> words;
  };
  struct Refinement {
    ConnectionConfig connection;
    std::string key;
    RefinementRequest request;
    std::uint32_t generation_budget = 0;
  };

  ServiceAnswer<std::string> transcribe_audio(std::stop_token stop, std::vector<std::uint8_t> wav,
                                              ConnectionConfig connection, std::string key, std::string language,
                                              std::vector<std::string> words) override;
  ServiceAnswer<RefinementOutcome> refine_with_review(std::stop_token stop, ConnectionConfig connection,
                                                      std::string key, RefinementRequest request,
                                                      std::uint32_t generation_budget) override;

  // Scripted answers, used once each in order.
  void script_transcription(ServiceAnswer<std::string> answer);
  void script_refinement(ServiceAnswer<RefinementOutcome> answer);
  // Without a script: this transcript, and a refinement that answers its
  // prepared transcript unchanged (route "custom_chat").
  void set_default_transcript(std::string text);

  std::vector<Transcription> transcriptions() const;
  std::vector<Refinement> refinements() const;

  // Calls that arrive after hold() wait for release() or their stop.
  ports::CallGate transcription_gate;
  ports::CallGate refinement_gate;

 private:
  mutable std::mutex mutex_;
  std::deque<ServiceAnswer<std::string>> transcription_script_;
  std::deque<ServiceAnswer<RefinementOutcome>> refinement_script_;
  std::string default_transcript_ = "hello world";
  std::vector<Transcription> transcriptions_;
  std::vector<Refinement> refinements_;
};

// The refinement outcome that keeps `text` as it is.
RefinementOutcome plain_refinement(std::string text);

}  // namespace kiv
