#pragma once
// The review of remembered corrections that a stored result may wait on:
// what the voice bar shows (one item per suggestion of the correction book,
// with its context and the suggestions it overlaps), what the resolution
// needs (the text and the suggestions), and the step that opens it after a
// result is stored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/correction_prompt_types.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"
#include "store/results.hpp"

namespace kiv {

struct SessionData;

inline constexpr std::size_t kPromptContextChars = 24;
inline constexpr std::string_view kReviewCorrection = "请确认文字 / Review correction";

// One item per suggestion, in the suggestions' order.
std::vector<CorrectionPromptItem> build_prompt_items(std::string_view text,
                                                     const std::vector<corrections::CorrectionSuggestion>& suggestions);

// The snapshot's `correction` value.
json::Value correction_prompt_to_json(const CorrectionPrompt& prompt);

// Runs under the session lock right after `result` was stored for the
// current session and made its current result. With `allowed` (a plain
// dictation: no selected text, no translation switch) it looks for the book
// snapshot's phrases in the result: when some are found the session waits
// in awaiting_correction with the review (true). Otherwise processing or
// awaiting_correction moves to ready (false); any other phase answers
// "invalid transition".
Result<bool> open_correction_prompt(SessionData& session, const ResultRecord& result, bool allowed);

}  // namespace kiv
