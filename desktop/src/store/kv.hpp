#pragma once
// The key/value table: one JSON text per fixed key.
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "store/database.hpp"

namespace kiv {

inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kProfileKey = "profile";
inline constexpr std::string_view kCorrectionsKey = "personal_corrections";
inline constexpr std::string_view kCorrectionsUndoKey = "personal_corrections_undo";

inline constexpr std::string_view kReadKvSql = "SELECT value FROM kv WHERE key=?";
inline constexpr std::string_view kWriteKvSql =
    "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// The same operations with the key written into the statement, as the
// profile and correction-book code runs them, and the removal of the undo
// copy.
inline constexpr std::string_view kWriteProfileSql =
    "INSERT INTO kv(key,value) VALUES('profile',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
inline constexpr std::string_view kReadCorrectionsSql = "SELECT value FROM kv WHERE key='personal_corrections'";
inline constexpr std::string_view kWriteCorrectionsSql =
    "INSERT INTO kv(key,value) VALUES('personal_corrections',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
inline constexpr std::string_view kWriteCorrectionsUndoSql =
    "INSERT INTO kv(key,value) VALUES('personal_corrections_undo',?) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
inline constexpr std::string_view kReadCorrectionsUndoSql =
    "SELECT value FROM kv WHERE key='personal_corrections_undo'";
inline constexpr std::string_view kDeleteCorrectionsUndoSql = "DELETE FROM kv WHERE key='personal_corrections_undo'";

// The key's value text. Fails when the key has no row, when the value is not
// valid UTF-8 text, and on an engine error (with the engine's message).
Result<std::string> read_kv(Database& db, std::string_view key);

// What a read found, for callers that must tell "no row" from a failure.
struct KvLookup {
  enum class State { missing, text, not_text } state = State::missing;
  std::string text;  // the value when state is text
};
Result<KvLookup> lookup_kv(Database& db, std::string_view key);

// Creates the key's row or replaces its value, in one statement.
Status write_kv(Database& db, std::string_view key, std::string_view value);

}  // namespace kiv
