/*
 * Tests the probe commands with a fake shell whose posted tasks run only when the test drains
 * them. Probes that wait for the main thread therefore run on a second thread through off_main,
 * while the test thread plays the main thread; those refused before they post are called directly.
 * Each test goes through the checks in their order, rebuilding the App when the arguments have to
 * change, and then looks at the answer, the shell's events or the requests the adapter received.
 */
#include "probes/probe_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "context/configuration.hpp"
#include "context/services.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/fake/fake_shell.hpp"
#include "session/hotkeys.hpp"
#include "testing/fake_ports.hpp"

namespace kiv {
namespace {

// The shell outlives each App, so windows created under one set of arguments are still there after
// the next make_app.
class ProbeCommands : public ::testing::Test {
 protected:
  // The new App starts without managed state; a test that needs NativeKeys or Services adds them
  // after this call.
  void make_app(ArgumentList args) {
    app = std::make_unique<App>(
        shell, build_application_context(), std::move(args), [](std::function<void()>) {}, fakes.app_ports());
  }
  // Runs `call` off the main thread while the main thread serves posted tasks.
  Result<json::Value> off_main(std::function<Result<json::Value>()> call) {
    // A probe that posts a task blocks until the task has run. Called on this thread it would wait
    // for a drain that could not come.
    auto answer = std::async(std::launch::async, std::move(call));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The short wait also paces the loop: between two drains the probe gets up to a millisecond to
    // post its task or finish.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      shell.drain();
      if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "no answer";
    }
    return answer.get();
  }

  ports::FakeShell shell;
  testing::FakePorts fakes;
  // Declared last, so it is destroyed before the shell and the ports it refers to.
  std::unique_ptr<App> app;
};

TEST_F(ProbeCommands, CaptureProbeChecksTheModeFirstThenTheChord) {
  make_app({"kiv", "--smoke-test", "out.json"});
  // "Ctrl+KeyC" is not a fixture chord either, yet it gets the mode's error: the mode is checked
  // first.
  for (auto chord : {"Fn", "Super+ArrowLeft", "Ctrl+KeyC"}) {
    EXPECT_EQ(probe_capture(*app, chord).error(), "Only available in isolated native tests");
  }
  make_app({"kiv", "--verify-ui"});
  // Chords are compared as exact text, so "fn" and "Super+Keyc" fail on the case of one letter.
  for (auto chord : {"fn", "Ctrl+KeyC", "Super+Keyc", ""}) {
    EXPECT_EQ(probe_capture(*app, chord).error(), "Unsupported fixture") << chord;
  }
  // No NativeKeys are managed here, so no capture can be open. The answer is still null, because
  // it says that the task ran, not that a page received the chord.
  for (auto chord : {"Fn", "Fn+Space", "Super+KeyC", "Shift+Super+Slash", "Super+ArrowLeft"}) {
    auto r = off_main([&] { return probe_capture(*app, chord); });
    ASSERT_TRUE(r.has_value()) << chord << ": " << r.error();
    EXPECT_TRUE(r->is_null());
  }
}

// The chord reaches the pages as a captured press would, and only while the
// settings page's capture is open; it closes the capture.
TEST_F(ProbeCommands, CaptureProbeHandsTheChordToAnOpenCaptureOnly) {
  make_app({"kiv", "--verify-ui"});
  app->manage(std::make_shared<NativeKeys>());
  // Collects from all events the shell has recorded so far, so the expected lists below are
  // running totals.
  const auto captured = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == "shortcut-captured") out.push_back(e.payload.get<std::string>());
    return out;
  };
  ASSERT_TRUE(off_main([&] { return probe_capture(*app, "Fn"); }));
  EXPECT_EQ(captured(), std::vector<std::string>{});

  // Opens the capture the way the settings page would; the chord of the next probe is then
  // delivered and uses it up.
  arm_shortcut_capture(*app, true);
  ASSERT_TRUE(off_main([&] { return probe_capture(*app, "Shift+Super+Slash"); }));
  EXPECT_EQ(captured(), std::vector<std::string>{"Shift+Super+Slash"});
  {
    auto& keys = app->state<NativeKeys>();
    // The lock is held for this block only and is released before the next probe hands over its
    // chord.
    std::lock_guard lock(keys.mutex);
    EXPECT_FALSE(keys.capture_deadline);
    EXPECT_TRUE(keys.suppress_until);
  }
  // Closed by the first chord: the next one goes nowhere.
  ASSERT_TRUE(off_main([&] { return probe_capture(*app, "Super+KeyC"); }));
  EXPECT_EQ(captured(), std::vector<std::string>{"Shift+Super+Slash"});
}

// Nothing drains the shell here, so the task stays queued until the loop closes. Dropping it
// destroys the promise without a value, and the waiting probe turns that into its own text.
TEST_F(ProbeCommands, CaptureProbeWhoseTaskIsDroppedIsInterrupted) {
  make_app({"kiv", "--verify-ui"});
  auto answer = std::async(std::launch::async, [&] { return probe_capture(*app, "Fn"); });
  // The loop may be closed only once the task is queued. Closed earlier, the post itself would
  // fail and the probe would answer the shell's error instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shell.pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  shell.close_loop();
  EXPECT_EQ(answer.get().error(), "Capture probe interrupted");
  // Once the loop is gone, posting itself fails with the shell's text.
  EXPECT_EQ(probe_capture(*app, "Fn").error(), std::string(ports::kEventLoopClosed));
}

TEST_F(ProbeCommands, VoicebarProbeMeasuresTheBarOnTheMainThread) {
  make_app({"kiv", "--smoke-test", "out.json"});
  EXPECT_EQ(probe_voicebar(*app).error(), "Only available in isolated native tests");
  make_app({"kiv", "--verify-ui"});
  // Called directly: the missing window is noticed before anything is posted, so there is nothing
  // to drain.
  EXPECT_EQ(probe_voicebar(*app).error(), "Missing voice bar");
  ports::WindowConfig bar;
  bar.label = "voicebar";
  ASSERT_TRUE(shell.create_window(bar).has_value());
  auto displays = off_main([&] { return probe_voicebar(*app); });
  ASSERT_TRUE(displays) << displays.error();
  // One entry per display, and the fake shell has one.
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(json::write((*displays)[0]),
            R"({"contained":true,"position_restored":true,"screen_matches":true,"size_matches":true})");
}

// "--smoke-test" alone does not pass the gate, while together with "--verify-ui" it does.
TEST_F(ProbeCommands, FixtureProbesPassTheGateThenAnswerTheirPlatformText) {
  make_app({"kiv", "--smoke-test", "out.json"});
  EXPECT_EQ(probe_composer(*app).error(), "Diagnostic only");
  EXPECT_EQ(probe_overlay_event(*app, "voicebar", 1, 2, 0).error(), "Diagnostic only");
  make_app({"kiv", "--verify-ui", "--smoke-test", "out.json"});
  EXPECT_EQ(probe_composer(*app).error(), "No such file or directory (os error 2)");
  // Coordinates have to be finite. One case spoils x and the other y, so each of the two checks is
  // covered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(probe_overlay_event(*app, "main", 1, 2, 0).error(), "Isolated voice overlay only");
  EXPECT_EQ(probe_overlay_event(*app, "voicebar", nan, 2, 0).error(), "Isolated voice overlay only");
  EXPECT_EQ(probe_overlay_event(*app, "voicebar", 1, inf, 0).error(), "Isolated voice overlay only");
  // Valid input does post a task, hence off_main. The task answers false, and the probe reports
  // that with the same text as a dropped task.
  EXPECT_EQ(off_main([&] { return probe_overlay_event(*app, "voicebar", 1, 2, 3); }).error(),
            "Could not post overlay test event");
}

TEST_F(ProbeCommands, ClipboardProbesSendTheirBeginRequestAndAnswerTheAdaptersRefusal) {
  make_app({"kiv", "--smoke-test", "out.json"});
  EXPECT_EQ(probe_fixture_clipboard(*app).error(), "Diagnostic only");
  EXPECT_EQ(probe_overlay(*app).error(), "Diagnostic only");

  make_app({"kiv", "--verify-ui", "--smoke-test", "out.json"});
  auto adapter = std::make_shared<ports::FakePlatformAdapter>();
  auto services = std::make_shared<Services>();
  services->platform = adapter;
  app->manage(services);
  const std::string unsupported = "Windows adapter does not support this operation";
  adapter->script("probe_clipboard", std::unexpected(unsupported));
  EXPECT_EQ(probe_fixture_clipboard(*app).error(), unsupported);
  // Whatever the adapter answers, this platform has no fixture to drive.
  EXPECT_EQ(probe_fixture_clipboard(*app).error(), unsupported);
  // Two probes, two requests: each run asks the adapter anew, even after a refusal.
  ASSERT_EQ(adapter->requests_of("probe_clipboard").size(), 2u);
  EXPECT_EQ(adapter->requests_of("probe_clipboard")[0]["mode"], "begin");

  // The windows are checked before the adapter is asked, main first. Neither of these two refusals
  // sends a request.
  EXPECT_EQ(probe_overlay(*app).error(), "Missing main");
  ports::WindowConfig main_window;
  main_window.label = "main";
  ASSERT_TRUE(shell.create_window(main_window).has_value());
  EXPECT_EQ(probe_overlay(*app).error(), "Missing bar");
  ports::WindowConfig bar;
  bar.label = "voicebar";
  ASSERT_TRUE(shell.create_window(bar).has_value());
  // A text of its own shows that the adapter's error is passed on unchanged, not replaced by the
  // platform's usual refusal.
  adapter->script("probe_clipboard", std::unexpected(std::string("Clipboard busy")));
  EXPECT_EQ(probe_overlay(*app).error(), "Clipboard busy");
  // Two from the direct probes and one from the overlay run that found both windows.
  EXPECT_EQ(adapter->requests_of("probe_clipboard").size(), 3u);
}

}  // namespace
}  // namespace kiv
