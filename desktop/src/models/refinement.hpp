#pragma once
// Refinement with review: the first text request, the review and output
// checks, then within a budget of one or two model requests either one
// repair or one independent check of the names smart completion proposed;
// the transcript-based fallback when the checks still fail.
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "models/client_settings.hpp"
#include "models/model_service.hpp"

namespace kiv {

// The instruction added to a repair request.
extern const std::string_view kRepairInstruction;
// The system prompt of the completion verifier.
extern const std::string_view kVerifierSystemPrompt;

ServiceAnswer<RefinementOutcome> refine_with_review(const ClientSettings& settings, std::stop_token stop,
                                                    const ConnectionConfig& connection, std::string_view key,
                                                    const RefinementRequest& request, std::uint32_t generation_budget);

}  // namespace kiv
