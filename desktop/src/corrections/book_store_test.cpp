/*
 * Checks loading, storing, the undo copy, refusals and error passing of the book store against a
 * real SQLite file. The fixture gives each test a fresh file with an empty kv table. Its row() and
 * put() reach the table without the code under test, so a test can plant stored text and compare
 * rows byte for byte. No transaction is open unless a test begins one.
 */
#include "corrections/book_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace kiv::corrections {
namespace {

constexpr const char* kCreateKv = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY,value TEXT NOT NULL)";

// A database file of its own for each test, with the key/value table.
class BookStore : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart and the counter keeps tests within one
  // process apart. A file left by an earlier run under the same name is removed before opening.
  void SetUp() override {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("kiv-book-store-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".sqlite3");
    std::filesystem::remove(path_);
    open();
    exec(kCreateKv);
  }

  void TearDown() override {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
    // SQLite keeps its rollback journal beside the database under this suffix. Removing a file
    // that does not exist is not an error.
    std::filesystem::remove(path_.string() + "-journal");
  }

  // A failed ASSERT leaves only this helper, not the test that called it, though the test is still
  // marked as failed.
  void open() {
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }

  // Closing the old connection first makes later reads come from the file and not from that
  // connection's cache.
  void reopen() {
    sqlite3_close(db_);
    db_ = nullptr;
    open();
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message stays null on success, which sqlite3_free accepts.
    sqlite3_free(error);
  }

  // nullopt means that the key has no row; an empty value comes back as an empty string.
  std::optional<std::string> row(std::string_view key) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key=?", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Stores the text unparsed, which lets tests plant values that write_correction_book would not
  // produce.
  void put(std::string_view key, std::string_view value) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(key,value) VALUES(?,?)", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

// Builds one enabled group with one enabled alias. The revision can be set so that tests can show
// the store ignores it.
Book book_with(std::string correct, std::string wrong, std::uint64_t revision = 0) {
  return Book{revision, true, {Group{std::move(correct), true, {{std::move(wrong), true}}}}};
}

TEST_F(BookStore, NothingStoredLoadsTheDefaultWithoutWriting) {
  auto book = load_correction_book(db_);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(*book, Book{});
  // Loading must not create the row as a side effect.
  EXPECT_FALSE(row("personal_corrections"));
}

TEST_F(BookStore, RevisionsAndTheUndoCopy) {
  // First change on a fresh store: revision 1; the undo copy is the default.
  auto first = store_correction_book(db_, book_with("Kiv", "kvi"), 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(row("personal_corrections_undo"), R"({"revision":0,"enabled":true,"groups":[]})");
  EXPECT_EQ(
      row("personal_corrections"),
      R"({"revision":1,"enabled":true,"groups":[{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"kvi","enabled":true}]}]})");

  // The revision inside the sent book plays no part.
  auto second = store_correction_book(db_, book_with("GitHub", "github", 99), 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->revision, 2u);
  // The undo copy is the previous book exactly, its revision included.
  EXPECT_EQ(row("personal_corrections_undo"), book_to_json(*first));

  // What was stored survives a new connection to the file.
  reopen();
  auto loaded = load_correction_book(db_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *second);
}

TEST_F(BookStore, UnchangedContentIsNotWritten) {
  // On a fresh store the default book is not written at all.
  auto same = store_correction_book(db_, Book{}, 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, Book{});
  EXPECT_FALSE(row("personal_corrections"));
  EXPECT_FALSE(row("personal_corrections_undo"));

  ASSERT_TRUE(store_correction_book(db_, book_with("Kiv", "kvi"), 0));
  // Taken at revision 1, when the copy is the default book. The save below sends equal content
  // with revision 42 inside; the answer stays at 1 and the copy is not replaced by the current
  // book.
  const auto undo = row("personal_corrections_undo");
  auto again = store_correction_book(db_, book_with("Kiv", "kvi", 42), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(row("personal_corrections_undo"), undo);

  // A switch alone is a change.
  Book off = book_with("Kiv", "kvi");
  off.groups[0].aliases[0].enabled = false;
  auto changed = store_correction_book(db_, off, 1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->revision, 2u);
}

TEST_F(BookStore, Refusals) {
  // The store is now at revision 1, so the expected value 0 lies behind it and 2 ahead. Both are
  // refused because the test is for equality.
  ASSERT_TRUE(store_correction_book(db_, book_with("Kiv", "kvi"), 0));
  const auto stored = row("personal_corrections");
  const auto undo = row("personal_corrections_undo");

  // In the last case the aliases "x" and "X" belong to different groups and differ only in case,
  // yet they conflict.
  struct Case {
    Book book;
    std::uint64_t expected;
    std::string error;
  } cases[] = {
      // A stale revision is refused even when the content is the same.
      {book_with("Kiv", "kvi"), 0, std::string("词库已变化，请刷新后重试 / Correction library changed; refresh first")},
      {book_with("Kiv", "kiev"), 2,
       std::string("词库已变化，请刷新后重试 / Correction library changed; refresh first")},
      {book_with("Kiv", ""), 1, std::string(kInvalidPhrase)},
      {Book{0, true, {Group{"A", true, {{"x", true}}}, Group{"B", true, {{"X", true}}}}}, 1,
       std::string(kConflictingAlias)},
  };
  for (const auto& c : cases) {
    auto r = store_correction_book(db_, c.book, c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Both rows are unchanged after all the refusals, since each one returns before the first
  // upsert.
  EXPECT_EQ(row("personal_corrections"), stored);
  EXPECT_EQ(row("personal_corrections_undo"), undo);
}

TEST_F(BookStore, UnreadableOrInvalidStoredBook) {
  // The first three texts fail in the parser and share one message: no JSON, a missing "groups"
  // member and an empty text. The last one parses but has a group without aliases, so the
  // validator's message comes through.
  struct Case {
    std::string stored;
    std::string error;
  } cases[] = {
      {"not json", std::string("个人纠错数据无法读取，请先导出备份再检查 / Invalid local corrections data")},
      {R"({"revision":1,"enabled":true})",
       std::string("个人纠错数据无法读取，请先导出备份再检查 / Invalid local corrections data")},
      {"", std::string("个人纠错数据无法读取，请先导出备份再检查 / Invalid local corrections data")},
      {R"({"revision":1,"enabled":true,"groups":[{"correct":"A","enabled":true,"aliases":[]}]})",
       std::string(kEmptyGroup)},
  };
  for (const auto& c : cases) {
    put("personal_corrections", c.stored);
    auto loaded = load_correction_book(db_);
    ASSERT_FALSE(loaded) << c.stored;
    EXPECT_EQ(loaded.error(), c.error);
    // Storing loads the current book first and so meets the same error. The unreadable row is
    // neither overwritten nor copied to the undo row, which keeps it available for a backup.
    auto r = store_correction_book(db_, book_with("Kiv", "kvi"), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(row("personal_corrections"), c.stored);
    EXPECT_FALSE(row("personal_corrections_undo"));
  }
}

TEST_F(BookStore, RevisionExhausted) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Book top = book_with("Kiv", "kvi", kMax);
  put("personal_corrections", book_to_json(top));
  // Equal content is answered before the overflow test, so this succeeds at the largest revision.
  // The changed book below would need kMax + 1 and is refused.
  auto same = store_correction_book(db_, top, kMax);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, kMax);
  auto r = store_correction_book(db_, book_with("Kiv", "kiev"), kMax);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Correction revision exhausted");
}

TEST_F(BookStore, RolledBackTransactionKeepsBothRows) {
  ASSERT_TRUE(store_correction_book(db_, book_with("Kiv", "kvi"), 0));
  const auto stored = row("personal_corrections");
  const auto undo = row("personal_corrections_undo");
  // Plays the caller's part, since the store begins no transaction itself. The save inside it
  // succeeds and writes both rows, and the rollback must take back both.
  exec("BEGIN DEFERRED");
  ASSERT_TRUE(store_correction_book(db_, book_with("Kiv", "kiev"), 1));
  exec("ROLLBACK");
  EXPECT_EQ(row("personal_corrections"), stored);
  EXPECT_EQ(row("personal_corrections_undo"), undo);
}

TEST_F(BookStore, EngineErrorsArePassedOn) {
  // Without the table the SELECT cannot be prepared, so SQLite's own message reaches the caller.
  // Storing fails in the same way because it loads first.
  exec("DROP TABLE kv");
  auto loaded = load_correction_book(db_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("no such table: kv"), std::string::npos) << loaded.error();
  EXPECT_FALSE(store_correction_book(db_, book_with("Kiv", "kvi"), 0));

  // A read-only connection fails the write with the engine's message and
  // changes nothing.
  exec(kCreateKv);
  sqlite3_close(db_);
  // The table had to be created before this, as a read-only connection could not do it. Loading
  // still works here and gives the default book at revision 0, so the call passes the revision
  // test and fails only at its first upsert.
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto r = store_correction_book(db_, book_with("Kiv", "kvi"), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("readonly"), std::string::npos) << r.error();
  EXPECT_FALSE(row("personal_corrections"));
}

}  // namespace
}  // namespace kiv::corrections
