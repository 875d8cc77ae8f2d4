#include "store/database.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "core/base/utf8.hpp"
#include "store/wal_index_guard.hpp"

namespace kiv {

static_assert(kSchemaBatch1.size() == 273);
static_assert(kSchemaBatch2.size() == 383);

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Read-write, create, URI file names, no mutex (0x8046), plus extended
// result codes.
constexpr int kStoreOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert((kStoreOpenFlags & ~SQLITE_OPEN_EXRESCODE) == 0x8046);
constexpr int kReadOnlyOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE;

std::string message_of(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? std::string(m) : std::string("out of memory");
}

// Opens the file through the guard on the log's index (a store made
// immutable while open fails its writes instead of ending the program); on
// failure answers the engine's message (closing the half made handle) or the
// caller's replacement text.
Result<Database> open_file(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const std::string_view guard = wal_index_guard_vfs();
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, guard.empty() ? nullptr : guard.data());
  Database db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? message_of(raw) : std::string(sqlite3_errstr(rc));
    return fail(std::move(message));
  }
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail(message_of(raw));
  return db;
}

// The history, dictionary and settings are the user's alone: the database
// file is created 0600 before the engine opens it (the engine gives its
// journal files the database file's mode), and older files are tightened as
// found. A folder that cannot hold the file is left to the engine to report.
Status make_store_files_private(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(file.parent_path(), ec)) return {};
  if (auto s = ensure_private_file(file); !s) return s;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto s = tighten_private_file(std::filesystem::path(file.string() + suffix)); !s) return s;
  }
  return {};
}

// The path as the engine takes it: UTF-8 text without NUL characters.
Result<std::string> engine_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (text.find('\0') != std::string::npos || !utf8::is_valid(text)) {
    return fail("Database path is not valid UTF-8 text");
  }
  return text;
}

// The program's own tables: the columns its statements name, the first of
// them the key its upserts and row ids rely on.
struct OwnTable {
  std::string_view name;
  std::array<std::string_view, 4> columns;  // empty names unused
};
constexpr std::array<OwnTable, 3> kOwnTables{{
    {"kv", {"key", "value"}},
    {"results", {"id", "created", "data"}},
    {"correction_edits", {"result_id", "revision", "text", "updated"}},
}};

// A table of one of the program's names that another program made (other
// columns, another key) would have the schema batches change the file (the
// journal mode, rows deleted) before a statement fails on it. Read before
// anything is written: such a file is refused and stays as it was. A table
// with more columns than these is the program's own.
Status check_own_tables(Database& db) {
  for (const auto& table : kOwnTables) {
    auto stmt = Statement::prepare(db, "SELECT name,pk FROM pragma_table_info(?)");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind_text(1, table.name); !s) return s;
    bool exists = false;
    std::string key;
    std::vector<std::string> names;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      exists = true;
      auto name = stmt->column_text(0);
      if (!name) continue;
      if (stmt->column_int64(1) == 1) key = *name;
      names.push_back(std::move(*name));
    }
    if (!exists) continue;
    for (const auto column : table.columns) {
      if (column.empty()) break;
      if (std::find(names.begin(), names.end(), column) == names.end()) {
        return fail(
            fmt::format("{} holds a table {} of another program (it has no column {}); the file was left "
                        "as it was",
                        kDatabaseFileName, table.name, column));
      }
    }
    if (key != table.columns.front()) {
      return fail(
          fmt::format("{} holds a table {} of another program (its key is not {}); the file was left as "
                      "it was",
                      kDatabaseFileName, table.name, table.columns.front()));
    }
  }
  return {};
}

}  // namespace

// ---- Database ----

Database::~Database() {
  if (handle_) sqlite3_close_v2(handle_);
}

Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::string Database::error_message() const { return message_of(handle_); }

Status Database::execute_batch(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const auto length = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(end - rest), INT_MAX));
    if (sqlite3_prepare_v2(handle_, rest, length, &raw, &tail) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(message_of(handle_));
    }
    rest = (tail && tail > rest) ? tail : end;
    if (!raw) continue;  // only white space or a comment was left
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string message = message_of(handle_);
      sqlite3_finalize(raw);
      return fail(std::move(message));
    }
    sqlite3_finalize(raw);
  }
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

bool Database::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

// ---- Statement ----

Result<Statement> Statement::prepare(Database& db, std::string_view sql) {
  if (!db.is_open()) return fail("database is not open");
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement too long");
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(db.error_message());
  }
  if (!raw) return fail("empty statement");
  return Statement(db.handle(), raw);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(message_of(db_));
}

Status Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  // An empty view may carry no pointer; SQLite would bind that as NULL.
  const char* data = text.data() ? text.data() : "";
  return check(sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Status Statement::bind_int64(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

Statement::ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Result<std::string> Statement::column_text(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return fail(type == SQLITE_NULL ? "column value is NULL, not text" : "column value is not text");
  }
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!bytes) return fail(message_of(db_));
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  if (!utf8::is_valid(text)) return fail("column text is not valid UTF-8");
  return text;
}

// ---- statements and transactions ----

Status execute(Database& db, std::string_view sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

Status begin_transaction(Database& db) { return execute(db, "BEGIN DEFERRED"); }

Status commit_transaction(Database& db) {
  auto committed = execute(db, "COMMIT");
  if (!committed && db.in_transaction()) rollback_transaction(db);
  return committed;
}

void rollback_transaction(Database& db) {
  if (db.in_transaction()) (void)execute(db, "ROLLBACK");
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto s = begin_transaction(db); !s) return fail(s.error());
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) rollback_transaction(*db_);
}

Status Transaction::commit() {
  if (!db_) return fail("transaction already ended");
  Database* db = std::exchange(db_, nullptr);
  return commit_transaction(*db);
}

// ---- opening ----

Result<Database> open_store(const std::filesystem::path& folder) { return open_store(folder, nullptr); }

Result<Database> open_store(const std::filesystem::path& folder, const ConnectionHook& before_schema) {
  if (sqlite3_threadsafe() == 0) return fail("SQLite engine is not thread-safe");
  const std::filesystem::path file = folder / std::string(kDatabaseFileName);
  auto path = engine_path(file);
  if (!path) return fail(path.error());
  if (auto s = make_store_files_private(file); !s) return fail(s.error());
  auto db = open_file(*path, kStoreOpenFlags);
  if (!db) return db;
  if (auto s = check_own_tables(*db); !s) return fail(s.error());
  if (before_schema) {
    if (auto s = before_schema(*db); !s) return fail(s.error());
  }
  if (auto s = db->execute_batch(kSchemaBatch1); !s) return fail(s.error());
  if (auto s = db->execute_batch(kSchemaBatch2); !s) return fail(s.error());
  return db;
}

Result<Database> open_store_read_only(const std::filesystem::path& file) {
  auto path = engine_path(file);
  if (!path) return fail(std::string(kReadOnlyOpenFailed));
  auto db = open_file(*path, kReadOnlyOpenFlags);
  if (!db) return fail(std::string(kReadOnlyOpenFailed));
  if (auto s = db->execute_batch("PRAGMA query_only=ON"); !s) return fail(s.error());
  return db;
}

}  // namespace kiv
