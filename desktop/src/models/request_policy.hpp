#pragma once
// The context the text requests carry beside the transcript: the request
// policy, the selection question, the annotation instruction, and two
// measures the review uses on texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "models/model_service.hpp"

namespace kiv {

// The model's agreed answer to an instruction that is not about the selected
// text, and the message the user then sees.
inline constexpr std::string_view kSelectionQuestion = "请围绕选中文字提出问题，或说明希望如何处理这段文字。";

// The request policy object (keys in byte order when written).
json::Value build_request_policy(const RefinementRequest& request, bool semantic_completion, bool repair);

// The error of a selection instruction the model judged out of scope.
ServiceError selection_out_of_scope_error();

// The prompt with the instruction to keep the annotated JSON output appended.
std::string append_annotation_instruction(std::string_view prompt);

// The largest n such that some run of n consecutive characters of `a` occurs
// in `b`; counted in Unicode scalar values.
std::size_t longest_shared_run(std::string_view a, std::string_view b);

// The reviewed transcript when the transcript itself becomes the result.
std::string review_kept_transcript(bool semantic_completion, std::string_view transcript);

}  // namespace kiv
