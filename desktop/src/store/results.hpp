#pragma once
// The result history: one ResultRecord JSON text per row of `results`, at
// most the 200 newest rows and none older than 7 days.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/writing/writing.hpp"
#include "store/database.hpp"
#include "store/diagnostic.hpp"

namespace kiv {

struct ResultRecord {
  std::int64_t id = 0;  // row id; 0 while not stored
  std::int64_t created = 0;
  Scene scene = Scene::chat;
  Layout layout = Layout::paragraph;
  std::uint64_t revision = 0;
  std::string original;
  std::string text;
  std::vector<std::string> risks;
  std::string app;
  std::string delivery = "preview";  // "preview", "paste_sent", "paste_unconfirmed"
  bool feedback = false;
  std::vector<RefinementDiagnostic> refinement;

  bool operator==(const ResultRecord&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 200;
inline constexpr std::string_view kResultExpired = "结果已过期 / Result expired";

// The statements on `results`, for the callers that run them inside their own
// transactions (result corrections, clearing the history).
inline constexpr std::string_view kInsertResultSql = "INSERT INTO results(created,data) VALUES(?,?)";
inline constexpr std::string_view kUpdateResultSql = "UPDATE results SET data=? WHERE id=?";
inline constexpr std::string_view kLoadResultSql =
    "SELECT data FROM results WHERE id=? AND created >= unixepoch()-604800";
inline constexpr std::string_view kPruneResultsSql =
    "DELETE FROM results WHERE id NOT IN (SELECT id FROM results ORDER BY id DESC LIMIT 200) OR created < "
    "unixepoch()-604800";
inline constexpr std::string_view kExpireResultsSql = "DELETE FROM results WHERE created < unixepoch()-604800";
inline constexpr std::string_view kListResultsSql = "SELECT data FROM results ORDER BY id DESC LIMIT 200";
inline constexpr std::string_view kClearResultsSql = "DELETE FROM results";

// The stored text: compact, keys in declared order, `refinement` only when
// the list is not empty.
std::string result_record_to_json(const ResultRecord& record);
json::Ordered result_record_to_json_ordered(const ResultRecord& record);
// The value handed to the web UI (keys in ascending byte order).
json::Value result_record_to_json_value(const ResultRecord& record);
// Strict reading: exactly one object, every key but `refinement` required,
// repeated keys and null refused, unknown keys skipped.
Result<ResultRecord> parse_result_record(std::string_view text);

// All of these run on the caller's connection while it holds the database
// mutex.

// Stores a new result (its `id` is ignored), rewrites the row with its new
// id and prunes the history. Unless the caller has a transaction open, the
// whole insert runs in one, so a failure leaves no half-written row.
Result<ResultRecord> insert_result(Database& db, ResultRecord record);
// A stored result younger than 7 days; "结果已过期 / Result expired" when there
// is none (and on any database failure).
Result<ResultRecord> load_result(Database& db, std::int64_t id);
// Rewrites the row of the record's id; a missing row is no error.
Status update_result(Database& db, const ResultRecord& record);

// The 200-row and 7-day prune.
Status prune_results(Database& db);
// The age-only prune.
Status expire_results(Database& db);
// Empties the history (the delete trigger removes the corrections).
Status clear_results(Database& db);
// The newest 200 stored records, newest first; a row whose text is not a
// readable record is left out. A failing statement or a value that is not
// text ends the listing with its message.
Result<std::vector<ResultRecord>> list_recent_results(Database& db);

}  // namespace kiv
