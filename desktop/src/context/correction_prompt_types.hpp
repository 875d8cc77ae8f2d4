#pragma once
// The review a stored result may wait on, as the session holds it: one item
// per suggestion of the correction book, with its context and the items it
// overlaps, and the text and suggestions the resolution needs. Opening and
// resolving it is the work of corrections/.
#include <cstdint>
#include <string>
#include <vector>

#include "core/corrections/corrections.hpp"

namespace kiv {

struct CorrectionPromptItem {
  std::uint64_t id = 0;
  std::string found;
  std::string correct;
  std::string before;                   // up to 24 characters in front of the match
  std::string after;                    // up to 24 characters after it
  std::vector<std::uint64_t> overlaps;  // ids of the items whose byte ranges intersect this one
  bool operator==(const CorrectionPromptItem&) const = default;
};

struct CorrectionPrompt {
  std::uint64_t session_id = 0;
  std::int64_t result_id = 0;
  std::uint64_t book_revision = 0;
  std::uint64_t result_revision = 0;  // always 0: a new result has no saved correction
  bool auto_input = false;
  std::vector<CorrectionPromptItem> items;
  std::string text;  // the result text the suggestions were found in
  std::vector<corrections::CorrectionSuggestion> suggestions;
  bool operator==(const CorrectionPrompt&) const = default;
};

}  // namespace kiv
