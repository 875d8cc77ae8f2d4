// The refinement's output checks on the shapes a hostile model service can
// answer, from 1 KiB to 1 MiB. Each shape runs twice: "answer" grows the
// answer against a transcript of the same shape held at 4 KiB (what a
// refinement service controls; at 512 KiB it must stay within 10 ms), "both"
// grows transcript and answer together (what a transcription service joins
// in). Every family must stay near O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "models/output_checks.hpp"

namespace kiv {
namespace {

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The transcript's size for a family: a fixed 4 KiB, or the answer's (0).
constexpr std::size_t kAnswerOnly = 4 << 10;
constexpr std::size_t kBoth = 0;

std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }
std::size_t transcript_size(const benchmark::State& state, std::size_t fixed) {
  return fixed == kBoth ? size_of(state) : fixed;
}

void run(benchmark::State& state, std::string transcript, const std::string& answer) {
  RefinementRequest request;
  request.transcript = std::move(transcript);
  for (auto _ : state) benchmark::DoNotOptimize(check_refined_output(request, answer, true, true));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Ordinary dictation: sentences with a title, a company name and a clause.
void BM_OrdinaryText(benchmark::State& state, std::size_t fixed) {
  const std::string_view sentence = "这家公司叫 OpenAI，我们明天上午十点在三楼会议室讨论《三体》那本小说的读后感。";
  run(state, repeat(sentence, transcript_size(state, fixed)), repeat(sentence, size_of(state)));
}

// Lone closing title marks: each used to rescan the clause for an opening one.
void BM_LoneClosingTitleMarks(benchmark::State& state, std::size_t fixed) {
  run(state, repeat("》", transcript_size(state, fixed)), repeat("》", size_of(state)));
}

// Latin identifiers of growing length against an answer of one letter: each
// used to be searched for on its own.
void BM_IdentifiersAgainstOneLetter(benchmark::State& state, std::size_t fixed) {
  std::string transcript = "这家公司叫";
  for (std::size_t i = 0; transcript.size() < transcript_size(state, fixed); ++i) {
    transcript += " A" + std::string(i % 300, 'a') + "b";
  }
  run(state, transcript, repeat("a", size_of(state)));
}

// Middle dots: each removal used to move the rest of the text.
void BM_MiddleDots(benchmark::State& state, std::size_t fixed) {
  run(state, repeat("·", transcript_size(state, fixed)), repeat("·", size_of(state)));
}

// Many dotted names against a transcript without them.
void BM_DottedNames(benchmark::State& state, std::size_t fixed) {
  std::string answer;
  for (std::size_t i = 0; answer.size() < size_of(state); ++i) answer += std::string(i % 300, 'a') + "·b，";
  run(state, repeat("a", transcript_size(state, fixed)), answer);
}

// Many titles that almost occur in the transcript.
void BM_UnspokenTitles(benchmark::State& state, std::size_t fixed) {
  std::string answer;
  for (std::size_t i = 0; answer.size() < size_of(state); ++i) answer += "《" + std::string(i % 300, 'a') + "b》";
  run(state, repeat("a", transcript_size(state, fixed)), answer);
}

// Many described works, each to be found in a long answer.
void BM_DescribedWorks(benchmark::State& state, std::size_t fixed) {
  const std::string transcript = repeat("帮我记一下那本讲宇宙文明的小说，", transcript_size(state, fixed));
  run(state, transcript, repeat("已记录。", size_of(state)));
}

// Verbatim quotations followed by a long run of marks, and quotations that
// almost occur in the answer.
void BM_QuotationsAndMarks(benchmark::State& state, std::size_t fixed) {
  const std::size_t n = transcript_size(state, fixed);
  std::string transcript = "原样";
  for (std::size_t i = 0; transcript.size() < n / 2; ++i) {
    transcript += "\u201C" + std::string(i % 300, 'a') + "b\u201D";
  }
  transcript += repeat("!", n / 2);
  run(state, transcript, repeat("a", size_of(state)));
}

#define KIV_SIZES RangeMultiplier(2)->Range(1 << 10, 1 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(BM_OrdinaryText, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_OrdinaryText, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_LoneClosingTitleMarks, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_LoneClosingTitleMarks, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_IdentifiersAgainstOneLetter, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_IdentifiersAgainstOneLetter, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_MiddleDots, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_MiddleDots, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_DottedNames, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_DottedNames, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_UnspokenTitles, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_UnspokenTitles, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_DescribedWorks, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_DescribedWorks, both, kBoth)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_QuotationsAndMarks, answer, kAnswerOnly)->KIV_SIZES;
BENCHMARK_CAPTURE(BM_QuotationsAndMarks, both, kBoth)->KIV_SIZES;

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
