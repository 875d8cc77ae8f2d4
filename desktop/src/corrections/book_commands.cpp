/*
 * Carries out the book page's save and undo on the database behind state.database. Both hold its
 * lock while they work and answer the resulting book as JSON. Saving normalises the book and hands
 * it to save_book_in_transaction; undo runs undo_steps between begin and commit, so an error on
 * the way leaves both rows as they were.
 */
#include "corrections/book_commands.hpp"

#include <sqlite3.h>

#include <limits>

#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"
#include "store/kv.hpp"

namespace kiv::corrections {

namespace {

// The undo copy's text; nothing when there is no row or its value is NULL.
Result<std::optional<std::string>> read_undo_text(Database& db) {
  auto st = Statement::prepare(db, kReadCorrectionsUndoSql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->column_is_null(0)) return std::optional<std::string>();
  // The text is fetched before its size, so the byte count belongs to the UTF-8 form. A null
  // pointer is an error only when SQLite reports that memory ran out.
  const auto* data = sqlite3_column_text(st->handle(), 0);
  if (!data && sqlite3_errcode(db.handle()) == SQLITE_NOMEM) return fail(db.error_message());
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), 0));
  return std::optional<std::string>(std::string(data ? reinterpret_cast<const char*>(data) : "", size));
}

Result<Book> undo_steps(Database& db, std::uint64_t revision) {
  auto current = load_correction_book(db.handle());
  if (!current) return current;
  // Tested first, so a stale page hears of the change even when there is no undo copy.
  if (current->revision != revision) return fail(std::string(kUndoBookChanged));
  auto text = read_undo_text(db);
  if (!text) return fail(text.error());
  if (!*text) return fail(std::string(kNothingToUndo));
  auto undo = parse_book(**text);
  if (!undo) return undo;
  if (auto s = validate_book(*undo); !s) return fail(s.error());
  // Adding one to the largest unsigned value would wrap the revision to 0.
  if (revision == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kUndoRevisionExhausted));
  // Replaces the revision stored in the copy: undoing at 3 yields 4, so revisions keep growing.
  undo->revision = revision + 1;
  if (auto s = write_correction_book(db.handle(), *undo); !s) return fail(s.error());
  // With the copy gone, a second undo answers kNothingToUndo.
  if (auto s = execute(db, kDeleteCorrectionsUndoSql); !s) return fail(s.error());
  return undo;
}

}  // namespace

Result<Book> book_from_argument(const json::Value& value) { return parse_book(json::write(value)); }

json::Value book_to_answer(const Book& book) { return json::to_value(book_to_value(book)); }

Result<json::Value> save_correction_book(AppState& state, Book book, std::uint64_t revision) {
  if (auto s = normalize_book(book); !s) return fail(s.error());
  auto db = state.database.lock();
  auto stored = save_book_in_transaction(*db, std::move(book), revision);
  if (!stored) return fail(stored.error());
  return book_to_answer(*stored);
}

Result<json::Value> undo_correction_book(AppState& state, std::uint64_t revision) {
  auto db = state.database.lock();
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  auto restored = undo_steps(*db, revision);
  if (!restored) return fail(restored.error());  // the transaction rolls back
  if (auto s = tx->commit(); !s) return fail(s.error());
  return book_to_answer(*restored);
}

}  // namespace kiv::corrections
