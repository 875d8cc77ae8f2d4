/*
 * Checks the result history in two parts: the JSON forms of a record without a database, then the
 * stored rows through a real store with a fake clock. The JSON tests derive their inputs from one
 * sample record and change one detail at a time. The store tests move the clock to reach the age
 * limits and use direct SQL to make rows or failures that the public calls would not produce.
 */
#include <gtest/gtest.h>

#include "store/results.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

using testing::query_int;
using testing::query_text;

// The fixture's clock starts here and sample records are created at this second, so a fresh record
// has age 0.
constexpr std::int64_t kNow = 1'800'000'000;

RefinementDiagnostic sample_diagnostic() {
  RefinementDiagnostic d;
  d.route = "custom_chat";
  d.model = "gpt-test";
  d.protocol = "openai_chat";
  d.semantic_effective = true;
  d.completion_requested = true;
  d.completion_effective = true;
  d.generation_attempts = 2;
  d.repair_attempted = true;
  d.first_issues = {"numbered_layout_missing"};
  d.completion_review = "not_needed";
  return d;
}

// The id stays 0, as for a record not yet stored. The texts mix Chinese, quotes, a newline, a tab
// and a backslash so that escaping is exercised in both directions.
ResultRecord sample_record(std::int64_t created = kNow) {
  ResultRecord r;
  r.created = created;
  r.scene = Scene::tasks;
  r.layout = Layout::numbered;
  r.revision = 3;
  r.original = "买牛奶 然后 \"回家\"";
  r.text = "1. 买牛奶\n2. 回家\t\\";
  r.risks = {"numbers_require_review"};
  r.app = "Editor";
  return r;
}

TEST(StoreResultJson, TextFormKeepsDeclaredOrderAndLeavesOutAnEmptyRefinement) {
  ResultRecord r = sample_record();
  r.id = -5;
  // Compared byte for byte: the order of the assignments in the writer is part of the stored
  // format. Chinese stays as it is, while quotes, control characters and the backslash are
  // escaped.
  EXPECT_EQ(result_record_to_json(r),
            "{\"id\":-5,\"created\":1800000000,\"scene\":\"tasks\",\"layout\":\"numbered\",\"revision\":3,"
            "\"original\":\"买牛奶 然后 \\\"回家\\\"\",\"text\":\"1. 买牛奶\\n2. 回家\\t\\\\\","
            "\"risks\":[\"numbers_require_review\"],\"app\":\"Editor\",\"delivery\":\"preview\","
            "\"feedback\":false}");
}

TEST(StoreResultJson, ValueFormListsKeysInByteOrder) {
  ResultRecord r = sample_record();
  r.refinement = {sample_diagnostic()};
  const std::string text = json::write(result_record_to_json_value(r));
  EXPECT_TRUE(
      text.starts_with("{\"app\":\"Editor\",\"created\":1800000000,\"delivery\":\"preview\",\"feedback\":false,"
                       "\"id\":0,\"layout\":\"numbered\",\"original\":"))
      << text;
  const auto refinement = text.find("\"refinement\"");
  const auto revision = text.find("\"revision\"");
  const auto risks = text.find("\"risks\"");
  const auto scene = text.find("\"scene\"");
  // The neighbours share their first letter, so later bytes decide: `f` in refinement comes before
  // `v` in revision, and `e` in revision before `i` in risks. A missing `refinement` would give
  // npos, the largest position, and fail the first comparison.
  EXPECT_TRUE(refinement < revision && revision < risks && risks < scene) << text;
  EXPECT_EQ(result_record_to_json_value(sample_record()).count("refinement"), 0u);
}

TEST(StoreResultJson, RecordsRoundTrip) {
  ResultRecord with_list = sample_record();
  with_list.refinement = {sample_diagnostic(), RefinementDiagnostic{}};
  with_list.feedback = true;
  with_list.delivery = "paste_sent";
  // The integer limits catch a detour through double, which holds 53 bits exactly and would alter
  // INT64_MAX and UINT64_MAX. The strings left empty must also come back as present and empty.
  ResultRecord empty;
  empty.id = INT64_MIN;
  empty.created = INT64_MAX;
  empty.revision = UINT64_MAX;
  for (const ResultRecord& r : {sample_record(), with_list, empty}) {
    auto back = parse_result_record(result_record_to_json(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
}

TEST(StoreResultJson, StrictReading) {
  const std::string base = result_record_to_json(sample_record());
  // Returns a copy of the sample text with the first match of `from` replaced. `from` must occur
  // in the text: otherwise find gives npos and replace throws std::out_of_range. A change to the
  // written format can therefore break the cases below before anything is parsed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each row changes one thing in a readable text. 18e8 equals 1800000000 in value but is refused
  // like 1.5, because `created` must be written as an integer. The unknown member holds a null
  // inside a list and still reads: what is skipped is not held to the rules for known keys.
  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
  } cases[] = {
      {"  " + base + "\n\t", ""},
      {with("\"id\":0,", "\"id\":0,\"unknown\":{\"x\":[null]},"), ""},
      {with(",\"feedback\":false", ""), "missing field `feedback`"},
      {with("\"id\":0,\"created\":1800000000,", ""), "missing field `id`"},
      {with("\"revision\":3", "\"revision\":-1"), "`revision`"},
      {with("\"created\":1800000000", "\"created\":1.5"), "`created`"},
      {with("\"created\":1800000000", "\"created\":18e8"), "`created`"},
      {with("\"scene\":\"tasks\"", "\"scene\":\"Tasks\""), "expected one of `chat`, `tasks`, `technical`"},
      {with("\"layout\":\"numbered\"", "\"layout\":\"list\""), "expected one of `paragraph`, `numbered`"},
      {with("\"feedback\":false", "\"feedback\":null"), "`feedback`"},
      {with("\"app\":\"Editor\"", "\"app\":\"Editor\",\"app\":\"x\""), "duplicate field `app`"},
      {with("\"risks\":[\"numbers_require_review\"]", "\"risks\":[1]"), "`risks`"},
      {with("\"feedback\":false", "\"feedback\":false,\"refinement\":null"), "`refinement`"},
      {with("\"feedback\":false", "\"feedback\":false,\"refinement\":{}"), "refinement"},
      {base + " {}", "parse error"},
      {base + "x", "parse error"},
      {"[" + base + "]", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = parse_result_record(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      // Surrounding whitespace and a skipped member must leave no trace in the record.
      EXPECT_EQ(*r, sample_record());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // The writer leaves out an empty list, yet an explicit `[]` reads the same as a missing key,
  // unlike `null` or an object.
  auto empty_list = parse_result_record(with("\"feedback\":false", "\"feedback\":false,\"refinement\":[]"));
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->refinement.empty());
}

// GoogleTest builds a new fixture for each test, so each starts with an empty history, the clock
// at kNow and row ids from 1. The expected ids below rely on that.
class StoreResults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store_with_clock(folder.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  std::int64_t rows() { return *query_int(db, "SELECT count(*) FROM results"); }
  std::string stored_data(std::int64_t id) {
    return *query_text(db, "SELECT data FROM results WHERE id=" + std::to_string(id));
  }

  // Members are destroyed in reverse order: the database closes before the clock it was opened
  // with and before its folder is removed.
  testing::TempFolder folder;
  FakeClock clock{kNow};
  Database db;
};

TEST_F(StoreResults, InsertGivesTheRowIdAndStoresItInTheJson) {
  ResultRecord r = sample_record();
  r.id = 77;  // ignored
  auto stored = insert_result(db, r);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->id, 1);
  auto data = parse_result_record(stored_data(1));
  ASSERT_TRUE(data);
  // The text is first inserted with id 77; reading 1 here shows that the second write of the
  // insert took place.
  EXPECT_EQ(data->id, 1);
  EXPECT_EQ(data->delivery, "preview");
  EXPECT_FALSE(data->feedback);
  EXPECT_EQ(*query_int(db, "SELECT created FROM results WHERE id=1"), kNow);
  auto loaded = load_result(db, 1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *stored);
}

// Ids 1 to 200 fill the history; insert 201 pushes out id 1, so the smallest left is 2. After
// clearing, a plain SQLite rowid would start at 1 again. Getting 202 shows that ids are not
// reused, so an old id still held by a caller cannot lead to a newer result.
TEST_F(StoreResults, The201stResultPrunesTheOldestAndIdsKeepGrowing) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(insert_result(db, sample_record()));
  EXPECT_EQ(rows(), 200);
  auto newest = insert_result(db, sample_record());
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, 201);
  EXPECT_EQ(rows(), 200);
  EXPECT_EQ(*query_int(db, "SELECT min(id) FROM results"), 2);
  ASSERT_TRUE(clear_results(db));
  auto after_clear = insert_result(db, sample_record());
  ASSERT_TRUE(after_clear);
  EXPECT_EQ(after_clear->id, 202);
}

// The record is one second past the limit. The insert succeeds and answers id 1, but its own prune
// has already removed the row, so a returned id does not promise that a load will find it.
TEST_F(StoreResults, AResultOlderThanSevenDaysIsPrunedByItsOwnInsert) {
  auto stale = insert_result(db, sample_record(kNow - kRetentionSeconds - 1));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->id, 1);
  EXPECT_EQ(rows(), 0);
}

// Load keeps `created >= now - 604800` and prune deletes `created < now - 604800`, so the two
// conditions must stay exact opposites. At the limit the row loads and survives; one second later
// it no longer loads and may be deleted.
TEST_F(StoreResults, RetentionBoundaryForLoadAndPrune) {
  auto r = insert_result(db, sample_record(kNow));
  ASSERT_TRUE(r);
  clock.advance(kRetentionSeconds);  // exactly 7 days old
  EXPECT_TRUE(load_result(db, r->id));
  ASSERT_TRUE(prune_results(db));
  EXPECT_EQ(rows(), 1);
  clock.advance(1);
  auto gone = load_result(db, r->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "结果已过期 / Result expired");
  EXPECT_EQ(rows(), 1);  // not yet deleted
  ASSERT_TRUE(expire_results(db));
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreResults, LoadAnswersExpiredForMissingAndNonPositiveIds) {
  ASSERT_TRUE(insert_result(db, sample_record()));
  // Row 1 exists, so these ids miss a table that is not empty; 2 is the next id not yet given out.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2}, INT64_MIN}) {
    auto r = load_result(db, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "结果已过期 / Result expired");
  }
}

// The `created` column is filled, but the reader looks at the JSON alone and stops at the first
// member missing there. The message shows that a damaged row is not reported as expired.
TEST_F(StoreResults, LoadOfAnUnreadableRowAnswersTheReaderError) {
  ASSERT_TRUE(db.execute_batch("INSERT INTO results(created,data) VALUES(1800000000,'{\"id\":1}')"));
  auto r = load_result(db, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing field `created`"), std::string::npos) << r.error();
}

TEST_F(StoreResults, UpdateRewritesTheDataOnlyAndDropsUnknownKeys) {
  auto r = insert_result(db, sample_record());
  ASSERT_TRUE(r);
  std::string data = stored_data(1);
  // Position 1 is just behind the opening brace, so the text stays valid JSON with one more member
  // in front.
  data.insert(1, "\"legacy\":true,");
  {
    auto stmt = Statement::prepare(db, "UPDATE results SET data=?, created=5 WHERE id=1");
    ASSERT_TRUE(stmt->bind_text(1, data));
    ASSERT_TRUE(stmt->run());
  }
  // With the clock at 10 the limit is 10 - 604800 = -604790, which 5 passes; at kNow the row would
  // count as expired.
  clock.set(10);  // keep the row loadable after the created change
  auto loaded = load_result(db, 1);
  ASSERT_TRUE(loaded) << loaded.error();
  loaded->delivery = "paste_sent";
  ASSERT_TRUE(update_result(db, *loaded));
  EXPECT_EQ(stored_data(1).find("legacy"), std::string::npos);
  EXPECT_NE(stored_data(1).find("\"delivery\":\"paste_sent\""), std::string::npos);
  // The JSON still says 1800000000 while the column says 5: the update wrote one and left the
  // other.
  EXPECT_EQ(*query_int(db, "SELECT created FROM results WHERE id=1"), 5);
  // A row that is gone: success, nothing changes.
  ResultRecord missing = sample_record();
  missing.id = 42;
  EXPECT_TRUE(update_result(db, missing));
  EXPECT_EQ(rows(), 1);
}

// The triggers stop the insert at its second and third steps, when the row is already in the
// table. The first refuses the rewrite with the new id. The second refuses the prune, and needs a
// record past the limit because a delete trigger fires only for a row that is being deleted.
TEST_F(StoreResults, AFailedInsertLeavesNoHalfWrittenRow) {
  struct Case {
    const char* trigger;
    std::int64_t created;
  } cases[] = {
      {"CREATE TEMP TRIGGER refuse BEFORE UPDATE ON results BEGIN SELECT RAISE(ABORT,'refused'); END", kNow},
      {"CREATE TEMP TRIGGER refuse BEFORE DELETE ON results BEGIN SELECT RAISE(ABORT,'refused'); END",
       kNow - kRetentionSeconds - 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.execute_batch(c.trigger));
    auto r = insert_result(db, sample_record(c.created));
    ASSERT_FALSE(r) << c.trigger;
    EXPECT_EQ(r.error(), "refused");
    EXPECT_EQ(rows(), 0) << c.trigger;
    // A transaction left open here would be joined by the next insert, which would then not commit
    // by itself.
    EXPECT_FALSE(db.in_transaction());
    // Both cases use the same trigger name, so the first must be gone before the second is
    // created.
    ASSERT_TRUE(db.execute_batch("DROP TRIGGER temp.refuse"));
  }
}

TEST_F(StoreResults, InsertJoinsACallersTransaction) {
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  auto r = insert_result(db, sample_record());
  ASSERT_TRUE(r) << r.error();
  // Still open after the insert: the commit is left to whoever began the transaction.
  EXPECT_TRUE(db.in_transaction());
  // The caller gives up: the insert goes with its transaction.
  rollback_transaction(db);
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreResults, ListingSkipsUnreadableRowsNewestFirstAtMost200) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_result(db, sample_record()));
  ASSERT_TRUE(db.execute_batch("UPDATE results SET data='not json' WHERE id=2"));
  auto list = list_recent_results(db);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 3);
  EXPECT_EQ((*list)[1].id, 1);

  // Direct SQL skips the prune, so the table grows to 213 rows. The readable ids 1 and 3 now lie
  // outside the newest 200, and the list comes back empty rather than reaching further down.
  for (int i = 0; i < 210; ++i)
    ASSERT_TRUE(db.execute_batch("INSERT INTO results(created,data) VALUES(1800000000,'x')"));
  auto capped = list_recent_results(db);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->empty());  // the 200 newest rows are all unreadable

  // x'00' is a blob, not text. As the newest row it is met first and ends the whole listing,
  // whereas text that does not parse costs only its own row.
  ASSERT_TRUE(db.execute_batch("INSERT INTO results(created,data) VALUES(1800000000,x'00')"));
  auto blob = list_recent_results(db);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "column value is not text");
}

}  // namespace
}  // namespace kiv
