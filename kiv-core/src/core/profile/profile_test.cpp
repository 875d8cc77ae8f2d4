/*
 * Pins down how votes turn into learned layout rules and how a profile survives its JSON text. The
 * learning tests start from a default, hand-filled or parsed Profile, change it through
 * record_feedback, undo_learning or forget_learning, and compare the votes, rules, snapshots and
 * two revision counters afterwards. The JSON tests compare exact output text and check which input
 * texts read_profile accepts. A Result carries two answers here: tested as a bool it says whether
 * the call succeeded, and dereferenced it says whether a rule was learned.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/profile/profile.hpp"

namespace kiv {
namespace {

using S = Scene;
using L = Layout;

// The remember flag decides before the pause does: with learning off, a remembered vote is an
// error, while this call succeeds with false.
TEST(ProfileLearning, WithoutRememberNothingChanges) {
  Profile p;
  p.learning = false;  // not even the pause is reported
  const Profile before = p;
  auto r = record_feedback(p, 7, S::tasks, L::paragraph, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(p, before);
}

TEST(ProfileLearning, RefusalsLeaveTheProfileUnchanged) {
  Profile p;
  p.learning = false;
  Profile before = p;
  auto r = record_feedback(p, 1, S::chat, L::numbered, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "learning is paused");
  EXPECT_EQ(p, before);

  p.learning = true;
  ASSERT_TRUE(record_feedback(p, 7, S::tasks, L::paragraph, true));
  before = p;
  // A repeat is recognised by the result id alone. Id 7 was voted on for tasks and paragraph, and
  // a vote for chat and numbered on the same id is still refused.
  r = record_feedback(p, 7, S::chat, L::numbered, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "feedback already recorded for this result");
  EXPECT_EQ(p, before);
}

// One profile carries through the whole test, so the checks depend on the votes before them. The
// revision rises with a recorded vote, the learned revision when the rules change: after votes 7
// and 8 they stand at 2 and 1.
TEST(ProfileLearning, VotesRulesAndRevisions) {
  Profile p;
  // The first vote learns a rule at once.
  EXPECT_EQ(record_feedback(p, 7, S::tasks, L::paragraph, true), true);
  EXPECT_EQ(p.votes, (std::vector<Vote>{{7, S::tasks, L::paragraph}}));
  EXPECT_EQ(p.revision, 1u);
  EXPECT_EQ(p.learned_revision, 1u);
  // One snapshot that holds no rules, not an empty undo list: it lets an undo return to the state
  // before anything was learned.
  EXPECT_EQ(p.undo, (std::vector<std::vector<Rule>>{{}}));
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::paragraph, 1}}));

  // An agreeing vote is recorded, nothing is learned.
  EXPECT_EQ(record_feedback(p, 8, S::tasks, L::paragraph, true), false);
  EXPECT_EQ(p.votes.size(), 2u);
  EXPECT_EQ(p.revision, 2u);
  EXPECT_EQ(p.learned_revision, 1u);
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::paragraph, 1}}));  // evidence is not refreshed

  // A differing vote replaces the scope's rule; the count stops at the
  // newest differing vote.
  EXPECT_EQ(record_feedback(p, 9, S::tasks, L::numbered, true), true);
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::numbered, 1}}));
  EXPECT_EQ(p.learned_revision, 2u);
  // A snapshot holds the rules as they were before the change, so the replaced paragraph rule is
  // the newest entry.
  EXPECT_EQ(p.undo.back(), (std::vector<Rule>{{S::tasks, L::paragraph, 1}}));

  // Votes of another scene do not interrupt the count; rules of other scopes
  // stay in place.
  EXPECT_EQ(record_feedback(p, 10, S::chat, L::paragraph, true), true);
  EXPECT_EQ(record_feedback(p, 11, S::tasks, L::numbered, true), false);
  // The previous tasks vote, 11, chose numbered, so the count for paragraph starts again at 1
  // although votes 7 and 8 chose it earlier.
  EXPECT_EQ(record_feedback(p, 12, S::tasks, L::paragraph, true), true);
  EXPECT_EQ(record_feedback(p, 13, S::chat, L::numbered, true), true);
  EXPECT_EQ(record_feedback(p, 14, S::tasks, L::paragraph, true), false);
  EXPECT_EQ(record_feedback(p, 15, S::tasks, L::numbered, true), true);
  EXPECT_EQ(record_feedback(p, 16, S::chat, L::paragraph, true), true);
  EXPECT_EQ(record_feedback(p, 17, S::tasks, L::numbered, true), false);
  // The tasks rule was learned first and keeps its place through later replacements. Vote 17
  // agrees with vote 15, yet the evidence stays at the 1 counted when the rule was learned.
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::numbered, 1}, {S::chat, L::paragraph, 1}}));
  // Negative result ids are ids like any other.
  EXPECT_EQ(record_feedback(p, -3, S::technical, L::numbered, true), true);
  EXPECT_EQ(p.rules.back(), (Rule{S::technical, L::numbered, 1}));
}

// Counting backwards from the new vote 6: vote 5 is another scene and is skipped, 4 agrees, 3 is
// skipped, 2 agrees, and 1 chose numbered and ends the count. With vote 6 itself that makes 3.
TEST(ProfileLearning, EvidenceCountsAgreeingVotesOfTheScope) {
  Profile p;
  // The votes are set directly and no rule exists yet, so the one recorded vote has to learn and
  // must count history it did not record itself.
  p.votes = {{1, S::tasks, L::numbered},
             {2, S::tasks, L::paragraph},
             {3, S::chat, L::numbered},
             {4, S::tasks, L::paragraph},
             {5, S::technical, L::numbered}};
  EXPECT_EQ(record_feedback(p, 6, S::tasks, L::paragraph, true), true);
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::paragraph, 3}}));
}

// Both lists start exactly full, and the vote differs from the stored chat rule, so a single call
// adds a vote and a snapshot and pushes the oldest entry out of both.
TEST(ProfileLearning, VotesAndSnapshotsAreBounded) {
  Profile p;
  for (std::int64_t i = 0; i < 300; ++i) p.votes.push_back({i, S::chat, L::paragraph});
  p.rules = {{S::chat, L::paragraph, 300}};
  // The evidence numbers 0 to 19 serve as labels: after the call the front snapshot must be number
  // 1, because number 0 was dropped.
  for (int i = 0; i < 20; ++i) p.undo.push_back({{S::technical, L::numbered, static_cast<std::uint64_t>(i)}});

  EXPECT_EQ(record_feedback(p, 300, S::chat, L::numbered, true), true);
  ASSERT_EQ(p.votes.size(), 300u);
  EXPECT_EQ(p.votes.front().result, 1);  // the oldest went
  EXPECT_EQ(p.votes.back().result, 300);
  ASSERT_EQ(p.undo.size(), 20u);
  EXPECT_EQ(p.undo.front(), (std::vector<Rule>{{S::technical, L::numbered, 1}}));
  EXPECT_EQ(p.undo.back(), (std::vector<Rule>{{S::chat, L::paragraph, 300}}));
  // The dropped vote's result can be voted on again.
  EXPECT_TRUE(record_feedback(p, 0, S::chat, L::numbered, true));
}

TEST(ProfileLearning, UndoAndForget) {
  Profile p;
  ASSERT_TRUE(record_feedback(p, 7, S::tasks, L::paragraph, true));
  ASSERT_TRUE(record_feedback(p, 8, S::chat, L::numbered, true));
  EXPECT_TRUE(undo_learning(p));
  EXPECT_EQ(p.rules, (std::vector<Rule>{{S::tasks, L::paragraph, 1}}));
  EXPECT_TRUE(p.votes.empty());
  // Undo moves the counters forward, from 2 to 3, instead of back to an earlier value, so a
  // revision number is not reused for different rules.
  EXPECT_EQ(p.learned_revision, 3u);
  EXPECT_EQ(p.revision, 3u);
  // The remaining snapshot is the empty rules list from before the first vote. Restoring it still
  // counts as an undo, and only the next call finds nothing to restore.
  EXPECT_TRUE(undo_learning(p));
  EXPECT_TRUE(p.rules.empty());
  const Profile before = p;
  EXPECT_FALSE(undo_learning(p));
  EXPECT_EQ(p, before);

  // Forgetting without rules raises only the revision.
  p.votes = {{1, S::chat, L::paragraph}};
  p.learning = false;
  p.personalization = false;
  forget_learning(p);
  EXPECT_EQ(p.learned_revision, before.learned_revision);
  EXPECT_EQ(p.revision, before.revision + 1);
  EXPECT_TRUE(p.votes.empty());
  EXPECT_FALSE(p.learning);
  EXPECT_FALSE(p.personalization);

  // With a rule present, forgetting changes what was learned, so this time the learned revision
  // rises as well.
  p.rules = {{S::chat, L::paragraph, 1}};
  p.undo = {{}};
  forget_learning(p);
  EXPECT_EQ(p.learned_revision, before.learned_revision + 1);
  EXPECT_TRUE(p.rules.empty());
  EXPECT_TRUE(p.undo.empty());
}

// An unsigned counter would wrap from its maximum to 0 when incremented. The three operations that
// raise both counters must leave them at the maximum instead.
TEST(ProfileLearning, RevisionsAtTheTopOfTheRangeStayThere) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. It returns void
    // because the ASSERT macros of GoogleTest need that; a failed one leaves the lambda, not the
    // loop below.
    void (*change)(Profile&);
  } cases[] = {
      {"a vote that learns", [](Profile& p) { ASSERT_EQ(record_feedback(p, 7, S::chat, L::numbered, true), true); }},
      {"undo", [](Profile& p) { ASSERT_TRUE(undo_learning(p)); }},
      {"forget", [](Profile& p) { forget_learning(p); }},
  };
  for (const auto& c : cases) {
    // The text gives every case something to change: there is no chat rule, so the vote learns;
    // one empty snapshot exists, so undo succeeds; and a tasks rule exists, so forgetting raises
    // the learned revision.
    auto p = read_profile(
        R"({"learned_revision":18446744073709551615,"revision":18446744073709551615,"learning":true,)"
        R"("personalization":true,"votes":[],"rules":[{"scope":"tasks","layout":"paragraph","evidence":1}],)"
        R"("undo":[[]]})");
    ASSERT_TRUE(p) << p.error();
    c.change(*p);
    EXPECT_EQ(p->revision, kTop) << c.name;
    EXPECT_EQ(p->learned_revision, kTop) << c.name;
  }
}

TEST(ProfileJson, DefaultProfileText) {
  EXPECT_EQ(
      profile_to_json(Profile{}),
      R"({"learned_revision":0,"revision":0,"learning":true,"personalization":true,"votes":[],"rules":[],"undo":[]})");
}

TEST(ProfileJson, RoundTrip) {
  Profile p;
  // The largest 64-bit values show that numbers are not passed through a double, which would round
  // this one to 18446744073709551616.
  p.learned_revision = 18446744073709551615u;
  p.revision = 5;
  p.learning = false;
  // The smallest value is written as a subtraction because 9223372036854775808, without its sign,
  // does not fit a signed 64-bit literal.
  p.votes = {{-9223372036854775807 - 1, S::technical, L::numbered}, {9223372036854775807, S::chat, L::paragraph}};
  p.rules = {{S::tasks, L::paragraph, 2}};
  p.undo = {{}, {{S::chat, L::numbered, 1}, {S::technical, L::paragraph, 3}}};
  const std::string text = profile_to_json(p);
  EXPECT_EQ(text, R"({"learned_revision":18446744073709551615,"revision":5,"learning":false,"personalization":true,)"
                  R"("votes":[{"result":-9223372036854775808,"scope":"technical","layout":"numbered"},)"
                  R"({"result":9223372036854775807,"scope":"chat","layout":"paragraph"}],)"
                  R"("rules":[{"scope":"tasks","layout":"paragraph","evidence":2}],)"
                  R"("undo":[[],[{"scope":"chat","layout":"numbered","evidence":1},)"
                  R"({"scope":"technical","layout":"paragraph","evidence":3}]]})");
  auto back = read_profile(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(ProfileJson, ReadingRules) {
  // The members come without braces so that a case can put more members before or after them. An
  // appended duplicate replaces the good value, so a case that appends a bad "undo" or "votes"
  // fails because of that member alone.
  const std::string base = R"("learned_revision":1,"revision":2,"learning":true,"personalization":false,)"
                           R"("votes":[{"result":4,"scope":"tasks","layout":"numbered"}],)"
                           R"("rules":[{"scope":"tasks","layout":"numbered","evidence":1}],"undo":[[]])";
  auto ok = read_profile("{" + base + "}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->revision, 2u);
  EXPECT_FALSE(ok->personalization);

  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"extra keys at every level",
       R"({"x":1,"learned_revision":1,"revision":2,"learning":true,"personalization":false,)"
       R"("votes":[{"result":4,"scope":"tasks","layout":"numbered","why":"?"}],)"
       R"("rules":[{"scope":"tasks","layout":"numbered","evidence":1,"at":0}],"undo":[[]]})",
       true},
      {"trailing white space", "{" + base + "} \t\r\n", true},
      {"a repeated key keeps the last value", R"({"revision":99,)" + base + "}", true},
      {"trailing garbage", "{" + base + "}x", false},
      {"second value", "{" + base + "} {}", false},
      {"missing undo",
       R"({"learned_revision":1,"revision":2,"learning":true,"personalization":false,"votes":[],"rules":[]})", false},
      {"null undo", "{" + base + R"(,"undo":null})", false},
      {"capitalised scope", "{" + base + R"(,"votes":[{"result":4,"scope":"Chat","layout":"numbered"}]})", false},
      {"fractional result", "{" + base + R"(,"votes":[{"result":1.5,"scope":"chat","layout":"numbered"}]})", false},
      {"integral float", "{" + base + R"(,"revision":2.0})", false},
      {"negative revision", "{" + base + R"(,"revision":-1})", false},
      {"revision beyond u64", "{" + base + R"(,"revision":18446744073709551616})", false},
      {"result beyond i64",
       "{" + base + R"(,"votes":[{"result":9223372036854775808,"scope":"chat","layout":"numbered"}]})", false},
      {"vote without layout", "{" + base + R"(,"votes":[{"result":4,"scope":"chat"}]})", false},
      {"rule without evidence", "{" + base + R"(,"rules":[{"scope":"chat","layout":"numbered"}]})", false},
      {"unknown layout word", "{" + base + R"(,"rules":[{"scope":"chat","layout":"list","evidence":1}]})", false},
      {"undo of objects", "{" + base + R"(,"undo":[{"scope":"chat","layout":"numbered","evidence":1}]})", false},
      {"learning as a number", "{" + base + R"(,"learning":1})", false},
      {"not an object", "[]", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    auto r = read_profile(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.name;
  }
  // The table above shows only that a repeated key is readable. These two texts show which value
  // wins: 99 before the base gives 2, and 99 after it gives 99.
  auto repeated = read_profile(R"({"revision":99,)" + base + "}");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->revision, 2u);
  auto last_wins = read_profile("{" + base + R"(,"revision":99})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(last_wins->revision, 99u);
}

TEST(ProfileJson, RulesAsAJsonValue) {
  // The members come out in byte order, evidence first, unlike the stored text, which starts a
  // rule with its scope. The order of the rules in the list is kept.
  EXPECT_EQ(
      json::write(rules_to_json_value({{S::technical, L::numbered, 4}, {S::chat, L::paragraph, 1}})),
      R"([{"evidence":4,"layout":"numbered","scope":"technical"},{"evidence":1,"layout":"paragraph","scope":"chat"}])");
  EXPECT_EQ(json::write(rules_to_json_value({})), "[]");
}

}  // namespace
}  // namespace kiv
