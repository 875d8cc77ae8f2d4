// Races of the dictation: cancels against the start, the stop and the
// processing, and presses that overlap.
#include <gtest/gtest.h>

#include <future>

#include "session/dictation.hpp"
#include "session/testing/session_fixture.hpp"

namespace kiv {
namespace {

using DictationConcurrent = testing::SessionFixture;

TEST_F(DictationConcurrent, ACancelDuringTheTargetCaptureMakesTheStartStandDown) {
  platform->gate.hold();
  auto start = std::async(std::launch::async, [&] { return toggle_session(*app); });
  ASSERT_TRUE(platform->gate.wait_for_waiting(1));
  cancel_session(*app);
  platform->gate.release();
  ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(start.get());
  EXPECT_EQ(phase(), SessionPhase::cancelled);
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "已取消 / Cancelled");
  EXPECT_FALSE(read([](SessionData& s) { return s.recorder != nullptr; }));
  EXPECT_EQ(audio.streams_built(), 0);
}

TEST_F(DictationConcurrent, ACancelRacingTheStartNeverLeavesACaptureRunning) {
  for (int round = 0; round < 20; ++round) {
    auto start = std::async(std::launch::async, [&] { return toggle_session(*app); });
    cancel_session(*app);
    ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    (void)start.get();
    cancel_session(*app);
    EXPECT_FALSE(read([](SessionData& s) { return s.recorder != nullptr; })) << round;
    EXPECT_FALSE(audio.stream_alive()) << round;
  }
}

TEST_F(DictationConcurrent, TwoPressesAtOnceStartOneDictation) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto press = [&] {
    gate.wait();
    run_hotkey_action(*app, HotkeySlot::record);
  };
  auto a = std::async(std::launch::async, press);
  auto b = std::async(std::launch::async, press);
  go.set_value();
  a.get();
  b.get();
  // Either both started-and-stopped in turn, or one start refused the other.
  auto id = read([](SessionData& s) { return s.session.id; });
  EXPECT_EQ(id, 1u);
  auto error = read([](SessionData& s) { return s.error; });
  auto p = phase();
  EXPECT_TRUE(p == SessionPhase::listening || p == SessionPhase::cancelled || p == SessionPhase::processing) << word(p);
  if (p == SessionPhase::listening) {
    EXPECT_TRUE(error == "busy" ||
                error == "正在处理，可使用取消快捷键或取消按钮 / Busy; use your cancel shortcut or button")
        << error;
  }
}

TEST_F(DictationConcurrent, ACancelAgainstTheStopEndsCancelledWithoutAResult) {
  for (int round = 0; round < 10; ++round) {
    start_listening();
    speak(16000);
    auto id = read([](SessionData& s) { return s.session.id; });
    auto stop = std::async(std::launch::async, [&] { return stop_and_process(*app, id, false); });
    cancel_session(*app);
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    (void)stop.get();
    ASSERT_TRUE(wait_until([&] { return phase() >= SessionPhase::completed; }));
    auto p = phase();
    // The cancel came before the stop or during processing; a result that
    // was delivered before the cancel arrived stays completed.
    EXPECT_TRUE(p == SessionPhase::cancelled || p == SessionPhase::completed) << word(p);
    // A recording taken over before the cancel is stopped by its processing.
    EXPECT_TRUE(wait_until([&] { return !audio.stream_alive(); }));
  }
}

}  // namespace
}  // namespace kiv
