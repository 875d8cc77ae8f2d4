#pragma once
// Test helpers for the store: a private temporary folder and a database
// whose clock (SQL unixepoch()) reads a FakeClock.
#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "core/base/result.hpp"
#include "store/database.hpp"

namespace kiv::testing {

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces SQL unixepoch() (no arguments) on this connection by the clock.
// The clock must outlive the connection.
Status use_clock_for_unixepoch(Database& db, const Clock& clock);

// open_store with the connection's unixepoch() reading `clock`.
Result<Database> open_store_with_clock(const std::filesystem::path& folder, const Clock& clock);

// Runs one statement and answers the first column of the first row as an
// integer (0 when there is no row); fails the test's expectations through
// the error text.
Result<std::int64_t> query_int(Database& db, const std::string& sql);
Result<std::string> query_text(Database& db, const std::string& sql);

}  // namespace kiv::testing
