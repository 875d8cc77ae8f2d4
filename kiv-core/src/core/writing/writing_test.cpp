/*
 * Pins down how a transcript becomes a writing plan and how the smaller text helpers behave. A
 * table of transcripts and application names runs through plan_writing with a fresh profile, and a
 * separate test adds learned rules to show when they override the default layout. The remaining
 * tests cover multi-step detection, the blanking of quoted text and the exact words of the
 * enumerations. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/profile/profile.hpp"
#include "core/writing/writing.hpp"

namespace kiv {
namespace {

// One row of the table: two inputs, then the expected plan. Rows are filled by position, so the
// field order must not change; a row may omit only the last field.
struct PlanCase {
  std::string transcript;
  std::string app = "";
  Scene scene;
  Preset preset;
  Layout layout;
  LayoutSource source;
  bool single_paragraph = false;
};

// GoogleTest finds this by name and uses it to show a failing row as its transcript and
// application instead of raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.transcript << " @ " << c.app; }

class PlanWriting : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWriting, Classifies) {
  const auto& c = GetParam();
  Profile profile;
  // The padded, mixed-case name must still match "mytaskapp editor", while the two-letter "ab"
  // must not turn "ab editor" into a task application.
  const WritingPlan plan = plan_writing(c.transcript, c.app, {"  MyTaskApp  ", "ab"}, profile);
  // Comparing words rather than enumerators makes a failure print "tasks" or "chat".
  EXPECT_EQ(word(plan.scene), word(c.scene));
  EXPECT_EQ(word(plan.preset), word(c.preset));
  EXPECT_EQ(word(plan.layout), word(c.layout));
  EXPECT_EQ(word(plan.layout_source), word(c.source));
  EXPECT_EQ(plan.single_paragraph, c.single_paragraph);
}

using S = Scene;
using P = Preset;
using L = Layout;
using Src = LayoutSource;

// Neighbouring rows differ in one respect to isolate a rule. 请编号 sets the layout as a current
// instruction, yet inside quotation marks it leaves the default; 不要换行 asks for a single paragraph,
// but not after 原样保留. The same question becomes a task or a chat depending on the application
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanWriting,
    ::testing::Values(
        PlanCase{"先检查日志，然后更新配置，最后发结果", "", S::tasks, P::actions, L::numbered, Src::default_layout},
        PlanCase{"先检查日志，然后更新配置，最后发结果明天", "", S::tasks, P::plan, L::numbered, Src::default_layout},
        PlanCase{"服务已部署，测试通过", "", S::technical, P::technical_record, L::paragraph, Src::default_layout},
        PlanCase{"帮我整理会议纪要", "", S::technical, P::document, L::paragraph, Src::default_layout},
        PlanCase{"晚安", "", S::chat, P::message, L::paragraph, Src::default_layout},
        PlanCase{"帮我看看这个问题", "Cursor app.cursor", S::tasks, P::actions, L::numbered, Src::default_layout},
        PlanCase{"帮我看看这个问题", "Notes app.notes", S::chat, P::message, L::paragraph, Src::default_layout},
        PlanCase{"帮我看看这个问题", "mytaskapp editor", S::tasks, P::actions, L::numbered, Src::default_layout},
        PlanCase{"帮我看看这个问题", "ab editor", S::chat, P::message, L::paragraph, Src::default_layout},
        PlanCase{"请编号", "", S::chat, P::message, L::numbered, Src::current_instruction},
        PlanCase{"请编号，不要换行", "", S::chat, P::message, L::paragraph, Src::current_instruction, true},
        PlanCase{"请检查服务，不要编号", "", S::tasks, P::actions, L::paragraph, Src::current_instruction},
        PlanCase{"原样保留：不要换行", "", S::chat, P::message, L::paragraph, Src::default_layout, false},
        PlanCase{"他说\u201C请编号\u201D", "", S::chat, P::message, L::paragraph, Src::default_layout},
        PlanCase{"只读 check the server", "", S::tasks, P::actions, L::numbered, Src::default_layout},
        PlanCase{"Traceback in the worker", "", S::technical, P::technical_record, L::paragraph, Src::default_layout},
        PlanCase{"I plan to call mom", "Codex", S::tasks, P::plan, L::numbered, Src::default_layout},
        PlanCase{"NO NUMBERING please", "", S::chat, P::message, L::paragraph, Src::default_layout}));

TEST(PlanWritingProfile, LearnedRulesApplyOnlyWithPersonalization) {
  Profile profile;
  // The chat rule must be ignored for a tasks transcript. Of the two tasks rules, the earlier one
  // must win although the later one carries the larger number, 9 against 2.
  profile.rules = {
      {Scene::chat, Layout::numbered, 3}, {Scene::tasks, Layout::paragraph, 2}, {Scene::tasks, Layout::numbered, 9}};
  auto plan = plan_writing("请检查服务", "", {}, profile);
  EXPECT_EQ(plan.scene, Scene::tasks);
  EXPECT_EQ(plan.layout, Layout::paragraph);  // the first rule of the scope wins
  EXPECT_EQ(plan.layout_source, LayoutSource::confirmed_preference);

  // The rules stay in the profile, so the return to numbering shows that the switch alone disables
  // them.
  profile.personalization = false;
  plan = plan_writing("请检查服务", "", {}, profile);
  EXPECT_EQ(plan.layout, Layout::numbered);
  EXPECT_EQ(plan.layout_source, LayoutSource::default_layout);
}

// The true rows need 先, then 然后 or 再, then 最后, in that order and with a step verb in each part.
// The false rows each break one such condition, or end in 不是吗.
TEST(Writing, IsMultiStep) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"先检查日志，然后更新配置，最后发结果", true},
      {"先检查日志，再更新配置，最后发结果", true},
      {"先检查日志，然后重启服务，最后汇报结果", false},  // no step verb in parts two and three
      {"先检查日志，然后更新配置，最后休息", false},      // third part without a step verb
      {"最后发结果，先检查日志，然后更新配置", false},    // the only 最后 comes before 先
      {"先检查日志，然后更新配置，最后发结果，不是吗", false},
      {"检查日志然后更新配置最后发结果", false},  // no 先
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_multi_step(c.text), c.expected) << c.text;
}

// Quoted text is replaced by one space per byte, not per character, so offsets into the result
// also fit the input. 「引」 is three characters of three bytes each and becomes nine spaces.
TEST(Writing, TextOutsideQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\"bc\"d", "a    d"},
      {"x\u201Cyz", "x" + std::string(3 + 2, ' ')},  // unclosed: blanks the rest
      {"\u300C引\u300Dz", std::string(9, ' ') + "z"},
      {"\u300E引\u300Fz", std::string(9, ' ') + "z"},
      {"`code` k", "       k"},
      {"\u201D stray", "\u201D stray"},                                  // a closing mark alone is ordinary
      {"\u201Ca\"b\u201Dc", std::string(3 + 1 + 1 + 1 + 3, ' ') + "c"},  // only its own mark closes
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = text_outside_quotes(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // Checked separately because callers can reuse positions only if the length in bytes is
    // unchanged.
    EXPECT_EQ(got.size(), c.in.size()) << c.in;
  }
}

// Parsing is case-sensitive and refuses the empty word. The word "default" differs from its
// enumerator default_layout, so words cannot be derived from the names in the code.
TEST(Writing, WordsRoundTripExactly) {
  EXPECT_EQ(parse_scene("technical"), Scene::technical);
  EXPECT_EQ(parse_scene("Technical"), std::nullopt);
  EXPECT_EQ(parse_preset("technical_record"), Preset::technical_record);
  EXPECT_EQ(parse_layout("numbered"), Layout::numbered);
  EXPECT_EQ(parse_layout_source("default"), LayoutSource::default_layout);
  EXPECT_EQ(word(LayoutSource::confirmed_preference), "confirmed_preference");
  EXPECT_EQ(parse_layout(""), std::nullopt);
}

}  // namespace
}  // namespace kiv
