// The store's hot paths: the bootstrap snapshot's history listing (prune by
// age, list the 200 newest rows, parse each record, build its JSON value,
// load the settings) and storing a result with its prune.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/database.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"
#include "testing/bench_folder.hpp"

namespace kiv {
namespace {

// A benchmark's own store folder.
class Folder : public testing::BenchFolder {
 public:
  Folder() : BenchFolder("kiv-store-bench") {}
};

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A result of typical size: a few hundred characters of mixed text and one
// refinement diagnostic.
ResultRecord typical_result() {
  ResultRecord r;
  r.created = now();
  r.scene = Scene::tasks;
  r.layout = Layout::numbered;
  r.revision = 4;
  for (int i = 0; i < 12; ++i) r.original += "明天上午十点和 Alex 开会讨论 release 计划，然后 ";
  r.text = r.original;
  r.risks = {"numbers_require_review"};
  r.app = "Text Editor";
  RefinementDiagnostic d;
  d.route = "custom_chat";
  d.model = "gpt-4o-mini";
  d.protocol = "openai_chat";
  d.semantic_effective = true;
  d.completion_requested = true;
  d.first_issues = {"numbered_layout_missing"};
  d.completion_review = "not_needed";
  r.refinement = {d};
  return r;
}

Database open_with_results(const Folder& folder, int count) {
  auto db = open_store(folder.path);
  if (!db) std::abort();
  const ResultRecord r = typical_result();
  for (int i = 0; i < count; ++i) {
    if (!insert_result(*db, r)) std::abort();
  }
  Settings s = default_settings();
  s.dictionary.assign(100, "术语 Term");
  if (!store_settings(*db, s)) std::abort();
  return std::move(*db);
}

void BM_BootstrapHistory(benchmark::State& state) {
  Folder folder;
  Database db = open_with_results(folder, 200);
  for (auto _ : state) {
    if (!expire_results(db)) state.SkipWithError("expire failed");
    auto list = list_recent_results(db);
    if (!list || list->size() != 200) state.SkipWithError("listing failed");
    json::Value history = json::Value::array();
    for (const auto& r : *list) history.push_back(result_record_to_json_value(r));
    json::Value settings = settings_to_json_value(load_settings(db));
    benchmark::DoNotOptimize(history);
    benchmark::DoNotOptimize(settings);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_BootstrapHistory)->Unit(benchmark::kMillisecond);

void BM_ListAndParse200(benchmark::State& state) {
  Folder folder;
  Database db = open_with_results(folder, 200);
  for (auto _ : state) {
    auto list = list_recent_results(db);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ListAndParse200)->Unit(benchmark::kMicrosecond);

// Storing a result into a full history: insert, rewrite with its id and
// prune the oldest row, in one transaction (with the engine's default
// durable commit).
void BM_InsertResultIntoFullHistory(benchmark::State& state) {
  Folder folder;
  Database db = open_with_results(folder, 200);
  const ResultRecord r = typical_result();
  for (auto _ : state) {
    auto stored = insert_result(db, r);
    if (!stored) state.SkipWithError("insert failed");
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_InsertResultIntoFullHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
