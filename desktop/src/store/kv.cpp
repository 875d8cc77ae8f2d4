/*
 * Reads and writes single rows of the key/value table through prepared statements. Both readers
 * run the same query; lookup_kv reports a missing row or an unreadable value as a state, where
 * read_kv fails. Errors from preparing, binding or stepping are passed on by all three functions.
 */
#include "store/kv.hpp"

namespace kiv {

Result<KvLookup> lookup_kv(Database& db, std::string_view key) {
  auto stmt = Statement::prepare(db, kReadKvSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_text(1, key); !s) return fail(s.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  KvLookup out;
  // `out` still has its initial state, missing.
  if (!*row) return out;
  auto text = stmt->column_text(0);
  // Any failure to get the column as text counts as not_text, and its message is dropped.
  if (!text) {
    out.state = KvLookup::State::not_text;
    return out;
  }
  out.state = KvLookup::State::text;
  out.text = std::move(*text);
  return out;
}

Result<std::string> read_kv(Database& db, std::string_view key) {
  auto stmt = Statement::prepare(db, kReadKvSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_text(1, key); !s) return fail(s.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no value stored under `" + std::string(key) + "`");
  return stmt->column_text(0);
}

Status write_kv(Database& db, std::string_view key, std::string_view value) {
  auto stmt = Statement::prepare(db, kWriteKvSql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_text(1, key); !s) return s;
  if (auto s = stmt->bind_text(2, value); !s) return s;
  return stmt->run();
}

}  // namespace kiv
