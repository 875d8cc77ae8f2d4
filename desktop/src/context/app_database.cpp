/*
 * Passes the folder to open_store() and returns its result, failures included.
 */
#include "context/app_database.hpp"

namespace kiv {

Result<AppConnection> open_app_database(const std::filesystem::path& folder) { return open_store(folder); }

}  // namespace kiv
