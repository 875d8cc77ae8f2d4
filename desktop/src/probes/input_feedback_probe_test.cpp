/*
 * Runs the probe against a fake shell, a fake platform adapter and a hand-driven clock, so the
 * seconds it waits cost no real time. The probe works on a second thread while the test thread
 * plays the main thread by draining the shell. The tests cover the refusals at the gate, a full
 * run of both cases, and the errors that stop a run halfway.
 */
#include "probes/input_feedback_probe.hpp"

#include <gtest/gtest.h>

#include <future>

#include "context/app_state.hpp"
#include "context/blocking_pool.hpp"
#include "context/configuration.hpp"
#include "context/services.hpp"
#include "context/timer_thread.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

// The shell, platform and clock belong to the fixture and not to the app, so a test can build
// several apps on them and still inspect the windows afterwards.
class InputFeedbackProbeConcurrent : public ::testing::Test {
 protected:
  // Pass with_windows as false when the shell already holds the windows from an earlier call,
  // since each creation is asserted to succeed.
  void make_app(ArgumentList args, bool with_windows = true) {
    timers = std::make_unique<TimerThread>(clock);
    app = std::make_unique<App>(
        shell, build_application_context(), std::move(args), [](std::function<void()>) {}, fakes.app_ports());
    if (with_windows) {
      for (const auto& w : app->context().windows) ASSERT_TRUE(shell.create_window(w));
    }
    auto services = std::make_shared<Services>();
    services->platform = platform;
    services->clock = &clock;
    services->blocking = &blocking;
    services->timers = timers.get();
    app->manage(services);
    // The target stays the same throughout a run, so the captures before and after the notice both
    // give pid 4242 and the focus check passes.
    platform->target = json::Value{{"pid", 4242}, {"hwnd", 77}};
  }
  // Timers and pool workers are stopped first, so that the last drain runs after they can no
  // longer add work for the shell.
  void TearDown() override {
    if (timers) timers->stop();
    blocking.join();
    shell.drain();
  }
  // Runs the probe off the main thread while the main thread serves; each
  // wait moves the clock on.
  Result<json::Value> run() {
    auto answer = std::async(std::launch::async, [this] {
      return probe_input_feedback(*app, [this](std::chrono::milliseconds ms) {
        // Each wait is recorded before the clock moves, which lets a test compare the exact
        // sequence of pauses.
        waits.push_back(ms);
        clock.advance(ms);
      });
    });
    // This limit uses real time, because the fake clock moves only when the probe itself waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      shell.drain();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no answer";
        break;
      }
    }
    return answer.get();
  }

  ports::FakeShell shell;
  testing::FakePorts fakes;
  std::shared_ptr<ports::FakePlatformAdapter> platform = std::make_shared<ports::FakePlatformAdapter>();
  FakeMonotonicClock clock;
  BlockingPool blocking;
  std::unique_ptr<TimerThread> timers;
  std::unique_ptr<App> app;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(InputFeedbackProbeConcurrent, TheGateRefusesBeforeAnything) {
  const std::vector<std::pair<ArgumentList, std::string>> cases = {
      {{"kiv", "--smoke-test", "out.json"}, "Diagnostic only"},
      {{"kiv", "--verify-ui"}, "Missing diagnostic path"},
      {{"kiv", "--verify-ui", "--smoke-test", "/"}, "Invalid path"},
  };
  for (const auto& [args, error] : cases) {
    // Only the first pass creates the windows; later passes find "main" in the shared shell.
    make_app(args, !shell.has_window("main"));
    // Called straight on the test thread with nobody draining the shell, which works because the
    // gate returns before any step is sent to the main thread.
    EXPECT_EQ(probe_input_feedback(*app, [](auto) {}).error(), error);
  }
  // Hiding the main window is the first thing the probe does past the gate, so a visible one shows
  // that no case got that far.
  EXPECT_TRUE(shell.is_visible("main"));
}

TEST_F(InputFeedbackProbeConcurrent, PlaysBothFailedDictationsAndShowsTheMainWindowAgain) {
  const auto dir = testing::fresh_test_dir();
  make_app({"kiv", "--verify-ui", "--smoke-test", (dir / "out.json").string()});
  ASSERT_TRUE(setup_app(*app, ShortcutStarter()));
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  std::vector<std::string> names;
  for (const auto& c : (*answer)["checks"]) names.push_back(c["name"].get<std::string>());
  const std::vector<std::string> expected = {"empty_audio_bubble_visible",  "empty_audio_main_stays_hidden",
                                             "empty_audio_focus_preserved", "empty_audio_bubble_auto_hides",
                                             "no_device_bubble_visible",    "no_device_main_stays_hidden",
                                             "no_device_focus_preserved",   "no_device_bubble_auto_hides"};
  EXPECT_EQ(names, expected);
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ((*answer)["checks"][i]["passed"], true) << names[i];
  // Two captures for each of the two cases, one before and one after the notice.
  EXPECT_EQ(platform->requests_of("target").size(), 4u);
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150), std::chrono::milliseconds(250),
                                                    std::chrono::milliseconds(4000), std::chrono::milliseconds(150),
                                                    std::chrono::milliseconds(250), std::chrono::milliseconds(4000)}));
  // The id starts at 0 and each case claims the next one, so the run ends on 2.
  EXPECT_EQ(app->state<AppState>().session.lock()->session.id, 2u);
  EXPECT_TRUE(shell.is_visible("main"));
}

TEST_F(InputFeedbackProbeConcurrent, RefusalsLeaveTheMainWindowHidden) {
  const auto dir = testing::fresh_test_dir();
  make_app({"kiv", "--verify-ui", "--smoke-test", (dir / "out.json").string()});
  ASSERT_TRUE(setup_app(*app, ShortcutStarter()));
  // A listening session is busy, so the probe stops at its claim, after it has already hidden the
  // main window.
  app->state<AppState>().session.lock()->session.phase = SessionPhase::listening;
  EXPECT_EQ(run().error(), "busy");
  EXPECT_FALSE(shell.is_visible("main"));

  {
    auto s = app->state<AppState>().session.lock();
    // The phase has to be idle again, or the busy error would come before the limit is tested.
    s->session.phase = SessionPhase::completed;
    s->session.id = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(run().error(), "session limit");

  app->state<AppState>().session.lock()->session.id = 0;
  // The first capture runs before the session is looked at, so this error is returned without an
  // id being claimed.
  platform->script("target", std::unexpected(std::string("capture failed")));
  EXPECT_EQ(run().error(), "capture failed");
  EXPECT_FALSE(shell.is_visible("main"));
}

}  // namespace
}  // namespace kiv
