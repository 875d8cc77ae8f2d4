// The review of remembered corrections after a result, its resolution, and
// saved corrections of results, on a real store with recording stand-ins
// for the dictation's after-steps.
#include "corrections/correction_review.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "corrections/book_store.hpp"
#include "corrections/correction_prompt.hpp"
#include "corrections/result_corrections.hpp"
#include "corrections/testing/corrections_fixture.hpp"
#include "session/session_snapshot.hpp"

namespace kiv {
namespace {

using corrections::Book;

// "hub" is an alias inside the alias "git hub", so one "git hub" in a text gives two overlapping
// suggestions, with ids 0 and 1.
Book github_book(std::uint64_t revision = 4) {
  return Book{
      revision, true, {{"GitHub", true, {{"git hub", true}, {"hub", true}}}, {"Kiv", true, {{"kiv app", true}}}}};
}

ResultRecord record_with(std::string text, std::int64_t created) {
  ResultRecord r;
  r.created = created;
  // Copied before `text` is moved from on the next line; the other order would leave `original`
  // without the text.
  r.original = text;
  r.text = std::move(text);
  return r;
}

TEST(CorrectionPromptItems, ContextAndOverlaps) {
  // The filler puts "git hub" at bytes 30 to 37 and "hub" at 34 to 37. It is also longer than the
  // 24 characters of context, so `before` has to be cut.
  const std::string text = std::string(30, 'x') + "git hub" + "yz";
  const std::vector<corrections::CorrectionSuggestion> s = {{0, 30, 37, "git hub", "GitHub"},
                                                            {1, 34, 37, "hub", "GitHub"}};
  auto items = build_prompt_items(text, s);
  ASSERT_EQ(items.size(), 2u);
  // The filler is one unbroken word, so no later word can start the context and it stays cut at
  // character 6, leaving 24.
  EXPECT_EQ(items[0].before, std::string(24, 'x'));
  EXPECT_EQ(items[0].after, "yz");
  EXPECT_EQ(items[0].overlaps, std::vector<std::uint64_t>{1});
  EXPECT_EQ(items[1].overlaps, std::vector<std::uint64_t>{0});
  // Each of the two Chinese characters takes three bytes in UTF-8, so the match starts at byte 6,
  // while the context counts as two characters and is shown whole.
  auto start = build_prompt_items("中文git hub", {{0, 6, 13, "git hub", "GitHub"}});
  EXPECT_EQ(start[0].before, "中文");
  auto at_start = build_prompt_items("git hub!", {{0, 0, 7, "git hub", "GitHub"}});
  EXPECT_EQ(at_start[0].before, "");
  EXPECT_EQ(at_start[0].after, "!");
  // Context cut inside a word starts at the next word instead.
  struct Cut {
    std::string before;  // the text in front of the match
    std::string shown;
  } cuts[] = {
      {"we drove through the mountains and saw ", "the mountains and saw "},  // "through" cut
      {"a long sentence that ends with ", "sentence that ends with "},        // cut between words
      {"xx" + std::string(30, 'y') + " ", std::string(23, 'y') + " "},        // no word starts: as cut
  };
  for (const auto& c : cuts) {
    const std::string line = c.before + "teh";
    // The match is placed right behind `before`, so its start equals the size of that text. In the
    // last row 33 characters are cut at 9, inside the long word; just a space follows that word,
    // so the context stays as cut.
    auto cut = build_prompt_items(line, {{0, c.before.size(), line.size(), "teh", "the"}});
    EXPECT_EQ(cut[0].before, c.shown) << c.before;
  }
}

// Sets up a session by hand and drives it the way the program does: the review is opened by a
// direct call, while resolving and saving go through the registered commands, so their argument
// parsing is tested too.
class CorrectionReview : public testing::CorrectionsFixture {
 protected:
  // A session with id 7 in processing whose stored result holds `text`.
  ResultRecord start_session(const std::string& text, Book book = github_book(), bool auto_input = true) {
    ResultRecord stored;
    {
      // This lock ends with its block, before the session is locked below. The code under test
      // takes session first and database second, and holding the database here would reverse that
      // order.
      auto db = state().database.lock();
      auto inserted = insert_result(*db, record_with(text, std::time(nullptr)));
      EXPECT_TRUE(inserted) << inserted.error();
      stored = *inserted;
    }
    auto s = state().session.lock();
    // Every session started here has id 7, so a test that starts several must clear what an
    // earlier one left behind.
    s->session = SessionState{7, SessionPhase::processing, false};
    s->book = std::move(book);
    s->settings.auto_input = auto_input;
    s->result = stored;
    s->target = json::Value{{"pid", 42}};
    return stored;
  }
  Result<bool> open(const ResultRecord& r, bool allowed = true) {
    // open_correction_prompt expects the session to be locked by its caller. A test must therefore
    // not hold the session lock when it calls this helper.
    auto s = state().session.lock();
    return open_correction_prompt(*s, r, allowed);
  }
  Result<json::Value> resolve(std::uint64_t session, std::vector<std::uint64_t> selected) {
    return call("resolve_correction_prompt", {{"sessionId", session}, {"selected", selected}});
  }
  Result<json::Value> save(std::int64_t id, std::uint64_t session, std::uint64_t revision, std::string expected,
                           std::string text, json::Value pairs = json::Value::array()) {
    return call("save_result_correction", {{"id", id},
                                           {"sessionId", session},
                                           {"revision", revision},
                                           {"expectedText", expected},
                                           {"text", text},
                                           {"pairs", pairs}});
  }
  // The temporary lock lasts until the end of the statement, so the phase is copied out and the
  // session is free again when the caller compares it.
  SessionPhase phase() { return state().session.lock()->session.phase; }
  // Empty when no correction was saved for the result.
  std::optional<CorrectionEdit> edit(std::int64_t id) {
    auto db = state().database.lock();
    return *read_correction_edit(*db, id);
  }
  // Finished and edited results share this event name. The payload tells them apart: the plain id
  // for a finished result, an object with `edited` for a saved correction.
  std::vector<ports::FakeShell::Event> result_ready_events() {
    std::vector<ports::FakeShell::Event> out;
    for (auto& e : shell_.events())
      if (e.name == "result-ready") out.push_back(e);
    return out;
  }
};

TEST_F(CorrectionReview, OpensAReviewOnlyForAPlainDictationWithMatches) {
  struct Case {
    const char* what;
    std::string text;
    Book book;
    bool allowed;
    bool opened;
  };
  // Holds the same phrases as the enabled book, so only the flag can explain why no review opens.
  Book disabled = github_book();
  disabled.enabled = false;
  const Case cases[] = {
      {"match", "see git hub now", github_book(), true, true},
      {"no match", "nothing here", github_book(), true, false},
      {"disabled book", "see git hub now", disabled, true, false},
      {"selection or translation", "see git hub now", github_book(), false, false},
  };
  for (const auto& c : cases) {
    const auto r = start_session(c.text, c.book);
    auto opened = open(r, c.allowed);
    ASSERT_TRUE(opened) << c.what << ": " << opened.error();
    EXPECT_EQ(*opened, c.opened) << c.what;
    auto s = state().session.lock();
    EXPECT_EQ(s->session.phase, c.opened ? SessionPhase::awaiting_correction : SessionPhase::ready) << c.what;
    EXPECT_EQ(s->correction_prompt.has_value(), c.opened) << c.what;
    if (c.opened) {
      const auto json = correction_prompt_to_json(*s->correction_prompt);
      EXPECT_EQ(json["session_id"], 7);
      EXPECT_EQ(json["result_id"], r.id);
      EXPECT_EQ(json["book_revision"], 4);
      EXPECT_EQ(json["result_revision"], 0);
      EXPECT_EQ(json["auto_input"], true);
      ASSERT_EQ(json["items"].size(), 2u);  // "git hub" and the "hub" inside it
      EXPECT_EQ(json["items"][0]["before"], "see ");
      // In "see git hub now" the phrase covers bytes 4 to 11 and the inner "hub" 8 to 11, so item
      // 0 names item 1.
      EXPECT_EQ(json["items"][0]["overlaps"], json::Value::array({1}));
      EXPECT_EQ(s->notice_text, "请确认文字 / Review correction");
    }
    // start_session leaves an old prompt in place, so without this reset the "no match" case would
    // still find the one from "match".
    s->correction_prompt.reset();
  }
  auto s = state().session.lock();
  // The last case left an enabled book and a matching text, so suggestions are found here and the
  // refusal comes from advance_session_phase, not from the path without a review.
  s->session.phase = SessionPhase::idle;
  auto refused = open_correction_prompt(*s, *s->result, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid transition");
}

TEST_F(CorrectionReview, ThePagesSnapshotShowsThePendingReview) {
  const auto r = start_session("push to git hub today");
  // A session without a prompt shows null, not an empty object.
  EXPECT_TRUE(session_snapshot(*app_)["correction"].is_null());
  ASSERT_TRUE(*open(r));
  json::Value shown;
  {
    // Locked in a block of its own so that the session is free again when session_snapshot reads
    // it below.
    auto s = state().session.lock();
    shown = correction_prompt_to_json(*s->correction_prompt);
  }
  EXPECT_EQ(session_snapshot(*app_)["correction"], shown);
  // An empty selection also ends the review, after which the snapshot has nothing to show.
  ASSERT_TRUE(resolve(7, {}));
  EXPECT_TRUE(session_snapshot(*app_)["correction"].is_null());
}

TEST_F(CorrectionReview, ApplyStoresTheCorrectionBesideTheResultAndFinishes) {
  const auto r = start_session("push to git hub today");
  ASSERT_TRUE(*open(r));
  // Selects the whole phrase and leaves out the "hub" inside it; choosing both would be refused as
  // overlapping.
  auto resolved = resolve(7, {0});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->is_null());
  const auto saved = edit(r.id);
  ASSERT_TRUE(saved);
  // The first correction of a result gets revision 1, since 0 stands for no correction.
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->text, "push to GitHub today");
  {
    auto s = state().session.lock();
    EXPECT_EQ(s->session.phase, SessionPhase::ready);
    EXPECT_FALSE(s->correction_prompt);
    EXPECT_EQ(s->notice_text, "已确认 / Confirmed");
    EXPECT_EQ(s->result->text, "push to git hub today");  // the model's text stays
  }
  // The order matters: the bar is updated and the shortcuts are switched off before the session's
  // finishing step runs.
  EXPECT_EQ(steps_->snapshot(), (std::vector<std::string>{"updated", "shortcuts:off", "finish:7"}));
  ASSERT_EQ(result_ready_events().size(), 1u);
  EXPECT_EQ(result_ready_events()[0].payload, r.id);

  // A repeated resolve of the same session changes nothing.
  auto again = resolve(7, {0});
  // Accepted although the phase is already ready, because the session remembers which id it
  // resolved. The counts below show that neither the steps nor the edit were repeated.
  ASSERT_TRUE(again);
  EXPECT_EQ(steps_->snapshot().size(), 3u);
  EXPECT_EQ(edit(r.id)->revision, 1u);
}

TEST_F(CorrectionReview, KeepWritesNoCorrection) {
  const auto r = start_session("push to git hub today", github_book(), false);
  ASSERT_TRUE(*open(r));
  ASSERT_TRUE(resolve(7, {}));
  // The chosen text equals the result's text, so the commit is skipped and no edit exists.
  EXPECT_FALSE(edit(r.id));
  EXPECT_EQ(phase(), SessionPhase::ready);
  // `finished` is read directly here, so the recorder's mutex has to be held for the checks below.
  std::lock_guard lock(steps_->mutex);
  ASSERT_EQ(steps_->finished.size(), 1u);
  EXPECT_EQ(steps_->finished[0].text, "push to git hub today");
}

TEST_F(CorrectionReview, RefusalsLeaveThePromptPending) {
  const auto r = start_session("push to git hub today");
  ASSERT_TRUE(*open(r));
  struct Case {
    const char* what;
    std::uint64_t session;
    std::vector<std::uint64_t> selected;
    std::string_view error;
  };
  // Session 6 fails before the prompt is looked at. The other rows pass those checks and are
  // refused by apply_correction_selection, which runs before anything is written.
  const Case cases[] = {
      {"other session", 6, {0}, "纠错提示已过期 / Correction prompt expired"},
      {"overlapping", 7, {0, 1}, corrections::kStaleSelection},
      {"unknown id", 7, {9}, corrections::kInvalidSelection},
      {"repeated id", 7, {0, 0}, corrections::kInvalidSelection},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.session, c.selected);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // The session's result is no longer the one the prompt was made for.
  {
    auto session = state().session.lock();
    ASSERT_TRUE(session->result);
    // The id stays the same, so this refusal rests on the comparison of the texts.
    session->result->text = "another text";
  }
  auto replaced = resolve(7, {0});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "结果已变化 / Result changed");
  // Puts the original result back; otherwise the next resolve would stop at the changed text and
  // not reach the check for an edit.
  state().session.lock()->result = r;
  // The result was corrected in the editor since the prompt opened.
  {
    auto db = state().database.lock();
    // Stores revision 1 while the prompt still remembers 0. The session's copy of the result is
    // untouched, so the earlier checks pass and the revision alone gives the edit away.
    ASSERT_TRUE(commit_result_correction(*db, r, 0, r.text, "edited elsewhere", {}));
  }
  auto edited = resolve(7, {0});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), "结果已编辑，请取消提示并查看历史 / Result was edited; cancel and review History");
  // None of the refusals above moved the session on, and no finishing step was recorded.
  EXPECT_EQ(phase(), SessionPhase::awaiting_correction);
  EXPECT_TRUE(steps_->snapshot().empty());

  // Removes the prompt but leaves the phase waiting, a state in which the phase check passes and
  // the missing prompt is what gets reported.
  state().session.lock()->correction_prompt.reset();
  auto none = resolve(7, {0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "无待确认纠错 / No correction pending");
}

TEST_F(CorrectionReview, SavingTheCurrentResultWhileItsPromptWaitsCancelsTheSession) {
  const auto r = start_session("push to git hub today");
  ASSERT_TRUE(*open(r));
  // Revision 0 says that the editor has seen no earlier correction of this result.
  auto entry = save(r.id, 7, 0, r.text, "push to GitHub today");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["edit_revision"], 1);
  // `effective_text` follows the correction, while `text` keeps what was first stored.
  EXPECT_EQ((*entry)["effective_text"], "push to GitHub today");
  EXPECT_EQ((*entry)["text"], r.text);
  {
    auto s = state().session.lock();
    EXPECT_EQ(s->session.phase, SessionPhase::cancelled);
    EXPECT_FALSE(s->correction_prompt);
  }
  // No "finish" step: saving hides the bar but leaves the dictation cancelled instead of finishing
  // it.
  EXPECT_EQ(steps_->snapshot(), (std::vector<std::string>{"updated", "shortcuts:off"}));
  // A save doesn't mark the session as resolved, so this call isn't taken for a repeat and is
  // refused by the phase check.
  auto late = resolve(7, {0});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "纠错提示已过期 / Correction prompt expired");
  const auto events = result_ready_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json::Value{{"edited", r.id}}));
}

TEST_F(CorrectionReview, SavedCorrectionsOfHistoryResults) {
  const auto r = start_session("alpha git hub");
  // With no review waiting, the save has nothing to cancel and leaves the phase alone.
  state().session.lock()->session.phase = SessionPhase::completed;
  // The pair is given as an array of two strings here; the next save uses the object form. Session
  // id 1 isn't the current one, which is fine because a stored result is found by its own id.
  auto first = save(r.id, 1, 0, r.text, "alpha GitHub", json::Value::array({{"git hub", "GitHub"}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["edit_revision"], 1);
  EXPECT_EQ((*first)["corrected_text"], "alpha GitHub");
  auto book = corrections::load_correction_book(db_unlocked().handle());
  // The pair was learned along with the text, which gave the book its first revision.
  EXPECT_EQ(book->revision, 1u);
  EXPECT_EQ(book->groups[0].correct, "GitHub");

  // The same text again: no new correction, the pairs still join the book.
  auto same = save(r.id, 1, 1, "alpha GitHub", "alpha GitHub",
                   json::Value::array({json::Value{{"wrong", "alpha"}, {"correct", "GitHub"}}}));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["edit_revision"], 1);
  // Both pairs have "GitHub" as their correct side, so "alpha" becomes a second alias of the same
  // group instead of starting a new one.
  EXPECT_EQ(corrections::load_correction_book(db_unlocked().handle())->groups[0].aliases.size(), 2u);

  struct Case {
    const char* what;
    std::uint64_t revision;
    std::string expected, text;
    json::Value pairs;
    std::string_view error;
  };
  // By now the result is at revision 1 with "alpha GitHub". The first row still names revision 0
  // and the old text; "gamma" isn't in the expected text, "Gitlab" isn't in the new one, and a
  // text of white space counts as empty.
  const Case cases[] = {
      {"second editor", 0, r.text, "other", json::Value::array(), kResultChanged},
      {"pair not in the text", 1, "alpha GitHub", "beta GitHub", json::Value::array({{"gamma", "GitHub"}}),
       "请只记住本次文字中确认的纠正 / Remember only confirmed changes in this result"},
      {"correct side not in the saved text", 1, "alpha GitHub", "beta GitHub",
       json::Value::array({{"alpha", "Gitlab"}}),
       "请只记住本次文字中确认的纠正 / Remember only confirmed changes in this result"},
      {"empty text", 1, "alpha GitHub", "  ", json::Value::array(), kInvalidCorrectedText},
  };
  for (const auto& c : cases) {
    auto got = save(r.id, 1, c.revision, c.expected, c.text, c.pairs);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // The refused saves left the stored correction as it was.
  EXPECT_EQ(edit(r.id)->text, "alpha GitHub");
  // An array of one string is no pair, so the command refuses its arguments before the save itself
  // starts.
  auto bad_pairs = save(r.id, 1, 1, "alpha GitHub", "x", json::Value::array({json::Value::array({"a"})}));
  ASSERT_FALSE(bad_pairs);
  EXPECT_TRUE(bad_pairs.error().starts_with("invalid args `pairs`")) << bad_pairs.error();
}

TEST_F(CorrectionReview, TemporaryResultsAreStoredByTheirFirstCorrection) {
  {
    auto s = state().session.lock();
    s->session = SessionState{9, SessionPhase::ready, false};
    // The record is never inserted, so it keeps id 0, which marks it as a temporary result.
    s->result = record_with("draft text", std::time(nullptr));
  }
  // The session is checked before the text: 8 isn't the current id 9, so this is reported as
  // expired although the text matches.
  auto expired = save(0, 8, 0, "draft text", "Draft text");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "临时结果已过期 / Temporary result expired");
  auto changed = save(0, 9, 0, "other text", "Draft text");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "临时结果已变化 / Temporary result changed");
  auto stored = save(0, 9, 0, "draft text", "Draft text");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_GT((*stored)["id"].get<std::int64_t>(), 0);
  // The session takes over the stored record, so later saves can name the result by its new id.
  EXPECT_EQ(state().session.lock()->result->id, (*stored)["id"].get<std::int64_t>());
  // The event carries the id the caller sent, which is 0, and not the id the result has just been
  // given.
  EXPECT_EQ(result_ready_events().back().payload, (json::Value{{"edited", 0}}));

  Result<ResultRecord> old = ResultRecord();
  {
    auto db = state().database.lock();
    // 604801 seconds are seven days and one second (7 × 86400 + 1), which is old enough for the
    // save to be refused.
    old = insert_result(*db, record_with("old", std::time(nullptr) - 604801));
  }
  ASSERT_TRUE(old);
  auto too_old = save(old->id, 9, 0, "old", "older");
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error(), kResultExpired);
}

class CorrectionReviewConcurrent : public CorrectionReview {};

// The resolve and an editor's save of the same result take the same locks
// in the same order: exactly one of them wins.
TEST_F(CorrectionReviewConcurrent, ResolveAgainstSave) {
  // Which thread gets the locks first can differ from round to round, so the checks accept either
  // winner.
  for (int round = 0; round < 20; ++round) {
    const auto r = start_session("push to git hub today");
    // The session id is 7 in each round. A resolve that won earlier would still be remembered, and
    // this one would then return success at once, even after a successful save.
    state().session.lock()->resolved_correction_session.reset();
    ASSERT_TRUE(*open(r));
    Result<json::Value> resolved = json::Value(), saved = json::Value();
    // Each thread writes its own variable, and both are read after the joins, so they need no
    // lock. The functions are called directly, without the dispatcher between them.
    std::thread a([&] { resolved = resolve_correction_prompt(*app_, 7, {0}); });
    std::thread b([&] { saved = save_result_correction(*app_, r.id, 7, 0, r.text, "edited text", {}); });
    a.join();
    b.join();
    // True when exactly one of the two succeeded; both winning or both failing ends the test.
    ASSERT_NE(resolved.has_value(), saved.has_value()) << round;
    if (resolved) {
      // The resolve stored revision 1 first, so the save, which still names revision 0, is
      // refused.
      EXPECT_EQ(saved.error(), kResultChanged);
      EXPECT_EQ(edit(r.id)->text, "push to GitHub today");
    } else {
      // The save came first and cancelled the session, so the resolve no longer finds it waiting.
      EXPECT_EQ(resolved.error(), "纠错提示已过期 / Correction prompt expired");
      EXPECT_EQ(edit(r.id)->text, "edited text");
    }
  }
}

}  // namespace
}  // namespace kiv
