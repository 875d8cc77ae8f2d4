/*
 * Helpers for the store's tests: a folder that removes itself, a store whose SQL clock the test
 * controls, and one-value queries. The clock works by registering a replacement for SQLite's
 * unixepoch() on the connection, so SQL that calls it sees the test's time.
 */
#include "store/testing/store_fixture.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <system_error>

namespace kiv::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-store-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
void fake_unixepoch(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto* clock = static_cast<const Clock*>(sqlite3_user_data(ctx));
  sqlite3_result_int64(ctx, clock->now_unix());
}
}  // namespace

Status use_clock_for_unixepoch(Database& db, const Clock& clock) {
  // SQLite keeps the bare pointer, so clock must outlive the connection. The cast only fits the C
  // signature; the callback reads it as const. Only the form without arguments is replaced.
  const int rc = sqlite3_create_function_v2(db.handle(), "unixepoch", 0, SQLITE_UTF8, const_cast<Clock*>(&clock),
                                            &fake_unixepoch, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db.error_message());
  return {};
}

Result<Database> open_store_with_clock(const std::filesystem::path& folder, const Clock& clock) {
  return open_store(folder, [&clock](Database& db) { return use_clock_for_unixepoch(db, clock); });
}

Result<std::int64_t> query_int(Database& db, const std::string& sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No row counts as 0, whereas query_text reports it as an error.
  return *row ? stmt->column_int64(0) : 0;
}

Result<std::string> query_text(Database& db, const std::string& sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no row");
  return stmt->column_text(0);
}

}  // namespace kiv::testing
