// The review stages on a refined text of about 2,000 characters, and the
// hostile shapes of outside text at growing sizes (the complexity figures
// must stay near O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "core/base/utf8.hpp"
#include "core/completion/completion.hpp"
#include "core/completion/semantic.hpp"
#include "core/completion/spelling.hpp"

namespace {

using namespace kiv;

// The sentence has 47 characters of three bytes each in UTF-8, 141 bytes in all.
constexpr std::string_view kSentence =
    "我们明天上午十点在三楼会议室讨论第三季度的产品路线图，请大家提前准备好各自负责模块的进展说明。";

// About 2,000 characters of ordinary refined text.
std::string refined_text() {
  // Whole sentences are added until the count reaches 2,000, so the text is 43 copies: 2,021
  // characters or 6,063 bytes.
  std::string out;
  while (utf8::char_count(out) < 2'000) out += kSentence;
  return out;
}

const std::string kTranscript = refined_text();

// The baseline: transcript and candidate are equal and hold no list marker, spelling instruction
// or filler, so the time is that of looking without changing anything.
void BM_ReviewPlain(benchmark::State& state) {
  const std::string text = refined_text();
  for (auto _ : state) benchmark::DoNotOptimize(review_refined_text(kTranscript, text));
  // The library wants the total over the whole run, not the size of one pass, hence the product
  // with the iteration count after the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReviewPlain);

// Stage 1 acts: the model made a one-item list of the whole text.
void BM_ReviewSingleItemList(benchmark::State& state) {
  const std::string text = "1. " + refined_text() + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(review_refined_text(kTranscript, text));
}
BENCHMARK(BM_ReviewSingleItemList);

// Stage 2 acts: the spoken spelling instruction stayed in the text.
void BM_ReviewSpellingInstruction(benchmark::State& state) {
  // The instruction has to be in the transcript as well as in the text, so this benchmark can't
  // use the shared kTranscript.
  const std::string transcript = "王芳你好，前面的芳是芬芳的芳，" + refined_text();
  const std::string text = transcript;
  for (auto _ : state) benchmark::DoNotOptimize(review_refined_text(transcript, text));
}
BENCHMARK(BM_ReviewSpellingInstruction);

// Stage 3 acts: stuttered fillers throughout.
void BM_ReviewFillers(benchmark::State& state) {
  // Each round adds 7 characters of fillers and 47 of sentence, so the text gets 38 runs. Each run
  // stands at the start or after a full stop, the edge that a removable run needs.
  std::string text;
  while (utf8::char_count(text) < 2'000) text += "嗯，嗯，那个，" + std::string(kSentence);
  for (auto _ : state) benchmark::DoNotOptimize(review_refined_text(kTranscript, text));
}
BENCHMARK(BM_ReviewFillers);

void BM_SpellingEvidence(benchmark::State& state) {
  const std::string transcript = "王芳你好。前面的芳是方向的方。" + refined_text();
  for (auto _ : state) benchmark::DoNotOptimize(extract_spelling_evidence(transcript));
}
BENCHMARK(BM_SpellingEvidence);

// The transcript has no question mark and no quotation, so no early question can end the work
// before the long text has been read.
void BM_CompletionAllowed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(completion_allowed(kTranscript));
}
BENCHMARK(BM_CompletionAllowed);

// Both labelled numbers stand at the very end, behind the ordinary text. The first is split by
// blanks and should join to 13812345678, the second gives 321.
void BM_FindNumberFields(benchmark::State& state) {
  const std::string transcript = refined_text() + "我的电话号码是一三八 一二三四 五六七八，取件码是三二一。";
  for (auto _ : state) benchmark::DoNotOptimize(find_number_fields(transcript));
}
BENCHMARK(BM_FindNumberFields);

// The description of the film occurs once here. A second occurrence would make its place ambiguous
// and turn both completion benchmarks into measurements of the failing path.
const std::string kWithFilm = refined_text() + "我想看那部讲地球流浪的电影。";

void BM_ParseAnnotationOutput(benchmark::State& state) {
  // The text is pasted into the JSON unescaped, which works because kWithFilm has no double quote,
  // backslash or line break.
  const std::string answer =
      R"({"text":")" + kWithFilm +
      R"(","annotations":[{"description":"那部讲地球流浪的电影","name":"《星海》","kind":"work","mode":"replace"}]})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_annotation_output(kWithFilm, answer));
}
BENCHMARK(BM_ParseAnnotationOutput);

void BM_ReviewCompletion(benchmark::State& state) {
  // The draft is built by hand so that parsing an annotation answer isn't part of the time. Its
  // description, name and kind must agree with those in the answer below.
  const CompletionDraft draft{kWithFilm, {{"那部讲地球流浪的电影", "星海", ProposalKind::work, ProposalMode::replace}}};
  const std::string answer =
      R"({"resolutions":[{"description":"那部讲地球流浪的电影","names":["星海"],"kind":"work","unique":true,"identifying_only":true,"matches_all_clues":true}]})";
  for (auto _ : state) benchmark::DoNotOptimize(review_completion(kWithFilm, kWithFilm, draft, answer));
}
BENCHMARK(BM_ReviewCompletion);

// ---- hostile shapes, by size ----

std::string repeat(std::string_view unit, std::size_t bytes) {
  // Only whole units are added, so no character is cut and the result may exceed the wanted size
  // by up to one byte less than a unit. The unit must not be empty, or the loop would not end.
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The quotation stops the long run before it from being removed. A removal that starts again at
// each filler and reads on to the quotation, as the reference in the tests does, takes quadratic
// time on this shape.
void BM_HostileFillerRunWithQuote(benchmark::State& state) {
  const std::string text = repeat("嗯 ", static_cast<std::size_t>(state.range(0))) + "\u201C引用\u201D 嗯 嗯 我们";
  for (auto _ : state) benchmark::DoNotOptimize(review_refined_text("开会", text));
  state.SetComplexityN(state.range(0));
}
// Sizes are 16 KiB, 64 KiB, 256 KiB and 1 MiB; Complexity() fits a growth curve to the times,
// using the N set in each run.
BENCHMARK(BM_HostileFillerRunWithQuote)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

// The only match is at the end. Comparing afresh at each offset would read n/2 letters before
// failing: at 16 KiB that is about 8,192 × 8,192, or 67 million steps.
void BM_HostileDescriptionMatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = repeat("a", n) + "b";
  const std::string description = repeat("a", n / 2) + "b";
  for (auto _ : state) benchmark::DoNotOptimize(check_annotation_descriptions(text, description));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileDescriptionMatch)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

void BM_HostileUnspokenTitles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string titles;
  // The titles run from b through ab and aab up to 299 letters a and a b, then start again. Each
  // occurs in the transcript only at its very end, after a long stretch of partial matches.
  for (int i = 0; titles.size() < n; ++i) titles += "《" + std::string(static_cast<std::size_t>(i % 300), 'a') + "b》";
  const std::string transcript = repeat("a", n) + "b";
  const std::string answer = R"({"text":")" + titles + R"(","annotations":[]})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_annotation_output(transcript, answer));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileUnspokenTitles)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

void BM_HostileRepeatedKeys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string answer = "{";
  for (int i = 0; answer.size() < n; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\":0,";
    // Each key is written twice and the number of different keys grows with n, so a duplicate
    // check that walks a plain list would show up as quadratic.
    answer += key + key;
  }
  answer += R"("text":"x","annotations":[]})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_annotation_output("x", answer));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileRepeatedKeys)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

// One unit is 10 bytes, so 16 KiB holds 1,639 labels with a one-digit number each. Replacing each
// number in place would move the rest of the text every time.
void BM_HostileNumberLabels(benchmark::State& state) {
  const std::string text = repeat("电话一 ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(find_number_fields(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileNumberLabels)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity();

}  // namespace

BENCHMARK_MAIN();
