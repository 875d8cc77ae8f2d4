/*
 * Checks the trace helpers through real files in a fresh test folder, and the folder lookup
 * through a table of argument lists. The file tests compare exact bytes or parse every line back,
 * so lost, mixed or wrongly escaped output shows up.
 */
#include "context/stage_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_dir.hpp"

namespace kiv {
namespace {

// Binary mode keeps line feeds as written. A file that cannot be opened reads as empty text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DiagnosticDirectory, GateAndLexicalParent) {
  struct Case {
    ArgumentList args;
    std::string answer;
    std::string error;
  };
  // An empty error marks a case that must succeed, because an empty answer is itself valid:
  // "out.json" has the working folder as its parent. In the last case one "--verify-ui" serves
  // both as the switch and as the output path.
  const std::vector<Case> cases = {
      {{"kiv", "--smoke-test", "/tmp/out.json"}, "", "Diagnostic only"},
      {{"kiv", "--verify-ui"}, "", "Missing diagnostic path"},
      {{"kiv", "--verify-ui", "--smoke-test"}, "", "Missing diagnostic path"},
      {{"kiv", "--verify-ui", "--smoke-test", "out.json"}, "", ""},
      {{"kiv", "--verify-ui", "--smoke-test", "a/b/"}, "a", ""},
      {{"kiv", "--verify-ui", "--smoke-test", "a//b"}, "a", ""},
      {{"kiv", "--verify-ui", "--smoke-test", "/tmp/x/out.json"}, "/tmp/x", ""},
      {{"kiv", "--verify-ui", "--smoke-test", "/out.json"}, "/", ""},
      {{"kiv", "--verify-ui", "--smoke-test", ""}, "", "Invalid path"},
      {{"kiv", "--verify-ui", "--smoke-test", "/"}, "", "Invalid path"},
      {{"kiv", "--verify-ui", "--smoke-test", "//"}, "", "Invalid path"},
      {{"kiv", "--verify-ui", "--smoke-test", "first/a.json", "--smoke-test", "second/b.json"}, "first", ""},
      {{"kiv", "--verify-ui", "--smoke-test", "--verify-ui"}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = diagnostic_directory(c.args);
    if (c.error.empty()) {
      // The message is evaluated only when the assertion fails, so error() is not read from a
      // successful result.
      ASSERT_TRUE(r.has_value()) << c.args.back() << ": " << r.error();
      EXPECT_EQ(*r, c.answer) << c.args.back();
    } else {
      ASSERT_FALSE(r.has_value()) << c.args.back();
      EXPECT_EQ(r.error(), c.error) << c.args.back();
    }
  }
}

TEST(StageTrace, OneEscapedLinePerStageAppendedToTheFirstOutput) {
  auto dir = testing::fresh_test_dir();
  auto out = (dir / "report.json").string();
  // The option is given twice to show that the first value wins and the second file is never
  // created.
  ArgumentList args{"kiv", "--smoke-test", out, "--smoke-test", (dir / "other.json").string()};
  append_stage_trace(args, "init-start");
  // The quote, backslash, line feed and control character must come out escaped, or the stage
  // would spread over two lines; the Chinese text stays as it is.
  append_stage_trace(args, "say \"hi\"\\\n\x01 中文");
  // An option without a value counts as absent, so neither this call nor the next adds a line.
  append_stage_trace({"kiv", "--smoke-test"}, "dropped");
  append_stage_trace({"kiv"}, "dropped");
  EXPECT_EQ(read_all(out + ".trace"),
            "{\"stage\":\"init-start\"}\n{\"stage\":\"say \\\"hi\\\"\\\\\\n\\u0001 中文\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json.trace"));
  // A folder that does not exist: nothing written, nothing thrown.
  append_stage_trace({"kiv", "--smoke-test", (dir / "none" / "r.json").string()}, "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// The list is a log and not a map: a repeated name adds a second entry and leaves the first result
// in place.
TEST(ProbeChecks, AppendInOrderEvenWhenRepeated) {
  json::Value checks = json::Value::array();
  push_probe_check(checks, "a_ready", true);
  push_probe_check(checks, "a_ready", false);
  EXPECT_EQ(json::write(checks), R"([{"name":"a_ready","passed":true},{"name":"a_ready","passed":false}])");
}

TEST(StageTraceConcurrent, LinesFromManyThreadsNeverMix) {
  auto dir = testing::fresh_test_dir();
  auto out = (dir / "report.json").string();
  ArgumentList args{"kiv", "--smoke-test", out};
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make overlapping writes likelier to show if a line were written in pieces.
  const std::string payload(3000, 'x');
  {
    // The jthread destructors join at the end of this block, so the file is complete before it is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) append_stage_trace(args, std::to_string(t) + ":" + payload);
      });
    }
  }
  std::istringstream lines(read_all(out + ".trace"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto parsed = json::parse(line);
    // Mixed lines would break the JSON here or the payload check below; a lost line would leave
    // the count under 8 * 200 = 1600.
    ASSERT_TRUE(parsed.has_value()) << line.substr(0, 80);
    EXPECT_TRUE((*parsed)["stage"].get<std::string>().ends_with(payload));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kiv
