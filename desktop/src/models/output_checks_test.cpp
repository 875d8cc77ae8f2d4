/*
 * Fixed examples pin down which texts raise which issue code and which clauses count as described
 * works. The tables feed a transcript and an answer through a small helper that builds the
 * request, then look for one code in the result. Further tests cover a greeting name spelled out
 * in the dictation and the order and uniqueness of the returned codes.
 */
#include <gtest/gtest.h>

#include "models/output_checks.hpp"

namespace kiv {
namespace {

// A default stop token can never be stopped, so value() has a result to return. Completion is off
// unless a case asks for it, which keeps the fact checks out of the other tests.
std::vector<std::string> issues(std::string transcript, std::string_view text, bool semantic = true,
                                bool completion = false) {
  RefinementRequest r;
  r.transcript = std::move(transcript);
  return check_refined_output(r, text, semantic, completion).value();
}

bool has(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// The expected strings are the clauses after their titles are removed, so they need not occur in
// the input: 我想看《三体》那本小说 is expected as 我想看那本小说.
TEST(WorkTitleMentions, Clauses) {
  struct Case {
    std::string_view text;
    std::vector<std::string> mentions;
  } cases[] = {
      {"帮我记一下那本小说", {"帮我记一下那本小说"}},
      {"帮我记两本书", {}},
      {"请先记录三部想看的电影", {}},
      {"那部电影呢", {"那部电影呢"}},
      {"我想看《三体》那本小说。还有那个", {"我想看那本小说", "还有那个"}},
      {"明天开会，那首歌曲：不错", {"那首歌曲"}},
      {"这个那个呢", {}},
      {"一部《未完", {"一部"}},
      {"》那部", {"那部"}},
  };
  for (const auto& c : cases) EXPECT_EQ(work_title_mentions(c.text), c.mentions) << c.text;
}

TEST(OutputChecks, Table) {
  struct Case {
    std::string transcript;
    std::string text;
    bool semantic;
    bool completion;
    // Only this code is looked for. A row may raise other issues as well, and they do not affect
    // its outcome.
    std::string_view code;
    bool expected;
  } cases[] = {
      // Work descriptions kept.
      {"帮我记一下那本讲宇宙文明的小说", "帮我记一下那本讲宇宙文明的小说", true, false,
       "completion_description_missing", false},
      {"帮我记一下那本讲宇宙文明的小说", "已记录。", true, false, "completion_description_missing", true},
      // Exclusions.
      {"我不是说另一本书", "我说的是这本书", true, false, "entity_exclusion_missing", true},
      {"我不是说另一本书", "我说的是这本书", false, false, "entity_exclusion_missing", false},
      {"我不是说另一本书", "并非另一本书", true, false, "entity_exclusion_missing", false},
      // Latin identifiers.
      {"这家公司叫 OpenAI", "这家公司叫 openai", true, false, "explicit_entity_identifier_missing", false},
      {"这家公司叫 OpenAI", "这家公司叫开放", true, false, "explicit_entity_identifier_missing", true},
      {"这个工具叫 A 和 GPT4o", "这个工具叫 a 和 gpt4O", true, false, "explicit_entity_identifier_missing", false},
      {"这个工具叫 GPT4o", "这个工具叫它", true, false, "explicit_entity_identifier_missing", true},
      {"这个工具原样叫 GPT4o", "这个工具叫它", true, false, "explicit_entity_identifier_missing", false},
      {"这个工具叫 GPT4o", "这个工具叫它", false, false, "explicit_entity_identifier_missing", false},
      // Titles.
      {"我在看三体", "我在看《三体》", true, false, "unrequested_work_title", false},
      {"我在看第三本", "我在看《第3本》", true, false, "unrequested_work_title", false},
      {"我在看书", "我在看《球状闪电》", true, false, "unrequested_work_title", true},
      {"我在看书", "我在看《》和《未完", true, false, "unrequested_work_title", false},
      // Invented facts (completion only).
      {"推荐哈利波特", "推荐哈利·波特", true, true, "completion_added_unsupported_fact", false},
      {"推荐一本书", "推荐J·K·罗琳的书", true, true, "completion_added_unsupported_fact", true},
      {"推荐一本书", "推荐一本书，作者很有名", true, true, "completion_added_unsupported_fact", true},
      {"推荐一本书", "推荐一本书，作者很有名", true, false, "completion_added_unsupported_fact", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has(issues(c.transcript, c.text, c.semantic, c.completion), c.code), c.expected)
        << c.transcript << " → " << c.text << " (" << c.code << ")";
  }
}

TEST(OutputChecks, SpelledGreetingName) {
  // The second sentence replaces 芳 by 方, so the expected name is 王方 although the dictation opens
  // with 王芳.
  const std::string transcript = "王芳你好。前面的芳是方向的方";
  struct Case {
    std::string text;
    bool missing;
  } cases[] = {
      {"王方，你好！", false},         {"你好王方", true},
      {"王方，明天见", true},          {"王芳，你好", true},
      {" 王方：您好。王芳你好", true}, {"王方你好，王芳您好", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has(issues(transcript, c.text), "explicit_greeting_spelling_missing"), c.missing) << c.text;
  }
}

TEST(OutputChecks, SortedWithoutDuplicates) {
  // Both OpenAI and DeepMind are missing from the answer, so the same code arises twice and has to
  // be merged into one.
  auto list = issues("这家公司叫 OpenAI 和 DeepMind，帮我记一下那本小说", "无关", true, false);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  // Without these two, an empty list would pass the checks on order and duplicates.
  EXPECT_TRUE(has(list, "explicit_entity_identifier_missing"));
  EXPECT_TRUE(has(list, "completion_description_missing"));
}

}  // namespace
}  // namespace kiv
