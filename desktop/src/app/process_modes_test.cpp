/*
 * Runs the program's command-line modes inside the test process. The run helper hands an argument
 * list and the text of standard input to run_process_mode through string streams, then returns the
 * exit code with everything written to both outputs. An empty code means that the arguments chose
 * no mode. Tests that touch files work in a fresh directory from the fixture, while the rest check
 * argument parsing, the clipboard marker and the refusals of the trial modes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/process_modes.hpp"
#include "app/shared_ops.hpp"
#include "context/arguments.hpp"
#include "context/build_info.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

constexpr const char* kBuildInfo =
    R"({"architecture":"x86_64","build":"20261024.3018","bundle":"app.zenmar.windows","platform":"windows","version":"0.2.6"})";

// Comparing an empty code with a number is false, so a mode that was not taken fails the check
// without a separate has_value test.
struct Run {
  std::optional<int> code;
  std::string out, err;
};

Run run(ArgumentList args, std::string input = "") {
  std::ostringstream out, err;
  std::istringstream in(std::move(input));
  ModeIo io{out, err, in};
  Run r;
  r.code = run_process_mode(args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Binary mode keeps line feeds as they are, which matters to the test that expects none at the
// end. A file that cannot be opened reads as "".
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ProcessModes : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::fresh_test_dir(); }
  std::filesystem::path dir_;
};

TEST_F(ProcessModes, VersionPrintsBuildInfo) {
  // Pins the text itself first, so the checks on printed output compare against a known value.
  EXPECT_EQ(build_info_text(), kBuildInfo);
  auto r = run({"kiv", "--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(kBuildInfo) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessModes, VersionWinsOverBuildInfoAndWritesNoFile) {
  auto path = (dir_ / "info.json").string();
  auto r = run({"kiv", "--build-info", path, "--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(kBuildInfo) + "\n");
  // The directory starts out fresh, so a file here could only come from the --build-info that
  // stands first in the arguments.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ProcessModes, BuildInfoWritesTheFileWithoutLineFeed) {
  auto path = dir_ / "info.json";
  {
    // The inner block closes the stream, so all 500 bytes are in the file before the mode opens
    // it.
    std::ofstream f(path);
    f << std::string(500, 'x');  // longer than the new text: must be truncated
  }
  auto r = run({"kiv", "--build-info", path.string()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(path), kBuildInfo);
}

TEST_F(ProcessModes, BuildInfoFailures) {
  auto r = run({"kiv", "--build-info"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "");
  // A missing value ends with 2, a path that cannot be written with 3. The folder "missing" is
  // never created, so opening the file fails.
  r = run({"kiv", "--build-info", (dir_ / "missing" / "info.json").string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessModes, WholeArgumentMatching) {
  struct Case {
    ArgumentList args;
    bool is_mode;
  } cases[] = {
      {{"kiv"}, false},
      {{"kiv", "--Version"}, false},
      {{"kiv", "--version=1"}, false},
      {{"kiv", "--versio"}, false},
      {{"--version"}, true},  // the program path counts too
      {{"kiv", "x", "--version"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).code.has_value(), c.is_mode) << c.args.back();
}

TEST(Arguments, Flags) {
  EXPECT_TRUE(has_autostart_flag({"kiv", "--autostart"}));
  EXPECT_FALSE(has_autostart_flag({"kiv", "--Autostart"}));
  EXPECT_FALSE(has_autostart_flag({"kiv", "--autostart2"}));
  EXPECT_TRUE(has_input_probe_flag({"kiv", "--windows-input-probe"}));
  // The position is that of the first match, counted from the program path at 0: the flag stands
  // at 1 and again at 3, and 1 is reported.
  auto smoke = has_smoke_test_flag({"kiv", "--smoke-test", "a", "--smoke-test", "b"});
  EXPECT_TRUE(smoke.present);
  EXPECT_EQ(smoke.position, 1u);
  EXPECT_FALSE(has_smoke_test_flag({"kiv"}).present);
  EXPECT_EQ(value_after({"kiv", "--x", "1", "--x", "2"}, "--x"), "1");
  EXPECT_EQ(value_after({"kiv", "--x"}, "--x"), std::nullopt);
}

TEST(Arguments, InvalidUtf8IsRefused) {
  const char* good[] = {"kiv", "中文 with space"};
  auto a = collect_arguments(2, good);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[1], "中文 with space");
  // The byte 0xFF occurs in no valid UTF-8 text. The index in the message counts the program path
  // as 0.
  const char* bad[] = {"kiv", "\xFF"};
  auto refused = collect_arguments(2, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid UTF-8 in command-line argument 1");
}

TEST(SharedOps, SyntheticHtmlFormat) {
  const std::string marker = "Kiv synthetic HTML format";
  auto entry = [](std::uint32_t format, std::string bytes) {
    return ClipboardEntry{format, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  };
  // The zero byte is added by its own constructor, as a string built from a plain literal ends at
  // the first zero.
  std::vector<ClipboardEntry> with_zero{entry(49, marker + std::string(1, '\0') + "<html>")};
  std::vector<ClipboardEntry> without_zero{entry(49, marker)};
  EXPECT_TRUE(is_synthetic_html_format(with_zero, 49));
  EXPECT_FALSE(is_synthetic_html_format(with_zero, 50));
  EXPECT_FALSE(is_synthetic_html_format(without_zero, 49));
  EXPECT_FALSE(is_synthetic_html_format({}, 49));
}

TEST(TrialProcessModes, RefusalsBeforeAnyWork) {
  // The device prefix has 11 characters, so the long case sends 161. The refused inputs also cover
  // a cut-off prefix, a space, a control character and 70,000 leading spaces.
  struct Case {
    ArgumentList args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{"kiv", "--provision-trial"}, "", 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, "kiv-devic", 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, "other-prefix-1234", 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, "kiv-device-" + std::string(150, 'a'), 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, "kiv-device-a b", 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, "kiv-device-\x7f", 2, "Invalid device credential\n"},
      {{"kiv", "--provision-trial"}, std::string(70'000, ' ') + "kiv-device-", 2, "Invalid device credential\n"},
      {{"kiv", "--activate-trial"}, "", 2, "Read PRIVACY.md; activation requires --accept-trial-privacy\n"},
      {{"kiv", "--verify-trial-fixture"}, "", 2, "Expected a WAV fixture path\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    // The first seven cases share their arguments, so the input size is printed to tell them
    // apart.
    EXPECT_EQ(r.code, c.code) << c.input.size();
    EXPECT_EQ(r.err, c.err) << c.input.size();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kiv
