#pragma once
// Corrections of stored results: the corrected text lives beside the result
// in `correction_edits`, with its own revision, and never rewrites the
// result's own text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/corrections/corrections.hpp"
#include "store/database.hpp"
#include "store/results.hpp"

namespace kiv {

using corrections::Book;
using corrections::Pair;

struct CorrectionEdit {
  std::uint64_t revision = 0;
  std::string text;
  bool operator==(const CorrectionEdit&) const = default;
};

inline constexpr std::size_t kMaxCorrectedTextBytes = 1048576;
inline constexpr std::string_view kInvalidCorrectedText = "纠正版不能为空或过长 / Empty or oversized corrected text";
inline constexpr std::string_view kResultChanged = "结果已变化，请重新打开纠正界面 / Result changed; reopen the editor";

// The result's correction, or nothing when it has none.
Result<std::optional<CorrectionEdit>> read_correction_edit(Database& db, std::int64_t result_id);

// The result as the history shows it: its JSON object plus edit_revision,
// corrected_text and effective_text.
Result<json::Value> result_history_entry(Database& db, const ResultRecord& record);

// Saves a corrected text (and the confirmed pairs into the correction book)
// in one transaction; a temporary result (id 0) is stored on the way. The
// caller names the edit revision and text its editor started from.
Result<ResultRecord> commit_result_correction(Database& db, const ResultRecord& record, std::uint64_t expected_revision,
                                              std::string_view expected_text, std::string_view new_text,
                                              std::span<const Pair> pairs, const Clock& clock = system_clock());

// Stores an edited correction book in a transaction of its own.
Result<Book> save_book_in_transaction(Database& db, Book book, std::uint64_t expected_revision);

}  // namespace kiv
