#pragma once
// The session's side of remembered corrections: opening the review after a
// result is stored, resolving it with the user's choice, and saving a
// corrected text of the current or a stored result. Each holds the session
// mutex, then the database mutex, and sends its events only after both are
// released.
#include <cstdint>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "context/app_state.hpp"
#include "context/session_links.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"
#include "corrections/correction_prompt.hpp"

namespace kiv {

inline constexpr std::string_view kPromptExpired = "纠错提示已过期 / Correction prompt expired";
inline constexpr std::string_view kNoCorrectionPending = "无待确认纠错 / No correction pending";
inline constexpr std::string_view kPromptResultChanged = "结果已变化 / Result changed";
inline constexpr std::string_view kPromptResultEdited =
    "结果已编辑，请取消提示并查看历史 / Result was edited; cancel and review History";
inline constexpr std::string_view kCorrectionConfirmed = "已确认 / Confirmed";
inline constexpr std::string_view kTemporaryResultExpired = "临时结果已过期 / Temporary result expired";
inline constexpr std::string_view kTemporaryResultChanged = "临时结果已变化 / Temporary result changed";
inline constexpr std::string_view kUnconfirmedPair =
    "请只记住本次文字中确认的纠正 / Remember only confirmed changes in this result";

// `resolve_correction_prompt`: applies the selected suggestions, saves the
// corrected text as the result's correction, lets the session finish. Null.
Result<json::Value> resolve_correction_prompt(App& app, std::uint64_t session_id,
                                              const std::vector<std::uint64_t>& selected);

// `save_result_correction`: answers the result's new history entry.
Result<json::Value> save_result_correction(App& app, std::int64_t id, std::uint64_t session_id, std::uint64_t revision,
                                           const std::string& expected_text, const std::string& text,
                                           const std::vector<corrections::Pair>& pairs);

// The `pairs` argument: each element a {wrong, correct} object or an array of
// two strings (wrong first); nothing for any other shape.
std::optional<std::vector<corrections::Pair>> pairs_from_argument(const json::Value& value);

// Gives the pages' snapshot the pending review (null when there is none)
// and lets a cleared history drop it.
void link_correction_review(SessionLinks& links);

}  // namespace kiv
