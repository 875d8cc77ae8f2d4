// The book page's save and undo, through the dispatcher on a real store.
#include "corrections/book_commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "corrections/book_store.hpp"
#include "corrections/testing/corrections_fixture.hpp"
#include "store/kv.hpp"

namespace kiv {
namespace {

using corrections::Book;

// Builds the `book` argument as a page would send it. Each pair becomes one enabled group with a
// single enabled alias, so {"GitHub", "git hub"} gives the correct phrase "GitHub" with the alias
// "git hub".
json::Value book_json(std::vector<std::pair<std::string, std::string>> groups, std::uint64_t revision = 0) {
  json::Value g = json::Value::array();
  for (auto& [correct, wrong] : groups) {
    g.push_back({{"correct", correct}, {"enabled", true}, {"aliases", {{{"wrong", wrong}, {"enabled", true}}}}});
  }
  return {{"revision", revision}, {"enabled", true}, {"groups", g}};
}

// Sends both commands through call() and reads the table directly, so a test can compare the
// answer with what was really stored.
class BookCommands : public testing::CorrectionsFixture {
 protected:
  Result<json::Value> save(json::Value book, std::uint64_t revision) {
    return call("save_correction_book", {{"book", std::move(book)}, {"revision", revision}});
  }
  Result<json::Value> undo(std::uint64_t revision) { return call("undo_correction_book", {{"revision", revision}}); }
  // A failed lookup, and any state other than text, come back as nullopt too; an expected absence
  // therefore does not tell these cases apart.
  std::optional<std::string> row(std::string_view key) {
    auto found = lookup_kv(db_unlocked(), key);
    if (!found || found->state != KvLookup::State::text) return std::nullopt;
    return found->text;
  }
};

TEST_F(BookCommands, FirstSaveStoresRevisionOneWithTheDefaultBookAsUndoCopy) {
  // The book itself claims revision 99 while the argument says 0. The answer is 1, which shows
  // that only the argument counts.
  auto saved = save(book_json({{"GitHub", "git hub"}}, 99), 0);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["revision"], 1);
  EXPECT_EQ((*saved)["groups"][0]["correct"], "GitHub");
  EXPECT_EQ(row("personal_corrections_undo"), R"({"revision":0,"enabled":true,"groups":[]})");

  // The same content again writes nothing and keeps the undo copy.
  auto again = save(book_json({{"GitHub", "git hub"}}), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], 1);
  EXPECT_EQ(row("personal_corrections_undo"), R"({"revision":0,"enabled":true,"groups":[]})");
}

TEST_F(BookCommands, RefusalsOfTheSave) {
  // Puts the store at revision 1, which makes 0 and 5 stale and 1 current in the cases below.
  ASSERT_TRUE(save(book_json({{"A", "a1"}}), 0));
  struct Case {
    const char* what;
    json::Value book;
    std::uint64_t revision;
    std::string error;
  };
  const Case cases[] = {
      {"stale revision, same content", book_json({{"A", "a1"}}), 0,
       std::string("词库已变化，请刷新后重试 / Correction library changed; refresh first")},
      {"stale revision, new content", book_json({{"B", "b1"}}), 5,
       std::string("词库已变化，请刷新后重试 / Correction library changed; refresh first")},
      // Normalisation runs before the lock and the revision test.
      {"stale revision, invalid phrase", book_json({{"", "x"}}), 0, std::string(corrections::kInvalidPhrase)},
      {"alias of two groups", book_json({{"A", "same"}, {"B", "same"}}), 1,
       std::string(corrections::kConflictingAlias)},
  };
  for (const auto& c : cases) {
    auto r = save(c.book, c.revision);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // This book lacks "enabled", so it is refused while the arguments are read, with a message
  // naming the argument and the command.
  auto missing =
      call("save_correction_book", {{"book", {{"revision", 1}, {"groups", json::Value::array()}}}, {"revision", 1u}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `book` for command `save_correction_book`")) << missing.error();
  // The revision is still 1, so none of the refused saves was stored.
  auto stored = corrections::load_correction_book(db_unlocked().handle());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);
}

TEST_F(BookCommands, SaveNormalisesMergingGroupsAndDroppingSelfAliases) {
  // Trimming makes all three correct phrases "GitHub", so the groups merge into one. The alias
  // equal to its own correct phrase is dropped, and "git hub" and "Git Hub" differ only in case
  // and count once, which leaves one alias.
  json::Value book = book_json({{" GitHub ", "git hub"}, {"GitHub", "GitHub"}, {"GitHub", "Git Hub"}});
  auto saved = save(book, 0);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ((*saved)["groups"].size(), 1u);
  EXPECT_EQ((*saved)["groups"][0]["correct"], "GitHub");
  EXPECT_EQ((*saved)["groups"][0]["aliases"].size(), 1u);
}

TEST_F(BookCommands, UndoRestoresThePreviousBookOnceUnderTheNextRevision) {
  ASSERT_TRUE(save(book_json({{"A", "a1"}}), 0));
  ASSERT_TRUE(save(book_json({{"B", "b1"}}), 1));
  ASSERT_TRUE(save(book_json({{"C", "c1"}}), 2));
  // After three saves C is current at revision 3 and B is the undo copy. Undo brings B back as
  // revision 4 and removes the copy.
  auto restored = undo(3);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["revision"], 4);
  EXPECT_EQ((*restored)["groups"][0]["correct"], "B");
  EXPECT_FALSE(row("personal_corrections_undo"));
  // Undo reaches back one step only: A was overwritten as the undo copy when C was saved.
  auto none = undo(4);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "没有可撤销的词库变更 / Nothing to undo");

  // After an undo and a new save, undo goes back to before that save.
  ASSERT_TRUE(save(book_json({{"D", "d1"}}), 4));
  // Saving D at 4 made the restored B the new undo copy, so undoing at 5 answers B as revision 6.
  auto back = undo(5);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["groups"][0]["correct"], "B");
  EXPECT_EQ((*back)["revision"], 6);
}

TEST_F(BookCommands, UndoRefusalsLeaveBothRowsUnchanged) {
  ASSERT_TRUE(save(book_json({{"A", "a1"}}), 0));
  const auto current = row("personal_corrections");
  auto stale = undo(0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "词库已变化 / Library changed");

  // Truncated JSON is planted directly in the row. The revision 1 passed below is current, so undo
  // gets past the revision test and fails in the parser.
  ASSERT_TRUE(write_kv(db_unlocked(), "personal_corrections_undo", "{\"revision\":0,"));
  auto corrupt = undo(1);
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().find("parse error"), std::string::npos) << corrupt.error();
  EXPECT_EQ(row("personal_corrections"), current);
  EXPECT_EQ(row("personal_corrections_undo"), "{\"revision\":0,");
}

TEST_F(BookCommands, RevisionsAtTheLargestValueAreExhausted) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Book top{kMax, true, {{"A", true, {{"a1", true}}}}};
  // Written directly because reaching this revision through saves is not practical.
  ASSERT_TRUE(corrections::write_correction_book(db_unlocked().handle(), top));
  // A readable undo copy is needed here, since undo_steps reads and validates the copy before it
  // tests for the largest revision.
  ASSERT_TRUE(write_kv(db_unlocked(), "personal_corrections_undo", R"({"revision":3,"enabled":true,"groups":[]})"));
  auto save_top = save(book_json({{"B", "b1"}}), kMax);
  ASSERT_FALSE(save_top);
  EXPECT_EQ(save_top.error(), "Correction revision exhausted");
  auto undo_top = undo(kMax);
  // Save and undo report the same condition with different texts, kRevisionExhausted and
  // kUndoRevisionExhausted.
  ASSERT_FALSE(undo_top);
  EXPECT_EQ(undo_top.error(), "Revision exhausted");
}

}  // namespace
}  // namespace kiv
