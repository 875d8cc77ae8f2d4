// Layout feedback and the profile switches on a real store.
#include "corrections/layout_feedback.hpp"

#include <gtest/gtest.h>

#include "corrections/testing/corrections_fixture.hpp"
#include "store/kv.hpp"
#include "store/profile_store.hpp"

namespace kiv {
namespace {

// Goes through the commands with JSON arguments, then reads profile and results straight from the
// database.
class LayoutFeedback : public testing::CorrectionsFixture {
 protected:
  std::int64_t stored_result(Scene scene, std::vector<std::string> risks = {}) {
    ResultRecord r;
    r.created = std::time(nullptr);
    r.scene = scene;
    r.text = "text";
    r.risks = std::move(risks);
    // The lock ends with this helper, so the command that follows can take it.
    auto db = state().database.lock();
    auto inserted = insert_result(*db, r);
    EXPECT_TRUE(inserted);
    return inserted->id;
  }
  Result<json::Value> feedback(std::int64_t id, json::Value layout, bool remember) {
    return call("feedback", {{"id", id}, {"layout", std::move(layout)}, {"remember", remember}});
  }
  Profile profile() { return load_profile(db_unlocked().handle()); }
  bool remembered(std::int64_t id) { return load_result(db_unlocked(), id)->feedback; }
};

// Three results of one scene show when a rule is made: the first vote makes one, the same layout
// again adds none, and the other layout replaces it. The command answers true for the first and
// third.
TEST_F(LayoutFeedback, RememberedChoicesLearnARulePerSceneAndLayout) {
  const auto first = stored_result(Scene::tasks);
  auto learned = feedback(first, "numbered", true);
  ASSERT_TRUE(learned) << learned.error();
  EXPECT_EQ(*learned, true);
  Profile p = profile();
  EXPECT_EQ(p.votes.size(), 1u);
  EXPECT_EQ(p.revision, 1u);
  EXPECT_EQ(p.learned_revision, 1u);
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0].evidence, 1u);
  ASSERT_EQ(p.undo.size(), 1u);
  // No rule existed before this one, so the state to go back to is empty.
  EXPECT_TRUE(p.undo[0].empty());
  EXPECT_TRUE(remembered(first));

  // The same layout for another result: a vote, no new rule.
  const auto second = stored_result(Scene::tasks);
  // The layout may also arrive as an object with the layout as key and null as value; it means the
  // same as the plain word.
  auto again = feedback(second, json::Value{{"numbered", nullptr}}, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, false);
  EXPECT_EQ(profile().undo.size(), 1u);

  // The other layout replaces the rule.
  const auto third = stored_result(Scene::tasks);
  auto other = feedback(third, "paragraph", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, true);
  EXPECT_EQ(profile().rules[0].layout, Layout::paragraph);
  // Evidence starts again at 1 for the new layout, despite the two earlier votes for the other.
  EXPECT_EQ(profile().rules[0].evidence, 1u);

  // The first result is already marked, so even a different layout is refused.
  auto twice = feedback(first, "paragraph", true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "此结果已记录反馈 / Feedback already recorded");
}

// A choice that is not remembered leaves no vote and no mark. The same result therefore serves the
// later cases, which would otherwise be refused as already recorded.
TEST_F(LayoutFeedback, OneTimeChoiceAndRefusals) {
  const auto id = stored_result(Scene::chat);
  auto once = feedback(id, "paragraph", false);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, false);
  EXPECT_FALSE(remembered(id));
  EXPECT_TRUE(profile().votes.empty());

  struct Case {
    const char* what;
    std::int64_t id;
    json::Value layout;
    std::string error;
  };
  const auto unrefined = stored_result(Scene::chat, {"unrefined"});
  const Case cases[] = {
      {"missing result", 999, "paragraph", std::string(kResultExpired)},
      {"unrefined", unrefined, "paragraph",
       std::string("整理未完成的结果不能用于学习 / Unrefined results cannot teach preferences")},
      {"unknown word", id, "bullets", "invalid args `layout` for command `feedback`: unknown variant `bullets`"},
      {"object with a value", id, json::Value{{"numbered", 1}}, "invalid args `layout` for command `feedback`"},
      {"object with two keys", id, json::Value{{"numbered", nullptr}, {"paragraph", nullptr}},
       "invalid args `layout` for command `feedback`"},
  };
  for (const auto& c : cases) {
    auto got = feedback(c.id, c.layout, true);
    ASSERT_FALSE(got) << c.what;
    // Compared by its beginning, so the rest of a decoding message may vary.
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
  }
  // With learning paused the feedback is refused before anything is written, so the result stays
  // unmarked.
  ASSERT_TRUE(call("profile_action", {{"action", "learning"}, {"value", false}}));
  auto paused = feedback(id, "numbered", true);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "learning is paused");
  EXPECT_FALSE(remembered(id));
}

// A missing value and an explicit null both count as off.
TEST_F(LayoutFeedback, ProfileActionsAlwaysWrite) {
  auto learning = call("profile_action", {{"action", "learning"}});
  ASSERT_TRUE(learning) << learning.error();
  EXPECT_TRUE(learning->is_null());
  EXPECT_FALSE(profile().learning);
  ASSERT_TRUE(call("profile_action", {{"action", "personalization"}, {"value", nullptr}}));
  EXPECT_FALSE(profile().personalization);
  ASSERT_TRUE(call("profile_action", {{"action", "learning"}, {"value", true}}));
  EXPECT_TRUE(profile().learning);

  // With the row deleted there is nothing to undo, and only a write by the command can bring the
  // row back.
  ASSERT_TRUE(execute(db_unlocked(), "DELETE FROM kv WHERE key='profile'"));
  ASSERT_TRUE(call("profile_action", {{"action", "undo"}, {"value", nullptr}}));
  EXPECT_TRUE(read_kv(db_unlocked(), "profile").has_value());

  auto invalid = call("profile_action", {{"action", "reset"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid profile action");
}

// A database that cannot be read is answered; the defaults are never
// written over what is stored.
TEST_F(LayoutFeedback, DatabaseErrorsAreAnsweredNotReplacedByDefaults) {
  const auto id = stored_result(Scene::chat);
  // Only the profile's table is renamed. The result still loads, so the error comes from reading
  // the profile.
  ASSERT_TRUE(db_unlocked().execute_batch("ALTER TABLE kv RENAME TO kv_kept"));
  auto fed = feedback(id, "numbered", true);
  ASSERT_FALSE(fed);
  EXPECT_NE(fed.error().find("no such table"), std::string::npos) << fed.error();
  auto action = call("profile_action", {{"action", "forget"}});
  ASSERT_FALSE(action);
  EXPECT_NE(action.error().find("no such table"), std::string::npos) << action.error();
  // The failed feedback must not have marked the result either.
  EXPECT_FALSE(remembered(id));
}

}  // namespace
}  // namespace kiv
