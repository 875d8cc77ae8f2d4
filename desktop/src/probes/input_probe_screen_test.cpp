// The input self-test for real: the program in its input-probe mode runs the
// fixture page against its own delivery layer and leaves its report and
// trace behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "testing/test_dir.hpp"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the program with `args` in folders of its own and waits (up to
// 3 minutes) for the fixture page's report; the program is then stopped.
std::string run_probe(const fs::path& root, const std::vector<std::string>& args) {
  for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(root / d);
  // The instance socket lives in the runtime folder: keep its path short.
  std::string run = "/tmp/kiv-probe-XXXXXX";
  if (!::mkdtemp(run.data())) return {};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"},
  };
  for (const auto& [name, folder] : folders) env[name] = (root / folder).string();
  env["XDG_RUNTIME_DIR"] = run;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::string program = (fs::path(KIV_BINARY_DIR) / "desktop" / "kiv").string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root / "kiv.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  const fs::path report = root / "report.json";
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    text = read_all(report);
    // The report is written whole; a complete object ends with its brace.
    if (!text.empty() && text.back() == '}' && json::parse(text)) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  std::error_code ec;
  fs::remove_all(run, ec);
  return text;
}

TEST(InputProbeScreen, FixturePagesReportSortedEvidenceWithoutTheirTexts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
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
    const fs::path root = dir / c.kind;
    std::vector<std::string> args = {"--windows-input-probe", "--smoke-test", (root / "report.json").string(),
                                     "--windows-input-report", (root / "input.jsonl").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const std::string text = run_probe(root, args);
    auto report = json::parse(text);
    ASSERT_TRUE(report) << read_all(root / "kiv.log");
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
