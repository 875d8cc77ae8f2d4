#pragma once
// Spelling evidence: a speaker's spoken explanations of how a name is
// written (名字写弓长的张、立早的章; 前面的芳是方向的方), found in a transcript
// and handed to the text model and the later checks as JSON objects.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace kiv {

// At most this many evidence objects are kept.
inline constexpr std::size_t kMaxSpellingEvidence = 8;

// The evidence of a transcript: a JSON array (possibly empty) of at most 8
// objects, of kind "explicit_name_spelling" or "pointed_spelling", in the
// order of their sentences. Object keys are in byte order. Never fails.
json::Value extract_spelling_evidence(std::string_view transcript);

// The character(s) one explanation names: 弓长的张 gives 张. Nothing when the
// explanation has no 的 or does not end in one to four CJK characters.
std::optional<std::string> explained_characters(std::string_view explanation);

}  // namespace kiv
