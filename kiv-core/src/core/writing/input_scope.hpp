#pragma once
// The built-in input policy, the selection scope prompt, the question test for
// instructions about selected text, and translation segments of a recording.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv {

// The texts read from the built-in input policy document.
struct InputPolicy {
  std::string scope_system;
  std::string selection_system;
};

// The built-in policy document as JSON text.
std::string_view input_policy_document();

// Parses the built-in document on every call. The document is a constant of
// the build; should it ever fail to read, the program stops with
// "input policy JSON".
InputPolicy input_policy();

// The system message of the selection scope pre-check.
std::string scope_system_prompt();

// True when an instruction about selected text asks a question (to be
// answered in the voice bar rather than typed).
bool is_question_instruction(std::string_view instruction);

struct TranslationSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool switched = false;
  bool operator==(const TranslationSegment&) const = default;
};

// Splits [0, total) at the translation switch points; the stretches after an
// odd number of points are switched. Points must be strictly increasing and at
// most `total`, else "invalid translation boundaries".
Result<std::vector<TranslationSegment>> translation_segments(std::uint64_t total,
                                                             std::span<const std::uint64_t> switch_points);

}  // namespace kiv
