/*
 * Reads and replaces the correction book, kept as JSON text in two rows of the kv table.
 * store_correction_book loads the current book, compares its revision with the expected one and,
 * only if the content differs, writes the old book to the undo row and the new one to the current
 * row. These are two separate statements, so the caller's transaction is what keeps the rows in
 * step.
 */
#include "corrections/book_store.hpp"

#include <sqlite3.h>

#include <limits>
#include <memory>
#include <string>

namespace kiv::corrections {

namespace {

constexpr const char* kSelectBook = "SELECT value FROM kv WHERE key='personal_corrections'";
constexpr const char* kUpsertBook =
    "INSERT INTO kv(key,value) VALUES('personal_corrections',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr const char* kUpsertUndo =
    "INSERT INTO kv(key,value) VALUES('personal_corrections_undo',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

// Reads the connection's latest error, so it must be called before another SQLite call on that
// connection replaces the message.
std::unexpected<std::string> engine_error(sqlite3* db) {
  return fail(db ? sqlite3_errmsg(db) : "no database connection");
}

Result<StatementPtr> prepare(sqlite3* db, const char* sql) {
  if (!db) return engine_error(db);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return engine_error(db);
  }
  return StatementPtr(raw);
}

// Runs a one-parameter upsert with `text` bound as text.
Status upsert(sqlite3* db, const char* sql, const std::string& text) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  if (sqlite3_bind_text(stmt->get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return engine_error(db);
  }
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return engine_error(db);
  return {};
}

// Same content: everything but the revision.
bool same_content(const Book& a, const Book& b) { return a.enabled == b.enabled && a.groups == b.groups; }

}  // namespace

Result<Book> load_correction_book(sqlite3* db) {
  auto stmt = prepare(db, kSelectBook);
  if (!stmt) return fail(stmt.error());
  // Stays the default book when there is no row or its value is NULL. An empty text is different:
  // it goes to the parser and is refused as kInvalidStoredBook.
  Book book;
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_NULL) {
      const auto* data = sqlite3_column_text(stmt->get(), 0);
      const int size = sqlite3_column_bytes(stmt->get(), 0);
      if (!data && sqlite3_errcode(db) == SQLITE_NOMEM) return engine_error(db);
      const std::string_view text =
          data ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
               : std::string_view();
      auto parsed = parse_book(text);
      if (!parsed) return fail(std::string(kInvalidStoredBook));
      book = std::move(*parsed);
    }
  } else if (rc != SQLITE_DONE) {
    return engine_error(db);
  }
  // The validator's own message is passed on, so a stored group without aliases yields kEmptyGroup
  // and not kInvalidStoredBook.
  if (auto s = validate_book(book); !s) return fail(s.error());
  return book;
}

Status write_correction_book(sqlite3* db, const Book& book) { return upsert(db, kUpsertBook, book_to_json(book)); }

Result<Book> store_correction_book(sqlite3* db, Book book, std::uint64_t expected) {
  auto current = load_correction_book(db);
  if (!current) return current;
  // Comes before the content test, so a stale page is refused even if its book equals the stored
  // one.
  if (current->revision != expected) return fail(std::string(kBookChanged));
  if (auto s = validate_book(book); !s) return fail(s.error());
  // Comes before the overflow test, so an unchanged book is still accepted at the largest
  // revision.
  if (same_content(book, *current)) return current;
  if (expected == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kRevisionExhausted));
  book.revision = expected + 1;
  // `current` still carries its old revision, which the undo copy therefore keeps.
  if (auto s = upsert(db, kUpsertUndo, book_to_json(*current)); !s) return fail(s.error());
  if (auto s = write_correction_book(db, book); !s) return fail(s.error());
  return book;
}

}  // namespace kiv::corrections
