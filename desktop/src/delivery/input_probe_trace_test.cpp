/*
 * Checks which file a detail line reaches in each mode, by running a table of argument lists and
 * comparing the full contents of both possible outputs.
 */
#include "delivery/input_probe_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/test_dir.hpp"

namespace kiv {
namespace {

// A file that does not exist reads as an empty string, which is how the test sees that nothing was
// written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InputProbeTrace, WritesWhereTheModeSays) {
  const auto dir = testing::fresh_test_dir();
  const std::string smoke = (dir / "report.json").string();
  const std::string report = (dir / "input.jsonl").string();
  struct Case {
    ArgumentList args;
    bool live;
    bool to_trace;
    bool to_report;
  };
  // The second row combines probe and preview, so both files get the line. The last gives
  // --smoke-test no path, so neither does.
  const Case cases[] = {
      {{"kiv", "--windows-input-probe", "--smoke-test", smoke, "--windows-input-report", report}, false, true, false},
      {{"kiv", "--windows-input-probe", "--windows-unicode-preview", "--smoke-test", smoke, "--windows-input-report",
        report},
       true,
       true,
       true},
      {{"kiv", "--windows-paste-preview", "--windows-input-probe", "--smoke-test", smoke}, true, true, false},
      {{"kiv", "--windows-input-report", report}, true, false, true},
      {{"kiv", "--smoke-test", smoke}, true, false, false},
      {{"kiv", "--windows-input-probe", "--smoke-test"}, false, false, false},
  };
  for (const auto& c : cases) {
    // The writer appends, so a line left from the previous row would break the whole-file
    // comparison.
    std::filesystem::remove(smoke + ".trace");
    std::filesystem::remove(report);
    EXPECT_EQ(input_preview_or_live(c.args), c.live);
    json::Value detail = {{"uia_stage", "snapshot_offsets"}, {"end", 2}, {"start", 1}};
    append_input_probe_trace(c.args, detail);
    // The keys are expected in sorted order, not in the order in which detail lists them.
    const std::string line = "{\"end\":2,\"start\":1,\"uia_stage\":\"snapshot_offsets\"}\n";
    EXPECT_EQ(read_file(smoke + ".trace"), c.to_trace ? line : "");
    EXPECT_EQ(read_file(report), c.to_report ? line : "");
  }
}

}  // namespace
}  // namespace kiv
