/*
 * Implements the ModelService interface by forwarding each call to the free function of the same
 * name, with the settings held by the object put in front of the arguments. Results come back
 * unchanged.
 */
#include "models/http_model_service.hpp"

#include "models/model_client.hpp"
#include "models/refinement.hpp"

namespace kiv {

ServiceAnswer<std::string> HttpModelService::transcribe_audio(std::stop_token stop, std::vector<std::uint8_t> wav,
                                                              ConnectionConfig connection, std::string key,
                                                              std::string language, std::vector<std::string> words) {
  // The kiv:: prefix is needed: inside the class the plain name finds this member first and hides
  // the free function.
  return kiv::transcribe_audio(settings_, stop, wav, connection, key, language, words);
}

ServiceAnswer<RefinementOutcome> HttpModelService::refine_with_review(std::stop_token stop, ConnectionConfig connection,
                                                                      std::string key, RefinementRequest request,
                                                                      std::uint32_t generation_budget) {
  return kiv::refine_with_review(settings_, stop, connection, key, request, generation_budget);
}

// Callers see only the interface, so they do not depend on the HTTP class.
std::shared_ptr<ModelService> make_model_service(ClientSettings settings) {
  return std::make_shared<HttpModelService>(std::move(settings));
}

}  // namespace kiv
