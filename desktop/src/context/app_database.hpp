#pragma once
// The application's one database connection, opened by the set-up step.
#include <filesystem>

#include "core/base/result.hpp"
#include "store/database.hpp"

namespace kiv {

using AppConnection = Database;

// Opens "kiv.sqlite3" in the state folder and creates the schema.
Result<AppConnection> open_app_database(const std::filesystem::path& folder);

}  // namespace kiv
