/*
 * Opens the SQLite file and brings its schema up before the connection is handed out. Each
 * successful open has run both batches, so their statements must be repeatable: tables and trigger
 * are created only if absent, and the deletes merely prune. The owning pointer closes the
 * connection on the early returns after it is made.
 */
#include "app/app_database.hpp"

#include <sqlite3.h>

namespace kiv {

namespace {

constexpr std::string_view kSchemaBatch1 =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS results (id INTEGER PRIMARY KEY AUTOINCREMENT,created INTEGER NOT NULL,data TEXT "
    "NOT NULL); DELETE FROM results WHERE created < unixepoch()-604800;";
// The trigger covers deletes from now on; the last statement clears edits left behind by deletes
// made without it.
constexpr std::string_view kSchemaBatch2 =
    "CREATE TABLE IF NOT EXISTS correction_edits(result_id INTEGER PRIMARY KEY,revision INTEGER NOT NULL,text TEXT "
    "NOT NULL,updated INTEGER NOT NULL);\n        "
    "CREATE TRIGGER IF NOT EXISTS correction_history_cleanup AFTER DELETE ON results BEGIN DELETE FROM "
    "correction_edits WHERE result_id=OLD.id; END;\n        "
    "DELETE FROM correction_edits WHERE result_id NOT IN (SELECT id FROM results);";

Status run_batch(sqlite3* db, std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
    rest = tail;
    if (!stmt) continue;  // whitespace only
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<AppConnection> open_app_database(const std::filesystem::path& folder) {
  auto path = (folder / kAppDatabaseFile).string();
  if (path.find('\0') != std::string::npos) return fail("database path contains a NUL character");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite can hand back a handle even when opening fails; owning it before the check closes it
  // then too.
  AppConnection db(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  for (auto batch : {kSchemaBatch1, kSchemaBatch2}) {
    if (auto s = run_batch(db.get(), batch); !s) return fail(s.error());
  }
  return db;
}

}  // namespace kiv
