// The dictation on fakes: start, stop, processing, finishing, delivery,
// translation switching and the shortcut actions.
#include "session/dictation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <tuple>

#include "context/configuration.hpp"
#include "core/session/shortcut_chord.hpp"
#include "corrections/result_corrections.hpp"
#include "models/routes.hpp"
#include "session/testing/session_fixture.hpp"
#include "store/results.hpp"
#include "testing/test_dir.hpp"
#include "updater/updates.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Dictation = testing::SessionFixture;

// Takes the database lock for this call only and returns copies. A listing error reads as an empty
// list, so tests that index a row assert the size first.
std::vector<ResultRecord> stored(App& app) {
  auto db = app.state<AppState>().database.lock();
  auto list = list_recent_results(*db);
  return list ? *list : std::vector<ResultRecord>{};
}

// Follows one dictation through its whole path: the captured target, the speech call, the text
// call, the stored row, the delivery request, the event and the shortcut switches.
TEST_F(Dictation, RecordStopStoresDeliversAndAnnouncesTheResult) {
  models->set_default_transcript("hello there");
  start_listening();
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "聆听中 / Listening");
  EXPECT_EQ(read([](SessionData& s) { return s.target.value("pid", 0); }), 4242);
  EXPECT_EQ(read([](SessionData& s) { return s.target.value("paste_transport", false); }), true);
  shell.drain();
  EXPECT_TRUE(shell.is_visible(kVoicebarLabel));
  speak(16000);
  stop_and_wait();

  ASSERT_EQ(models->transcriptions().size(), 1u);
  const auto call = models->transcriptions()[0];
  // A 44-byte WAV header plus two bytes for each of the 16,000 samples, 32,044 bytes in all.
  EXPECT_EQ(call.wav.size(), 44u + 2 * 16000);
  EXPECT_EQ(call.key, "speech-key");
  EXPECT_EQ(call.connection.base, "https://asr.example.com/v1");
  ASSERT_EQ(models->refinements().size(), 1u);
  EXPECT_EQ(models->refinements()[0].key, "text-key");
  // The first text call may use both generations; the backup test shows that a call after a failed
  // one gets only the remainder.
  EXPECT_EQ(models->refinements()[0].generation_budget, 2u);

  auto rows = stored(*app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].original, "hello there");
  EXPECT_EQ(rows[0].text, "hello there");
  EXPECT_EQ(rows[0].app, "Editor");
  EXPECT_EQ(rows[0].delivery, "paste_sent");

  auto delivered = platform->requests_of("deliver_current");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["text"], "hello there");
  // The request carries the generation the adapter reports for its paste target, which ties the
  // paste to that target. It has no "target" field, unlike the "deliver" request used for
  // returning to the origin.
  EXPECT_EQ(delivered[0]["generation"], platform->paste_target_generation());
  EXPECT_FALSE(delivered[0].contains("target"));

  EXPECT_EQ(phase(), SessionPhase::completed);
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "已发送输入 / Paste sent");
  // The announcement follows the delivery.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : shell.events()) {
      if (e.name == "result-ready") return e.payload == json::Value(rows[0].id);
    }
    return false;
  }));
  // The list is shared with the callback that fills it, hence its own mutex. One true and one
  // false mean the session shortcuts went on once and off once.
  std::lock_guard lock(switches_mutex);
  EXPECT_EQ(shortcut_switches, (std::vector<bool>{true, false}));
}

// Walks through the three guards of a start: an update being installed, a session id that cannot
// grow, and a session that is already busy.
TEST_F(Dictation, RefusedStartsChangeNothing) {
  auto updates = std::make_shared<updater::Updates>();
  app->manage(updates);
  updates->installing = true;
  auto before = read([](SessionData& s) { return s.session; });
  EXPECT_EQ(start_session(*app, false).error(), "正在安装更新，请稍候 / Installing update; please wait");
  updates->installing = false;
  read([](SessionData& s) {
    // The next id would be this one plus 1, which wraps to 0 in 64 bits, so the start has to
    // refuse instead of reusing ids.
    s.session.id = std::numeric_limits<std::uint64_t>::max();
    return 0;
  });
  EXPECT_EQ(start_session(*app, false).error(), "session limit");
  // Puts the saved session back, since the real start below needs an id that can still grow.
  read([&](SessionData& s) {
    s.session = before;
    return 0;
  });
  start_listening();
  EXPECT_EQ(start_session(*app, false).error(), "busy");
  EXPECT_TRUE(toggle_session(*app));  // a stop
}

// Both recordings end as cancelled with a notice, not as failed, and the notice clears itself
// after 4 s on the fake clock.
TEST_F(Dictation, RecordingsWithoutUsableAudioEndWithTimedNotices) {
  struct Case {
    std::size_t samples;
    std::int16_t amplitude;
    NoticeCode notice;
  };
  // The first is a full second but almost silent; the second is loud enough but one sample short
  // of a quarter second (4,000 samples at 16 kHz).
  const Case cases[] = {{16000, 3, NoticeCode::no_audio}, {3999, 500, NoticeCode::too_short}};
  for (const auto& c : cases) {
    start_listening();
    speak(c.samples, c.amplitude);
    stop_and_wait();
    EXPECT_EQ(phase(), SessionPhase::cancelled);
    EXPECT_EQ(read([](SessionData& s) { return s.notice; }), std::optional<NoticeCode>(c.notice));
    // Joining the two strings checks in one comparison that both are empty: the notice code alone
    // carries the message.
    EXPECT_EQ(read([](SessionData& s) { return s.error + s.notice_text; }), "");
    EXPECT_TRUE(models->transcriptions().empty());
    // The clearing timer is armed just after the phase is written.
    ASSERT_TRUE(wait_until([&] { return timers->pending() == 1u; }));
    // One millisecond before the limit the timer is still pending; the next millisecond makes it
    // due. The clearing itself runs on the timer thread, so it is waited for.
    clock.advance(3999ms);
    EXPECT_EQ(timers->pending(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(wait_until([&] { return !read([](SessionData& s) { return s.notice.has_value(); }); }));
  }
}

// A device error during the recording does not lose it: the audio so far is processed and stored
// with a risk mark, and a notice of 6 s follows.
TEST_F(Dictation, AnInterruptedRecordingKeepsItsTextWithTheRiskAndANoticeThatClears) {
  models->set_default_transcript("hello there");
  start_listening();
  speak(16000);
  ASSERT_TRUE(audio.report_error("the device was unplugged"));
  stop_and_wait();
  EXPECT_EQ(phase(), SessionPhase::completed);
  auto rows = stored(*app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(std::find(rows[0].risks.begin(), rows[0].risks.end(), "audio_interrupted"), rows[0].risks.end());
  const auto notice = [&] { return read([](SessionData& s) { return s.notice; }); };
  ASSERT_TRUE(wait_until([&] { return notice() == std::optional(NoticeCode::recording_interrupted); }));
  // The clock may move only once the timer is armed. Armed later, it would count its 6 s from the
  // later time, and the last millisecond below would not make it due.
  ASSERT_TRUE(wait_until([&] { return timers->pending() >= 1u; }));
  clock.advance(5999ms);
  EXPECT_EQ(notice(), std::optional(NoticeCode::recording_interrupted));
  clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return !notice().has_value(); }));
}

// A clearing timer may remove only the notice it was armed for. The first half overtakes it with a
// notice of a later dictation, the second half with one of the same dictation, where the session
// id cannot tell the two apart.
TEST_F(Dictation, ANoticeOvertakenByANewerOneStaysUntilItsOwnTimer) {
  const auto notice = [&] { return read([](SessionData& s) { return s.notice; }); };
  // Every timer due by now has run once an action armed now has run.
  const auto timers_ran = [&] {
    // Written on the timer thread and read here, so it is atomic. A notice that stays gives
    // nothing to wait for, which is why the checks below need this proof that the due timers have
    // run.
    std::atomic<bool> ran = false;
    ASSERT_TRUE(timers->after(0ms, [&ran] { ran = true; }));
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  };
  const auto too_short = [&] {
    start_listening();
    speak(3999, 500);
    stop_and_wait();
  };

  // The next dictation's notice, 2 s after this one's.
  too_short();
  ASSERT_TRUE(wait_until([&] { return timers->pending() == 1u; }));
  // With the first notice at 0 s, its timer is due at 4 s. The second notice comes at 2 s and is
  // due at 6 s.
  clock.advance(2s);
  too_short();
  ASSERT_TRUE(wait_until([&] { return timers->pending() == 2u; }));
  // Now at 4 s: the first timer fires and has to leave the second dictation's notice alone.
  clock.advance(2s);
  timers_ran();
  EXPECT_EQ(notice(), std::optional(NoticeCode::too_short));
  // Now at 6 s: the second notice's own timer clears it, and no timer is left.
  clock.advance(2s);
  ASSERT_TRUE(wait_until([&] { return !notice().has_value(); }));
  EXPECT_EQ(timers->pending(), 0u);

  // A newer notice of the same dictation, 1 s after the first: the first
  // one's 4 s timer leaves it, its own 6 s timer clears it.
  start_listening();
  const std::uint64_t id = read([](SessionData& s) { return s.session.id; });
  // Ends the dictation directly with a notice, without a recording. Counting from here, its timer
  // is due at 4 s.
  finish_processing(*app, id, ProcessingOutcome::with_notice(NoticeCode::no_speech));
  ASSERT_EQ(notice(), std::optional(NoticeCode::no_speech));
  clock.advance(1s);
  // Moves the same session to a completed one without a notice, the state in which an interruption
  // notice follows.
  read([](SessionData& s) {
    s.session.phase = SessionPhase::completed;
    s.notice.reset();
    return 0;
  });
  show_interrupted_notice(*app, id);
  ASSERT_EQ(notice(), std::optional(NoticeCode::recording_interrupted));
  // 4 s after the first notice and 3 s after the second: the first timer fires, and both the
  // notice and the voice bar have to stay.
  clock.advance(3s);
  timers_ran();
  EXPECT_EQ(notice(), std::optional(NoticeCode::recording_interrupted));
  shell.drain();
  EXPECT_TRUE(shell.is_visible(kVoicebarLabel));
  // 7 s after the first notice and 6 s after the second, so the second timer clears the notice and
  // the voice bar goes with it.
  clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return !notice().has_value(); }));
  EXPECT_TRUE(wait_until([&] { return !shell.is_visible(kVoicebarLabel); }));
}

// A doubtful refinement still completes the dictation: the refined text is stored as it came, and
// the risk beside it tells that it needs a look.
TEST_F(Dictation, RefinementsThatNeedAReviewAreStoredWithTheirRisk) {
  struct Case {
    const char* transcript;
    RefinementOutcome refined;
    const char* risk;
  };
  // The text equals the transcript here, so only the `used_original` flag can bring about the
  // "unrefined" risk.
  RefinementOutcome original = plain_refinement("好的");
  original.diagnostic.used_original = true;
  // In the first case the speaker says not to change the configuration yet, and the refined text
  // says to change it: the lost restriction is the risk.
  const Case cases[] = {
      {"先别改配置", plain_refinement("改配置"), "constraint_requires_review"},
      {"好的", original, "unrefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk);
    models->set_default_transcript(c.transcript);
    models->script_refinement(c.refined);
    start_listening();
    speak(16000);
    stop_and_wait();
    EXPECT_EQ(phase(), SessionPhase::completed);
    bool found = false;
    // Rows of earlier rounds stay in the store, so the row is found by its transcript.
    for (const auto& row : stored(*app)) {
      if (row.original != c.transcript) continue;
      found = true;
      EXPECT_EQ(row.text, c.refined.text);
      EXPECT_NE(std::find(row.risks.begin(), row.risks.end(), c.risk), row.risks.end());
    }
    EXPECT_TRUE(found);
  }
}

// With translation on from the start, the switch at sample 8,000 makes two segments. The first
// leaves text in the preview, so the silent second one ends as failed with that text kept, not as
// cancelled with the no-speech notice.
TEST_F(Dictation, NoSpeechWithAPreviewFailsKeepingTheTranscript) {
  store_settings([](Settings& s) { s.auto_input = false; });
  start_listening(true);
  speak(8000);
  ASSERT_TRUE(switch_translation(*app).has_value());
  speak(8000);
  // Scripted answers are used in order, one for each transcription call: the first segment gets
  // text, the second the error marked as no speech.
  models->script_transcription(std::string("first part"));
  models->script_transcription(ServiceError{"audio too short", false, true, {}});
  stop_and_wait();
  EXPECT_EQ(phase(), SessionPhase::failed);
  EXPECT_EQ(read([](SessionData& s) { return s.error; }),
            "部分语音未识别，已保留前面识别出的文字 / Part of the audio was empty; earlier text was preserved");
  // The answer is built from the message, the separator and the first segment's text, so the words
  // can still be copied although no row is stored.
  EXPECT_EQ(
      failure_answer(),
      std::string("部分语音未识别，已保留前面识别出的文字 / Part of the audio was empty; earlier text was preserved") +
          std::string("\n\n已保留识别文字 / Retained transcription:\n") + "first part");
  EXPECT_TRUE(stored(*app).empty());
}

// Whether the tray's cancel item can be chosen.
bool tray_cancel_enabled(ports::FakeShell& shell) {
  for (const auto& item : shell.tray->items) {
    if (item.id == "cancel") return item.enabled;
  }
  // ASSERT macros need a void function, so this records the failure and lets the helper return a
  // value.
  ADD_FAILURE() << "no cancel item";
  return false;
}

// Silence in one piece is no error while another piece of the segment has words. Only when all
// pieces are silent does the dictation end with the no-speech notice and no row.
TEST_F(Dictation, PiecesWithoutSpeechAddNothingAndASegmentOfNothingEndsWithTheNotice) {
  // The third field marks the error as no speech; the message plays no part in what these cases
  // expect.
  const ServiceError nothing{"audio too short", false, true, {}};
  struct Case {
    const char* what;
    std::size_t samples;
    std::vector<ServiceAnswer<std::string>> pieces;
    std::optional<std::string> original;  // none: the no-speech notice
  };
  // The limit plus 60,000 samples is 1,500,000, which takes two pieces and so two speech calls;
  // 16,000 samples need one.
  const Case cases[] = {
      {"one piece without speech", 16000, {nothing}, std::nullopt},
      {"the first of two pieces without speech",
       kPieceLimit + 60'000,
       {nothing, std::string("later words")},
       "later words"},
      {"the last of two pieces without speech",
       kPieceLimit + 60'000,
       {std::string("earlier words"), nothing},
       "earlier words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake's calls and the stored rows add up over the cases, so each case compares with the
    // counts taken before it.
    const std::size_t calls = models->transcriptions().size();
    const std::size_t rows = stored(*app).size();
    for (const auto& answer : c.pieces) models->script_transcription(answer);
    start_listening();
    speak(c.samples);
    stop_and_wait();
    EXPECT_EQ(models->transcriptions().size(), calls + c.pieces.size());
    if (!c.original) {
      EXPECT_EQ(phase(), SessionPhase::cancelled);
      EXPECT_EQ(read([](SessionData& s) { return s.notice; }), std::optional(NoticeCode::no_speech));
      EXPECT_EQ(read([](SessionData& s) { return s.error; }), "");
      EXPECT_EQ(stored(*app).size(), rows);
      continue;
    }
    EXPECT_EQ(phase(), SessionPhase::completed);
    EXPECT_EQ(stored(*app).size(), rows + 1);
    const auto result = read([](SessionData& s) { return s.result; });
    ASSERT_TRUE(result.has_value());
    // The exact comparison also shows that the silent piece leaves no line break before or after
    // the words.
    EXPECT_EQ(result->original, *c.original);
  }
}

// The cancel arrives between the transcription and the store: the shown preview survives, but
// neither a row nor an answer comes out of it.
TEST_F(Dictation, CancelWhileTheTextModelRunsDropsEverything) {
  ASSERT_TRUE(shell.tray);
  EXPECT_FALSE(tray_cancel_enabled(shell));
  start_listening();
  shell.drain();
  EXPECT_TRUE(tray_cancel_enabled(shell));
  speak(16000);
  // Held before the stop, so the text call is sure to block and the cancel meets the processing at
  // a known point.
  models->refinement_gate.hold();
  ASSERT_TRUE(toggle_session(*app));
  ASSERT_TRUE(models->refinement_gate.wait_for_waiting(1));
  shell.drain();
  EXPECT_TRUE(tray_cancel_enabled(shell));
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "思考中 / Refining");
  // Earlier steps may have cleared or invalidated too, so only the growth caused by the cancel is
  // compared.
  const std::size_t clears = platform->clears();
  const std::size_t invalidations = platform->invalidations();
  cancel_session(*app);
  // The paste target and the captured fields are given up at once.
  EXPECT_EQ(platform->clears(), clears + 1);
  EXPECT_EQ(platform->invalidations(), invalidations + 1);
  // The gate is not released in this test. The waiting call leaves it because the cancel stops the
  // request.
  ASSERT_TRUE(wait_until([&] { return models->refinement_gate.waiting() == 0; }));
  // Waits until the pool's work has ended, so a late write by the cancelled processing would show
  // in the checks below.
  blocking.join();
  EXPECT_EQ(phase(), SessionPhase::cancelled);
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text + s.answer; }), "已取消 / Cancelled");
  EXPECT_TRUE(read([](SessionData& s) { return s.result.has_value(); }));  // the preview stays
  EXPECT_TRUE(stored(*app).empty());
  shell.drain();
  EXPECT_FALSE(tray_cancel_enabled(shell));
}

// The limit runs on the fake clock, so the time-out can be reached while the speech call is held
// at its gate.
TEST_F(Dictation, ProcessingPastItsLimitFailsWithTheTimeOut) {
  start_listening();
  speak(16000);
  models->transcription_gate.hold();
  ASSERT_TRUE(toggle_session(*app));
  // Once the call waits at the gate the processing has begun, so the clock moves against a
  // deadline that is already set.
  ASSERT_TRUE(models->transcription_gate.wait_for_waiting(1));
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "识别中 / Transcribing");
  clock.advance(421s);  // one second of audio: 422 s
  // One second before the 422 s are over, the dictation still has to be running.
  EXPECT_EQ(phase(), SessionPhase::processing);
  clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return phase() == SessionPhase::failed; }));
  EXPECT_EQ(failure_answer(), "本次处理等待超时，已停止请求 / Session timed out");
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "处理失败，转写结果如有已保留 / Failed");
  // No release here either: running into the limit stops the held request.
  ASSERT_TRUE(wait_until([&] { return models->transcription_gate.waiting() == 0; }));
}

// The limit is 420 s plus 2 s for each second of audio, at most 3,600 s. So 100 s give 420 + 200 =
// 620; 1,590 s give 420 + 3,180 = 3,600, just the cap; 5,000 s would give 10,420 and are capped.
TEST_F(Dictation, ProcessingLimitGrowsWithTheRecording) {
  EXPECT_EQ(processing_limit(std::nullopt), 420s);
  EXPECT_EQ(processing_limit(100 * 16000), 620s);
  EXPECT_EQ(processing_limit(1590 * 16000), 3600s);
  EXPECT_EQ(processing_limit(5000 * 16000), 3600s);
}

// Both text calls share one budget of two generations: the failed call used one, so the backup
// gets the remaining one, and the stored diagnostic counts two attempts under the backup's route.
TEST_F(Dictation, RetryableTextFailureGoesToTheBackupOnce) {
  store_settings([](Settings& s) { s.backup = ConnectionConfig{"https://backup.example.com/v1", "b", "openai_chat"}; });
  ASSERT_TRUE(save_key(credentials, "backup", "backup-key", "https://backup.example.com/v1"));
  // The second field marks the error as retryable. Only this one answer is scripted, so the backup
  // call gets the fake's normal one.
  models->script_refinement(ServiceError{"503", true, false, {}});
  start_listening();
  speak(16000);
  stop_and_wait();
  ASSERT_EQ(models->refinements().size(), 2u);
  EXPECT_EQ(models->refinements()[1].key, "backup-key");
  EXPECT_EQ(models->refinements()[1].generation_budget, 1u);
  auto rows = stored(*app);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].refinement.size(), 1u);
  EXPECT_EQ(rows[0].refinement[0].route, "backup/custom_chat");
  EXPECT_EQ(rows[0].refinement[0].generation_attempts, 2u);
}

// The error decides the end: one that carries a notice cancels with that notice, the others fail.
// All of them come from the text model, so a transcript already exists each time.
TEST_F(Dictation, ServiceErrorsEndTheDictationAsTheyAsk) {
  struct Case {
    ServiceError error;
    SessionPhase phase;
    std::optional<NoticeCode> notice;
  };
  const Case cases[] = {
      {ServiceError{"bad request", false, false, {}}, SessionPhase::failed, std::nullopt},
      {ServiceError{"nothing", false, true, {}}, SessionPhase::failed, std::nullopt},  // a preview exists
      {ServiceError{"scope", false, false, NoticeCode::selection_out_of_scope}, SessionPhase::cancelled,
       NoticeCode::selection_out_of_scope},
  };
  for (const auto& c : cases) {
    models->script_refinement(c.error);
    start_listening();
    speak(8000);
    stop_and_wait();
    EXPECT_EQ(phase(), c.phase) << c.error.message;
    EXPECT_EQ(read([](SessionData& s) { return s.notice; }), c.notice) << c.error.message;
    // Ending with a notice also drops the preview, unlike the failures, which can keep the text.
    if (c.notice) {
      EXPECT_FALSE(read([](SessionData& s) { return s.result.has_value(); }));
    }
  }
  // An error of the text model leaves no row in any of these cases.
  EXPECT_TRUE(stored(*app).empty());
}

// Each switch is noted as a sample position. Starting with translation on already uses the first
// of the twelve places, at position 0.
TEST_F(Dictation, TranslationSwitchesAreCountedAndRefusedWhenTooFastOrTooMany) {
  start_listening(true);
  EXPECT_EQ(read([](SessionData& s) { return s.translation_switches; }), std::vector<std::uint64_t>{0});
  // No sample has arrived since position 0, so the two positions would coincide.
  EXPECT_EQ(switch_translation(*app).error(), "切换太快，请稍后重试");
  // Eleven switches and the starting entry fill the list. The 320 samples between them are 20 ms,
  // enough not to count as too fast.
  for (int i = 0; i < 11; ++i) {
    speak(320);
    auto switched = switch_translation(*app);
    ASSERT_TRUE(switched.has_value()) << i;
    // The answer is the new state: translation began switched on, so the first switch (i = 0)
    // gives false and the second gives true.
    EXPECT_EQ(*switched, i % 2 == 1);
  }
  speak(320);
  EXPECT_EQ(switch_translation(*app).error(), "本次翻译切换已达12次，请先结束录音");
  // The refused switch adds no entry.
  EXPECT_EQ(read([](SessionData& s) { return s.translation_switches.size(); }), 12u);
}

// The switches themselves succeed; the segments are judged only when the recording is processed.
// 3,200 samples, 0.2 s, are the shortest segment allowed.
TEST_F(Dictation, TranslationSegmentsAreRefusedWhenShortOrWithASelection) {
  struct Case {
    const char* what;
    std::uint64_t first;  // samples before the switch
    json::Value target;
    std::string failure;  // empty: the dictation completes
  };
  const Case cases[] = {
      {"a 3,199-sample segment", 3199, json::Value::object(),
       "翻译边界片段过短，请留出短暂停顿后切换 / Translation segment too short"},
      {"the shortest segment", 3200, json::Value::object(), ""},
      {"a selection", 3200, json::Value{{"pid", 4242}, {"selection", "chosen"}, {"length", 6}},
       "本版选区指令与局部翻译不能同时使用，请分两次操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform->target = c.target;
    start_listening(true);
    speak(c.first);
    ASSERT_TRUE(switch_translation(*app));
    // The second segment lasts a full second, so only the first one or the selection can cause the
    // failure.
    speak(16000);
    stop_and_wait();
    if (c.failure.empty()) {
      EXPECT_EQ(phase(), SessionPhase::completed);
      // The count runs over all cases so far. Both calls belong to this one, so the case refused
      // before it sent no audio to the speech model.
      EXPECT_EQ(models->transcriptions().size(), 2u);
    } else {
      EXPECT_EQ(phase(), SessionPhase::failed);
      EXPECT_EQ(failure_answer(), c.failure);
    }
  }
}

// The two refused presses differ: translate only sets the error, while record also brings up the
// main window. Cancel still works.
TEST_F(Dictation, ShortcutPressesInABusySessionReportAsTheyShould) {
  start_listening();
  speak(16000);
  models->transcription_gate.hold();
  run_hotkey_action(*app, HotkeySlot::record);  // the stop
  ASSERT_TRUE(models->transcription_gate.wait_for_waiting(1));
  // Hidden by hand, so that a press which shows the window can be told from one that leaves it
  // alone.
  shell.window(kMainLabel)->visible = false;
  run_hotkey_action(*app, HotkeySlot::translate);
  EXPECT_EQ(read([](SessionData& s) { return s.error; }),
            "正在处理，请等待或取消本次录音 / Busy; wait or cancel the current recording");
  shell.drain();
  EXPECT_FALSE(shell.is_visible(kMainLabel));
  run_hotkey_action(*app, HotkeySlot::record);
  EXPECT_EQ(read([](SessionData& s) { return s.error; }),
            "正在处理，可使用取消快捷键或取消按钮 / Busy; use your cancel shortcut or button");
  shell.drain();
  EXPECT_TRUE(shell.is_visible(kMainLabel));
  run_hotkey_action(*app, HotkeySlot::cancel);
  EXPECT_EQ(phase(), SessionPhase::cancelled);
}

// In the ready phase the record shortcut has two meanings: with the application of the dictation
// in front it delivers the waiting result, with another one it starts a new dictation.
TEST_F(Dictation, RecordShortcutDeliversAWaitingResultOnlyToTheSameApplication) {
  store_settings([](Settings& s) { s.auto_input = false; });
  start_listening();
  speak(16000);
  stop_and_wait();
  // Without typing the answer completes the dictation; bring it back to ready.
  EXPECT_EQ(phase(), SessionPhase::completed);
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "已整理 / Ready");
  read([](SessionData& s) {
    s.session.phase = SessionPhase::ready;
    s.answer.clear();
    return 0;
  });
  // The adapter still reports process 4242, the one captured at the start, so this press delivers.
  run_hotkey_action(*app, HotkeySlot::record);
  EXPECT_EQ(platform->requests_of("deliver_current").size(), 1u);
  EXPECT_EQ(phase(), SessionPhase::completed);
  // The claim stays taken after the delivery, so the same result cannot be sent twice.
  EXPECT_EQ(deliver_result(*app, read([](SessionData& s) { return s.session.id; })).error(),
            "delivery already claimed");

  // Ready again with the claim given back, so only the changed process can decide the next press.
  read([](SessionData& s) {
    s.session.phase = SessionPhase::ready;
    s.session.delivery_claimed = false;
    return 0;
  });
  // Process 9 is not the captured one: the press starts a dictation, and the count of delivery
  // requests stays at one.
  platform->target = json::Value{{"pid", 9}};
  run_hotkey_action(*app, HotkeySlot::record);
  EXPECT_EQ(phase(), SessionPhase::listening);  // a new dictation
  EXPECT_EQ(platform->requests_of("deliver_current").size(), 1u);
}

// All three refusals come before the adapter is asked. The first two leave the session ready; the
// shortcut that does not parse ends it as failed.
TEST_F(Dictation, DeliveryRefusalsAndAStoredShortcutThatNoLongerParses) {
  store_settings([](Settings& s) { s.auto_input = false; });
  start_listening();
  speak(16000);
  stop_and_wait();
  struct Case {
    const char* what;
    std::function<void(SessionData&)> change;
    std::string error;
    SessionPhase phase;  // after the refusal
  };
  // The expected message is taken from the parser itself, so the case shows that the delivery
  // passes it on unchanged.
  const auto unparsed = parse_shortcut("Control+Alt+NoSuchKey", false);
  ASSERT_FALSE(unparsed);
  const Case cases[] = {
      {"no external target on the way back",
       [](SessionData& s) {
         s.settings.windows_return_to_origin = true;
         s.target = json::Value::object();
       },
       "没有外部输入目标，请复制结果 / Copy the result", SessionPhase::ready},
      {"no result", [](SessionData& s) { s.result.reset(); }, "无可输入结果", SessionPhase::ready},
      {"a stored shortcut that does not parse",
       [](SessionData& s) { s.settings.shortcuts.record = "Control+Alt+NoSuchKey"; }, unparsed.error(),
       SessionPhase::failed},
  };
  const std::uint64_t id = read([](SessionData& s) { return s.session.id; });
  // Copied in one locked read, so that each case starts from the same state and is changed in one
  // place only.
  const auto [settings, target, result] =
      read([](SessionData& s) { return std::tuple(s.settings, s.target, s.result); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read([&](SessionData& s) {
      s.settings = settings;
      s.target = target;
      s.result = result;
      s.session.phase = SessionPhase::ready;
      s.session.delivery_claimed = false;
      s.error.clear();
      c.change(s);
      return 0;
    });
    auto answer = deliver_result(*app, id);
    ASSERT_FALSE(answer);
    // An empty parser message would make the comparison below say little.
    EXPECT_FALSE(c.error.empty());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(phase(), c.phase);
  }
  EXPECT_TRUE(platform->requests_of("deliver").empty());
  EXPECT_TRUE(platform->requests_of("deliver_current").empty());
}

// With the return to the origin switched on, the request is "deliver" with the captured target,
// not "deliver_current". The dictation is also switched in the middle, so it holds one translated
// and one plain segment.
TEST_F(Dictation, DeliveryRecordsAnUnconfirmedPasteAndTypesTheTargetRequest) {
  store_settings([](Settings& s) { s.windows_return_to_origin = true; });
  // The adapter reports success without proof of receipt. The dictation still completes, but the
  // row and the notice say that the paste is unconfirmed.
  platform->script("deliver", json::Value{{"ok", true}, {"verified", false}});
  start_listening(true);
  speak(8000);
  ASSERT_TRUE(switch_translation(*app).has_value());
  speak(8000);
  stop_and_wait();
  auto requests = platform->requests_of("deliver");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["allowed_key_events"], 3);
  EXPECT_EQ(requests[0]["allowed_mouse_events"], 0);
  EXPECT_EQ(requests[0]["return_to_target"], true);
  EXPECT_EQ(requests[0]["paste"], true);
  EXPECT_EQ(requests[0]["target"]["pid"], 4242);
  EXPECT_EQ(
      read([](SessionData& s) { return s.notice_text; }),
      "已派发粘贴，接收未核验；结果已保存在历史 / Paste dispatched; receipt unverified. Result saved in History.");
  auto rows = stored(*app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].delivery, "paste_unconfirmed");
  // One text call for each segment in recording order: the first was spoken with translation on,
  // the second after the switch.
  ASSERT_EQ(models->refinements().size(), 2u);
  EXPECT_EQ(models->refinements()[0].request.translation, std::optional<std::string>("English"));
  EXPECT_FALSE(models->refinements()[1].request.translation.has_value());
}

// The delivery error ends the dictation as failed, and the finished text becomes the answer, so it
// can be copied by hand.
TEST_F(Dictation, AFailedDeliveryShowsTheTextForCopying) {
  platform->script("deliver_current", fail("clipboard busy"));
  start_listening();
  speak(16000);
  stop_and_wait();
  EXPECT_EQ(phase(), SessionPhase::failed);
  EXPECT_EQ(read([](SessionData& s) { return s.error; }), "clipboard busy");
  EXPECT_EQ(failure_answer(), "hello world");
}

// Only a question about a selection, or typing switched off, puts the text into the voice bar as
// an answer; the other cases deliver it. Either way the text is the saved correction, not the text
// first inserted.
TEST_F(Dictation, AQuestionAboutTheSelectionIsAnsweredAndTheSavedCorrectionIsWhatGoesOut) {
  const json::Value selected{{"pid", 4242}, {"hwnd", 77}, {"selection", "原来的句子"}, {"length", 5}};
  const json::Value plain{{"pid", 4242}, {"hwnd", 77}};
  struct Case {
    const char* what;
    json::Value target;
    const char* original;  // what was said
    bool auto_input;
    std::vector<std::string> actions;  // the adapter requests, in order
    bool answered;
  };
  // The refined text asks a question of its own: only what was said decides.
  const Case cases[] = {
      {"a question about the selection", selected, "这句话是什么意思", true, {"return_source"}, true},
      {"an instruction about the selection", selected, "改得正式一点", true, {"deliver"}, false},
      {"an instruction about the selection, typing off", selected, "改得正式一点", false, {}, true},
      {"a question without a selection", plain, "what is this?", true, {"deliver_current"}, false},
      {"a question without a selection, typing off", plain, "what is this?", false, {}, true},
  };
  const std::string corrected = "用户改好的文字";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResultRecord record;
    {
      // Released at the end of this block: the lock order puts the session before the database,
      // and the session is read next.
      auto db = app->state<AppState>().database.lock();
      ResultRecord fresh;
      fresh.created = system_clock().now_unix();
      fresh.original = c.original;
      fresh.text = "Shall we meet at ten?";
      auto inserted = insert_result(*db, fresh);
      ASSERT_TRUE(inserted) << inserted.error();
      record = *inserted;
      auto saved = commit_result_correction(*db, record, 0, record.text, corrected, {});
      ASSERT_TRUE(saved) << saved.error();
    }
    // Each case gets its own session id and a free delivery claim, so the end of the case before
    // has no hold on this one.
    const std::uint64_t id = read([&](SessionData& s) {
      s.session.id += 1;
      s.session.phase = SessionPhase::ready;
      s.session.delivery_claimed = false;
      s.target = c.target;
      s.result = record;
      s.answer.clear();
      s.error.clear();
      return s.session.id;
    });
    shell.window(kVoicebarLabel)->visible = false;
    // The adapter's list goes on over the cases; the requests from this index on belong to this
    // case.
    const std::size_t before = platform->requests().size();

    finish_selection_request(*app, id, c.target, record, c.auto_input);
    shell.drain();

    const auto requests = platform->requests();
    std::vector<std::string> actions;
    for (std::size_t i = before; i < requests.size(); ++i) actions.push_back(requests[i]["action"]);
    EXPECT_EQ(actions, c.actions);
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // For an answered question the adapter only gets the source window to return to; no text is
      // sent for typing.
      if (r["action"] == "return_source") {
        EXPECT_EQ(r["target"], c.target);
        EXPECT_FALSE(r.contains("text"));
      } else {
        EXPECT_EQ(r["text"], corrected);
      }
    }
    EXPECT_EQ(phase(), SessionPhase::completed);
    EXPECT_EQ(read([](SessionData& s) { return s.answer; }), c.answered ? corrected : "");
    // The bar was hidden before the call, so it is visible just when there is an answer to show.
    EXPECT_EQ(shell.is_visible(kVoicebarLabel), c.answered);
  }
}

// Holding the capture at its gate makes the short preparing phase visible, with the notice already
// set before the target is known.
TEST_F(Dictation, TheStartSaysItPreparesTheMicrophoneWhileTheTargetIsCaptured) {
  platform->gate.hold();
  // The toggle blocks in the held capture, so it needs a thread of its own.
  auto started = std::async(std::launch::async, [&] { return toggle_session(*app); });
  ASSERT_TRUE(platform->gate.wait_for_waiting(1));
  EXPECT_EQ(phase(), SessionPhase::preparing);
  EXPECT_EQ(read([](SessionData& s) { return s.notice_text; }), "准备麦克风 / Preparing microphone");
  platform->gate.release();
  EXPECT_TRUE(started.get());
  EXPECT_EQ(phase(), SessionPhase::listening);
}

// A listening phase without a recorder is set up by hand. The switch is refused and leaves the
// phase alone; the stop fails the dictation.
TEST_F(Dictation, ListeningThatLostItsRecorderRefusesTheSwitchAndFailsTheStop) {
  start_listening();
  // The recorder is moved out under the session mutex but destroyed after it, because its drop
  // joins threads.
  std::unique_ptr<audio::Recorder> lost;
  read([&](SessionData& s) {
    lost = std::move(s.recorder);
    return 0;
  });
  lost.reset();
  EXPECT_EQ(switch_translation(*app).error(), "麦克风未就绪");
  // The toggle itself reports success: the failure shows in the phase and the answer.
  EXPECT_TRUE(toggle_session(*app));
  EXPECT_EQ(phase(), SessionPhase::failed);
  EXPECT_EQ(failure_answer(), "录音缺失");
}

// Each of the first three starts ends before listening, and the next start works without any
// reset. The toggles return success even so; the outcome is in the session.
TEST_F(Dictation, StartEndsEarlyForTheCheckedConditions) {
  // No device.
  auto none = ports::FakeAudioPort::Settings();
  // Without an input device the start ends with a notice, as cancelled and not as failed.
  none.device.reset();
  audio.set(none);
  ASSERT_TRUE(toggle_session(*app));
  EXPECT_EQ(phase(), SessionPhase::cancelled);
  EXPECT_EQ(read([](SessionData& s) { return s.notice; }), std::optional<NoticeCode>(NoticeCode::no_microphone));
  // Unreadable selection.
  ports::FakeAudioPort::Settings mic;
  mic.config = ports::InputConfig{16000, 1, ports::SampleFormat::i16};
  audio.set(mic);
  // A length without the selected text means that something is selected but could not be read.
  platform->target = json::Value{{"pid", 1}, {"length", 5}};
  ASSERT_TRUE(toggle_session(*app));
  EXPECT_EQ(read([](SessionData& s) { return s.notice; }), std::optional<NoticeCode>(NoticeCode::selection_unreadable));
  // A capture error.
  platform->script("target", fail("no focus"));
  ASSERT_TRUE(toggle_session(*app));
  EXPECT_EQ(phase(), SessionPhase::failed);
  EXPECT_EQ(failure_answer(), "no focus");
  // The program's own window.
  platform->target = json::Value{{"pid", 1}, {"bundle", std::string("app.zenmar.windows")}};
  start_listening();
  // For the program's own window the captured fields are dropped, the process id among them, so a
  // delivery has no such window to aim at.
  EXPECT_EQ(read([](SessionData& s) { return s.target; }), (json::Value{{"display_id", 0}}));
}

// The captured target does not support delivery by itself; with compatible input on, a check of
// the window and its process makes the paste possible.
TEST_F(Dictation, CompatibleInputChecksTheCapturedWindowAndProcess) {
  store_settings([](Settings& s) { s.windows_compatible_input = true; });
  platform->target = json::Value{{"pid", 300}, {"hwnd", 48}, {"delivery_supported", false}};
  start_listening();
  using Check = std::pair<std::uint64_t, std::uint32_t>;
  // One check, made with the captured window 48 and process 300.
  EXPECT_EQ(platform->class_checks(), (std::vector<Check>{{48, 300}}));
  const json::Value target = read([](SessionData& s) { return s.target; });
  EXPECT_EQ(target["paste_transport"], true);
  EXPECT_EQ(target["compatible"], true);  // the check's answer is copied in
}

// The main window is refused. From the voice bar the call gives null in both cases, but only
// clearing an existing answer emits an event.
TEST_F(Dictation, DismissAnswerOnlyFromTheVoiceBar) {
  EXPECT_EQ(dismiss_answer(*app, kMainLabel).error(), "Voice bar only");
  auto events = shell.events().size();
  EXPECT_EQ(*dismiss_answer(*app, kVoicebarLabel), json::Value(nullptr));
  EXPECT_EQ(shell.events().size(), events);
  read([](SessionData& s) {
    s.answer = "x";
    return 0;
  });
  EXPECT_EQ(*dismiss_answer(*app, kVoicebarLabel), json::Value(nullptr));
  EXPECT_EQ(shell.events().size(), events + 1);
}

// An overlap counts from four characters on, else the piece goes on a new line. "abc" and "abcd"
// share three, so a line break joins them; the Chinese pair shares four characters, more in bytes,
// and is merged.
TEST(Pieces, JoinFindsTheLongestOverlapOfFourToOneHundredTwentyCharacters) {
  struct Case {
    std::string a, b, joined;
  };
  const Case cases[] = {
      {"", "abc", "abc"},
      {"我们明天开会讨论", "开会讨论预算", "我们明天开会讨论预算"},
      {"abc", "abcd", "abc\nabcd"},
      {"hello world", "xyz", "hello world\nxyz"},
      {"one two three", "three four", "one two three four"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_piece_text(c.a, c.b), c.joined) << c.a;
  // Of the 130 equal characters at most 120 are taken as overlap, so 130 - 120 = 10 of the second
  // text's are appended before the "b".
  std::string long_text(130, 'x');
  std::string other = long_text;
  other[0] = 'y';
  // Overlap longer than 120: only shorter ones are tried, and those match.
  EXPECT_EQ(join_piece_text("a" + long_text, long_text + "b"), "a" + long_text + std::string(10, 'x') + "b");
}

// A segment above 1,440,000 samples is cut at the end of a quiet block near the limit, and the
// next piece starts 4,000 samples earlier, so a word at the cut is heard in both pieces.
TEST(Pieces, CutsLongSegmentsAtTheLatestQuietBlockWithOverlap) {
  auto file = audio::create_recording_file();
  ASSERT_TRUE(file.has_value());
  std::vector<std::int16_t> loud(3'200'000, 3000);
  // Quiet only 2.0 s to 1.8 s before the first limit.
  for (std::size_t i = kPieceLimit - 32'000; i < kPieceLimit - 28'800; ++i) loud[i] = 0;
  ASSERT_TRUE(audio::write_recording_chunk(**file, loud));
  audio::Recording recording{std::nullopt, *file};
  // A segment of just the limit stays whole.
  auto one = cut_into_pieces(recording, 0, kPieceLimit);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<Piece>{{0, kPieceLimit}}));
  // The first cut falls at 1,411,200, where the quiet ends, and the second piece starts at
  // 1,407,200. From there the limit reaches 2,847,200, short of 3,200,000, so a third piece is
  // needed.
  auto pieces = cut_into_pieces(recording, 0, 3'200'000);
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0], (Piece{0, kPieceLimit - 28'800}));
  EXPECT_EQ((*pieces)[1].start, kPieceLimit - 28'800 - 4'000);
  EXPECT_EQ((*pieces)[2].end, 3'200'000u);
}

TEST(TaskApps, ReadsTrimmedLinesWithinTheLimitOnly) {
  auto dir = testing::fresh_test_dir();
  EXPECT_TRUE(read_task_apps(dir).empty());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read. Spaces and the carriage return are trimmed; the comment and the blank line are skipped.
  std::ofstream(dir / "task-apps.txt") << "  Jira \n# comment\n\nLinear\r\n";
  EXPECT_EQ(read_task_apps(dir), (std::vector<std::string>{"Jira", "Linear"}));
  // The byte 0xFF cannot occur in UTF-8, and one bad byte empties the whole list, not just its
  // line.
  std::ofstream(dir / "task-apps.txt") << "bad \xff byte\n";
  EXPECT_TRUE(read_task_apps(dir).empty());
  // 65,537 bytes, one above the limit: the file is refused as a whole, not cut.
  std::ofstream(dir / "task-apps.txt") << std::string(64 * 1024 + 1, 'a');
  EXPECT_TRUE(read_task_apps(dir).empty());
}

}  // namespace
}  // namespace kiv
