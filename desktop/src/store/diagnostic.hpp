#pragma once
// How the text model produced a result's text: one diagnostic per
// refinement, stored in the result's `refinement` list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::string_view kRefinementPolicyVersion = "2026-10-23.intent.8";

struct RefinementDiagnostic {
  std::string policy_version{kRefinementPolicyVersion};
  std::string route;  // "trial", "legacy_refine", "custom_chat", optionally prefixed "backup/"
  std::string model;
  std::string protocol;
  bool semantic_effective = false;
  bool completion_requested = false;
  bool completion_effective = false;
  std::uint64_t generation_attempts = 1;
  bool repair_attempted = false;
  bool used_original = false;
  std::vector<std::string> first_issues;
  std::vector<std::string> final_issues;
  std::string completion_review;  // "not_needed", "agreed", "withheld", "invalid", "unavailable", "budget_exhausted"
  std::uint64_t completion_applied = 0;
  std::vector<std::string> completion_issues;

  bool operator==(const RefinementDiagnostic&) const = default;
};

// The field number (1 to 15, in the writers' order) of a key, or none.
std::optional<int> refinement_diagnostic_field(std::string_view key);

// One diagnostic as a JSON object in the writers' order (all 15 keys).
json::Ordered refinement_diagnostic_to_json(const RefinementDiagnostic& diagnostic);

// Sets the member `refinement` of a result object under construction to the
// array of diagnostics. Callers leave the member out for an empty list.
void write_refinement_list(json::Ordered& result_object, const std::vector<RefinementDiagnostic>& list);
void write_refinement_list_value(json::Value& result_object, const std::vector<RefinementDiagnostic>& list);

// Reads the `refinement` member of a result being read from text: `node` is
// that member's value inside `doc` (repeated keys are refused).
Result<std::vector<RefinementDiagnostic>> refinement_diagnostic_from_json_text(const json::Document& doc,
                                                                               const json::Value& node);
// Reads a list from a JSON value.
Result<std::vector<RefinementDiagnostic>> refinement_diagnostic_from_json_value(json::Value value);

}  // namespace kiv
