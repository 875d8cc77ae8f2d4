/*
 * Tests the SQLite store against real files in a folder that each test gets anew: opening,
 * retention, refusal of other programs' tables, file modes, statements, transactions and read-only
 * use. Tests that need a known age open through the fixture, which fixes the database clock; those
 * about a failing opening call open_store directly. Several open the same folder twice and end a
 * scope in between, so the first connection is closed and the second opening works on what it
 * left. Two parameterised suites reuse the fixture. Engine messages are compared as whole strings.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/results.hpp"
#include "store/testing/store_fixture.hpp"
#include "testing/immutable_files.hpp"

namespace kiv {
namespace {

using testing::query_int;
using testing::query_text;
using testing::TempFolder;

// Unix seconds. SQL texts below repeat this number as 1800000000, so moving kNow forward alone by
// more than seven days would let the next opening delete those rows.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// A failed query is reported with its SQL and answered as -1, which no count(*) gives, so the
// caller's comparison fails as well.
std::int64_t count(Database& db, const std::string& sql) {
  auto n = query_int(db, sql);
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error());
  return n ? *n : -1;
}

// ASSERT_TRUE leaves only this function: the calling test is marked as failed but goes on with its
// next line.
void run(Database& db, const std::string& sql) {
  auto s = db.execute_batch(sql);
  ASSERT_TRUE(s) << sql << ": " << s.error();
}

// Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Connections are locals of the test body, so they are closed before the folder member is
// destroyed.
class StoreDatabase : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function, so a failed opening is recorded with EXPECT_TRUE and the
  // test receives a closed Database.
  Database open() {
    auto db = testing::open_store_with_clock(folder.path(), clock);
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : Database();
  }
  TempFolder folder;
  FakeClock clock{kNow};
};

TEST_F(StoreDatabase, FirstStartCreatesTheSchemaInWalMode) {
  Database db = open();
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "kiv.sqlite3"));
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                  "('kv','results','correction_edits')"),
            3);
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND "
                  "name='correction_history_cleanup' AND tbl_name='results'"),
            1);
  // SQLite makes an index of its own for kv's text primary key and lists it with a NULL sql; the
  // filter leaves only indexes made by CREATE INDEX.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 0);
  EXPECT_EQ(*query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count(db,
                  "SELECT (SELECT count(*) FROM kv)+(SELECT count(*) FROM results)+"
                  "(SELECT count(*) FROM correction_edits)"),
            0);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(StoreDatabase, ReopeningChangesNothing) {
  std::string schema;
  {
    Database db = open();
    ASSERT_TRUE(write_kv(db, "settings", "{}"));
    // Created at the clock's own time, the row has age 0 and outlives retention. It gets id 1, the
    // first of an empty table, so the edit below has its result and is not dropped as an orphan.
    run(db, "INSERT INTO results(created,data) VALUES(1800000000,'x')");
    run(db, "INSERT INTO correction_edits VALUES(1,1,'y',1800000000)");
    // Joins the definitions of all schema objects into one string, so an object added, dropped or
    // altered by the second opening shows as a difference.
    schema = *query_text(db, "SELECT group_concat(sql,'|') FROM sqlite_master");
  }
  Database db = open();
  EXPECT_EQ(*query_text(db, "SELECT group_concat(sql,'|') FROM sqlite_master"), schema);
  EXPECT_EQ(*read_kv(db, "settings"), "{}");
  EXPECT_EQ(count(db, "SELECT count(*) FROM results"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM correction_edits"), 1);
}

TEST_F(StoreDatabase, OpeningAppliesSevenDayRetentionAndDropsOrphanedEdits) {
  {
    Database db = open();
    // Inserted in this order, the rows get ids 1 to 4. The batch deletes with a strict comparison:
    // id 3 has created 1799395200, which equals 1800000000-604800 and so is not below the limit.
    const std::int64_t ages[] = {8 * kDay, 6 * kDay, kRetentionSeconds, kRetentionSeconds + 1};
    for (std::int64_t age : ages) {
      auto stmt = Statement::prepare(db, "INSERT INTO results(created,data) VALUES(?,'{}')");
      ASSERT_TRUE(stmt->bind_int64(1, kNow - age));
      ASSERT_TRUE(stmt->run());
      // last_insert_rowid() still names the results row while this insert is evaluated, which ties
      // the edit to it. The updated time 0 is far beyond seven days, so the edits that survive
      // show that an edit goes with its result and not by its own age.
      run(db, "INSERT INTO correction_edits VALUES(last_insert_rowid(),1,'fixed',0)");
    }
    // An edit whose result went while the trigger did not exist.
    run(db, "INSERT INTO correction_edits VALUES(99,1,'orphan',0)");
  }
  // Two paths clean up here: the trigger left by the first opening removes the edits of results 1
  // and 4 as the first batch deletes them, and the second batch removes edit 99, which never had a
  // result.
  Database db = open();
  // 8 days and one second over 7 days go; exactly 7 days stays.
  EXPECT_EQ(*query_text(db, "SELECT group_concat(id) FROM (SELECT id FROM results ORDER BY id)"), "2,3");
  EXPECT_EQ(*query_text(db, "SELECT group_concat(result_id) FROM (SELECT result_id FROM correction_edits ORDER BY 1)"),
            "2,3");
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name='correction_history_cleanup'"), 1);
}

TEST_F(StoreDatabase, AnExistingTableOfAnotherShapeIsKept) {
  {
    // Opened through the engine itself, so the schema batches do not create the table first. The
    // Database takes over the handle and closes it at the end of the scope.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((folder.path() / "kiv.sqlite3").c_str(), &handle), SQLITE_OK);
    Database db(handle);
    run(db, "CREATE TABLE results(id INTEGER PRIMARY KEY, created INTEGER, data TEXT, note TEXT)");
  }
  Database db = open();
  // The table has every column the program uses, so the extra note column is no reason to refuse
  // it, and CREATE TABLE IF NOT EXISTS leaves it alone.
  EXPECT_EQ(*query_text(db, "SELECT sql FROM sqlite_master WHERE name='results'"),
            "CREATE TABLE results(id INTEGER PRIMARY KEY, created INTEGER, data TEXT, note TEXT)");
}

TEST_F(StoreDatabase, AFileThatIsNoDatabaseFailsTheOpeningAndStaysAsItWas) {
  const auto file = folder.path() / "kiv.sqlite3";
  const std::string junk(4096, 'j');
  // The temporary stream is destroyed at the end of this statement, so the junk is on file before
  // the opening reads it.
  std::ofstream(file, std::ios::binary) << junk;
  auto db = open_store(folder.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "file is not a database");
  EXPECT_EQ(file_bytes(file), junk);
}

// A database another program made, holding a table of one of the store's
// names with other columns: the opening reads the schema before it writes,
// refuses the file with a message naming the table, and leaves every byte as
// it was (no journal mode, no deleted rows, no log beside it). Before, the
// schema batches switched the file to the write-ahead log and deleted rows,
// or failed on a missing column after doing so.
struct ForeignTableCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  const char* schema;
  std::string_view error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ForeignTableCase& c, std::ostream* os) { *os << c.name; }

class StoreForeignTable : public StoreDatabase, public ::testing::WithParamInterface<ForeignTableCase> {};

TEST_P(StoreForeignTable, IsRefusedBeforeAnythingIsWritten) {
  const auto file = folder.path() / "kiv.sqlite3";
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    Database db(handle);
    run(db, GetParam().schema);
  }
  // Read after the scope above has closed the first connection, so nothing of the setup is still
  // to be written.
  const std::string before = file_bytes(file);
  auto db = open_store(folder.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), GetParam().error);
  EXPECT_EQ(file_bytes(file), before);
  // The byte comparison covers the main file only; a log file beside it would show that the
  // journal mode had been switched.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "kiv.sqlite3-wal"));
}

// The cases reach different refusals: a missing column, a kv with both columns but no primary key,
// and a faulty results beside a kv that fits. In OldResultsBesideOurKv the row has created 0, so
// retention would delete it if the batches ran before the check.
INSTANTIATE_TEST_SUITE_P(
    Faults, StoreForeignTable,
    ::testing::Values(
        ForeignTableCase{"KvOfOtherColumns",
                         "CREATE TABLE kv(name TEXT PRIMARY KEY, payload BLOB); INSERT INTO kv VALUES('a', x'00');",
                         "kiv.sqlite3 holds a table kv of another program (it has no column key); the file was left "
                         "as it was"},
        ForeignTableCase{"KvWithoutItsKey", "CREATE TABLE kv(key TEXT, value TEXT); INSERT INTO kv VALUES('a','b');",
                         "kiv.sqlite3 holds a table kv of another program (its key is not key); the file was left as "
                         "it was"},
        ForeignTableCase{"ResultsWithoutCreated",
                         "CREATE TABLE results(id INTEGER PRIMARY KEY, data TEXT); INSERT INTO results VALUES(1,'x');",
                         "kiv.sqlite3 holds a table results of another program (it has no column created); the file "
                         "was left as it was"},
        ForeignTableCase{"OldResultsBesideOurKv",
                         "CREATE TABLE kv(key TEXT PRIMARY KEY,value TEXT NOT NULL); CREATE TABLE results(id INTEGER "
                         "PRIMARY KEY, created INTEGER, body TEXT); INSERT INTO results VALUES(1, 0, 'x');",
                         "kiv.sqlite3 holds a table results of another program (it has no column data); the file was "
                         "left as it was"},
        ForeignTableCase{"CorrectionEditsOfOtherColumns",
                         "CREATE TABLE correction_edits(id INTEGER PRIMARY KEY, note TEXT);",
                         "kiv.sqlite3 holds a table correction_edits of another program (it has no column result_id); "
                         "the file was left as it was"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The file mode of a path, or -1 when it does not exist.
int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a plain owner-only file compares equal to 0600.
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Other local users read nothing of the store: the database and its journal
// files are the owner's alone, also when an earlier start left them wider.
TEST_F(StoreDatabase, TheFilesAreTheOwnersAlone) {
  const auto file = folder.path() / "kiv.sqlite3";
  const auto wal = folder.path() / "kiv.sqlite3-wal";
  const auto shm = folder.path() / "kiv.sqlite3-shm";
  {
    Database db = open();
    run(db, "INSERT INTO kv(key, value) VALUES('k', 'v')");
    // The modes are checked while the connection is open, because SQLite normally removes the log
    // and index files when the last connection closes.
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(wal), 0600);
    EXPECT_EQ(mode_of(shm), 0600);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  for (const auto& journal : {wal, shm}) {
    // Append mode creates the file when the close has removed it and keeps its bytes otherwise, so
    // there is a file to widen in both cases.
    std::ofstream(journal, std::ios::app).flush();
    ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
  }
  Database db = open();
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(wal), 0600);
  EXPECT_EQ(mode_of(shm), 0600);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM kv WHERE key = 'k'"), 1);
}

TEST_F(StoreDatabase, UnusableFolderPathsFail) {
  // The create flag makes a missing file, not a missing folder, so the engine's own message comes
  // back.
  auto missing = open_store(folder.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  // The byte 0xFF occurs in no valid UTF-8 text, so this path is refused with the program's
  // message and not the engine's.
  auto not_utf8 = open_store(folder.path() / "\xFF");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "Database path is not valid UTF-8 text");
}

TEST_F(StoreDatabase, ColumnsReportTheirStoredType) {
  Database db = open();
  auto stmt = Statement::prepare(db, "SELECT 1, 1.5, 'a', x'00', NULL");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  using T = Statement::ColumnType;
  const T expected[] = {T::integer, T::real, T::text, T::blob, T::null};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stmt->column_type(i), expected[i]) << i;
  // The SELECT gives a single row, so the second step answers false, which is the normal end and
  // not an error.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(StoreDatabase, KeyValueRowsAreCreatedReplacedAndReadByteForByte) {
  Database db = open();
  auto missing = read_kv(db, "settings");
  EXPECT_FALSE(missing);
  // The empty text comes last on purpose of contrast: it must read back as a stored value, unlike
  // the missing key above, which is a failure.
  const std::string texts[] = {"{\"a\":1}", "中文 \"quoted\"\n\t\\", ""};
  for (const auto& t : texts) {
    ASSERT_TRUE(write_kv(db, "settings", t));
    auto back = read_kv(db, "settings");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
  }
  // Three writes to one key leave one row, so a write replaces the value and does not add a row.
  EXPECT_EQ(count(db, "SELECT count(*) FROM kv"), 1);
  // Keys compare byte for byte.
  EXPECT_FALSE(read_kv(db, "Settings"));
}

TEST_F(StoreDatabase, FixedKeyStatementsBehaveLikeTheKeyValueOperations) {
  Database db = open();
  // Each statement carries its key in its own SQL, which leaves the value as parameter 1. The key
  // listed beside it is where read_kv must find that value.
  const std::pair<std::string_view, std::string_view> writes[] = {
      {kWriteProfileSql, kProfileKey},
      {kWriteCorrectionsSql, kCorrectionsKey},
      {kWriteCorrectionsUndoSql, kCorrectionsUndoKey},
  };
  for (auto [sql, key] : writes) {
    // The first value meets no row and is inserted; the second meets the key and has to replace
    // it.
    for (std::string_view value : {"{\"v\":1}", "{\"v\":2}"}) {
      auto stmt = Statement::prepare(db, sql);
      ASSERT_TRUE(stmt) << stmt.error();
      ASSERT_TRUE(stmt->bind_text(1, value));
      ASSERT_TRUE(stmt->run());
      EXPECT_EQ(*read_kv(db, key), value);
    }
  }
  EXPECT_EQ(*query_text(db, std::string(kReadCorrectionsSql)), "{\"v\":2}");
  EXPECT_EQ(*query_text(db, std::string(kReadCorrectionsUndoSql)), "{\"v\":2}");
  ASSERT_TRUE(execute(db, kDeleteCorrectionsUndoSql));
  EXPECT_FALSE(read_kv(db, kCorrectionsUndoKey));
  EXPECT_TRUE(read_kv(db, kCorrectionsKey));
}

TEST_F(StoreDatabase, ValuesThatAreNotTextAreFailures) {
  Database db = open();
  // The blob holds the bytes of {} and would be good JSON, so only its storage type is wrong; a
  // TEXT column keeps a blob as a blob. The cast gives real text whose one byte is not valid
  // UTF-8.
  run(db, "INSERT INTO kv VALUES('blob', x'7b7d'), ('bad_utf8', CAST(x'ff' AS TEXT))");
  for (const char* key : {"blob", "bad_utf8"}) {
    EXPECT_FALSE(read_kv(db, key)) << key;
    // read_kv fails for both kinds of value, while lookup_kv succeeds and tells them apart from a
    // missing key through its state.
    auto looked = lookup_kv(db, key);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->state, KvLookup::State::not_text) << key;
  }
  EXPECT_EQ(lookup_kv(db, "none")->state, KvLookup::State::missing);
}

TEST_F(StoreDatabase, DeletingAResultRemovesItsCorrectionInTheSameStatement) {
  Database db = open();
  run(db, "INSERT INTO results(created,data) VALUES(1800000000,'a'),(1800000000,'b')");
  run(db, "INSERT INTO correction_edits VALUES(1,1,'x',0),(2,1,'y',0)");
  // execute prepares a single statement, so the edit can only have gone through the trigger.
  ASSERT_TRUE(execute(db, "DELETE FROM results WHERE id=1"));
  EXPECT_EQ(*query_text(db, "SELECT group_concat(result_id) FROM correction_edits"), "2");
}

TEST_F(StoreDatabase, IdsAreNeverGivenOutTwiceEvenAfterClearing) {
  Database db = open();
  run(db, "INSERT INTO results(created,data) VALUES(1,'a'),(1,'b'),(1,'c')");
  ASSERT_TRUE(execute(db, "DELETE FROM results"));
  run(db, "INSERT INTO results(created,data) VALUES(1,'d')");
  // Ids 1 to 3 were used, and AUTOINCREMENT goes on at 4 although the table is empty; a plain
  // INTEGER PRIMARY KEY would start again at 1. Edits are keyed by result id, so a reused id could
  // meet another result's edit.
  EXPECT_EQ(db.last_insert_rowid(), 4);
}

TEST_F(StoreDatabase, AFailedCommitRollsBackAndAnswersTheCommitMessage) {
  Database db = open();
  run(db,
      "PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY); "
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  ASSERT_TRUE(begin_transaction(db));
  ASSERT_TRUE(write_kv(db, "profile", "{}"));
  run(db, "INSERT INTO child VALUES(7)");  // checked only at COMMIT
  auto committed = commit_transaction(db);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "FOREIGN KEY constraint failed");
  // After a COMMIT refused for a deferred key SQLite keeps the transaction open, so this holds
  // only because commit_transaction rolls back. The rollback also takes the profile row, whose own
  // write had succeeded.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(read_kv(db, "profile"));
  EXPECT_EQ(count(db, "SELECT count(*) FROM child"), 0);
}

TEST_F(StoreDatabase, TransactionGuardRollsBackUnlessCommitted) {
  Database db = open();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(write_kv(db, "profile", "{}"));
    // A second begin inside is refused by the engine: no nesting.
    auto nested = begin_transaction(db);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
  }
  // The refused BEGIN did not end the outer transaction; the guard's destructor did, and the
  // profile row went with it.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(read_kv(db, "profile"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(write_kv(db, "profile", "{}"));
    ASSERT_TRUE(tx->commit());
    // The second commit is answered with the guard's own message. The row is still there after the
    // scope, so the destructor undoes nothing once committed.
    auto again = tx->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "transaction already ended");
  }
  EXPECT_TRUE(read_kv(db, "profile"));
}

TEST_F(StoreDatabase, ABatchStopsAtItsFirstFailingStatementKeepingTheEarlierOnes) {
  Database db = open();
  auto s = db.execute_batch("CREATE TABLE t1(x); INSERT INTO nowhere VALUES(1); CREATE TABLE t2(x);");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no such table: nowhere");
  // One of the two names means that t1 stayed and t2 was never reached; 0 would mean a rollback, 2
  // that the batch had gone on.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('t1','t2')"), 1);
}

TEST_F(StoreDatabase, ParametersAreBoundNotSpliced) {
  Database db = open();
  // Pasted between quotes, this text would close the string and drop kv. Bound, it serves as key
  // and value and comes back unchanged.
  const std::string hostile = "x'); DROP TABLE kv; --";
  ASSERT_TRUE(write_kv(db, hostile, hostile));
  EXPECT_EQ(*read_kv(db, hostile), hostile);
  EXPECT_EQ(count(db, "SELECT count(*) FROM kv"), 1);
  // An empty view without a pointer is still an empty text, never NULL.
  ASSERT_TRUE(write_kv(db, "empty", std::string_view{}));
  // The comparison value='' is not true for NULL, so a count of 1 shows that an empty text was
  // stored.
  EXPECT_EQ(count(db, "SELECT count(*) FROM kv WHERE key='empty' AND value=''"), 1);
}

TEST_F(StoreDatabase, ReadOnlyOpeningOfAMissingFileFailsAndCreatesNothing) {
  const auto file = folder.path() / "kiv.sqlite3";
  auto db = open_store_read_only(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Could not read settings database");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(StoreDatabase, ReadOnlyConnectionReadsButNeverWrites) {
  {
    Database db = open();
    ASSERT_TRUE(write_kv(db, "settings", "{\"theme\":\"dark\"}"));
  }
  auto ro = open_store_read_only(folder.path() / "kiv.sqlite3");
  ASSERT_TRUE(ro) << ro.error();
  EXPECT_EQ(*read_kv(*ro, "settings"), "{\"theme\":\"dark\"}");
  auto w = write_kv(*ro, "settings", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "attempt to write a readonly database");
  EXPECT_EQ(*read_kv(*ro, "settings"), "{\"theme\":\"dark\"}");
}

TEST_F(StoreDatabase, OpenFlagsAndBusyTimeout) {
  Database db = open();
  // The connection was opened without the engine's own mutex.
  EXPECT_EQ(sqlite3_db_mutex(db.handle()), nullptr);
  EXPECT_EQ(count(db, "PRAGMA busy_timeout"), 5000);
}

// A store made immutable while the program has it open (chattr +i between
// two dictations): the engine's index of the log is a shared mapping of the
// "-shm" file, and the kernel answered the next write into it with SIGBUS.
// Now every write fails with the engine's message, what was stored stays
// readable, also through a second, read-only connection, and writing works
// again once the attribute is gone.
struct ImmutableCase {
  const char* name;
  bool whole_folder;  // chattr -R +i on the state folder, or the index file alone
};

void PrintTo(const ImmutableCase& c, std::ostream* os) { *os << c.name; }

class StoreMadeImmutable : public StoreDatabase, public ::testing::WithParamInterface<ImmutableCase> {};

TEST_P(StoreMadeImmutable, WritesFailWithAMessageAndReadsGoOn) {
  Database db = open();
  ASSERT_TRUE(write_kv(db, "settings", "{\"theme\":\"dark\"}"));
  ResultRecord record;
  record.created = kNow;
  record.text = "kept";
  ASSERT_TRUE(insert_result(db, record));
  // Opened and read before the files change, so both connections are already in use when the
  // attribute is set.
  auto ro = open_store_read_only(folder.path() / "kiv.sqlite3");
  ASSERT_TRUE(ro) << ro.error();
  ASSERT_TRUE(read_kv(*ro, "settings"));

  testing::ImmutableFiles immutable;
  const auto error =
      GetParam().whole_folder ? immutable.add_folder(folder.path()) : immutable.add(folder.path() / "kiv.sqlite3-shm");
  // Setting the attribute needs a privilege and a file system that supports it, so its absence
  // skips the test and does not fail it.
  if (!error.empty()) GTEST_SKIP() << "this file system or process cannot make the store immutable: " << error;

  auto w = write_kv(db, "settings", "{}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "attempt to write a readonly database");
  record.text = "lost?";
  auto stored = insert_result(db, record);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "attempt to write a readonly database");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(*read_kv(db, "settings"), "{\"theme\":\"dark\"}");
  EXPECT_EQ(*read_kv(*ro, "settings"), "{\"theme\":\"dark\"}");
  auto listed = list_recent_results(db);
  ASSERT_TRUE(listed) << listed.error();
  // A single row, the one with the text "kept", shows that the failed insert left nothing behind.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().text, "kept");

  // An immutable file can be neither written nor deleted, so the attribute must go before the
  // write below and before the temporary folder can be removed.
  immutable.clear();
  ASSERT_TRUE(write_kv(db, "settings", "{}"));
  EXPECT_EQ(*read_kv(*ro, "settings"), "{}");
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreMadeImmutable,
                         ::testing::Values(ImmutableCase{"IndexFile", false}, ImmutableCase{"WholeFolder", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kiv
