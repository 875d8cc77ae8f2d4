// Outside text (transcripts, model answers) can be long, repetitive, deeply
// nested or crafted. Every entry point must answer, without crashing, on
// such input; the benchmarks show that the work stays near-linear.
#include <gtest/gtest.h>

#include "core/completion/completion.hpp"
#include "core/completion/semantic.hpp"
#include "core/completion/spelling.hpp"

namespace kiv {
namespace {

// This counts bytes, not characters: filled with a three-byte character it gives 66,667 of them.
constexpr std::size_t kLarge = 200'000;

std::string repeat(std::string_view unit, std::size_t bytes = kLarge) {
  std::string out;
  // The last unit may run past the wanted size, so room for one more unit avoids a reallocation.
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// Repeats by count where repeat() goes by size. Expected texts need this, because 一 has three
// bytes and 1 has one, so equal sizes would mean different numbers of units.
std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Huge texts are compared without printing them.
#define EXPECT_SAME_TEXT(a, b) EXPECT_TRUE((a) == (b)) << "texts differ"

TEST(SemanticHostile, ReviewOfLongTexts) {
  const std::string plain = repeat("我们明天开会讨论方案");
  EXPECT_SAME_TEXT(review_refined_text(plain, plain), plain);
  // A long run of fillers whose quotation at the end keeps all but the last two.
  const std::string run = times("嗯 ", 50'000) + "\u201C引用\u201D 嗯 嗯 我们";
  // The blank after the quotation stays, since the removed range starts at the filler and not at
  // the separator before it.
  EXPECT_SAME_TEXT(review_refined_text("开会", run), times("嗯 ", 50'000) + "\u201C引用\u201D 我们");
  const std::string stutter = repeat("嗯，");
  // All 33,334 fillers form a single run that reaches the end of the text, so nothing is left.
  EXPECT_EQ(review_refined_text("开会", stutter), "");
  const std::string lines = "1. " + repeat("很长的一项") + "\n" + repeat("\n", 50'000);
  // The marker goes, and the final line break opens no line of its own.
  EXPECT_EQ(review_refined_text("开会", lines).size(), lines.size() - 4);
  // The greeting comes thousands of times, and an instruction is removed only when the transcript
  // greets once, so the text must come back unchanged.
  const std::string spelled = repeat("王芳你好，前面的芳是芬芳的芳，");
  EXPECT_SAME_TEXT(review_refined_text(spelled, spelled), spelled);
  // A quotation that is opened and not closed protects everything after it, even a run of fillers.
  const std::string unclosed = "\u201C" + repeat("嗯，");
  EXPECT_SAME_TEXT(review_refined_text("开会", unclosed), unclosed);
}

TEST(SemanticHostile, GateAndNumbersOnLongTexts) {
  EXPECT_TRUE(completion_allowed(repeat("帮我写一封很长的邮件")));
  // The question mark is the last byte, so the gate must read to the end whatever the length.
  EXPECT_FALSE(completion_allowed(repeat("帮我写一封很长的邮件") + "?"));
  const std::string labels = repeat("电话");
  EXPECT_SAME_TEXT(find_number_fields(labels), labels);
  // The blank after each digit stays, because a label follows it and not another digit.
  EXPECT_SAME_TEXT(find_number_fields(times("电话一 ", 30'000)), times("电话1 ", 30'000));
  // All 40,000 digits belong to one number. Gaps between digits vanish, but the last one has no
  // digit behind it and is kept.
  EXPECT_SAME_TEXT(find_number_fields("电话" + times("一 - ", 40'000)), "电话" + times("1", 40'000) + " - ");
  const std::string gaps = "电话" + repeat(" ") + "x";
  EXPECT_SAME_TEXT(find_number_fields(gaps), gaps);
}

TEST(SemanticHostile, DescriptionMatchingOnRepetitiveTexts) {
  const std::string text = repeat("哈");
  // A description of 33,334 characters fits the text of 66,667 at 33,334 overlapping places, and
  // overlapping matches count as repeated.
  auto r = check_annotation_descriptions(text, repeat("哈", kLarge / 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "annotation_description_not_unique");
  const std::string ab = repeat("a") + "b";
  // The match begins at byte 100,000 and ends with the text; each earlier offset fails only at the
  // final b.
  r = check_annotation_descriptions(ab, repeat("a", kLarge / 2) + "b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, ab.size());
  // Without its separators the description is empty, which is reported as not preserved, not as a
  // match everywhere.
  r = check_annotation_descriptions(repeat("，。 "), repeat("，"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "annotation_description_not_preserved");
}

TEST(SemanticHostile, CompletionAnswers) {
  const std::string t = "我想看那部讲地球流浪的电影";
  // ASSERT_FALSE leaves only this lambda when it fails, so the remaining inputs are still tried.
  auto expect_invalid = [&](const std::string& output) {
    auto d = parse_annotation_output(t, output);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "invalid_annotation_output");
  };
  // Parsing this by unbounded recursion would use up the stack; the answer must be an ordinary
  // error.
  expect_invalid(std::string(100'000, '[') + std::string(100'000, ']'));
  expect_invalid(R"({"text":"x","annotations":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  expect_invalid(std::string(100'000, '{'));
  // A huge list of proposals, and thousands of repeated keys.
  std::string list = R"({"text":"我想看那部讲地球流浪的电影","annotations":[)";
  // All 20,001 proposals are well formed, yet the whole answer is refused, not shortened to an
  // acceptable number.
  for (int i = 0; i < 20'000; ++i) list += R"({"description":"那部讲地球流浪的电影","name":"星海","kind":"work"},)";
  list += R"({"description":"那部讲地球流浪的电影","name":"星海","kind":"work"}]})";
  expect_invalid(list);
  std::string keys = "{";
  for (int i = 0; i < 20'000; ++i) keys += "\"k" + std::to_string(i) + "\":0,\"k" + std::to_string(i) + "\":0,";
  keys += R"("text":"x","annotations":[]})";
  expect_invalid(keys);
  std::string nested = R"({"text":"x","annotations":[)";
  // The repeated key sits inside each list element here, so checking the outermost object alone
  // would not find it.
  for (int i = 0; i < 20'000; ++i) nested += R"({"a":1,"a":1},)";
  nested += "{}]}";
  expect_invalid(nested);

  // Thousands of titles, each spoken, then each one not.
  const std::string spoken = repeat("《流浪》");
  auto d = parse_annotation_output("流浪" + t, R"({"text":")" + spoken + R"(","annotations":[]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_SAME_TEXT(d->text, spoken);
  std::string titles;
  for (int i = 0; titles.size() < kLarge; ++i)
    titles += "《" + std::string(static_cast<std::size_t>(i % 300), 'a') + "b》";
  // Each title is an ending of this transcript, from b up to 299 letters a and a b, so a search
  // meets long partial matches before it succeeds.
  const std::string aaab = repeat("a") + "b";
  d = parse_annotation_output(aaab, R"({"text":")" + titles + R"(","annotations":[]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_SAME_TEXT(d->text, titles);

  // The longest draft that may pass: 32 long descriptions in a long text.
  std::string text;
  std::string proposals;
  for (int i = 0; i < 32; ++i) {
    // The number makes each description unique. Without it the same 5,010 bytes would occur 32
    // times in the text and no proposal could be placed.
    const std::string description = "第" + std::to_string(i) + "段" + repeat("很长的描述", 5'000);
    text += description + "。";
    proposals += std::string(i ? "," : "") + R"({"description":")" + description + R"(","name":"星海","kind":"term"})";
  }
  d = parse_annotation_output(text, R"({"text":")" + text + R"(","annotations":[)" + proposals + "]}");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->annotations.size(), 32u);
}

TEST(SemanticHostile, TitleInstructionsRepeated) {
  const std::string phrase = "保留这段描述，在后面加上片名";
  const std::string text = repeat(phrase + "。");
  EXPECT_EQ(strip_title_instructions(phrase, text), "");
  // Each instruction goes together with the comma before it and the semicolon after it, and one
  // full stop takes their place, so 5,000 of them leave 5,000 full stops.
  const std::string commas = "开头" + times("，" + phrase + "；", 5'000);
  EXPECT_SAME_TEXT(strip_title_instructions(phrase, commas), "开头" + times("。", 5'000));
}

TEST(SemanticHostile, VerifierAnswers) {
  const CompletionDraft draft{"我想看那部电影", {{"那部电影", "星海", ProposalKind::work, ProposalMode::annotate}}};
  auto expect_error = [&](const std::string& output, std::string_view code) {
    auto r = review_completion(draft.text, draft.text, draft, output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), code);
  };
  expect_error(R"({"resolutions":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
               "invalid_completion_review");
  std::string many = R"({"resolutions":[)";
  // The draft has one proposal and the answer 20,001 resolutions. The JSON is well formed, so the
  // error is the one for a review that doesn't cover the draft, not the one for an invalid answer.
  for (int i = 0; i < 20'000; ++i) {
    many += R"({"description":"那部电影","names":["星海"],"kind":"work","unique":true,"identifying_only":true},)";
  }
  many += R"({"description":"那部电影","names":["星海"],"kind":"work","unique":true,"identifying_only":true}]})";
  expect_error(many, "completion_review_incomplete");
  std::string names = R"({"resolutions":[{"description":"那部电影","names":[)";
  // Here the excess is within one resolution: 50,001 names make the answer itself invalid.
  for (int i = 0; i < 50'000; ++i) names += R"("星海",)";
  names += R"("星海"],"kind":"work","unique":true,"identifying_only":true}]})";
  expect_error(names, "invalid_completion_review");
}

// Without punctuation the whole text is one sentence with 19,048 occurrences of 前面的. Trying each
// of them with each later 的 would be quadratic.
TEST(SpellingEvidenceHostile, NoPunctuationAtAll) {
  // One sentence: the pointed part is the first 前面的, the explanation the last 的.
  EXPECT_EQ(extract_spelling_evidence(repeat("前面的前面的是")).size(), 1u);
  EXPECT_EQ(extract_spelling_evidence(repeat("你好")).size(), 0u);
}

}  // namespace
}  // namespace kiv
