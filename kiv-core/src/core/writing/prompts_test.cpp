/*
 * Pins down the prompts sent to the text model by gluing the shared text constants together in the
 * expected order and comparing whole strings, so a moved part or a lost newline fails a test.
 * Where only presence matters, the tests count how often a clause occurs instead. Plans are filled
 * in by hand rather than taken from plan_writing, which keeps these tests independent of
 * transcript classification. The last two tests cover neighbouring helpers: telling questions from
 * instructions, and cutting a recording into translated and untranslated stretches.
 */
#include <gtest/gtest.h>

#include "core/writing/input_scope.hpp"
#include "core/writing/prompt_texts.hpp"
#include "core/writing/writing.hpp"

namespace kiv {
namespace {

namespace pt = prompt_text;
using std::string;

// Counts hits without overlap, since the search resumes behind each one: "aa" occurs once in
// "aaa". The part must not be empty, or the position would never advance and the loop would not
// end.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// Copies the pieces into an owned string, so the views need to live only as long as the call.
string cat(std::initializer_list<std::string_view> parts) {
  string out;
  for (auto p : parts) out.append(p);
  return out;
}

// With no words the dictionary header disappears as well, not just the array; the exact
// comparisons below rely on that.
const std::vector<string> kNoWords;

// The scene is left at its default, chat, even for the actions and plan presets, so the expected
// texts hold for that scene value whatever the preset.
WritingPlan plan_of(Preset preset, Layout layout, LayoutSource source, bool single = false) {
  WritingPlan p;
  p.preset = preset;
  p.layout = layout;
  p.layout_source = source;
  p.single_paragraph = single;
  return p;
}

// The separators are part of the contract: single newlines stand between the first parts, but none
// is added between the layout clause, the scene heading, the template and the tail. The completion
// clause sits in the middle here; build_dictation_prompt has it at the end instead.
TEST(SystemPrompt, DictationPromptIsTheFivePartsAndTheTail) {
  EXPECT_EQ(build_system_prompt(Preset::message, false, kNoWords, std::nullopt, false),
            cat({pt::kIntentText, "\n", pt::kSemanticRules, "\n", pt::kCompletionOffClause, "\n", pt::kParagraphClause,
                 pt::kSceneHeading, pt::kMessageTemplate, pt::kFidelityTail}));
  EXPECT_EQ(build_system_prompt(Preset::document, true, kNoWords, std::nullopt, false),
            cat({pt::kIntentText, "\n", pt::kSemanticRules, "\n", pt::kCompletionOffClause, "\n", pt::kNumberedClause,
                 pt::kSceneHeading, pt::kDocumentTemplate, pt::kFidelityTail}));
}

TEST(SystemPrompt, ExamplePlaceholdersFollowTheLayout) {
  // Each preset appears with both layouts, and the example of the opposite layout is named too, so
  // a prompt that carried both examples would fail.
  struct Case {
    Preset preset;
    bool numbered;
    std::string_view example;
    std::string_view other;
  } cases[] = {
      {Preset::actions, true, pt::kActionsExampleNumbered, pt::kActionsExampleParagraph},
      {Preset::actions, false, pt::kActionsExampleParagraph, pt::kActionsExampleNumbered},
      {Preset::plan, true, pt::kPlanExampleNumbered, pt::kPlanExampleParagraph},
      {Preset::plan, false, pt::kPlanExampleParagraph, pt::kPlanExampleNumbered},
  };
  for (const auto& c : cases) {
    const string p = build_system_prompt(c.preset, c.numbered, kNoWords, std::nullopt, false);
    EXPECT_EQ(count(p, c.example), 1u) << word(c.preset) << c.numbered;
    EXPECT_EQ(count(p, c.other), 0u) << word(c.preset) << c.numbered;
    // An opening double brace left in the prompt would mean a placeholder was not filled in.
    EXPECT_EQ(p.find("{{"), string::npos);
  }
  // The plan placeholder stands on the template's last line.
  const string plan = build_system_prompt(Preset::plan, true, kNoWords, std::nullopt, false);
  // Filling in the placeholder must keep the newline after it, otherwise the fidelity tail would
  // run on from the example.
  EXPECT_NE(plan.find(cat({pt::kPlanExampleNumbered, "\n", pt::kFidelityTail})), string::npos);
}

TEST(SystemPrompt, DictionaryIsACompactJsonArray) {
  struct Case {
    std::vector<string> words;
    string array;
  } cases[] = {
      {{"A", "B"}, "[\"A\",\"B\"]"},
      {{"say \"hi\"", "a\\b"}, "[\"say \\\"hi\\\"\",\"a\\\\b\"]"},
      {{"line\nbreak\t\x01", "苏雯"}, "[\"line\\nbreak\\t\\u0001\",\"苏雯\"]"},
  };
  for (const auto& c : cases) {
    const string expected = cat({pt::kDictionaryHeader, c.array});
    const string p = build_system_prompt(Preset::message, false, c.words, std::nullopt, false);
    // The dictionary comes directly after the fidelity tail with nothing behind it; the next check
    // wants it last in a translation prompt too.
    EXPECT_TRUE(p.ends_with(cat({pt::kFidelityTail, expected}))) << c.array;
    EXPECT_TRUE(build_system_prompt(Preset::message, false, c.words, "English", false).ends_with(expected));
  }
  // The array takes 9 bytes: two brackets, one comma and two quoted letters of 3 bytes each. A
  // space after the comma would make it 10.
  EXPECT_EQ(pt::kDictionaryHeader.size() + 9, cat({pt::kDictionaryHeader, "[\"A\",\"B\"]"}).size());
}

TEST(SystemPrompt, TranslationAndSelectionReplaceTheDictationPrompt) {
  const std::vector<string> words{"Kiv"};
  const string dict = cat({pt::kDictionaryHeader, "[\"Kiv\"]"});
  const string selection = input_policy().selection_system;
  // The target language is inserted twice in a translation prompt. When a selection and a
  // translation come together, the selection text leads, the dictionary follows it, and the
  // translation request closes the prompt, so the order differs from a plain translation, where
  // the dictionary is last.
  struct Case {
    const char* name;
    std::optional<std::string_view> translation;
    bool selection;
    std::vector<string> words;
    string expected;
  } cases[] = {
      {"translation",
       "English",
       false,
       {},
       cat({pt::kTranslationFirst, "English", pt::kTranslationSecond, "English", pt::kTranslationThird})},
      {"translation with words", "日本語", false, words,
       cat({pt::kTranslationFirst, "日本語", pt::kTranslationSecond, "日本語", pt::kTranslationThird, dict})},
      {"selection", std::nullopt, true, {}, selection},
      {"selection with words and translation", "English", true, words,
       cat({selection, dict, pt::kSelectionTranslationLead, "English", pt::kSelectionTranslationTail})},
  };
  for (const auto& c : cases) {
    // The two rounds differ in both preset and numbering yet share one expected text, which shows
    // that neither has any influence once a translation or selection is present.
    for (Preset preset : {Preset::message, Preset::actions}) {
      EXPECT_EQ(build_system_prompt(preset, preset == Preset::actions, c.words, c.translation, c.selection), c.expected)
          << c.name;
    }
    // The dictation form passes them on untouched: no layout or completion text.
    for (bool completion : {false, true}) {
      EXPECT_EQ(build_dictation_prompt(plan_of(Preset::actions, Layout::numbered, LayoutSource::default_layout),
                                       c.words, c.translation, c.selection, completion),
                c.expected)
          << c.name;
    }
  }
}

TEST(LayoutInstructions, FollowTheLayoutAndItsSource) {
  using L = Layout;
  using S = LayoutSource;
  // For a numbered layout the default and the confirmed preference give the same text. For a
  // paragraph layout the source matters: the default has its own wording with the entity contract,
  // while a preference or a current instruction uses the plain clause with the preference
  // contract. A single paragraph replaces all of it, joiner and contract included.
  struct Case {
    WritingPlan plan;
    string expected;
  } cases[] = {
      {plan_of(Preset::message, L::numbered, S::default_layout),
       cat({pt::kNumberedClause, pt::kLayoutJoiner, pt::kEntityContract})},
      {plan_of(Preset::message, L::numbered, S::confirmed_preference),
       cat({pt::kNumberedClause, pt::kLayoutJoiner, pt::kEntityContract})},
      {plan_of(Preset::message, L::paragraph, S::default_layout),
       cat({pt::kDefaultParagraphText, pt::kLayoutJoiner, pt::kEntityContract})},
      {plan_of(Preset::message, L::paragraph, S::confirmed_preference),
       cat({pt::kParagraphClause, pt::kLayoutJoiner, pt::kPreferenceContract})},
      {plan_of(Preset::message, L::paragraph, S::current_instruction),
       cat({pt::kParagraphClause, pt::kLayoutJoiner, pt::kPreferenceContract})},
      {plan_of(Preset::message, L::paragraph, S::current_instruction, true), string(pt::kSingleParagraphText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_instructions(c.plan), c.expected)
        << word(c.plan.layout) << " " << word(c.plan.layout_source) << " " << c.plan.single_paragraph;
  }
}

TEST(DictationPrompt, MovesTheCompletionClauseBehindTheDictionary) {
  const auto plan = plan_of(Preset::message, Layout::paragraph, LayoutSource::default_layout);
  const std::vector<string> words{"A"};
  const string dict = cat({pt::kDictionaryHeader, "[\"A\"]"});
  // The two newlines in a row are intended: the completion clause has left its place between them
  // and now stands under its own heading after the dictionary.
  EXPECT_EQ(build_dictation_prompt(plan, words, std::nullopt, false, false),
            cat({pt::kIntentText, "\n", pt::kSemanticRules, "\n", "\n", layout_instructions(plan), pt::kSceneHeading,
                 pt::kMessageTemplate, pt::kFidelityTail, dict, pt::kCompletionHeading, pt::kCompletionOffClause}));
  // Without words the completion heading follows the fidelity tail directly. Turning completion on
  // swaps the clause and adds the output contract after one more newline.
  EXPECT_EQ(build_dictation_prompt(plan, kNoWords, std::nullopt, false, true),
            cat({pt::kIntentText, "\n", pt::kSemanticRules, "\n", "\n", layout_instructions(plan), pt::kSceneHeading,
                 pt::kMessageTemplate, pt::kFidelityTail, pt::kCompletionHeading, pt::kCompletionOnClause, "\n",
                 pt::kOutputContract}));
}

TEST(DictationPrompt, LayoutReplacementIsASinglePass) {
  // The numbered and the preference paragraphs contain the clause they
  // replace; each must appear exactly once.
  struct Case {
    // The clause is the text that occurs inside its own replacement, so replacing repeatedly would
    // show up as a count above one.
    WritingPlan plan;
    std::string_view clause;
  } cases[] = {
      {plan_of(Preset::actions, Layout::numbered, LayoutSource::default_layout), pt::kNumberedClause},
      {plan_of(Preset::actions, Layout::paragraph, LayoutSource::confirmed_preference), pt::kParagraphClause},
  };
  for (const auto& c : cases) {
    for (bool completion : {false, true}) {
      const string p = build_dictation_prompt(c.plan, kNoWords, std::nullopt, false, completion);
      EXPECT_EQ(count(p, c.clause), 1u);
      EXPECT_EQ(count(p, layout_instructions(c.plan)), 1u);
      // Exactly one completion clause may be present. Finding the off clause while completion is
      // on would give the model contradictory rules.
      EXPECT_EQ(count(p, pt::kCompletionOffClause), completion ? 0u : 1u);
      EXPECT_EQ(count(p, pt::kOutputContract), completion ? 1u : 0u);
    }
  }
  const string single =
      build_dictation_prompt(plan_of(Preset::message, Layout::paragraph, LayoutSource::current_instruction, true),
                             kNoWords, std::nullopt, false, false);
  // Here the replacement does not contain the old clause, so a leftover paragraph clause can only
  // mean that the replacement missed it.
  EXPECT_EQ(count(single, pt::kParagraphClause), 0u);
  EXPECT_EQ(count(single, pt::kSingleParagraphText), 1u);
}

TEST(CompactPrompt, RulesTemplateHeadHintAndTarget) {
  using L = Layout;
  using S = LayoutSource;
  // Cuts a template in front of its first "示例". If the word is absent, find returns npos and
  // substr yields the whole template.
  auto head = [](std::string_view t) { return string(t.substr(0, t.find("示例"))); };
  // The expected lists are ordered: rules, template head, hint, and the translation target only
  // when there is one. A current instruction for numbering still gets the entity hint; the
  // preference hint appears here for a confirmed paragraph, and the single-paragraph hint takes
  // its place when one paragraph was asked for.
  struct Case {
    WritingPlan plan;
    std::optional<std::string_view> translation;
    std::vector<string> expected;
  } cases[] = {
      {plan_of(Preset::plan, L::numbered, S::default_layout),
       std::nullopt,
       {string(pt::kCompactRules), head(pt::kPlanTemplate), string(pt::kCompactEntityHint)}},
      {plan_of(Preset::message, L::paragraph, S::default_layout),
       "English",
       {string(pt::kCompactRules), head(pt::kMessageTemplate), string(pt::kCompactEntityHint), "翻译目标：English"}},
      {plan_of(Preset::actions, L::paragraph, S::confirmed_preference),
       std::nullopt,
       {string(pt::kCompactRules), head(pt::kActionsTemplate), string(pt::kCompactPreferenceHint)}},
      {plan_of(Preset::document, L::numbered, S::current_instruction),
       std::nullopt,
       {string(pt::kCompactRules), head(pt::kDocumentTemplate), string(pt::kCompactEntityHint)}},
      {plan_of(Preset::technical_record, L::paragraph, S::current_instruction, true),
       std::nullopt,
       {string(pt::kCompactRules), head(pt::kTechnicalRecordTemplate), string(pt::kCompactSingleParagraphHint)}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_compact_prompt(c.plan, c.translation), c.expected);

  const auto plan = build_compact_prompt(plan_of(Preset::plan, L::numbered, S::default_layout), std::nullopt);
  // Entry 1 is the template head. Gluing the example heading back on must reproduce the start of
  // the template, which proves that the cut falls exactly at that heading and drops nothing before
  // it.
  EXPECT_TRUE(string(pt::kPlanTemplate).starts_with(plan[1] + "示例（服从本次排版要求）"));
  EXPECT_EQ(plan[1].find("{{"), string::npos);
  // The refine protocol recognises translation by this 15-byte prefix.
  EXPECT_EQ(pt::kTranslationTargetPrefix.size(), 15u);
}

TEST(QuestionInstruction, QuestionMarksAndQuestionWords) {
  // Question marks count in both widths, even with blanks behind them, and letter case is ignored.
  // A bare "why" is not a question, with or without surrounding blanks, whereas "Why not" is.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"这是什么？", true},     {"is it ok?", true},  {"  改成英文?  ", true},
      {"Summarize this", true}, {"SUMMARISE", true},  {"改成英文", false},
      {"Why", false},           {"Why not", true},    {"  why  ", false},
      {"这句话什么意思", true}, {"帮我看一下", true}, {"EXPLAIN it", true},
      {"翻译成英文", false},    {"", false},          {"What is this", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_question_instruction(c.text), c.expected) << c.text;
}

TEST(TranslationSegments, CoverTheRecordingWithoutGaps) {
  using Seg = TranslationSegment;
  // The flag starts as false and flips at each point, so {30, 60} in 100 marks only 30 to 60.
  // Empty stretches are dropped but still flip it: a point at 0 makes the first segment {0, 40,
  // true}, and a point at 100 adds nothing behind it.
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> points;
    std::vector<Seg> expected;
  } cases[] = {
      {100, {30, 60}, {{0, 30, false}, {30, 60, true}, {60, 100, false}}},
      {100, {0, 40}, {{0, 40, true}, {40, 100, false}}},
      {100, {}, {{0, 100, false}}},
      {0, {}, {}},
      {100, {100}, {{0, 100, false}}},
      {100, {20, 100}, {{0, 20, false}, {20, 100, true}}},
      {0, {0}, {}},
  };
  for (const auto& c : cases) {
    auto r = translation_segments(c.total, c.points);
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.total;
    EXPECT_EQ(*r, c.expected) << c.total;
  }
  // Points must strictly increase and must not pass the total. With a total of 100, the point 100
  // is still accepted above, while 101 is refused.
  const std::vector<std::uint64_t> bad[] = {{40, 40}, {120}, {60, 30}, {10, 101}};
  for (const auto& points : bad) {
    auto r = translation_segments(100, points);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid translation boundaries");
  }
}

}  // namespace
}  // namespace kiv
