// The text engine on one long dictation: classification, prompt assembly and
// the output checks on a 2,000-character transcript.
#include <benchmark/benchmark.h>

#include "core/base/text_ops.hpp"
#include "core/base/utf8.hpp"
#include "core/profile/profile.hpp"
#include "core/writing/writing.hpp"

namespace {

// Appends whole copies until there are at least `chars` characters, then cuts the excess, so the
// text may end inside a sentence. The loop counts characters because a Chinese character here
// takes three bytes in UTF-8, and size() would end it too early.
std::string transcript_of(std::size_t chars) {
  const std::string piece =
      "先检查日志，然后更新配置版本2.4.1，最后发结果给小林。他说“明天见”，周三下午三点开会，预算30元。"
      "目前开发机上的System D服务测试正常，线上还没验证，日志里有Time Out报错，可能是网络问题。";
  std::string text;
  while (kiv::utf8::char_count(text) < chars) text += piece;
  return kiv::take_chars(text, chars);
}

// Members are initialized in the order of declaration. `refined` copies `transcript`, so it has to
// stay below it.
struct Fixture {
  std::string transcript = transcript_of(2000);
  std::string refined = transcript + "\n1. 检查日志。\n2. 更新配置。\n3. 发结果。";
  std::vector<std::string> dictionary{"Kiv", "systemd", "苏雯", "小林"};
  kiv::Profile profile;
};

// Built on the first call and then shared. Each benchmark calls this before its timed loop, which
// keeps the construction out of the measurement.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_PlanWriting(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::plan_writing(f.transcript, "Editor app.editor", {}, f.profile));
}
BENCHMARK(BM_PlanWriting);

// The plan is made once outside the loop, so only the two prompt builds are timed.
void BM_DictationPrompt(benchmark::State& state) {
  const auto& f = fixture();
  const auto plan = kiv::plan_writing(f.transcript, "", {}, f.profile);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::build_dictation_prompt(plan, f.dictionary, std::nullopt, false, true));
    benchmark::DoNotOptimize(kiv::build_compact_prompt(plan, std::nullopt));
  }
}
BENCHMARK(BM_DictationPrompt);

void BM_OutputChecks(benchmark::State& state) {
  const auto& f = fixture();
  const auto plan = kiv::plan_writing(f.transcript, "", {}, f.profile);
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a call whose result is not used.
    benchmark::DoNotOptimize(kiv::check_layout(plan, f.transcript, f.refined));
    benchmark::DoNotOptimize(kiv::review_constraints(f.transcript, f.refined));
  }
}
BENCHMARK(BM_OutputChecks);

// One dictation's whole share of the engine.
void BM_Dictation(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // Planning is inside the loop here, so one iteration covers the plan, both prompts and both
    // checks.
    const auto plan = kiv::plan_writing(f.transcript, "Editor app.editor", {}, f.profile);
    benchmark::DoNotOptimize(kiv::build_dictation_prompt(plan, f.dictionary, std::nullopt, false, true));
    benchmark::DoNotOptimize(kiv::build_compact_prompt(plan, std::nullopt));
    benchmark::DoNotOptimize(kiv::check_layout(plan, f.transcript, f.refined));
    benchmark::DoNotOptimize(kiv::review_constraints(f.transcript, f.refined));
  }
}
BENCHMARK(BM_Dictation);

}  // namespace

BENCHMARK_MAIN();
