/*
 * Loads and stores the profile as one JSON text, using the SQLite C API on the caller's
 * connection. Loading goes through read_profile_text, which separates "nothing usable" from a
 * database failure; load_profile_checked keeps that difference and load_profile drops it.
 * Statements are owned by a unique_ptr, so each early return finalizes them.
 */
#include "store/profile_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/utf8.hpp"

namespace kiv {

namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(sqlite3_errmsg(db));
  }
  return Statement(raw);
}

// The stored text; nothing for a missing row or a value that is not UTF-8
// text. Only a database failure fails.
Result<std::optional<std::string>> read_profile_text(sqlite3* db) {
  auto stmt = prepare(db, "SELECT value FROM kv WHERE key=?");
  if (!stmt) return fail(stmt.error());
  constexpr std::string_view key = "profile";
  // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because the key is a
  // string literal and outlives the statement.
  if (sqlite3_bind_text(stmt->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  // The type has to be checked before sqlite3_column_text, which would convert a number or blob to
  // text and hide what was stored.
  if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) return std::optional<std::string>();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  if (!bytes && sqlite3_errcode(db) == SQLITE_NOMEM) return fail(sqlite3_errmsg(db));
  // The length is asked for after the text, so it counts the bytes of that UTF-8 form; zero bytes
  // inside the value are kept.
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  if (!utf8::is_valid(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<Profile> load_profile_checked(sqlite3* db) {
  auto text = read_profile_text(db);
  if (!text) return fail(text.error());
  if (!*text) return Profile{};
  auto profile = read_profile(**text);
  // A text that does not read as a profile is treated like a missing row, so a caller that writes
  // the profile back replaces it.
  return profile ? std::move(*profile) : Profile{};
}

Profile load_profile(sqlite3* db) {
  auto profile = load_profile_checked(db);
  return profile ? std::move(*profile) : Profile{};
}

Status store_profile(sqlite3* db, const Profile& profile) {
  auto stmt =
      prepare(db, "INSERT INTO kv(key,value) VALUES('profile',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return fail(stmt.error());
  const std::string text = profile_to_json(profile);
  // SQLite takes its own copy, because `text` is declared after the statement and destroyed before
  // it.
  if (sqlite3_bind_text(stmt->get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  return {};
}

}  // namespace kiv
