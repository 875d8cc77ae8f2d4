/*
 * Reads two policy texts out of a JSON constant, recognizes questions by marks and phrases, and
 * cuts a length into alternating segments. Nothing is cached: each policy request parses the
 * document again. A defect in that built-in document throws std::logic_error, while bad switch
 * points, which come from the caller, return a failed Result.
 */
#include "core/writing/input_scope.hpp"

#include <stdexcept>

#include "core/base/json.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/writing/prompt_texts.hpp"

namespace kiv {

namespace {

[[noreturn]] void policy_defect() { throw std::logic_error("input policy JSON"); }

// A missing key and a value that is not a string count as the same defect, so the get below only
// meets a string.
std::string policy_text(const json::Value& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_string()) policy_defect();
  return it->get<std::string>();
}

// Matched as substrings of the lowered instruction, so Latin entries must be written in lower case
// here.
constexpr std::string_view kQuestionWords[] = {"怎么理解", "如何理解", "什么意思", "为什么",    "为何",
                                               "解释",     "说明一下", "总结",     "概括",      "是什么",
                                               "对不对",   "能不能",   "是否",     "帮我看",    "what does",
                                               "what is",  "why ",     "explain",  "summarize", "summarise"};

}  // namespace

std::string_view input_policy_document() { return prompt_text::kInputPolicyDocument; }

InputPolicy input_policy() {
  auto root = json::parse(prompt_text::kInputPolicyDocument);
  if (!root || !root->is_object()) policy_defect();
  return InputPolicy{policy_text(*root, "scope_system"), policy_text(*root, "selection_system")};
}

std::string scope_system_prompt() { return input_policy().scope_system; }

bool is_question_instruction(std::string_view instruction) {
  const std::string_view trimmed = utf8::trim(instruction);
  if (trimmed.find("？") != std::string_view::npos) return true;
  if (trimmed.find('?') != std::string_view::npos) return true;
  const std::string lowered = unicode::to_lower(trimmed);
  for (auto w : kQuestionWords) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<TranslationSegment>> translation_segments(std::uint64_t total,
                                                             std::span<const std::uint64_t> switch_points) {
  // All points are checked before any segment is built. The `<=` refuses duplicates as well as
  // falling points; a point equal to `total` passes.
  for (std::size_t i = 0; i < switch_points.size(); ++i) {
    if (i > 0 && switch_points[i] <= switch_points[i - 1]) return fail("invalid translation boundaries");
    if (switch_points[i] > total) return fail("invalid translation boundaries");
  }
  std::vector<TranslationSegment> segments;
  std::uint64_t start = 0;
  bool switched = false;
  // An empty stretch adds no segment but still flips the state. With total 10 and points 0 and 4,
  // the result is [0, 4) switched and [4, 10) not switched.
  auto boundary = [&](std::uint64_t end) {
    if (start < end) segments.push_back({start, end, switched});
    start = end;
    switched = !switched;
  };
  for (auto point : switch_points) boundary(point);
  // Closes the final stretch, which adds nothing when the last point equals `total` or `total` is
  // 0.
  boundary(total);
  return segments;
}

}  // namespace kiv
