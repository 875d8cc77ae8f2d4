/*
 * Tables that fix how a refined text is held against its transcript: quotations, negations,
 * numbers, time references, cancellations and numbered layout. Two of the tests look at single
 * texts, through number_tokens and quoted_stretches; the others expect lists of complaint codes.
 * Those lists are compared as whole vectors, so order and repetition matter as much as content,
 * and an empty list means no complaint.
 */
#include <gtest/gtest.h>

#include "core/writing/writing.hpp"

namespace kiv {
namespace {

using Codes = std::vector<std::string>;

// Serves the two tables whose checks need nothing but the two texts. `expected` holds the codes in
// the order in which the check must return them.
struct CheckCase {
  const char* transcript;
  const char* refined;
  Codes expected;
};

// A quotation is compared by content, not by its marks: "ab" may lose its quotes, but "ef" written
// as "e f" is a change. Numbers are compared as tokens, so 2.4.1 shortened to 2.4 is reported,
// while a space before it is not. The last row breaks three rules at once and fixes the order of
// the codes.
TEST(ReviewConstraints, Table) {
  const CheckCase cases[] = {
      {"他说“明天见”然后走了", "他说再见然后走了", {"protected_quote_changed"}},
      {"他说“明天见”然后走了", "他说“明天见”，然后走了。", {}},
      {"他说“”然后走了", "他走了", {}},                               // empty content
      {"他说“明天见然后走了「好」", "他说明天见然后走了「好」", {}},  // unclosed “ skipped, 「」 still scanned
      {"他说“明天见然后走了「好」", "他说明天见然后走了", {"protected_quote_changed"}},
      {"打印 \"ab\" 和 `cd` 以及 \"ef\"", "打印 ab 和 cd 以及 e f", {"protected_quote_changed"}},
      {"打印 \"ab\" 和 `cd` 以及 \"ef\"", "打印 ab 和 cd 以及 ef", {}},
      {"先别改配置", "改配置", {"constraint_requires_review"}},
      {"不要删，可能有用", "删了有用", {"constraint_requires_review"}},  // two words missing, one code
      {"还没验证", "尚未验证", {"constraint_requires_review"}},
      {"可能是网络", "可能是网络问题", {}},
      {"版本2.4.1", "版本 2.4.1。", {}},
      {"版本2.4.1", "版本2.4", {"numbers_require_review"}},
      {"预算三十元", "预算 30 元", {"numbers_require_review"}},  // only ASCII digits count
      {"预算30元", "预算３０元", {"numbers_require_review"}},    // full-width digits are no tokens
      {"纸张两包", "1. 纸张，两包", {}},                         // a list marker is no number
      {"纸张两包", "1.纸张，两包", {"numbers_require_review"}},
      {"他说“3点”不要迟到",
       "他说4点迟到",
       {"constraint_requires_review", "numbers_require_review", "protected_quote_changed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(review_constraints(c.transcript, c.refined), c.expected) << c.transcript;
}

// A token begins and ends with a digit and may hold dots between: "...5." gives 5, and "a1..2"
// gives "1..2". Markers are dropped at the start of each line, so in the three-line row 7 goes
// while 1, 2 and 8 stay. A dot marker needs white space after it: "1.纸张" keeps its 1, whereas
// "3、信封十个" loses the 3 without any space.
TEST(NumberTokens, Table) {
  struct Case {
    const char* text;
    Codes expected;
  } cases[] = {
      {"...5.", {"5"}},
      {"a1..2", {"1..2"}},
      {"12", {"12"}},
      {"  12", {"12"}},
      {"1. 纸张，两包", {}},
      {"1.纸张", {"1"}},
      {"2) 墨水 3 瓶", {"3"}},
      {"3、信封十个", {}},
      {"10、 . ) 第5项", {"5"}},  // the whole run after the marker goes
      {"1.2.3 版本", {"1.2.3"}},
      {"3x4", {"3", "4"}},
      {"line 1\r\nline 2\n\n 7. x 8", {"1", "2", "8"}},
      {"\u3000"
       "4. 全角空格后的编号",
       {}},  // leading Unicode white space
      {"v 2.4.1。", {"2.4.1"}},
      {"", {}},
      {"..", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(number_tokens(c.text), c.expected) << c.text;
}

// A cancellation may be reworded, as 不做 and 跳过 pass, but 已删除 does not count as one. Weekdays match
// across their spellings, 周三 with 星期三 and 星期天 with 周天. Each time reference has to survive by
// itself: keeping 明天 does not make up for a lost 后天.
TEST(WritingConstraints, Table) {
  const CheckCase cases[] = {
      {"把第二步取消", "第二步已删除", {"cancellation_constraint_missing"}},
      {"把第二步取消", "第二步不做", {}},
      {"把第二步取消", "跳过第二步", {}},
      {"他说“明天见”", "他说再见", {"protected_quote_changed", "time_reference_missing"}},
      // A verbatim request: supplementary text after the quotation must follow it.
      {"请原样保留“不要动”并补充说明原因", "不要动", {"outside_quote_text_missing"}},
      {"请原样保留“不要动”并补充说明原因", "“不要动”。", {"outside_quote_text_missing"}},
      {"请原样保留“不要动”并补充说明原因", "“不要动”，原因如下", {}},
      {"请原样保留“不要动”引用结束", "“不要动”", {}},
      {"请原样保留“不要动”。", "“不要动”", {}},          // nothing after it but punctuation
      {"请保留“不要动”并补充说明原因", "“不要动”", {}},  // no 原样: no supplement check
      {"请原样保留“不要动”并补充说明原因", "不动", {"protected_quote_changed"}},
      {"周三开会", "星期三开会", {}},
      {"周三开会", "下午开会", {"time_reference_missing"}},
      {"星期天见", "周天见", {}},
      {"明天和后天都行", "明天都行", {"time_reference_missing"}},
      {"下个月再说", "下个月再说", {}},
      {"周三开会，不对，改成周四", "周四开会", {}},                // corrections switch the check off
      {"周一和周二都不行", "都不行", {"time_reference_missing"}},  // raised once
      {"取消明天的会", "明天的会", {"cancellation_constraint_missing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_writing_constraints(c.transcript, c.refined), c.expected) << c.transcript;
}

TEST(QuotedStretches, PairsInOrderWithoutNesting) {
  const std::string text = "a\"x“y”\"b「」c`z";
  // `text` and `got` stay named locals because `contents` holds only views, which must remain
  // valid until the comparisons are done.
  const auto got = quoted_stretches(text);
  std::vector<std::string_view> contents;
  for (const auto& q : got) contents.push_back(q.content);
  // “” first, then 「」, then the straight quotes (whose content holds the curly
  // pair as ordinary text); the lone backquote never closes.
  EXPECT_EQ(contents, (std::vector<std::string_view>{"y", "", "x“y”"}));
  // `after` is a byte offset just past the closing mark. Here ” starts at byte 7 and takes three
  // bytes in UTF-8, so the value is 10.
  EXPECT_EQ(got[0].after, text.find("”") + std::string_view("”").size());
}

// The layout code needs a tasks scene, a numbered layout and a multi-step transcript together; the
// paragraph, chat and single-step rows each take one of these away. Three marked lines satisfy the
// three-step text and two do not. The numbers need not be consecutive, since 1, 2, 10 passes.
TEST(CheckLayout, NumberedMultiStepTasks) {
  const std::string multi = "先检查日志，然后更新配置，最后发结果";
  WritingPlan numbered_tasks{Scene::tasks, Preset::actions, Layout::numbered, LayoutSource::default_layout, false};
  // Each variant is a copy of the first plan with one member changed, so a different result comes
  // from that member alone.
  WritingPlan paragraph_tasks = numbered_tasks;
  paragraph_tasks.layout = Layout::paragraph;
  WritingPlan numbered_chat = numbered_tasks;
  numbered_chat.scene = Scene::chat;
  struct Case {
    const char* name;
    WritingPlan plan;
    std::string transcript;
    std::string refined;
    Codes expected;
  } cases[] = {
      {"three lines", numbered_tasks, multi, "1. 检查日志。\n2. 更新配置。\n3. 发结果。", {}},
      {"markers of all kinds", numbered_tasks, multi, " 1) 检查日志\n\t2、更新配置\n10. 发结果", {}},
      {"two lines", numbered_tasks, multi, "1. 检查日志。\n2. 更新配置并发结果。", {"numbered_layout_missing"}},
      {"no space after the dot",
       numbered_tasks,
       multi,
       "1.检查日志\n2.更新配置\n3.发结果",
       {"numbered_layout_missing"}},
      {"paragraph plan", paragraph_tasks, multi, "检查日志，更新配置，发结果。", {}},
      {"chat plan", numbered_chat, multi, "检查日志，更新配置，发结果。", {}},
      {"not multi-step", numbered_tasks, "请检查日志", "检查日志。", {}},
      {"appended after the sorted codes",
       numbered_tasks,
       "明天先检查日志，然后更新配置，最后发结果",
       "1. 检查日志。\n2. 更新配置。",
       {"time_reference_missing", "numbered_layout_missing"}},
  };
  // In the last row the layout code must follow time_reference_missing, although it would come
  // first in alphabetical order.
  for (const auto& c : cases) EXPECT_EQ(check_layout(c.plan, c.transcript, c.refined), c.expected) << c.name;
}

}  // namespace
}  // namespace kiv
