#pragma once
// The review of remembered corrections that a stored result may wait on,
// and the step that opens it after a result is stored.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "store/results.hpp"

namespace kiv {

struct SessionData;

struct CorrectionPromptItem {
  std::uint64_t id = 0;
  std::string found;
  std::string correct;
  std::string before;
  std::string after;
  std::vector<std::uint64_t> overlaps;  // ids of the items that cover the same text
  bool operator==(const CorrectionPromptItem&) const = default;
};

struct CorrectionPrompt {
  std::uint64_t session_id = 0;
  std::int64_t result_id = 0;
  std::uint64_t book_revision = 0;
  std::uint64_t result_revision = 0;
  bool auto_input = false;
  std::vector<CorrectionPromptItem> items;
  bool operator==(const CorrectionPrompt&) const = default;
};

// Runs under the session lock right after `result` was stored for the
// current session. Answers whether a review was opened (the phase is then
// awaiting_correction); otherwise moves processing or awaiting_correction
// to ready. Any other phase: "invalid transition".
//
// This build opens no review yet.
Result<bool> open_correction_prompt(SessionData& session, const ResultRecord& result, bool allowed);

}  // namespace kiv
