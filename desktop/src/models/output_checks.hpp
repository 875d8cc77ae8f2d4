#pragma once
// Whether a refined text is faithful to its dictation: the layout and
// writing-constraint checks of the text engine, then the checks of greeting
// names, described works, the opening clause, exclusions, Latin identifiers
// and facts or titles smart completion must not invent.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_service.hpp"

namespace kiv {

// The issue codes of `text`, sorted in byte order without duplicates; empty
// when it passes. Every check is linear in the lengths of the transcript and
// the text, whatever a model service answers. Nothing (nullopt) once `stop`
// is requested: the checks end early and their result is incomplete.
std::optional<std::vector<std::string>> check_refined_output(const RefinementRequest& request, std::string_view text,
                                                             bool semantic_effective, bool completion_effective,
                                                             std::stop_token stop = {});

// The clauses of a text that describe a work without naming it (那本小说, 那部电影, …),
// in text order. Generic requests such as 帮我记两本书 yield nothing.
std::vector<std::string> work_title_mentions(std::string_view text);

}  // namespace kiv
