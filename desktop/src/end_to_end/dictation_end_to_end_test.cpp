// Whole dictations through the real program on a desktop of its own: the
// record chord, speech into the virtual microphone, the second press, the
// scripted model service on a loopback port, and the text in a focused field
// of another program, checked from that program's side.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "delivery/delivery_texts.hpp"
#include "end_to_end/testing/dictation_rig.hpp"
#include "session/dictation.hpp"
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
  // shortcuts active.
  // (Call through ASSERT_NO_FATAL_FAILURE.)
  void start(const std::function<void(Settings&)>& change = {}) {
    ASSERT_EQ(rig->write_settings(change), "");
    ASSERT_EQ(rig->start_fixture(), "");
    ASSERT_EQ(rig->start_program(), "");
  }

  // Record chord, the clip into the microphone, the second press (call
  // through ASSERT_NO_FATAL_FAILURE).
  void dictate(const std::filesystem::path& clip) {
    rig->press_record_chord();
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
  EXPECT_EQ(rig->input_report().find(std::string(kRefined)), std::string::npos) << "dictated text in the input report";
}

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

// Without a backup a failing chat ends the dictation as failed; the
// transcript stays in the answer, nothing is stored, field and clipboard
// are left alone.
TEST_F(DictationEndToEnd, AFailingChatKeepsTheTranscriptAndTouchesNothing) {
  rig->server.always(kChatPath, error_answer(500, "server_error"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(rig->fixture_command("own_clipboard"), R"({"owned": true})");
  const std::string clipboard = rig->dump_clipboard();
  ASSERT_NE(clipboard.find("text/html"), std::string::npos) << clipboard;
  ASSERT_NO_FATAL_FAILURE(dictate(rig->speech_clip()));
  auto final_state = rig->wait_phase({"completed", "failed", "cancelled"});
  ASSERT_TRUE(final_state) << evidence();
  EXPECT_EQ((*final_state)["session"].value("phase", ""), "failed");
  const std::string answer = final_state->value("answer", "");
  const std::string retained = std::string(kRetainedSeparator) + std::string(kTranscript);
  ASSERT_GT(answer.size(), retained.size()) << answer;
  EXPECT_TRUE(answer.ends_with(retained)) << answer;
  EXPECT_EQ(answer.substr(0, answer.size() - retained.size()), final_state->value("error", "")) << answer;
  expect_clean_transcription();
  EXPECT_TRUE(rig->history().empty());
  EXPECT_TRUE(entry_changes().empty());
  EXPECT_EQ(rig->dump_clipboard(), clipboard);
  EXPECT_TRUE(rig->recording_leftovers().empty());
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
