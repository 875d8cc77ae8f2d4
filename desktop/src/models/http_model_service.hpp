/*
 * Declares the ModelService that works over HTTP, and the factory that returns it behind the
 * interface. The settings are given once at construction and used by both calls.
 */
#pragma once
// The dictation's model calls over the HTTP client.
#include <memory>

#include "models/client_settings.hpp"
#include "models/model_service.hpp"

namespace kiv {

class HttpModelService final : public ModelService {
 public:
  // Explicit, so a ClientSettings does not silently turn into a service.
  explicit HttpModelService(ClientSettings settings) : settings_(std::move(settings)) {}

  ServiceAnswer<std::string> transcribe_audio(std::stop_token stop, std::vector<std::uint8_t> wav,
                                              ConnectionConfig connection, std::string key, std::string language,
                                              std::vector<std::string> words) override;
  ServiceAnswer<RefinementOutcome> refine_with_review(std::stop_token stop, ConnectionConfig connection,
                                                      std::string key, RefinementRequest request,
                                                      std::uint32_t generation_budget) override;

 private:
  // Owned by value and without a setter: different settings need a new service.
  ClientSettings settings_;
};

// The program's model service.
std::shared_ptr<ModelService> make_model_service(ClientSettings settings = default_client_settings());

}  // namespace kiv
