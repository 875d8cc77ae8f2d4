// Whole dictations through the real program on a desktop of its own: the
// record chord, speech into the virtual microphone, the second press, the
// scripted model service on a loopback port, and the text in a focused field
// of another program, checked from that program's side.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "delivery/delivery_texts.hpp"
#include "end_to_end/testing/dictation_rig.hpp"
#include "models/service_errors.hpp"
#include "session/dictation.hpp"
#include "testing/immutable_files.hpp"
#include "testing/test_dir.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTranscriptionPath = "/v1/audio/transcriptions";
const std::string kChatPath = "/v1/chat/completions";

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = DictationRig::missing_prerequisite(); !missing.empty()) GTEST_SKIP() << missing;
    rig = std::make_unique<DictationRig>(fresh_test_dir());
    rig->server.always(kTranscriptionPath, rig->after_focus_returns(transcript_answer()));
    rig->server.always(kChatPath, refined_answer());
  }

  // Settings, the fixture window focused, the program running with its
  // shortcuts active; with `bystander`, a second fixture window waits behind
  // the target's.
  // (Call through ASSERT_NO_FATAL_FAILURE.)
  void start(const std::function<void(Settings&)>& change = {}, bool bystander = false) {
    ASSERT_EQ(rig->write_settings(change), "");
    if (bystander) {
      ASSERT_EQ(rig->start_bystander(), "");
    }
    ASSERT_EQ(rig->start_fixture(), "");
    ASSERT_EQ(rig->start_program(), "");
  }

  // The fixture owns the clipboard with its seeded targets; answers their
  // dump (call through ASSERT_NO_FATAL_FAILURE).
  void seed_clipboard(std::string& dump) {
    ASSERT_EQ(rig->fixture_command("own_clipboard"), R"({"owned": true})");
    dump = rig->dump_clipboard();
    ASSERT_NE(dump.find("text/html"), std::string::npos) << dump;
    ASSERT_NE(dump.find("application/x-kiv-test-bytes"), std::string::npos) << dump;
  }

  // The input report: one compact line of sorted keys each, without the
  // dictated text.
  void expect_clean_input_report() {
    const std::string report = rig->input_report();
    EXPECT_EQ(report.find(std::string(kRefined)), std::string::npos) << "dictated text in the input report";
    EXPECT_EQ(report.find(std::string(kTranscript)), std::string::npos) << "dictated text in the input report";
    for (const auto& line : report_lines()) {
      auto v = json::parse(line);
      ASSERT_TRUE(v && v->is_object()) << line;
      EXPECT_EQ(json::write(*v), line) << "not compact with sorted keys";
    }
  }

  std::vector<std::string> report_lines() {
    std::vector<std::string> lines;
    std::istringstream in(rig->input_report());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The input report's lines of one delivery stage.
  std::vector<json::Value> report_stage(std::string_view stage) {
    std::vector<json::Value> out;
    for (const auto& line : report_lines()) {
      auto v = json::parse(line);
      if (v && v->is_object() && v->value("uia_stage", "") == stage) out.push_back(std::move(*v));
    }
    return out;
  }

  // Record chord, the clip into the microphone, the second press (call
  // through ASSERT_NO_FATAL_FAILURE).
  void dictate(const std::filesystem::path& clip) {
    ASSERT_TRUE(rig->start_recording()) << "no dictation started" << evidence();
    ASSERT_TRUE(rig->wait_recording_stream(true)) << "the program never opened the microphone\n" << rig->program_log();
    ASSERT_TRUE(rig->wait_phase({"listening"})) << evidence();
    ASSERT_TRUE(rig->play(clip));
    rig->press_record_chord();
  }

  std::string evidence() {
    std::string out = "\n--- program log\n" + rig->program_log() + "\n--- trace\n" + rig->trace_text() +
                      "\n--- input report\n" + rig->input_report() + "\n--- requests\n";
    for (const auto& r : rig->server.requests()) {
      out += r.target + (r.target == kChatPath ? " " + r.body : std::string()) + "\n";
    }
    out += "--- history\n";
    for (const auto& row : rig->history()) out += result_record_to_json(row) + "\n";
    return out;
  }

  void expect_clean_transcription() {
    auto requests = rig->server.requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(requests.front().target, kTranscriptionPath);
    auto check = rig->check_transcription(requests.front());
    EXPECT_TRUE(check.bearer_ok) << requests.front().head;
    EXPECT_TRUE(check.wav_ok) << check.problem;
    EXPECT_GE(check.correlation, 0.9) << "the service did not get the spoken clip";
  }

  std::vector<FieldChange> entry_changes() {
    std::vector<FieldChange> out;
    for (auto& c : rig->field_changes()) {
      if (c.field == "entry") out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<DictationRig> rig;
};

TEST_F(DictationEndToEnd, SpeechBecomesTheRefinedTextInTheFocusedField) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string clipboard;
  ASSERT_NO_FATAL_FAILURE(seed_clipboard(clipboard));
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  auto typed = rig->wait_field_text("entry", std::string(kRefined));
  ASSERT_TRUE(typed) << evidence();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "completed") << json::write(*final_state);

  // The field as another program reads it, and the field's own record.
  EXPECT_EQ(rig->accessible_text("entry"), std::string(kRefined));
  EXPECT_EQ(rig->field_changes().back().text, std::string(kRefined));

  expect_clean_transcription();
  auto requests = rig->server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, kChatPath);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + std::string(kTextKey));
  EXPECT_NE(requests[1].body.find(std::string(kTranscript)), std::string::npos)
      << "the transcript never reached the chat";

  auto history = rig->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().original, kTranscript);
  EXPECT_EQ(history.front().text, kRefined);
  EXPECT_EQ(history.front().delivery, "paste_unconfirmed");
  EXPECT_TRUE(rig->recording_leftovers().empty());
  EXPECT_TRUE(rig->wait_recording_stream(false)) << "the microphone stays open after the dictation";
  expect_clean_input_report();
  // The paste went through the clipboard: once the field has fetched the
  // text, the user's own clipboard comes back.
  EXPECT_TRUE(rig->wait_clipboard(clipboard)) << rig->dump_clipboard();
}

// With the way back to the field the dictation started in, the text goes in
// through the clipboard (compatible input) or as typed characters; either way
// the field receives it once with a receipt, and the user's clipboard is
// left as it was, byte for byte.
struct ReturnCase {
  const char* name;
  bool compatible_input;
  std::string_view dispatch_stage;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class DictationEndToEndReturning : public DictationEndToEnd, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(DictationEndToEndReturning, TheTextGoesBackIntoTheFieldAndTheClipboardStays) {
  const ReturnCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start([&](Settings& s) {
    s.windows_return_to_origin = true;
    s.windows_compatible_input = c.compatible_input;
  }));
  std::string clipboard;
  ASSERT_NO_FATAL_FAILURE(seed_clipboard(clipboard));
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->wait_field_text("entry", std::string(kRefined))) << evidence();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "completed") << json::write(*final_state) << evidence();

  EXPECT_EQ(rig->accessible_text("entry"), std::string(kRefined));
  auto changes = entry_changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().text, std::string(kRefined));
  auto history = rig->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().original, kTranscript);
  EXPECT_EQ(history.front().text, kRefined);
  EXPECT_EQ(history.front().delivery, "paste_sent") << evidence();
  EXPECT_EQ(rig->dump_clipboard(), clipboard);
  EXPECT_TRUE(rig->recording_leftovers().empty());

  expect_clean_input_report();
  EXPECT_EQ(report_stage(c.dispatch_stage).size(), 1u) << rig->input_report();
  auto restores = report_stage("paste_clipboard_restore");
  if (c.compatible_input) {
    ASSERT_EQ(restores.size(), 1u) << rig->input_report();
    EXPECT_EQ(restores.front()["restored"], json::Value(true));
  } else {
    EXPECT_TRUE(restores.empty()) << rig->input_report();
  }
}

INSTANTIATE_TEST_SUITE_P(ReturnToOrigin, DictationEndToEndReturning,
                         ::testing::Values(ReturnCase{"Paste", true, "paste_dispatch_once"},
                                           ReturnCase{"Typing", false, "unicode_dispatch_once"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The control: the same steps with silence ask the service nothing and keep
// nothing.
TEST_F(DictationEndToEnd, SilenceEndsWithNoAudioWithoutARequestOrARow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(dictate(rig->silence_clip()));
  auto notice = rig->wait_snapshot([](const json::Value& s) { return s["notice"] == json::Value("no_audio"); }, false);
  ASSERT_TRUE(notice) << evidence();
  EXPECT_EQ(rig->server.request_count(), 0u);
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(entry_changes().empty());
  EXPECT_TRUE(rig->recording_leftovers().empty());
}

// A held answer whose fate the test decides.
struct HeldAnswer {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  ScriptedAnswer answer(ScriptedAnswer a) const {
    a.hold_until = [r = released] { return r->load(); };
    return a;
  }
  void release() const { *released = true; }
};

// The store made immutable while the program runs (chattr +i on the state
// folder and its files after the start): the result cannot be stored, so
// the dictation fails with the engine's message and keeps its transcript,
// the field is left alone and the program goes on. Before, the engine's
// next write into the mapped index of its log ended the program with
// SIGBUS and the dictated text was lost.
TEST_F(DictationEndToEnd, AStoreMadeImmutableWhileRunningFailsTheDictationAndKeepsTheTranscript) {
  ASSERT_NO_FATAL_FAILURE(start());
  ImmutableFiles immutable;
  if (auto error = immutable.add_folder(rig->state_folder()); !error.empty()) {
    GTEST_SKIP() << "this file system or process cannot make the store immutable: " << error;
  }
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "failed");
  EXPECT_EQ(final_state->value("error", ""), "attempt to write a readonly database");
  const std::string answer = final_state->value("answer", "");
  EXPECT_TRUE(answer.ends_with(std::string(kRetainedSeparator) + std::string(kTranscript))) << answer;
  EXPECT_TRUE(rig->program_running()) << evidence();
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(entry_changes().empty());
}

// Without a backup, a chat that fails (an error answer, or an answer held
// and then the connection dropped) ends the dictation as failed; the
// transcript stays in the answer, nothing is stored, field and clipboard are
// left alone.
struct LostChatCase {
  const char* name;
  std::function<ScriptedAnswer(const HeldAnswer&)> chat;
  bool answered;  // the service sent its answer whole
  std::string_view error;
};

void PrintTo(const LostChatCase& c, std::ostream* os) { *os << c.name; }

class DictationEndToEndLostChat : public DictationEndToEnd, public ::testing::WithParamInterface<LostChatCase> {};

TEST_P(DictationEndToEndLostChat, KeepsTheTranscriptAndTouchesNothing) {
  HeldAnswer held;
  rig->server.always(kChatPath, GetParam().chat(held));
  ASSERT_NO_FATAL_FAILURE(start());
  std::string clipboard;
  ASSERT_NO_FATAL_FAILURE(seed_clipboard(clipboard));
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  held.release();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "failed");
  const std::string answer = final_state->value("answer", "");
  const std::string retained = std::string(kRetainedSeparator) + std::string(kTranscript);
  ASSERT_GT(answer.size(), retained.size()) << answer;
  EXPECT_TRUE(answer.ends_with(retained)) << answer;
  EXPECT_EQ(answer.substr(0, answer.size() - retained.size()), final_state->value("error", "")) << answer;
  EXPECT_EQ(final_state->value("error", ""), GetParam().error);
  expect_clean_transcription();
  for (const auto& r : rig->server.requests()) {
    if (r.target == kChatPath) {
      EXPECT_EQ(r.answered.has_value(), GetParam().answered);
    }
  }
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(entry_changes().empty());
  EXPECT_EQ(rig->dump_clipboard(), clipboard);
  EXPECT_TRUE(rig->recording_leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DictationEndToEndLostChat,
    ::testing::Values(LostChatCase{"ServerError", [](const HeldAnswer&) { return error_answer(500, "server_error"); },
                                   true, "模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 500）"},
                      LostChatCase{"HeldThenDropped",
                                   [](const HeldAnswer& held) {
                                     return held.answer(ending_answer(ScriptedAnswer::Ending::close_before_head));
                                   },
                                   false, kConnectionFailed}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A failing chat with a backup connection configured: the backup refines,
// the text is delivered and the stored result says which way it came.
TEST_F(DictationEndToEnd, AFailingChatFallsBackToTheBackupConnection) {
  FakeModelServer backup;
  backup.always(kChatPath, refined_answer());
  rig->server.always(kChatPath, error_answer(500, "server_error"));
  ASSERT_NO_FATAL_FAILURE(start([&](Settings& s) { s.backup = {backup.base_url(), "backup-model", "openai_chat"}; }));
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->wait_field_text("entry", std::string(kRefined))) << evidence();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "completed") << json::write(*final_state);

  auto asked = backup.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().target, kChatPath);
  EXPECT_EQ(asked.front().header("Authorization"), "Bearer " + std::string(kTextKey));
  EXPECT_NE(asked.front().body.find("backup-model"), std::string::npos) << asked.front().body;
  EXPECT_NE(asked.front().body.find(std::string(kTranscript)), std::string::npos) << asked.front().body;
  auto history = rig->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().text, kRefined);
  ASSERT_EQ(history.front().refinement.size(), 1u);
  EXPECT_EQ(history.front().refinement.front().route, "backup/custom_chat");
  EXPECT_EQ(history.front().refinement.front().model, "backup-model");
}

// The focused program goes away while the answer is on its way: the text is
// kept in the history and shown in the answer.
TEST_F(DictationEndToEnd, ATargetClosedBeforeDeliveryKeepsTheText) {
  HeldAnswer held;
  rig->server.always(kChatPath, held.answer(refined_answer()));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  rig->close_fixture();
  held.release();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ(final_state->value("error", ""), std::string(delivery::kNoExternalFocus))
      << json::write(*final_state) << evidence();
  EXPECT_NE(final_state->value("answer", "").find(std::string(kRefined)), std::string::npos)
      << json::write(*final_state);
  auto history = rig->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().text, kRefined);
  EXPECT_EQ(history.front().delivery, "preview");
}

// With the way back to the original field, a target that went away is
// refused without a key anywhere else: the window that has the focus now
// gets nothing, the text is kept.
TEST_F(DictationEndToEnd, ATargetClosedBeforeTheWayBackKeepsTheTextAndTypesNowhereElse) {
  HeldAnswer held;
  rig->server.always(kChatPath, held.answer(refined_answer()));
  ASSERT_NO_FATAL_FAILURE(start([](Settings& s) { s.windows_return_to_origin = true; }, true));
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  rig->close_fixture();
  ASSERT_EQ(rig->focus_bystander(), "");
  held.release();
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ(final_state->value("error", ""), std::string(delivery::kUnverifiable))
      << json::write(*final_state) << evidence();
  EXPECT_NE(final_state->value("answer", "").find(std::string(kRefined)), std::string::npos)
      << json::write(*final_state);
  auto history = rig->history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().text, kRefined);
  EXPECT_EQ(history.front().delivery, "preview");
  EXPECT_TRUE(rig->bystander_changes().empty()) << "keys reached the bystander";
}

// Killed while the answer is on its way: after a restart there is no row
// and no recording left.
TEST_F(DictationEndToEnd, KilledWhileTheAnswerIsHeldLeavesNoRowAndNoRecording) {
  HeldAnswer held;
  rig->server.always(kChatPath, held.answer(refined_answer()));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  // The control: the recording is still open while the text is refined.
  EXPECT_FALSE(rig->recording_leftovers().empty());
  rig->kill_program();
  held.release();
  ASSERT_EQ(rig->start_program(), "");
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(rig->recording_leftovers().empty());
  EXPECT_TRUE(entry_changes().empty());
}

// Killed after the result was stored, while its delivery waits on a target
// that answers nothing: the stored row keeps the text, undelivered.
TEST_F(DictationEndToEnd, KilledWhileDeliveryWaitsKeepsTheStoredText) {
  HeldAnswer held;
  rig->server.always(kChatPath, held.answer(refined_answer()));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  rig->pause_fixture(true);
  held.release();
  auto stored = rig->wait_history();
  ASSERT_FALSE(stored.empty()) << evidence();
  ASSERT_TRUE(
      rig->wait_snapshot([](const json::Value& s) { return s["session"].value("phase", "") == "delivering"; }, false))
      << evidence();
  rig->kill_program();
  rig->pause_fixture(false);
  auto history = rig->history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.front().original, kTranscript);
  EXPECT_EQ(history.front().text, kRefined);
  EXPECT_EQ(history.front().delivery, "preview");
}

// Escape while the answer is held cancels the dictation and abandons the
// request.
TEST_F(DictationEndToEnd, EscapeWhileTheAnswerIsHeldCancels) {
  HeldAnswer held;
  rig->server.always(kChatPath, held.answer(refined_answer()));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  ASSERT_TRUE(rig->server.wait_for_requests(2)) << evidence();
  const auto pressed = std::chrono::steady_clock::now();
  rig->press_key("Escape");
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "cancelled");
  // The transcription's connection closes too: wait for the chat's.
  ASSERT_TRUE(rig->server.wait_for_client_closes(2));
  auto chat = rig->server.requests()[1];
  ASSERT_TRUE(chat.abandoned.has_value());
  RecordProperty(
      "abandoned_after_escape_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*chat.abandoned - pressed).count()));
  held.release();
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(entry_changes().empty());
}

}  // namespace
}  // namespace kiv::testing
