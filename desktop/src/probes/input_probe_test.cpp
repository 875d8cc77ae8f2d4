/*
 * Drives probe_windows_input against a fake shell, a blocking pool and a fake delivery layer that
 * writes down what it is asked. The fixture builds an App from a command line, `call` sends one
 * action, and the test then compares the answer, the recorded calls, the focus of the windows or
 * the written file. Shell, pool and targets outlive each App, so what one case leaves in them is
 * still there for the next case of the same test.
 */
#include "probes/input_probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "context/configuration.hpp"
#include "context/services.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

// Records what the command asked of the delivery layer; `fail_with` makes
// every blocking step throw.
class FakeTargets final : public InputProbeTargets {
 public:
  // step() runs before the call is recorded, so a step that throws leaves no entry in `calls`.
  Result<json::Value> capture_input_target(std::uint64_t window, std::uint32_t pid) override {
    step();
    calls.push_back(fmt::format("capture {} {}", window, pid));
    return json::Value({{"input_token", "t"}});
  }
  // `insert` is part of the entry because it is what tells deliver (true) from restore (false).
  // The request is recorded as compact JSON, which lets a test compare it as plain text.
  Result<json::Value> dispatch_to_target(const json::Value& request, bool insert) override {
    step();
    calls.push_back(fmt::format("dispatch {} {}", insert, json::write(request)));
    return json::Value({{"ok", true}});
  }
  // Moves the generation on by one, so a number read earlier no longer matches in
  // capture_paste_target. There is no step() here: a clear goes through even while `throws` is
  // set.
  void clear_paste_target() override {
    ++generation;
    calls.push_back("clear");
  }
  void invalidate_uia_captures() override { calls.push_back("invalidate"); }
  std::uint64_t paste_target_generation() override { return generation; }
  // The request is recorded before its generation is judged, so a stale attempt still shows up in
  // `calls`. `allow_own` is recorded too but does not change the answer.
  Result<json::Value> capture_paste_target(std::uint64_t g, bool allow_own) override {
    step();
    calls.push_back(fmt::format("current {} {}", g, allow_own));
    if (g != generation) return fail(std::string("stale"));
    return json::Value({{"input_adapter", "current_paste"}});
  }
  Result<json::Value> opaque_operation(std::string_view name) override {
    step();
    calls.push_back(fmt::format("opaque {}", name));
    return json::Value({{"ok", true}});
  }
  Result<json::Value> clipboard_operation(std::string_view name) override {
    step();
    calls.push_back(fmt::format("clipboard {}", name));
    return json::Value({{"ok", true}});
  }

  // Throws instead of returning an error, because the command has to turn an exception from a
  // blocking step into a text of its own; an error result would travel back as it is.
  void step() {
    if (throws) throw std::runtime_error("step failed");
  }

  // Read without a lock: `call` returns with the result of its step, so the step has ended before
  // the test looks here.
  std::vector<std::string> calls;
  // The first clear makes this 8, the number the expected call list shows.
  std::uint64_t generation = 7;
  bool throws = false;
};

class InputProbeConcurrent : public ::testing::Test {
 protected:
  // Can be called again within one test to change the arguments; the new App gets the same shell,
  // pool and targets. Pass false for `with_main` to leave out the main window, which works only if
  // no earlier call has created it.
  void make_app(ArgumentList args, bool with_main = true) {
    app = std::make_unique<App>(
        shell, build_application_context(), std::move(args), [](std::function<void()>) {}, fakes.app_ports());
    auto services = std::make_shared<Services>();
    // A plain pointer: the pool belongs to the fixture and has to outlive the App's services.
    services->blocking = &pool;
    app->manage(services);
    app->manage(std::shared_ptr<InputProbeTargets>(targets));
    // The shell keeps its windows when the App is replaced, so the main window is created on the
    // first call only.
    if (with_main && !shell.has_window("main")) {
      ports::WindowConfig main_window;
      main_window.label = "main";
      ASSERT_TRUE(shell.create_window(main_window).has_value());
    }
  }
  // The default request is a JSON null, which the command takes as "not sent".
  Result<json::Value> call(std::string_view action, const json::Value& request = json::Value(),
                           std::string_view window = "main") {
    return probe_windows_input(*app, window, action, request);
  }

  ports::FakeShell shell;
  testing::FakePorts fakes;
  BlockingPool pool;
  std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
  // Declared last and so destroyed first, while the shell, the ports and the pool it refers to
  // still exist.
  std::unique_ptr<App> app;
};

// Reads in binary so that the comparison covers the exact bytes, line feeds included. A file that
// cannot be opened gives an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case has one expected error, and where two things are wrong at once it also fixes which
// check comes first.
TEST_F(InputProbeConcurrent, RefusalsComeBeforeAnyStep) {
  struct Case {
    ArgumentList args;
    std::string window;
    std::string action;
    json::Value request;
    std::string_view error;
  };
  const ArgumentList probe = {"kiv", "--windows-input-probe", "--smoke-test", "out.json"};
  // The flag has to match as a whole, so "--windows-input-probe=1" does not enable the mode, and
  // action names are case-sensitive. For "report" the output path is checked before the request:
  // with no path and a null request the answer is the missing output, not the missing report.
  const std::vector<Case> cases = {
      {probe, "voicebar", "mode", nullptr, kInputFixtureDisabled},
      {probe, "input-cover", "capture", nullptr, kInputFixtureDisabled},
      {{"kiv", "--verify-ui", "--smoke-test", "out.json"}, "main", "mode", nullptr, kInputFixtureDisabled},
      {{"kiv", "--windows-input-probe=1"}, "main", "mode", nullptr, kInputFixtureDisabled},
      {probe, "main", "context", nullptr, kUnknownInputFixtureOperation},
      {probe, "main", "Capture", nullptr, kUnknownInputFixtureOperation},
      {probe, "main", "deliver", nullptr, kMissingSyntheticRequest},
      {probe, "main", "restore", nullptr, kMissingSyntheticRequest},
      {{"kiv", "--windows-input-probe"}, "main", "report", nullptr, kMissingFixtureOutput},
      {{"kiv", "--windows-input-probe", "--smoke-test"},
       "main",
       "report",
       json::Value::object(),
       kMissingFixtureOutput},
      {probe, "main", "report", nullptr, kMissingSyntheticReport},
  };
  for (const auto& c : cases) {
    make_app(c.args);
    auto r = call(c.action, c.request, c.window);
    ASSERT_FALSE(r) << c.action << " from " << c.window;
    EXPECT_EQ(r.error(), c.error) << c.action << " from " << c.window;
  }
  // Checked once after the loop, since all cases share the same targets: one call from any of them
  // would show here.
  EXPECT_TRUE(targets->calls.empty());
}

// "mode" has no use for a window handle in its answer, yet it is refused too: the handle is looked
// up before the action is carried out.
TEST_F(InputProbeConcurrent, WithoutAMainWindowHandleNothingRuns) {
  make_app({"kiv", "--windows-input-probe"}, false);
  EXPECT_EQ(call("mode").error(), kMainHandleUnavailable);
}

// The paste preview brings the unicode preview with it: "--windows-paste-preview" alone answers
// true for both, while "--windows-unicode-preview" alone leaves paste false. The order of the
// flags does not matter.
TEST_F(InputProbeConcurrent, ModeTellsThePreviews) {
  struct Case {
    ArgumentList args;
    bool paste;
    bool unicode;
  };
  const std::vector<Case> cases = {
      {{"kiv", "--windows-input-probe"}, false, false},
      {{"kiv", "--windows-input-probe", "--windows-unicode-preview"}, false, true},
      {{"kiv", "--windows-input-probe", "--windows-paste-preview"}, true, true},
      {{"kiv", "--windows-paste-preview", "--windows-input-probe", "--windows-unicode-preview"}, true, true},
  };
  for (const auto& c : cases) {
    make_app(c.args);
    auto r = call("mode");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::Value({{"paste_preview", c.paste}, {"unicode_preview", c.unicode}}));
  }
}

TEST_F(InputProbeConcurrent, ReportIsWrittenIndentedWithSortedKeysAndReplacesTheFile) {
  const auto dir = testing::fresh_test_dir();
  const auto out = dir / "report.json";
  make_app({"kiv", "--windows-input-probe", "--smoke-test", out.string()});
  {
    // The old text is there to show truncation: writing over it without cutting the file would
    // leave its tail behind the new report.
    std::ofstream old(out);
    old << "an older and much longer report that must not survive";
  }
  // Keys are set in the order passed, kind, checks and come out as checks, kind, passed. The
  // expected text also ends at the brace, without a line feed.
  json::Value report = json::Value::object();
  report["passed"] = true;
  report["kind"] = "base";
  report["checks"] = json::Value::array({json::Value({{"passed", true}, {"name", "capture"}})});
  auto r = call("report", report);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::Value({{"ok", true}}));
  EXPECT_EQ(read_all(out),
            "{\n  \"checks\": [\n    {\n      \"name\": \"capture\",\n      \"passed\": true\n    }\n  ],\n"
            "  \"kind\": \"base\",\n  \"passed\": true\n}");

  // The folder "missing" is not created on the way; the failed open comes back as the error text.
  make_app({"kiv", "--windows-input-probe", "--smoke-test", (dir / "missing" / "r.json").string()});
  EXPECT_EQ(call("report", report).error(), "No such file or directory (os error 2)");
}

TEST_F(InputProbeConcurrent, ActionsReachTheDeliveryLayerOnTheBlockingPool) {
  make_app({"kiv", "--windows-input-probe"});
  const auto main_handle = shell.native_handle("main");
  // "target" comes before "text" in the recorded JSON as well, because keys are written in byte
  // order.
  const json::Value request = {{"target", {{"input_token", "t"}}}, {"text", "x"}};
  ASSERT_TRUE(call("capture"));
  ASSERT_TRUE(call("deliver", request));
  ASSERT_TRUE(call("restore", {{"target", {{"input_token", "t"}}}}));
  // One action makes two calls, first the clear and then the invalidation, and the clear takes the
  // generation from 7 to 8.
  EXPECT_EQ(call("invalidate"), json::Value({{"ok", true}}));
  EXPECT_EQ(call("current_capture"), json::Value({{"input_adapter", "current_paste"}}));
  // Differs from current_capture in passing false for `allow_own`. The fake accepts that, so what
  // is tested is the flag in the recorded call, not a refusal.
  ASSERT_TRUE(call("current_refuse_self"));
  // The generation read before the clear is stale by the time it is shown.
  EXPECT_EQ(call("current_stale_capture").error(), "stale");
  ASSERT_TRUE(call("opaque_status"));
  ASSERT_TRUE(call("clipboard_race"));
  // The whole list is compared, so a missing, extra or reordered call fails. In the stale case
  // generation 8 is read, the clear makes it 9, and the capture still asks for 8.
  const std::vector<std::string> expected = {
      fmt::format("capture {} {}", main_handle, ::getpid()),
      "dispatch true {\"target\":{\"input_token\":\"t\"},\"text\":\"x\"}",
      "dispatch false {\"target\":{\"input_token\":\"t\"}}",
      "clear",
      "invalidate",
      "current 8 true",
      "current 8 false",
      "clear",
      "current 8 true",
      "opaque status",
      "clipboard race",
  };
  EXPECT_EQ(targets->calls, expected);
}

// The cover is opened first to take the focus away; otherwise the main window might have had it
// all along and the test would prove nothing.
TEST_F(InputProbeConcurrent, HidingTheOpaqueHostGivesTheMainWindowTheFocusAgain) {
  make_app({"kiv", "--windows-input-probe"});
  ASSERT_TRUE(call("cover"));
  EXPECT_FALSE(shell.window("main")->focused);
  EXPECT_EQ(call("opaque_hide"), json::Value({{"ok", true}}));
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_FALSE(shell.window("input-cover")->focused);
}

TEST_F(InputProbeConcurrent, CoverIsBuiltOnceAndTakesTheFocusEachTime) {
  make_app({"kiv", "--windows-input-probe"});
  EXPECT_EQ(call("cover"), json::Value({{"ok", true}}));
  auto* cover = shell.window("input-cover");
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(cover->config.url, "windows-input-cover.html");
  EXPECT_EQ(cover->title, "Synthetic other window");
  EXPECT_EQ(cover->rect, (ports::WindowRect{0, 0, 420, 180}));
  EXPECT_TRUE(cover->focused);
  // Moves the focus away, so that the second "cover" has to take it again rather than find it in
  // place.
  ASSERT_TRUE(shell.focus_window("main"));
  // A second window with that label would fail to build: the first is reused.
  EXPECT_EQ(call("cover"), json::Value({{"ok", true}}));
  EXPECT_TRUE(shell.window("input-cover")->focused);
  EXPECT_FALSE(shell.window("main")->focused);
}

TEST_F(InputProbeConcurrent, StepsThatEndAbnormallyAreInterruptedByGroup) {
  make_app({"kiv", "--windows-input-probe"});
  targets->throws = true;
  // Needed for deliver and restore, which refuse a null request before they reach the step that
  // throws.
  const json::Value request = {{"target", json::Value::object()}};
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"capture", kInputFixtureInterrupted},
      {"deliver", kInputFixtureInterrupted},
      {"restore", kInputFixtureInterrupted},
      {"current_capture", kCurrentFocusInterrupted},
      {"current_stale_capture", kCurrentFocusInterrupted},
      {"opaque_capture", kOpaqueHostInterrupted},
      {"clipboard_seed", kClipboardFixtureInterrupted},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(call(action, request).error(), text) << action;
  // A pool that no longer takes tasks interrupts the same way.
  targets->throws = false;
  pool.join();
  EXPECT_EQ(call("clipboard_status").error(), kClipboardFixtureInterrupted);
  EXPECT_EQ(call("capture").error(), kInputFixtureInterrupted);
}

}  // namespace
}  // namespace kiv
