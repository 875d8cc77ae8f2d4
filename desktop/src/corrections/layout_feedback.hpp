#pragma once
// The layout buttons under a result and the profile switches: remembered
// feedback becomes a vote (and perhaps a layout rule) in the stored profile.
#include <cstdint>
#include <optional>
#include <string>

#include "context/app_state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::string_view kUnrefinedCannotTeach =
    "整理未完成的结果不能用于学习 / Unrefined results cannot teach preferences";
inline constexpr std::string_view kFeedbackAlreadyRecorded = "此结果已记录反馈 / Feedback already recorded";
inline constexpr std::string_view kInvalidProfileAction = "invalid profile action";

// `feedback`: true when the feedback created a new layout rule. The profile
// and the result's `feedback` flag are written in one transaction.
Result<json::Value> learn_from_feedback(AppState& state, std::int64_t id, Layout layout, bool remember);

// `profile_action` ("undo", "forget", "learning", "personalization"): always
// writes the profile; null.
Result<json::Value> profile_action(AppState& state, const std::string& action, std::optional<bool> value);

}  // namespace kiv
