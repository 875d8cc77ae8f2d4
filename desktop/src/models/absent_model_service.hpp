#pragma once
// The model service of a build without the model client: every call fails
// with a plain "not part of this build" error.
#include "models/model_service.hpp"

namespace kiv {

inline constexpr std::string_view kModelClientAbsent = "the model client is not part of this build";

class AbsentModelService final : public ModelService {
 public:
  ServiceAnswer<std::string> transcribe_audio(std::stop_token, std::vector<std::uint8_t>, ConnectionConfig, std::string,
                                              std::string, std::vector<std::string>) override {
    return plain_service_error(std::string(kModelClientAbsent));
  }
  ServiceAnswer<RefinementOutcome> refine_with_review(std::stop_token, ConnectionConfig, std::string, RefinementRequest,
                                                      std::uint32_t) override {
    return plain_service_error(std::string(kModelClientAbsent));
  }
};

}  // namespace kiv
