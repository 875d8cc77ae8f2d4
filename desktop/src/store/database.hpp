#pragma once
// The local SQLite database: one RAII connection type, a small prepared
// statement helper that binds parameters (never splices text into SQL), the
// transaction statements, and the two ways the program opens the file.
//
// A connection is not synchronised by the engine (it is opened with the
// no-mutex flag): every use must happen while the caller holds the one mutex
// that guards it (AppState's database mutex).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

// The database file inside the state folder.
inline constexpr std::string_view kDatabaseFileName = "kiv.sqlite3";

// Every stored time is compared against this age (7 days, in seconds).
inline constexpr std::int64_t kRetentionSeconds = 604800;

// The two schema batches, run in this order at every opening.
inline constexpr std::string_view kSchemaBatch1 =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY,value TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS results (id INTEGER PRIMARY KEY AUTOINCREMENT,created INTEGER NOT NULL,data TEXT "
    "NOT NULL); DELETE FROM results WHERE created < unixepoch()-604800;";
inline constexpr std::string_view kSchemaBatch2 =
    "CREATE TABLE IF NOT EXISTS correction_edits(result_id INTEGER PRIMARY KEY,revision INTEGER NOT NULL,text TEXT "
    "NOT NULL,updated INTEGER NOT NULL);\n        "
    "CREATE TRIGGER IF NOT EXISTS correction_history_cleanup AFTER DELETE ON results BEGIN DELETE FROM "
    "correction_edits WHERE result_id=OLD.id; END;\n        "
    "DELETE FROM correction_edits WHERE result_id NOT IN (SELECT id FROM results);";

// Message of open_store_read_only when the file cannot be opened.
inline constexpr std::string_view kReadOnlyOpenFailed = "Could not read settings database";

// One open connection; closes it when destroyed. Move-only.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The engine's handle, for subsystems that run their own statements on
  // the same connection (under the same mutex).
  sqlite3* handle() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }

  // The engine's message for the last failure on this connection.
  std::string error_message() const;

  // Runs every statement of `sql` in text order, each prepared from the rest
  // of the text, stepped to its end (rows are ignored) and finalised. The
  // first failing statement ends the batch with the engine's message; the
  // statements before it stay applied.
  Status execute_batch(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // True between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const;

 private:
  sqlite3* handle_ = nullptr;
};

// One prepared statement, finalised when destroyed. Parameters are numbered
// from 1, columns from 0, as the engine numbers them.
class Statement {
 public:
  static Result<Statement> prepare(Database& db, std::string_view sql);

  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, std::int64_t value);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  enum class ColumnType { integer, real, text, blob, null };
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // The column as text: fails unless its value is stored as text and is
  // valid UTF-8.
  Result<std::string> column_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares one statement without parameters and runs it to its end.
Status execute(Database& db, std::string_view sql);

// Transactions: "BEGIN DEFERRED", then "COMMIT" or "ROLLBACK". No nesting,
// no savepoints.
Status begin_transaction(Database& db);
// On a failed COMMIT that leaves the transaction open, rolls back at once
// (ignoring a failure of the rollback) and answers the COMMIT's message.
Status commit_transaction(Database& db);
// Rolls back when a transaction is open; a failure is ignored.
void rollback_transaction(Database& db);

// Scope guard: rolls back on destruction unless committed.
//   auto tx = Transaction::begin(db); if (!tx) return fail(tx.error());
//   ...; return tx->commit();
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

// Run on the new connection before the schema batches; tests use it to
// replace the database clock.
using ConnectionHook = std::function<Status(Database&)>;

// Opens (creating when missing) "kiv.sqlite3" in the state folder, which
// exists: read-write, create, URI names, no-mutex, extended result codes,
// busy timeout 5000 ms; reads the schema and refuses a file whose `kv`,
// `results` or `correction_edits` lacks a column the program uses (or has
// another key) before anything is written; then runs both schema batches.
// Any failure answers the engine's message (or the refusal) and leaves the
// file as it is.
Result<Database> open_store(const std::filesystem::path& folder);
Result<Database> open_store(const std::filesystem::path& folder, const ConnectionHook& before_schema);

// Opens an existing database file for reading only (no create, no URI
// names), then turns on query_only. A file that cannot be opened answers
// "Could not read settings database".
Result<Database> open_store_read_only(const std::filesystem::path& file);

}  // namespace kiv
