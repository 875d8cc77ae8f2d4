#pragma once
// The application's one database connection, opened by the set-up step.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;

namespace kiv {

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using AppConnection = std::unique_ptr<sqlite3, SqliteCloser>;

inline constexpr std::string_view kAppDatabaseFile = "kiv.sqlite3";

// Opens "kiv.sqlite3" in `folder` (read-write, create, URI names, no
// per-connection mutex) and creates the schema; on a failing schema
// statement the connection is closed and the engine's message answered.
Result<AppConnection> open_app_database(const std::filesystem::path& folder);

}  // namespace kiv
