/*
 * Runs the bar's checks, the display probe, the focus evidence and the round trips against a fake
 * shell. The fixture builds an App over the fake, creates the windows and makes the main window
 * active. Each fixture test then sets the fake's state, such as visibility, faults or connected
 * displays, calls the function under test on its own thread, and looks at both the answer and the
 * state the bar is left in. The last test does without the fixture: it puts the caller on a worker
 * thread and plays the main thread itself by draining the posted work.
 */
#include "views/voicebar_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/configuration.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"
#include "views/testing/failed_checks.hpp"
#include "views/voicebar.hpp"

namespace kiv {
namespace {

// The order of the members matters: app is declared last and so destroyed first, while the shell
// and the ports it was built on still exist.
struct BarFixture : ::testing::Test {
  ports::FakeShell shell;
  testing::FakePorts fakes;
  std::unique_ptr<App> app;

  void SetUp() override {
    app = std::make_unique<App>(
        shell, build_application_context(), ArgumentList{"kiv"}, [](std::function<void()> t) { t(); },
        fakes.app_ports());
    for (const auto& w : app->context().windows) ASSERT_TRUE(shell.create_window(w));
    // The main window starts with the focus, so a check that lets the bar take it shows as a
    // change of shell.active.
    shell.active = shell.native_handle(kMainLabel);
  }
  ports::FakeShell::Window& bar() { return *shell.window(kVoicebarLabel); }
  // Records an error as a test failure without ending the test, and hands back an empty value in
  // that case. ASSERT_TRUE could not be used here, as it needs a function that returns void.
  json::Value run_checks() {
    auto checks = check_overlay_behaviour(*app);
    EXPECT_TRUE(checks) << checks.error();
    return checks ? *checks : json::Value();
  }
};

TEST_F(BarFixture, AGuardedBarPassesEveryCheckAndEndsWhereItWasAtTheSmallestHeight) {
  ASSERT_TRUE(protect_overlay_window(*app));
  bar().visible = true;
  json::Value checks = run_checks();
  const std::vector<std::string> names = {"bottom_retained",
                                          "click_no_activate",
                                          "click_preserves_position",
                                          "content_height_changed",
                                          "drag_moves_without_frame",
                                          "focus_preserved",
                                          "frame_free",
                                          "no_activate",
                                          "no_edge",
                                          "release_stops_drag",
                                          "style_guarded"};
  std::vector<std::string> keys;
  for (auto it = checks.begin(); it != checks.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, names);  // ascending
  EXPECT_EQ(testing::failed_checks(checks), std::vector<std::string>{});
  EXPECT_EQ(shell.clicks.size(), 1u);
  EXPECT_EQ(shell.active, shell.native_handle(kMainLabel));
  EXPECT_TRUE(bar().visible);
  // Placed at 74, resized to 120 on the same bottom edge, back to 74 there.
  EXPECT_EQ(bar().rect, (ports::WindowRect{770, 938, 380, 74}));
  // The remembered height has to agree with the window's. The bottom edge above is 938 + 74 =
  // 1012, so at height 120 the top was at 1012 - 120 = 892.
  EXPECT_EQ(overlay_height(), 74u);
}

TEST_F(BarFixture, WithoutTheGuardTheStyleAndClickChecksFail) {
  // A bar that never got its treatment keeps what another program gives it,
  // and a click makes it the active window.
  bar().visible = true;
  json::Value checks = run_checks();
  // Seven of the eleven checks fail. The four that still pass, bottom_retained,
  // click_preserves_position, content_height_changed and release_stops_drag, concern the bar's
  // place and size, which do not depend on the treatment.
  EXPECT_EQ(testing::failed_checks(checks),
            (std::vector<std::string>{"click_no_activate", "drag_moves_without_frame", "focus_preserved", "frame_free",
                                      "no_activate", "no_edge", "style_guarded"}));
}

TEST_F(BarFixture, AHiddenBarIsShownForTheChecksWithoutTheFocusAndHiddenAgain) {
  ASSERT_TRUE(protect_overlay_window(*app));
  json::Value checks = run_checks();
  EXPECT_EQ(testing::failed_checks(checks), std::vector<std::string>{});
  // Shows that the bar really was on the screen in between, since a bar that is not there gets no
  // click.
  EXPECT_EQ(shell.clicks.size(), 1u);
  EXPECT_FALSE(bar().visible);
  EXPECT_EQ(shell.active, shell.native_handle(kMainLabel));
}

TEST_F(BarFixture, ABarThatNeverReachesTheScreenIsNotClickedAndFailsTheClickCheck) {
  ASSERT_TRUE(protect_overlay_window(*app));
  shell.reaches_screen = false;
  json::Value checks = run_checks();
  // Not reaching the screen is a failed check and not an error: the run goes on to its end and the
  // other ten checks still pass.
  EXPECT_EQ(testing::failed_checks(checks), std::vector<std::string>{"click_no_activate"});
  EXPECT_TRUE(shell.clicks.empty());
  EXPECT_FALSE(bar().visible);
}

TEST_F(BarFixture, AWindowStepThatFailsEndsTheChecksWithItsError) {
  ASSERT_TRUE(protect_overlay_window(*app));
  struct Case {
    // A default plan refuses nothing; after(n, once) lets n calls through and refuses the one that
    // follows.
    ports::FaultPlan placement;
    ports::FaultPlan move;
    std::string error;
  };
  // Window changes in order: place, resize, drag move, move back, resize.
  const Case cases[] = {
      {ports::FaultPlan::always(), {}, "Overlay placement failed"},
      {ports::FaultPlan::after(1, ports::FaultPlan::once), {}, "Overlay sizing failed"},
      {{}, ports::FaultPlan::after(0, ports::FaultPlan::once), "Could not move overlay"},
      {ports::FaultPlan::after(4, ports::FaultPlan::once), {}, "Overlay sizing failed"},
  };
  // The placement plan counts moves as well: after(4, once) lets the placement, the first resize
  // and both moves pass and refuses the last resize. The move plan counts moves alone, so after(0,
  // once) hits the drag move.
  for (const auto& c : cases) {
    // Lifted before the resize, which is itself a window change: the plan left by the first case
    // would refuse it.
    shell.placement_faults = {};
    ASSERT_TRUE(resize_overlay(*app, kOverlayMinHeight));  // each case starts at the smallest height
    shell.placement_faults = c.placement;
    shell.move_faults = c.move;
    auto checks = check_overlay_behaviour(*app);
    ASSERT_FALSE(checks) << c.error;
    EXPECT_EQ(checks.error(), c.error);
    // The bar was hidden before the checks showed it, so leaving early with an error must hide it
    // again too.
    EXPECT_FALSE(bar().visible) << c.error;
  }
}

// One row per display: contained, screen_matches, size_matches,
// position_restored.
std::vector<std::string> display_rows(const json::Value& displays) {
  std::vector<std::string> rows;
  for (const auto& d : displays) {
    EXPECT_EQ(d.size(), 4u) << json::write(d);
    // Written as JSON text, so that a position_restored of null reads differently from false.
    rows.push_back(json::write(d["contained"]) + " " + json::write(d["screen_matches"]) + " " +
                   json::write(d["size_matches"]) + " " + json::write(d["position_restored"]));
  }
  return rows;
}

TEST_F(BarFixture, TheDisplayProbePlacesTheBarOnEachDisplayAndPutsItBack) {
  ASSERT_TRUE(protect_overlay_window(*app));
  const ports::DisplayInfo left{0, 0, 1920, 1040, 1.0}, right{1920, 0, 3840, 1040, 1.0};
  struct Case {
    const char* name;
    std::vector<ports::DisplayInfo> displays;
    ports::FaultPlan placement;
    bool reaches_screen;
    std::vector<std::string> rows;
  };
  // Window changes in order: one placement per display, then the one back.
  const Case cases[] = {
      {"two displays", {left, right}, {}, true, {"true true true true", "true true true true"}},
      {"never on the screen", {left}, {}, false, {"false false true true"}},
      {"second placement refused",
       {left, right},
       ports::FaultPlan::after(1, ports::FaultPlan::once),
       true,
       {"true true true true", "false false false true"}},
      {"not put back",
       {left, right},
       ports::FaultPlan::after(2, ports::FaultPlan::once),
       true,
       {"true true true false", "true true true false"}},
  };
  // Two displays take three placements. Refusing the second, after(1, once), spoils only the
  // second row's first three answers, as the way back still works. Refusing the third, after(2,
  // once), turns position_restored false in both rows, because the single way back answers for
  // every display.
  for (const auto& c : cases) {
    shell.placement_faults = {};
    // Gives the bar a position to return to; without one, position_restored would be null.
    ASSERT_TRUE(place_overlay(*app));
    const ports::WindowRect before = bar().rect;
    shell.connected = c.displays;
    shell.placement_faults = c.placement;
    shell.reaches_screen = c.reaches_screen;
    auto displays = measure_voicebar_displays(*app);
    ASSERT_TRUE(displays) << c.name << ": " << displays.error();
    EXPECT_EQ(display_rows(*displays), c.rows) << c.name;
    EXPECT_FALSE(bar().visible) << c.name;
    // The last word of a row is position_restored. Where the way back was refused, the bar is not
    // expected at its old rectangle.
    if (c.rows.back().ends_with("true")) {
      EXPECT_EQ(bar().rect, before) << c.name;
    }
    EXPECT_EQ(shell.active, shell.native_handle(kMainLabel)) << c.name;
  }
  // A bar already shown stays shown.
  shell.placement_faults = {};
  shell.reaches_screen = true;
  shell.connected = {left, right};
  bar().visible = true;
  auto shown = measure_voicebar_displays(*app);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(display_rows(*shown), (std::vector<std::string>{"true true true true", "true true true true"}));
  EXPECT_TRUE(bar().visible);
}

TEST_F(BarFixture, FocusEvidenceReadsTheInputHintAndTheActiveWindow) {
  ASSERT_TRUE(protect_overlay_window(*app));
  auto evidence = inspect_voicebar_focus(*app);
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_EQ(json::write(*evidence), R"({"key":false,"main":false,"nonactivating_panel":true})");

  // The two answers rest on separate facts: the input hint decides nonactivating_panel and the
  // active window decides key. Both are turned round here, while main stays false.
  bar().treatment.takes_input = true;
  shell.active = shell.native_handle(kVoicebarLabel);
  evidence = inspect_voicebar_focus(*app);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(json::write(*evidence), R"({"key":true,"main":false,"nonactivating_panel":false})");
  EXPECT_FALSE(post_overlay_test_event(*app, 10, 10, "click"));
  EXPECT_FALSE(overlay_event_step(*app));
}

TEST(VoicebarRoundTripsConcurrent, AnswersComeFromTheMainThreadOrSayWhyNot) {
  ports::FakeShell shell;
  testing::FakePorts fakes;
  App app(
      shell, build_application_context(), ArgumentList{"kiv"}, [](std::function<void()> t) { t(); }, fakes.app_ports());
  for (const auto& w : app.context().windows) ASSERT_TRUE(shell.create_window(w));
  // Runs the call on a worker while this thread drains the posted work until the call is done.
  // Joining before that would hang, as the worker waits for an answer that only draining produces.
  // The answer starts as an error, so an unset one cannot pass, and it is read only after the
  // join.
  auto on_worker = [&](auto call) {
    std::atomic<bool> done{false};
    decltype(call()) answer = fail("unset");
    std::thread worker([&] {
      answer = call();
      done = true;
    });
    while (!done) shell.drain();
    worker.join();
    return answer;
  };
  auto hidden = on_worker([&] { return check_overlay_visibility(app); });
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  ASSERT_TRUE(shell.show_window(kVoicebarLabel));
  auto shown = on_worker([&] { return check_overlay_visibility(app); });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  auto evidence = on_worker([&] { return nonactivating_window_evidence(app, "lost"); });
  ASSERT_TRUE(evidence);
  EXPECT_TRUE((*evidence)["nonactivating_panel"].get<bool>() == false);  // never protected here
  EXPECT_TRUE(on_worker([&] { return restore_overlay_position(app); }));
  auto inspected = on_worker([&] { return inspect_overlay_window(app); });
  ASSERT_FALSE(inspected);
  // The loop is still open here, so this is the operation's own error and not its interruption
  // text.
  EXPECT_EQ(inspected.error(), "Platform not supported");

  // Queued when the loop closes: the interruption text; posted after it:
  // the shell's own text.
  Result<bool> interrupted = true;
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    interrupted = check_overlay_visibility(app);
    done = true;
  });
  while (shell.pending() == 0) std::this_thread::yield();
  // Closed only once the request is queued, and nothing drains it in the meantime. Closing earlier
  // would refuse the post and give the shell's error instead of the interruption text.
  shell.close_loop();
  waiting.join();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), "Overlay visibility check interrupted");
  // A failed ASSERT leaves only this lambda, so the thread still ends and can be joined.
  std::thread after([&] {
    auto restored = restore_overlay_position(app);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "event loop closed");
  });
  after.join();
}

}  // namespace
}  // namespace kiv
