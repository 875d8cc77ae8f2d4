/*
 * Runs the profile functions against a real SQLite file in a fresh temporary directory for each
 * test. The fixture opens the database without any table, so a test decides with create_kv when
 * the table exists. Rows are written and read with plain SQL where the stored form itself matters,
 * independent of the code under test.
 */
#include "store/profile_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kiv {
namespace {

class ProfileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six X at the end and overwrites them in place, so `tmpl` holds the real
    // directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(sqlite3_open((dir_ / "kiv.sqlite3").string().c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    // The connection is closed first, so the database file is no longer open when its directory is
    // removed.
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }
  void create_kv() { exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY,value TEXT NOT NULL)"); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Gives an empty text when there is no row, so a comparison with the expected JSON fails instead
  // of crashing.
  std::string stored_text() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key='profile'", -1, &s, nullptr);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }

  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
};

Profile learned() {
  Profile p;
  p.learned_revision = 2;
  p.revision = 3;
  p.personalization = false;
  p.votes = {{7, Scene::tasks, Layout::paragraph}};
  p.rules = {{Scene::tasks, Layout::paragraph, 1}};
  p.undo = {{}};
  return p;
}

TEST_F(ProfileStore, StoresAndLoads) {
  create_kv();
  EXPECT_EQ(load_profile(db_), Profile{});  // no row yet
  ASSERT_TRUE(store_profile(db_, learned()));
  EXPECT_EQ(stored_text(), profile_to_json(learned()));
  EXPECT_EQ(load_profile(db_), learned());
  Profile changed = learned();
  changed.revision = 4;
  ASSERT_TRUE(store_profile(db_, changed));  // replaces the row
  EXPECT_EQ(load_profile(db_), changed);
}

TEST_F(ProfileStore, UnreadableStoreGivesTheDefault) {
  // The same missing table is hidden by load_profile and reported by store_profile.
  EXPECT_EQ(load_profile(db_), Profile{});  // no table at all
  auto s = store_profile(db_, learned());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("no such table"), std::string::npos);

  create_kv();
  // These are SQL expressions, hence the inner quotes. They fail at different stages: the first
  // lacks `undo`, the second has a fractional result number. The column's TEXT affinity turns 42
  // into the text "42", which is no profile, while the blob stays a blob and is stopped by the
  // type check. The last is text in SQLite's eyes but not valid UTF-8.
  const std::string values[] = {
      R"('{"learned_revision":1,"revision":2,"learning":true,"personalization":true,"votes":[],"rules":[]}')",
      R"('{"learned_revision":1,"revision":2,"learning":true,"personalization":true,"votes":[{"result":1.5,"scope":"chat","layout":"numbered"}],"rules":[],"undo":[]}')",
      "'not json'",
      "42",
      "X'7B7D'",
      "CAST(X'FF' AS TEXT)",
  };
  for (const auto& v : values) {
    exec("INSERT INTO kv(key,value) VALUES('profile'," + v + ") ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    EXPECT_EQ(load_profile(db_), Profile{}) << v;
  }
  // Extra keys are no reason to give up the stored data.
  exec(
      R"(UPDATE kv SET value='{"learned_revision":1,"revision":2,"learning":false,"personalization":true,"votes":[],"rules":[],"undo":[],"later":{}}' WHERE key='profile')");
  Profile expected;
  expected.learned_revision = 1;
  expected.revision = 2;
  expected.learning = false;
  EXPECT_EQ(load_profile(db_), expected);
}

}  // namespace
}  // namespace kiv
