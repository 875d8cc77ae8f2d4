// Registration, press routing, capture and changes of the global shortcuts
// on the fake registrar.
#include "session/hotkeys.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "context/configuration.hpp"
#include "ports/fake/fake_hotkey_registrar.hpp"
#include "session/testing/session_fixture.hpp"
#include "store/settings_save.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Drives shortcut set-up, presses, captures and saves through a fake registrar, with the test
// thread playing the main thread. Work that the code posts to the main thread sits in the fake
// shell's queue until `wait_until` serves it, so effects of posted work are awaited, while direct
// calls are checked at once. Requests that block on the main thread go through `on_worker`. Tests
// steer the registrar through `taken`, `refuse_removal` and `on_register`, and compare the chords
// it reports with the session state and the stored settings. `chord` dereferences the parse
// result, so its text has to be a valid shortcut.
ShortcutChord chord(std::string_view text, bool cancel = false) { return *parse_shortcut(text, cancel); }

// The shortcut manager is not set up by the fixture: each test calls `init()` itself, so it can
// first mark chords as taken or check what happens before set-up.
class HotkeysTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // `init_shortcut_manager` requires `NativeKeys` to be registered already, so this has to come
    // before any `init()`.
    app->manage(std::make_shared<NativeKeys>());
    // The session may report a start or an end from another thread, while
    // `sync_registered_hotkeys` belongs to the main thread; posting it means the cancel chord
    // appears or goes only once the queue is served.
    app->state<Services>().session_shortcuts = [this](bool active) {
      (void)app->shell().post([this, active] { sync_registered_hotkeys(*app, active); });
    };
  }
  Status init() { return init_shortcut_manager(*app, registrar); }
  // Reads the chords through `shortcut_status`, which gives the program's own record and not the
  // registrar's, in normalized spelling: "Control+Alt+Space" comes back as "control+alt+Space".
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    const json::Value status = shortcut_status(*app);
    for (const auto& v : status["registered"]) out.push_back(v.get<std::string>());
    return out;
  }
  // Runs `f` on a worker while the test thread serves the main-thread queue.
  template <class F>
  auto on_worker(F f) {
    // `request_shortcut_update` waits for the main thread. Calling it here directly would block
    // the thread that has to run the change, so it runs on a worker and the queue is served until
    // the answer is ready.
    auto answer = std::async(std::launch::async, f);
    EXPECT_TRUE(wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  std::shared_ptr<ports::FakeHotkeyRegistrar> registrar = std::make_shared<ports::FakeHotkeyRegistrar>();
};

TEST_F(HotkeysTest, StartRegistersRecordAndTranslateAndTheCancelChordOnlyDuringADictation) {
  ASSERT_TRUE(init());
  // A second set-up on the same thread is refused and leaves the first registration as it was,
  // which the next check confirms.
  EXPECT_EQ(init().error(), "Shortcut manager already initialized on this thread");
  EXPECT_EQ(registered(), (std::vector<std::string>{"control+alt+Space", "control+alt+KeyT"}));
  EXPECT_EQ(shortcut_status(*app)["cancel"], "Escape");
  EXPECT_EQ(shortcut_status(*app)["native_ready"], false);
  registrar->press(chord("Control+Alt+Space").identifier);
  ASSERT_TRUE(wait_until([&] { return phase() == SessionPhase::listening; }));
  // The phase changes before the posted sync has run, so the third chord is awaited separately.
  ASSERT_TRUE(wait_until([&] { return registered().size() == 3; }));
  EXPECT_EQ(registered().back(), "Escape");
  registrar->press(chord("Escape", true).identifier);
  ASSERT_TRUE(wait_until([&] { return phase() == SessionPhase::cancelled && registered().size() == 2; }));
}

TEST_F(HotkeysTest, AChordHeldElsewhereAtStartLeavesNothingRegistered) {
  // Translate is taken and record is free, so the failure comes after one chord could already be
  // registered; the empty lists below show that it was given back.
  registrar->taken.insert(chord("Control+Alt+KeyT").identifier);
  auto s = init();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), std::string("快捷键被占用或系统拒绝 / Shortcut unavailable: ") +
                           "control+alt+KeyT: the chord is grabbed by another client");
  // The registrar's own list and the program's record are checked separately, because they must
  // agree after a failure too.
  EXPECT_TRUE(registrar->registered().empty());
  EXPECT_TRUE(registered().empty());  // Hotkeys exists all the same
}

TEST_F(HotkeysTest, KeyUpsUnknownChordsAndOtherThreadsDoNothing) {
  ASSERT_TRUE(init());
  registrar->press(chord("Control+Alt+Space").identifier, true);
  registrar->press(chord("Control+Alt+KeyQ").identifier);
  // Lets background work finish first, so a dictation started by mistake would show in the phase
  // checked next.
  blocking.join();
  EXPECT_EQ(phase(), SessionPhase::idle);
  // The async call gives `register_hotkey` a thread other than the one that ran `init()`.
  auto other = std::async(std::launch::async, [&] { return register_hotkey(*app, chord("Control+Alt+KeyQ")); });
  EXPECT_EQ(other.get().error(), "Shortcut registration requires its owner thread");
}

TEST_F(HotkeysTest, ACaptureTakesThePressThenHoldsActionsUntilDisarmed) {
  ASSERT_TRUE(init());
  arm_shortcut_capture(*app, true);
  set_capture_suppression(*app, true);
  const auto record = chord("Control+Alt+Space").identifier;
  registrar->press(record);
  ASSERT_FALSE(shell.events().empty());
  EXPECT_EQ(shell.events().back().name, "shortcut-captured");
  EXPECT_EQ(shell.events().back().payload, "control+alt+Space");
  // The first press closed the capture and started a 60 s hold. This press and the one after 59 s
  // both fall inside it, so they neither start a dictation nor send a second event.
  registrar->press(record);
  clock.advance(59s);
  registrar->press(record);
  blocking.join();
  EXPECT_EQ(phase(), SessionPhase::idle);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(HotkeysTest, AnExpiredCaptureStillSuppressesUntilItsHoldEndsOrTheFocusGoes) {
  ASSERT_TRUE(init());
  arm_shortcut_capture(*app, true);
  set_capture_suppression(*app, true);
  // A capture lasts 12 s, so at 13 s the press is no longer captured, yet the suppression still
  // keeps it from starting a dictation.
  clock.advance(13s);
  registrar->press(chord("Control+Alt+Space").identifier);
  EXPECT_TRUE(shell.events().empty());
  // Ending the capture lifts the suppression as well, so the same chord starts a dictation on the
  // next press.
  end_shortcut_capture(*app);
  registrar->press(chord("Control+Alt+Space").identifier);
  ASSERT_TRUE(wait_until([&] { return phase() == SessionPhase::listening; }));
}

TEST_F(HotkeysTest, TheCaptureCommandArmsBothCapturesAndWaitsForTheRecordingToEnd) {
  ASSERT_TRUE(init());
  CommandDispatcher dispatcher(*app);
  register_shortcut_commands(dispatcher);
  // Sends the command through the dispatcher as a page would and waits for the reply, which may
  // arrive after `dispatch` has returned.
  const auto capture = [&](bool enabled) {
    std::optional<Result<json::Value>> answer;
    ports::Invocation inv{"shortcut_capture", json::Value{{"enabled", enabled}}, "main",
                          ports::Reply("shortcut_capture", [&](Result<json::Value> r) { answer = std::move(r); })};
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_TRUE(wait_until([&] { return answer.has_value(); }));
    return answer.value_or(fail("no answer"));
  };
  auto& keys = app->state<NativeKeys>();
  const auto armed = [&] {
    // Takes both mutexes together, so the two deadlines are seen as one consistent pair.
    std::scoped_lock lock(keys.mutex, keys.local.mutex);
    return std::pair(keys.capture_deadline.has_value(), keys.local.deadline.has_value());
  };

  start_listening();
  auto refused = capture(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "请先结束录音 / Finish recording first");
  EXPECT_EQ(armed(), std::pair(false, false));
  EXPECT_TRUE(capture(false));  // closing is always allowed
  stop_and_wait();

  // The test clock moves only when advanced, so the deadline can be compared exactly with this
  // time plus 12 s.
  const auto now = clock.now();
  ASSERT_EQ(capture(true), json::Value(true));
  // The reply can arrive before the local capture is armed on the main thread, hence the wait for
  // both.
  ASSERT_TRUE(wait_until([&] { return armed() == std::pair(true, true); }));
  {
    std::lock_guard lock(keys.local.mutex);
    EXPECT_EQ(keys.local.deadline, now + 12s);
  }
  ASSERT_EQ(capture(false), json::Value(true));
  ASSERT_TRUE(wait_until([&] { return armed() == std::pair(false, false); }));
  // The main window losing the focus disarms both too.
  ASSERT_EQ(capture(true), json::Value(true));
  ASSERT_TRUE(wait_until([&] { return armed() == std::pair(true, true); }));
  end_shortcut_capture(*app);
  // No wait is needed here: `end_shortcut_capture` was called on the test thread and disarms both
  // before it returns.
  EXPECT_EQ(armed(), std::pair(false, false));
}

TEST_F(HotkeysTest, SavingShortcutsSwapsAllOrNothing) {
  ASSERT_TRUE(init());
  Shortcuts next{"Control+Alt+KeyR", "Control+Alt+KeyY", "Control+Alt+KeyC"};
  auto saved = on_worker([&] { return request_shortcut_update(*app, next); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (json::Value{{"saved", true}, {"active", true}}));
  // No dictation is running, so the new cancel chord is saved but not registered.
  EXPECT_EQ(registered(), (std::vector<std::string>{"control+alt+KeyR", "control+alt+KeyY"}));
  {
    auto db = app->state<AppState>().database.lock();
    EXPECT_EQ(load_settings(*db).shortcuts, next);
  }
  // A taken translate chord: the old ones come back, the settings stay.
  registrar->taken.insert(chord("Control+Alt+KeyU").identifier);
  // KeyI is free and KeyU is taken, so the change fails halfway: KeyI has to be released and KeyR
  // and KeyY registered again.
  auto refused = on_worker([&] {
    return request_shortcut_update(*app, Shortcuts{"Control+Alt+KeyI", "Control+Alt+KeyU", "Escape"});
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string("快捷键被占用或系统拒绝 / Shortcut unavailable: ") +
                                 "control+alt+KeyU: the chord is grabbed by another client");
  EXPECT_EQ(registered(), (std::vector<std::string>{"control+alt+KeyR", "control+alt+KeyY"}));
  EXPECT_TRUE(read([](SessionData& s) { return s.shortcuts_ready; }));
  {
    auto db = app->state<AppState>().database.lock();
    EXPECT_EQ(load_settings(*db).shortcuts, next);
  }
  // A taken cancel chord is refused before anything changes.
  registrar->taken.insert(chord("Control+Alt+KeyX").identifier);
  // Record and translate equal the current chords, so the cancel chord alone can cause the
  // refusal, although it would not stay registered outside a dictation.
  auto cancel = on_worker([&] {
    return request_shortcut_update(*app, Shortcuts{"Control+Alt+KeyR", "Control+Alt+KeyY", "Control+Alt+KeyX"});
  });
  EXPECT_EQ(cancel.error(),
            std::string("取消快捷键被占用 / Cancel shortcut unavailable: ") + "the chord is grabbed by another client");
  // Equal chords never reach the main thread.
  EXPECT_FALSE(request_shortcut_update(*app, Shortcuts{"Control+Alt+KeyR", "Control+Alt+KeyR", "Escape"}));
}

TEST_F(HotkeysTest, ChangesThatCannotBeMadeSayWhy) {
  const Shortcuts next{"Control+Alt+KeyR", "Control+Alt+KeyU", "Escape"};
  // Before the manager is set up.
  EXPECT_EQ(register_hotkey(*app, chord("Control+Alt+KeyQ")).error(), "Shortcut manager unavailable");
  EXPECT_EQ(on_worker([&] { return request_shortcut_update(*app, next); }).error(),
            "快捷键服务不可用，请重启 / Restart required");

  // A failed change whose rollback cannot release what it registered.
  ASSERT_TRUE(init());
  registrar->taken.insert(chord("Control+Alt+KeyU").identifier);
  // KeyR gets registered, KeyU fails, and the rollback then cannot release KeyR. The answer must
  // carry both the cause and the rollback error.
  registrar->refuse_removal.insert(chord("Control+Alt+KeyR").identifier);
  EXPECT_EQ(on_worker([&] { return request_shortcut_update(*app, next); }).error(),
            "快捷键被占用或系统拒绝 / Shortcut unavailable: control+alt+KeyU: the chord is grabbed by another client"
            "; 原快捷键恢复不完整，请重新设置或重启 / Rollback incomplete: the chord cannot be released");
  {
    auto db = app->state<AppState>().database.lock();
    EXPECT_EQ(load_settings(*db).shortcuts, default_shortcuts());
  }

  // The main loop ends before it runs the change.
  shell.drain();
  // Starting from an empty queue, the first pending entry seen below must be the shortcut change.
  ASSERT_EQ(shell.pending(), 0u);
  auto answer = std::async(std::launch::async, [&] { return request_shortcut_update(*app, default_shortcuts()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (shell.pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Closing the loop once the change is queued drops it unrun; the waiting worker must still get
  // an answer.
  shell.close_loop();
  // A change still waiting here would wait for ever.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the dropped change is still awaited";
  EXPECT_EQ(answer.get().error(), "快捷键更新未完成 / Shortcut update interrupted");
}

TEST_F(HotkeysTest, ASettingsReadErrorIsAnsweredAndNothingIsWritten) {
  ASSERT_TRUE(init());
  // Values that differ from the defaults make it visible if a failed read were treated as empty
  // settings and then written back.
  store_settings([](Settings& s) {
    s.language = "en";
    s.dictionary = {"alpha"};
  });
  Database* db = nullptr;
  {
    auto locked = app->state<AppState>().database.lock();
    db = &*locked;
  }
  // The record cannot be read when the save loads it; by the time the new
  // chords are registered the database answers again.
  ASSERT_TRUE(db->execute_batch("ALTER TABLE kv RENAME TO kv_away"));
  // The hook renames the table back as soon as the new record chord is registered, so a later
  // write would succeed and the earlier read error alone must stop the save.
  const std::uint32_t next_record = chord("Control+Alt+KeyR").identifier;
  registrar->on_register = [&](std::uint32_t id) {
    if (id == next_record) (void)db->execute_batch("ALTER TABLE kv_away RENAME TO kv");
  };
  auto refused = on_worker([&] {
    return request_shortcut_update(*app, Shortcuts{"Control+Alt+KeyR", "Control+Alt+KeyY", "Escape"});
  });
  registrar->on_register = nullptr;
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("no such table"), std::string::npos) << refused.error();
  EXPECT_EQ(registered(), (std::vector<std::string>{"control+alt+Space", "control+alt+KeyT"}));
  (void)db->execute_batch("ALTER TABLE kv_away RENAME TO kv");
  auto locked = app->state<AppState>().database.lock();
  // The checked loader reports a read error, so the comparisons below cannot pass on fallback
  // values.
  auto stored = load_settings_checked(*locked);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->shortcuts, default_shortcuts());
  EXPECT_EQ(stored->language, "en");
  EXPECT_EQ(stored->dictionary, std::vector<std::string>{"alpha"});
}

TEST_F(HotkeysTest, SavingDuringADictationIsRefusedAndAFailedStartIsRepairedBySaving) {
  // Leaves the manager set up with no chords registered, then frees the chord, so that a later
  // save can repair the start.
  registrar->taken.insert(chord("Control+Alt+KeyT").identifier);
  ASSERT_FALSE(init());
  registrar->taken.clear();
  start_listening();
  auto busy = on_worker([&] { return request_shortcut_update(*app, default_shortcuts()); });
  EXPECT_EQ(busy.error(), "请结束或取消当前录音后再修改 / Finish or cancel the session first");
  cancel_session(*app);
  read([](SessionData& s) {
    // Puts an error with the inactive-shortcuts prefix into the session; a successful save must
    // clear it.
    s.error = "快捷键尚未生效 / Shortcuts inactive: x";
    return 0;
  });
  auto saved = on_worker([&] { return request_shortcut_update(*app, default_shortcuts()); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read([](SessionData& s) { return s.error; }), "");
  EXPECT_TRUE(read([](SessionData& s) { return s.shortcuts_ready; }));
}

TEST_F(HotkeysTest, ATakenCancelChordDuringADictationIsReportedAndTheDictationGoesOn) {
  ASSERT_TRUE(init());
  // Taken after `init()`, so record and translate are registered and the conflict first shows when
  // the dictation asks for the cancel chord.
  registrar->taken.insert(chord("Escape", true).identifier);
  start_listening();
  ASSERT_TRUE(wait_until([&] { return !read([](SessionData& s) { return s.error; }).empty(); }));
  EXPECT_EQ(read([](SessionData& s) { return s.error; }),
            std::string("快捷键被占用或系统拒绝 / Shortcut unavailable: ") +
                "Escape: the chord is grabbed by another client");
  EXPECT_EQ(phase(), SessionPhase::listening);
  EXPECT_EQ(registered().size(), 2u);
}

}  // namespace
}  // namespace kiv
