/*
 * Keeps the corrected text of a result in a table row of its own, with a revision that grows by
 * one on each written change. A commit checks the new text and the stored result, then works
 * inside one transaction: compare with what the editor started from, extend the correction book,
 * store a temporary result, write the edit row, prune the history. Reading treats a missing table
 * as no correction, while the commit steps need the table. A failing step rolls back everything
 * written before it.
 */
#include "corrections/result_corrections.hpp"

#include <sqlite3.h>

#include <variant>

#include "core/base/utf8.hpp"
#include "corrections/book_store.hpp"

namespace kiv {

namespace {

// EXISTS yields one row holding 0 or 1, so a missing table is the answer false and not an error.
Result<bool> correction_table_exists(Database& db) {
  auto st = Statement::prepare(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='correction_edits')");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->column_int64(0) != 0;
}

// The edit row of a result; no table check.
Result<std::optional<CorrectionEdit>> select_edit(Database& db, std::int64_t result_id) {
  auto st = Statement::prepare(db, "SELECT revision,text FROM correction_edits WHERE result_id=?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_int64(1, result_id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<CorrectionEdit>{};
  const std::int64_t revision = st->column_int64(0);
  // The cast below would turn -1 into 18446744073709551615, so negative values are refused first.
  if (revision < 0) return fail("invalid stored correction revision");
  // The type is asked before the text is fetched, because SQLite leaves it undefined once a column
  // has been converted. NULL, numbers and blobs are refused here.
  if (sqlite3_column_type(st->handle(), 1) != SQLITE_TEXT) return fail("invalid stored correction text");
  auto text = st->column_text(1);
  if (!text) return fail(text.error());
  return std::optional<CorrectionEdit>{CorrectionEdit{static_cast<std::uint64_t>(revision), std::move(*text)}};
}

}  // namespace

Result<std::optional<CorrectionEdit>> read_correction_edit(Database& db, std::int64_t result_id) {
  auto exists = correction_table_exists(db);
  if (!exists) return fail(exists.error());
  if (result_id < 1 || !*exists) return std::optional<CorrectionEdit>{};
  return select_edit(db, result_id);
}

Result<json::Value> result_history_entry(Database& db, const ResultRecord& record) {
  json::Value entry = result_record_to_json_value(record);
  auto edit = read_correction_edit(db, record.id);
  if (!edit) return fail(edit.error());
  if (*edit) {
    entry["edit_revision"] = (*edit)->revision;
    entry["corrected_text"] = (*edit)->text;
    entry["effective_text"] = (*edit)->text;
  } else {
    // Revision 0 and the result's own text are what a first commit must name as its expected
    // state, so edit_revision and effective_text can be handed back in both branches.
    entry["edit_revision"] = std::uint64_t{0};
    entry["corrected_text"] = nullptr;
    entry["effective_text"] = record.text;
  }
  return entry;
}

namespace {

Status run(Database& db, std::string_view sql,
           std::initializer_list<std::variant<std::int64_t, std::string_view>> args) {
  auto st = Statement::prepare(db, sql);
  if (!st) return fail(st.error());
  // SQLite numbers parameters from 1; the order of args must match the placeholders.
  int i = 1;
  for (const auto& a : args) {
    Status b = std::holds_alternative<std::int64_t>(a) ? st->bind_int64(i, std::get<std::int64_t>(a))
                                                       : st->bind_text(i, std::get<std::string_view>(a));
    if (!b) return b;
    ++i;
  }
  return st->run();
}

// Must run inside an open transaction: it returns at the first failure and leaves the undoing to
// its caller.
Result<ResultRecord> correction_steps(Database& db, const ResultRecord& record, std::uint64_t expected_revision,
                                      std::string_view expected_text, std::string_view new_text,
                                      std::span<const Pair> pairs, const Clock& clock) {
  // The current state of the result.
  std::uint64_t current_revision = 0;
  std::string current_text = record.text;
  bool has_row = false;
  if (record.id > 0) {
    auto edit = select_edit(db, record.id);
    if (!edit) return fail(edit.error());
    if (*edit) {
      has_row = true;
      current_revision = (*edit)->revision;
      current_text = (*edit)->text;
    }
  }
  if (current_revision != expected_revision || current_text != expected_text) return fail(std::string(kResultChanged));

  auto book = corrections::load_correction_book(db.handle());
  if (!book) return fail(book.error());
  // Copied out beforehand because the book is moved into the store call, where reading its
  // revision as another argument could come after the move.
  const std::uint64_t loaded_revision = book->revision;
  if (auto added = corrections::add_correction_pairs(*book, pairs); !added) return fail(added.error());
  if (!pairs.empty()) {
    if (auto stored = corrections::store_correction_book(db.handle(), std::move(*book), loaded_revision); !stored) {
      return fail(stored.error());
    }
  }

  ResultRecord copy = record;
  if (record.id == 0) {
    // The JSON carries the id, which is known only after the insert. The row is written with id 0
    // first, then rewritten with its rowid.
    const std::string text = result_record_to_json(record);
    if (auto s = run(db, kInsertResultSql, {record.created, text}); !s) return fail(s.error());
    copy.id = db.last_insert_rowid();
    const std::string updated = result_record_to_json(copy);
    if (auto s = run(db, kUpdateResultSql, {updated, copy.id}); !s) return fail(s.error());
  }

  if (new_text != current_text || !has_row) {
    // Revisions are stored as signed 64-bit numbers, so INT64_MAX is the last one that can be
    // written. UINT64_MAX is tested separately because adding 1 to it would wrap to 0 and pass.
    if (expected_revision == UINT64_MAX || expected_revision + 1 > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail("Correction revision exhausted");
    }
    auto s = run(db,
                 "INSERT INTO correction_edits(result_id,revision,text,updated) VALUES(?,?,?,?) "
                 "ON CONFLICT(result_id) DO UPDATE SET revision=excluded.revision,text=excluded.text,"
                 "updated=excluded.updated",
                 {copy.id, static_cast<std::int64_t>(expected_revision + 1), new_text, clock.now_unix()});
    if (!s) return fail(s.error());
  }

  if (auto s = execute(db, kPruneResultsSql); !s) return fail(s.error());
  return copy;
}

}  // namespace

Result<ResultRecord> commit_result_correction(Database& db, const ResultRecord& record, std::uint64_t expected_revision,
                                              std::string_view expected_text, std::string_view new_text,
                                              std::span<const Pair> pairs, const Clock& clock) {
  // The limit counts bytes, not characters, and 1048576 itself is accepted. Trimming serves only
  // this check; the text is stored as given.
  if (new_text.size() > kMaxCorrectedTextBytes || utf8::trim(new_text).empty()) {
    return fail(std::string(kInvalidCorrectedText));
  }
  // Only a temporary result (id 0) may be missing from the history; a
  // negative id never names a stored result and answers as expired.
  if (record.id != 0) {
    if (auto stored = load_result(db, record.id); !stored) return fail(stored.error());
  }
  if (auto b = begin_transaction(db); !b) return fail(b.error());
  auto out = correction_steps(db, record, expected_revision, expected_text, new_text, pairs, clock);
  if (!out) {
    rollback_transaction(db);
    return out;
  }
  if (auto c = commit_transaction(db); !c) return fail(c.error());
  return out;
}

// The returned book is the one the store call answers with, so callers should take the revision
// for their next save from it.
Result<Book> save_book_in_transaction(Database& db, Book book, std::uint64_t expected_revision) {
  if (auto b = begin_transaction(db); !b) return fail(b.error());
  auto stored = corrections::store_correction_book(db.handle(), std::move(book), expected_revision);
  if (!stored) {
    rollback_transaction(db);
    return stored;
  }
  if (auto c = commit_transaction(db); !c) return fail(c.error());
  return stored;
}

}  // namespace kiv
