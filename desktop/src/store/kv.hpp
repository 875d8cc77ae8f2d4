#pragma once
// The key/value table: one JSON text per fixed key.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/database.hpp"

namespace kiv {

inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kProfileKey = "profile";
inline constexpr std::string_view kCorrectionsKey = "personal_corrections";
inline constexpr std::string_view kCorrectionsUndoKey = "personal_corrections_undo";

inline constexpr std::string_view kReadKvSql = "SELECT value FROM kv WHERE key=?";
inline constexpr std::string_view kWriteKvSql =
    "INSERT INTO kv(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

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
