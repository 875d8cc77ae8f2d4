/*
 * Converts refinement diagnostics between their struct and JSON, and gives the number of a field
 * name. Both list writers build each element with refinement_diagnostic_to_json and store the
 * array under "refinement"; both public readers end in read_list and differ only in the document
 * they pass as context. The field names are spelled out in the table, the reader and the writer,
 * so a new field has to be added to all three.
 */
#include "store/diagnostic.hpp"

#include <fmt/format.h>

#include <array>

namespace kiv {

namespace {

// The order matters: refinement_diagnostic_field answers a position in this table, so inserting or
// moving a name renumbers those after it.
constexpr std::array<std::string_view, 15> kFields = {"policy_version",
                                                      "route",
                                                      "model",
                                                      "protocol",
                                                      "semantic_effective",
                                                      "completion_requested",
                                                      "completion_effective",
                                                      "generation_attempts",
                                                      "repair_attempted",
                                                      "used_original",
                                                      "first_issues",
                                                      "final_issues",
                                                      "completion_review",
                                                      "completion_applied",
                                                      "completion_issues"};

// All or nothing: the first faulty element ends the read, and the diagnostics read before it are
// dropped. An empty array gives an empty list.
Result<std::vector<RefinementDiagnostic>> read_list(const json::Document& doc, const json::Value& node) {
  if (!node.is_array()) {
    return fail(fmt::format("invalid type: {}, expected a list of refinement diagnostics", json::type_name(node)));
  }
  std::vector<RefinementDiagnostic> out;
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    json::Reader r(doc, node[i], json::Unknown::skip);
    RefinementDiagnostic d;
    // The getters return plain values with no result to test, so a fault becomes known only at
    // finish(); d must not be kept before that call succeeds.
    d.policy_version = r.string("policy_version");
    d.route = r.string("route");
    d.model = r.string("model");
    d.protocol = r.string("protocol");
    d.semantic_effective = r.boolean("semantic_effective");
    d.completion_requested = r.boolean("completion_requested");
    d.completion_effective = r.boolean("completion_effective");
    d.generation_attempts = r.u64("generation_attempts");
    d.repair_attempted = r.boolean("repair_attempted");
    d.used_original = r.boolean("used_original");
    d.first_issues = r.strings("first_issues");
    d.final_issues = r.strings("final_issues");
    // The last three fields may be absent and then become an empty text, 0 and an empty list.
    // Afterwards absent and empty look the same, and writing the diagnostic again puts all three
    // in.
    d.completion_review = r.opt_string("completion_review").value_or("");
    d.completion_applied = r.opt_u64("completion_applied").value_or(0);
    d.completion_issues = r.opt_strings("completion_issues").value_or(std::vector<std::string>{});
    // The index counts from 0, so a fault in the second element reads "refinement diagnostic 1: "
    // and then the reader's message.
    if (auto s = r.finish(); !s) return fail(fmt::format("refinement diagnostic {}: {}", i, s.error()));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::optional<int> refinement_diagnostic_field(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // Numbers start at 1: "policy_version" gives 1 and "completion_issues" gives 15. The
    // comparison is exact, including case.
    if (kFields[i] == key) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// Writes all fields, also empty ones, in the order of kFields.
json::Ordered refinement_diagnostic_to_json(const RefinementDiagnostic& d) {
  json::Ordered o = json::Ordered::object();
  o["policy_version"] = d.policy_version;
  o["route"] = d.route;
  o["model"] = d.model;
  o["protocol"] = d.protocol;
  o["semantic_effective"] = d.semantic_effective;
  o["completion_requested"] = d.completion_requested;
  o["completion_effective"] = d.completion_effective;
  o["generation_attempts"] = d.generation_attempts;
  o["repair_attempted"] = d.repair_attempted;
  o["used_original"] = d.used_original;
  o["first_issues"] = d.first_issues;
  o["final_issues"] = d.final_issues;
  o["completion_review"] = d.completion_review;
  o["completion_applied"] = d.completion_applied;
  o["completion_issues"] = d.completion_issues;
  return o;
}

void write_refinement_list(json::Ordered& result_object, const std::vector<RefinementDiagnostic>& list) {
  json::Ordered array = json::Ordered::array();
  for (const auto& d : list) array.push_back(refinement_diagnostic_to_json(d));
  // Replaces a "refinement" member that is already there; an empty list is written as an empty
  // array and not left out.
  result_object["refinement"] = std::move(array);
}

void write_refinement_list_value(json::Value& result_object, const std::vector<RefinementDiagnostic>& list) {
  json::Value array = json::Value::array();
  // Each element is built in its ordered form and then converted, so both writers share one set of
  // fields.
  for (const auto& d : list) array.push_back(json::to_value(refinement_diagnostic_to_json(d)));
  result_object["refinement"] = std::move(array);
}

Result<std::vector<RefinementDiagnostic>> refinement_diagnostic_from_json_text(const json::Document& doc,
                                                                               const json::Value& node) {
  return read_list(doc, node);
}

Result<std::vector<RefinementDiagnostic>> refinement_diagnostic_from_json_value(json::Value value) {
  // A value never holds a key twice, so a document without any repeated key
  // notes serves as the reader's context.
  const json::Document none;
  return read_list(none, value);
}

}  // namespace kiv
