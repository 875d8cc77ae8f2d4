// The recorder on the fake capture layer: start, take-over, interruptions
// and the drop without take-over.
#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include "audio/microphone.hpp"
#include "ports/fake/fake_audio.hpp"

namespace kiv::audio {
namespace {

// 16 kHz mono 16-bit, so chunks pass the conversion unchanged in length.
ports::FakeAudioPort::Settings mono16k() {
  ports::FakeAudioPort::Settings s;
  s.config = ports::InputConfig{16000, 1, ports::SampleFormat::i16};
  return s;
}

// The processing thread writes at its own pace after a delivery, so tests poll the count. The
// result is false after 20 s, which turns a stuck recorder into a failed test.
bool wait_for_samples(const Recorder& r, std::uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r.samples() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(RecorderConcurrent, RecordsDeliveredBuffersIntoTheFileAndHandsThemOver) {
  ports::FakeAudioPort port(mono16k());
  auto recorder = start_recorder(false, 2, port);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_FALSE((*recorder)->status().has_value());
  // 1600 samples are 100 ms at 16 kHz.
  std::vector<std::int16_t> tone(1600, 1000);
  ASSERT_TRUE(port.deliver_samples(tone));
  ASSERT_TRUE(port.deliver_samples(tone));
  // One buffer gives at most 1600 samples, so passing 3000 takes both.
  ASSERT_TRUE(wait_for_samples(**recorder, 3000));
  EXPECT_GT((*recorder)->level(), 0u);
  auto recording = take_recording(std::move(*recorder));
  ASSERT_TRUE(recording.has_value());
  EXPECT_FALSE(recording->error.has_value());
  EXPECT_GE(recording->file->samples(), 3000u);
  // The tone's value of 1000 is far above the smallest magnitude that counts as audio, which is 4.
  EXPECT_TRUE(recording->file->has_audio());
  // The port is still in scope, so the stream must have been ended by the take-over.
  EXPECT_FALSE(port.stream_alive());
}

// Each fault stops the opening at a different step, and its text must come back unchanged through
// the microphone thread's ready answer.
TEST(RecorderConcurrent, StartFailuresAnswerTheMicrophoneTexts) {
  struct Case {
    ports::FakeAudioPort::Settings settings;
    const char* text;
  };
  auto none = mono16k();
  none.device.reset();
  auto build = mono16k();
  build.build_faults = ports::FaultPlan::always();
  auto play = mono16k();
  play.play_faults = ports::FaultPlan::always();
  const Case cases[] = {{none, kNoMicrophone}, {build, kMicrophoneOpenFailed}, {play, kMicrophoneStartFailed}};
  for (const auto& c : cases) {
    ports::FakeAudioPort port(c.settings);
    auto recorder = start_recorder(true, 2, port);
    ASSERT_FALSE(recorder.has_value());
    EXPECT_EQ(recorder.error(), c.text);
  }
}

TEST(RecorderConcurrent, AnErrorBeforeAnySampleIsTheTakeOverErrorAfterSamplesItTravelsAlong) {
  {
    ports::FakeAudioPort port(mono16k());
    // The classifier answers 0 for every frame, which keeps the real one out of the test.
    auto recorder = start_recorder(true, 2, port, [] { return VoiceActivityTracker([](auto) { return 0; }); });
    ASSERT_TRUE(recorder.has_value());
    ASSERT_TRUE(port.report_error("gone"));
    ASSERT_TRUE((*recorder)->status().has_value());
    // No buffer was delivered, so the tracker never ran and the flag comes from the reported
    // error.
    EXPECT_TRUE((*recorder)->status()->unavailable);
    auto recording = take_recording(std::move(*recorder));
    ASSERT_FALSE(recording.has_value());
    EXPECT_EQ(recording.error(), kMicrophoneDisconnected);
  }
  {
    ports::FakeAudioPort port(mono16k());
    auto recorder = start_recorder(false, 2, port);
    ASSERT_TRUE(recorder.has_value());
    ASSERT_TRUE(port.deliver_samples(std::vector<std::int16_t>(320, 50)));
    ASSERT_TRUE(port.report_error("gone"));
    // Delivered after the error on purpose: recording goes on, and the file must hold 320 + 320 =
    // 640 samples from both sides of it.
    ASSERT_TRUE(port.deliver_samples(std::vector<std::int16_t>(320, 50)));
    ASSERT_TRUE(wait_for_samples(**recorder, 640));
    auto recording = take_recording(std::move(*recorder));
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->error, std::optional<std::string>(kMicrophoneDisconnected));
    EXPECT_EQ(recording->file->samples(), 640u);
  }
}

TEST(RecorderConcurrent, DroppingWithoutTakeOverStopsTheCaptureAndClosesTheFile) {
  ports::FakeAudioPort port(mono16k());
  auto recorder = start_recorder(false, 2, port);
  ASSERT_TRUE(recorder.has_value());
  // The temporary recording dies with this statement, so the weak pointer watches a file held only
  // through the recorder's shared block.
  std::weak_ptr<RecordingFile> file = (*recorder)->recording().file;
  // Destroys the recorder inside the result. Both threads are joined on the way, so their
  // references to the file are gone before the check below.
  recorder->reset();
  EXPECT_FALSE(port.stream_alive());
  EXPECT_TRUE(file.expired());
}

TEST(RecorderConcurrent, VoiceActivityIsPublishedAfterEveryChunk) {
  ports::FakeAudioPort port(mono16k());
  auto recorder = start_recorder(true, 3, port,
                                 [] { return VoiceActivityTracker([](auto frame) { return frame[0] > 0 ? 1 : 0; }); });
  ASSERT_TRUE(recorder.has_value());
  ASSERT_TRUE(port.deliver_samples(std::vector<std::int16_t>(3200, 500)));
  // At 16 kHz this is 1000 ms of silence after 200 ms of voice, which leaves 100 ms of room above
  // the 900 ms awaited below.
  ASSERT_TRUE(port.deliver_samples(std::vector<std::int16_t>(16000, 0)));
  ASSERT_TRUE(wait_for_samples(**recorder, 19200));
  // A second wait is needed because a chunk is counted in the file before the tracker sees it, so
  // the activity may still lag behind the 19200 samples.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<RecordingStatus> status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = (*recorder)->status();
    if (status && status->silence_ms >= 900) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->speech_seen);
  // The limit given at the start is handed back as it is; the recorder reports silence but does
  // not stop by itself.
  EXPECT_EQ(status->silence_seconds, 3);
  EXPECT_FALSE(status->unavailable);
  EXPECT_GE(status->silence_ms, 900u);
}

}  // namespace
}  // namespace kiv::audio
