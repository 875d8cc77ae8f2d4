// Index build and search of the correction matcher on the largest book the
// rules allow (2000 groups, 10,000 aliases) and a 2 KB result text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/base/aho_corasick.hpp"
#include "core/base/utf8.hpp"
#include "core/corrections/corrections.hpp"

namespace kiv::corrections {
namespace {

const char* const kLatin[] = {"git",  "hub",  "kiv",  "data", "base", "cloud", "net",  "work", "flow", "sync",
                              "view", "port", "link", "mail", "doc",  "test",  "code", "file", "map",  "lab"};
const char* const kHan[] = {"数据", "网络", "文件", "同步", "服务", "模型", "测试", "代码", "云端", "系统",
                            "接口", "配置", "用户", "会议", "项目", "报告", "客户", "产品", "市场", "计划"};

std::string word(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 19);
  return (rng() & 1u) ? kLatin[pick(rng)] : kHan[pick(rng)];
}

// Base-26 tag that makes every alias unique.
std::string tag(std::size_t n) {
  std::string out;
  do {
    out.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n);
  return out;
}

// `chars_per_alias` 0: short, realistic aliases (two or three words); else
// aliases padded to that many characters.
Book generated_book(std::size_t chars_per_alias) {
  std::mt19937 rng(42);
  Book book;
  for (std::size_t g = 0; g < kMaxGroups; ++g) {
    Group group{"Phrase " + tag(g), true, {}};
    for (std::size_t a = 0; a < kMaxAliases / kMaxGroups; ++a) {
      const std::string unique = tag(g * 5 + a);
      std::string w = word(rng) + " " + word(rng) + unique;
      if (chars_per_alias) {
        w = unique + "-";
        while (utf8::char_count(w) < chars_per_alias) w += word(rng);
        w = std::string(utf8::take_chars(w, chars_per_alias));
      }
      group.aliases.push_back({w, true});
    }
    book.groups.push_back(std::move(group));
  }
  return book;
}

// About 2 KB of mixed text that holds a dozen aliases of the book.
std::string result_text(const Book& book) {
  std::mt19937 rng(7);
  std::string text;
  std::size_t n = 0;
  while (text.size() < 2048) {
    if (++n % 12 == 0) {
      const auto& g = book.groups[rng() % book.groups.size()];
      text += g.aliases[rng() % g.aliases.size()].wrong;
    } else {
      text += word(rng);
    }
    text += (n % 7 == 0) ? "，" : " ";
  }
  return text;
}

void BM_BuildIndex(benchmark::State& state) {
  const Book book = generated_book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto index = build_correction_index(book);
    benchmark::DoNotOptimize(index);
  }
  auto index = build_correction_index(book);
  state.counters["patterns"] = static_cast<double>(index->replacements.size());
  state.counters["nodes"] = static_cast<double>(index->matcher->node_count());
  state.counters["MiB"] = static_cast<double>(index->matcher->memory_bytes()) / (1 << 20);
}
BENCHMARK(BM_BuildIndex)->Arg(0)->Arg(160)->Unit(benchmark::kMillisecond);

void BM_FindCorrections(benchmark::State& state) {
  const Book book = generated_book(static_cast<std::size_t>(state.range(0)));
  const auto index = build_correction_index(book);
  const std::string text = result_text(book);
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = find_corrections(*index, text, "");
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["suggestions"] = static_cast<double>(found);
}
BENCHMARK(BM_FindCorrections)->Arg(0)->Arg(160)->Unit(benchmark::kMicrosecond);

// A long answer (512 KiB) full of near-misses for the protected spans:
// "@" without a domain, lone slashes and backquotes, unclosed fences.
void BM_FindCorrectionsLongText(benchmark::State& state) {
  const Book book = generated_book(0);
  const auto index = build_correction_index(book);
  std::string text;
  std::mt19937 rng(3);
  const char* const kNoise[] = {"user@host", "a/b", "`x", "www", "http:", "C:", "~", "```", "a.b@c.d", "中文"};
  while (text.size() < 512 * 1024) {
    text += (rng() % 3 == 0) ? kNoise[rng() % 10] : word(rng);
    text += (rng() % 5 == 0) ? "\n" : " ";
  }
  for (auto _ : state) {
    auto r = find_corrections(*index, text, "");
    benchmark::DoNotOptimize(r);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FindCorrectionsLongText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::corrections

BENCHMARK_MAIN();
