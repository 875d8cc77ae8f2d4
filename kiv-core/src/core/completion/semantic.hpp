#pragma once
// Semantic review of a refined text against its transcript, the gate for
// smart completion, spoken labelled numbers, and the matching of completion
// descriptions in a text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv {

// Undoes three liberties a text model takes that the transcript did not ask
// for: a numbered list of a single item, a spoken spelling instruction left
// in the text, and stuttered fillers (嗯，嗯，…). Never fails.
std::string review_refined_text(std::string_view transcript, std::string_view candidate);

// False when the transcript refuses, doubts or asks (不要补, 叫什么, ?, …) or
// holds sensitive numbers, so that no name may be filled in.
bool completion_allowed(std::string_view transcript);

// Rewrites spoken numbers after a known label (电话号码是一三八… → 电话号码是138…)
// as plain digits. Never fails.
std::string find_number_fields(std::string_view transcript);

// A byte range of a text: [start, end), on character boundaries.
struct DescriptionRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const DescriptionRange&) const = default;
};

// White space and the punctuation ，,。.;；:：、!?！？ , which a description may
// gain or lose between transcript and text.
bool is_description_separator(char32_t cp);

// Finds a description exactly once in a text, outside quotes and across
// separators. Fails with "annotation_description_not_preserved" or
// "annotation_description_not_unique".
Result<DescriptionRange> check_annotation_descriptions(std::string_view text, std::string_view description);

// Checks that every proposal of a completion draft (given as JSON text) can
// be placed unambiguously. Fails with one issue code.
Status check_annotations(std::string_view transcript, std::string_view draft_json);

}  // namespace kiv
