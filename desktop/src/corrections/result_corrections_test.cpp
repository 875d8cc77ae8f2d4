/*
 * Runs corrections against a real store in a temporary folder, with a fake clock that the tests
 * move by hand. Most tests store a result, commit corrections to it and then read the edit back or
 * query the tables directly. They pin down how revisions and texts guard against stale editors,
 * when a row is written, and that a refused or failed commit leaves nothing behind. Expected
 * revisions follow from the commits made earlier in the same test, so inserting a commit shifts
 * the later numbers.
 */
#include <gtest/gtest.h>

#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"
#include "store/kv.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv {
namespace {

using testing::query_int;
using testing::query_text;

constexpr std::int64_t kNow = 1'800'000'000;

// The id keeps its default, which a commit takes as a temporary result; stored() gives the record
// a real one.
ResultRecord record_with(std::string text) {
  ResultRecord r;
  r.created = kNow;
  r.original = "原话";
  r.text = std::move(text);
  return r;
}

// Members are destroyed in reverse order, so the database goes before the clock and the folder it
// was opened with. Keep db declared last.
class ResultCorrections : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_store_with_clock(folder.path(), clock);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  ResultRecord stored(std::string text) {
    auto r = insert_result(db, record_with(std::move(text)));
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  // The query must yield an integer, as the answer is dereferenced directly.
  std::int64_t count(const std::string& sql) { return *query_int(db, sql); }

  testing::TempFolder folder;
  FakeClock clock{kNow};
  Database db;
};

// The first case is exactly at the byte limit and becomes revision 1. The other three are one byte
// over, empty, and whitespace only, where U+3000 is the ideographic space that trimming must also
// remove.
TEST_F(ResultCorrections, NewTextLimitsAreCheckedBeforeAnyDatabaseAccess) {
  const ResultRecord r = stored("原文");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(kMaxCorrectedTextBytes, 'a'), true},
      {std::string(kMaxCorrectedTextBytes + 1, 'a'), false},
      {"", false},
      {" \t\r\n\u3000", false},
  };
  // Both track the state the next commit has to name. Without moving them on after a success, a
  // later valid case would be refused as stale.
  std::uint64_t revision = 0;
  std::string current = r.text;
  for (const auto& c : cases) {
    auto out = commit_result_correction(db, r, revision, current, c.text, {}, clock);
    if (c.ok) {
      ASSERT_TRUE(out) << out.error();
      ++revision;
      current = c.text;
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "纠正版不能为空或过长 / Empty or oversized corrected text");
    }
  }
  // One accepted text out of four gives revision 1; a refused one must not raise it.
  EXPECT_EQ(count("SELECT revision FROM correction_edits"), 1);
}

// Walks one result from revision 0 to 2, with a refused commit for a wrong revision and one for a
// wrong text in between.
TEST_F(ResultCorrections, RevisionsGuardAgainstStaleEditors) {
  const ResultRecord r = stored("原文");
  auto first = commit_result_correction(db, r, 0, "原文", "  第一版 ", {}, clock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "原文");  // the model text is never rewritten
  auto edit = read_correction_edit(db, r.id);
  ASSERT_TRUE(edit && *edit);
  EXPECT_EQ(**edit, (CorrectionEdit{1, "  第一版 "}));  // kept untrimmed

  // A second editor still naming revision 0 is refused and changes nothing.
  auto stale = commit_result_correction(db, r, 0, "原文", "别的", {}, clock);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "结果已变化，请重新打开纠正界面 / Result changed; reopen the editor");
  // The revision is right here but the text is the model's and not the stored correction, which
  // shows that both are compared.
  auto wrong_text = commit_result_correction(db, r, 1, "原文", "别的", {}, clock);
  EXPECT_EQ(wrong_text.error(), "结果已变化，请重新打开纠正界面 / Result changed; reopen the editor");

  // Moving the clock shows that an update refreshes the time as well: it becomes kNow + 5.
  clock.advance(5);
  ASSERT_TRUE(commit_result_correction(db, r, 1, "  第一版 ", "第二版", {}, clock));
  edit = read_correction_edit(db, r.id);
  EXPECT_EQ(**edit, (CorrectionEdit{2, "第二版"}));
  EXPECT_EQ(count("SELECT updated FROM correction_edits"), kNow + 5);

  // The same text again writes nothing; the revision stays.
  ASSERT_TRUE(commit_result_correction(db, r, 2, "第二版", "第二版", {}, clock));
  EXPECT_EQ(**read_correction_edit(db, r.id), (CorrectionEdit{2, "第二版"}));
}

// The new text equals the result's own text, yet revision 1 is written because no row existed.
// This records that the user confirmed the text unchanged.
TEST_F(ResultCorrections, TheFirstCorrectionAlwaysWritesARow) {
  const ResultRecord r = stored("原文");
  ASSERT_TRUE(commit_result_correction(db, r, 0, "原文", "原文", {}, clock));
  EXPECT_EQ(**read_correction_edit(db, r.id), (CorrectionEdit{1, "原文"}));
}

// The commit inserts the result first, since the edit row is keyed by the id that the insert
// assigns.
TEST_F(ResultCorrections, ATemporaryResultIsStoredByItsFirstCorrection) {
  const ResultRecord temp = record_with("临时");
  auto out = commit_result_correction(db, temp, 0, "临时", "改过", {}, clock);
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->id, 0);
  auto loaded = load_result(db, out->id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, out->id);  // the stored JSON carries the new id
  EXPECT_EQ(**read_correction_edit(db, out->id), (CorrectionEdit{1, "改过"}));
}

// The second commit changes the text and so writes revision 2 of the edit, while the book stays at
// revision 1. The two revisions count separately.
TEST_F(ResultCorrections, PairsGoIntoTheBookInTheSameTransaction) {
  const ResultRecord r = stored("我用的是库伯内特斯");
  const Pair pairs[] = {{"库伯内特斯", "Kubernetes"}};
  ASSERT_TRUE(commit_result_correction(db, r, 0, r.text, "我用的是Kubernetes", pairs, clock));
  auto book = corrections::load_correction_book(db.handle());
  ASSERT_TRUE(book);
  EXPECT_EQ(book->revision, 1u);
  ASSERT_EQ(book->groups.size(), 1u);
  EXPECT_EQ(book->groups[0].correct, "Kubernetes");

  // No pairs: the book and its undo copy stay untouched.
  const std::string undo_before = *query_text(db, "SELECT value FROM kv WHERE key='personal_corrections_undo'");
  ASSERT_TRUE(commit_result_correction(db, r, 1, "我用的是Kubernetes", "我用 Kubernetes", {}, clock));
  EXPECT_EQ(corrections::load_correction_book(db.handle())->revision, 1u);
  EXPECT_EQ(*query_text(db, "SELECT value FROM kv WHERE key='personal_corrections_undo'"), undo_before);
}

TEST_F(ResultCorrections, AFailedBookStepStoresNothing) {
  // A stored book that cannot be read fails the correction after the edit
  // check: neither the temporary result nor an edit row may remain.
  ASSERT_TRUE(write_kv(db, "personal_corrections", "{not json"));
  const ResultRecord temp = record_with("临时");
  const Pair pairs[] = {{"错", "对"}};
  // The pairs are not what fails: the book is loaded before they are added, and the load already
  // refuses the broken JSON.
  auto out = commit_result_correction(db, temp, 0, "临时", "改过", pairs, clock);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), corrections::kInvalidStoredBook);
  // The book step comes before the temporary result is inserted, so both tables are still empty.
  // The last check shows that the failure also ended the transaction.
  EXPECT_EQ(count("SELECT count(*) FROM results"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM correction_edits"), 0);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(ResultCorrections, ExpiredResultsAreRefusedBeforeWriting) {
  const ResultRecord r = stored("原文");
  // This is seven days and one second, enough for the stored result to count as expired. The text
  // and revision named below are still right, so expiry alone causes the refusal.
  clock.advance(604801);
  auto out = commit_result_correction(db, r, 0, "原文", "新", {}, clock);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kResultExpired);
  EXPECT_EQ(count("SELECT count(*) FROM correction_edits"), 0);

  ResultRecord negative = record_with("x");
  // Only id 0 skips the lookup, so a negative id must not be stored as if it were temporary.
  negative.id = -4;
  auto refused = commit_result_correction(db, negative, 0, "x", "y", {}, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kResultExpired);
  EXPECT_EQ(count("SELECT count(*) FROM correction_edits"), 0);
}

// Tells a successful read that found nothing from a failed read; both would be false in a plain
// check of the value.
bool no_edit(const Result<std::optional<CorrectionEdit>>& r) { return r && !r->has_value(); }

TEST_F(ResultCorrections, ReadingEditsAndHistoryEntries) {
  EXPECT_TRUE(no_edit(read_correction_edit(db, 0)));
  EXPECT_TRUE(no_edit(read_correction_edit(db, -3)));
  const ResultRecord r = stored("原文");
  auto plain = result_history_entry(db, r);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["edit_revision"], 0);
  EXPECT_TRUE((*plain)["corrected_text"].is_null());
  EXPECT_EQ((*plain)["effective_text"], "原文");

  ASSERT_TRUE(commit_result_correction(db, r, 0, "原文", "新文", {}, clock));
  auto corrected = result_history_entry(db, r);
  ASSERT_TRUE(corrected);
  EXPECT_EQ((*corrected)["edit_revision"], 1);
  EXPECT_EQ((*corrected)["corrected_text"], "新文");
  EXPECT_EQ((*corrected)["effective_text"], "新文");
  // The result's own text stays beside the corrected one, so a history entry can show both.
  EXPECT_EQ((*corrected)["text"], "原文");

  // A stored revision that is not a valid unsigned number is an error.
  ASSERT_TRUE(execute(db, "UPDATE correction_edits SET revision=-1"));
  auto negative = read_correction_edit(db, r.id);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), "invalid stored correction revision");
  // Without the table there is simply no correction.
  ASSERT_TRUE(execute(db, "DROP TABLE correction_edits"));
  EXPECT_TRUE(no_edit(read_correction_edit(db, r.id)));
}

// An empty store is at revision 0, so the first save names 0 and gets 1. Naming 0 again is stale,
// even with the same book.
TEST_F(ResultCorrections, SaveBookInTransaction) {
  corrections::Book book;
  book.groups.push_back({"Kubernetes", true, {{"库伯内特斯", true}}});
  auto saved = save_book_in_transaction(db, book, 0);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 1u);
  auto stale = save_book_in_transaction(db, book, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), corrections::kBookChanged);
  EXPECT_FALSE(db.in_transaction());
  // Identical content is not written again.
  auto same = save_book_in_transaction(db, *saved, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
}

}  // namespace
}  // namespace kiv
