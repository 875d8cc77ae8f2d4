// The input self-test for real: the program in its input-probe mode, started
// in the environment the user's desktop gives it, runs the fixture page
// against its own delivery layer and leaves its report and trace behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "probes/testing/program_run.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) { return testing::read_file(path); }

// Starts the program with `args` in folders of its own and waits (up to
// 3 minutes) for the fixture page's report; the program is then stopped.
std::string run_probe(const fs::path& root, const std::vector<std::string>& args) {
  testing::ProgramRun program(root, args);
  if (!program.started()) return {};
  const fs::path report = root / "report.json";
  std::string text;
  // The report is written whole; a complete object ends with its brace.
  program.wait_until(
      [&] {
        text = read_all(report);
        return !text.empty() && text.back() == '}' && json::parse(text).has_value();
      },
      std::chrono::seconds(180));
  return text;
}

// Whether the report failed on `name` and nothing else.
bool only_failure_is(const json::Value& report, std::string_view name) {
  if (!report.contains("checks") || !report["checks"].is_array()) return false;
  int failed = 0;
  bool named = false;
  for (const auto& check : report["checks"]) {
    if (!check.is_object() || check.value("passed", true)) continue;
    ++failed;
    named = check.value("name", std::string()) == name;
  }
  return failed == 1 && named;
}

TEST(InputProbeScreen, FixturePagesReportSortedEvidenceWithoutTheirTexts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  ASSERT_EQ(testing::engine_overrides(), std::vector<std::string>{}) << "the program runs as the user starts it";
  struct Case {
    std::string kind;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"base", {}},
      {"unicode", {"--windows-unicode-preview"}},
      {"paste", {"--windows-paste-preview"}},
  };
  const fs::path dir = testing::fresh_test_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path root = dir / c.kind;
    std::vector<std::string> args = {"--windows-input-probe", "--smoke-test", (root / "report.json").string(),
                                     "--windows-input-report", (root / "input.jsonl").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::string text = run_probe(root, args);
    auto report = json::parse(text);
    // Typing into the fixture page and reading it back has 1.5 s; a heavily
    // loaded machine now and then takes longer, and the probe then reports
    // an unconfirmed receipt. That alone is run once more and reported.
    if (report && report->is_object() && only_failure_is(*report, "deliver_verified") &&
        read_all(root / "report.json.trace").find("unicode_receipt_timeout") != std::string::npos) {
      std::cerr << c.kind << ": the receipt timed out, once more; the first report:\n" << text << std::endl;
      root = dir / (c.kind + "-again");
      args[2] = (root / "report.json").string();
      args[4] = (root / "input.jsonl").string();
      text = run_probe(root, args);
      report = json::parse(text);
    }
    ASSERT_TRUE(report) << read_all(root / "kiv.log");
    // The fixture's cover window joins the running web process: no page's
    // process ends on the way.
    EXPECT_EQ(testing::web_process_ends(root / "report.json.trace"), std::vector<std::string>{});
    // Indented, keys in byte order, no final line feed.
    EXPECT_EQ(text, json::write_pretty(*report));
    EXPECT_EQ((*report)["kind"], c.kind);
    EXPECT_EQ((*report)["audio_captured"], false);
    EXPECT_EQ((*report)["models_contacted"], false);
    ASSERT_TRUE((*report)["passed"].is_boolean());
    ASSERT_TRUE((*report)["checks"].is_array());
    ASSERT_FALSE((*report)["checks"].empty());
    for (const auto& check : (*report)["checks"]) {
      EXPECT_EQ(check.size(), 2u);
      EXPECT_TRUE(check["name"].is_string());
      EXPECT_TRUE(check["passed"].is_boolean());
    }
    // Every check of the fixture holds, the refusals among them.
    for (const auto& check : (*report)["checks"])
      EXPECT_EQ(check["passed"], true) << check["name"].get<std::string>() << "\n" << text;
    EXPECT_EQ((*report)["passed"], true) << text;
    if (c.kind == "paste") {
      EXPECT_TRUE(report->contains("clipboard_contract"));
    }
    // Every trace line is compact JSON with sorted keys, and none carries a
    // text the fixtures typed or put on the clipboard.
    // The preview modes copy the delivery details to the input-probe
    // report, which may stay empty when no detail arose.
    std::size_t lines = 0;
    for (const char* file : {"report.json.trace", "input.jsonl"}) {
      std::ifstream trace(root / file);
      for (std::string line; std::getline(trace, line);) {
        if (std::string_view(file) == "report.json.trace") ++lines;
        auto value = json::parse(line);
        ASSERT_TRUE(value) << line;
        EXPECT_EQ(line, json::write(*value));
        for (std::string_view secret : {"Kiv fixture", "不透明", "Kiv synthetic", "中文输入", "Crème"})
          EXPECT_EQ(line.find(secret), std::string::npos) << file << ": " << line;
      }
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(read_all(root / "report.json").find("不透明"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
