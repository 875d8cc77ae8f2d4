/*
 * Checks how a stream of 16-bit samples turns into a speech flag, a run of silent milliseconds and
 * a failure flag. The scripted tests swap the detector for a fixed list of verdicts, push samples
 * through vad_push and compare the status it returns. A tracker carries its window, silence count
 * and leftover samples from one push to the next, so the order of pushes matters and a new
 * scenario starts with a new tracker. The closing tests call the real detector, first directly for
 * its argument checks and then through the tracker on synthesized speech.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/fvad.hpp"
#include "audio/testing/audio_fixtures.hpp"
#include "audio/voice_activity.hpp"

namespace kiv::audio {
namespace {

// A detector that answers from a script ('1' voiced, '0' unvoiced, 'e' error)
// and counts its calls.
struct Script {
  std::string decisions;
  // Shared with the lambda in the tracker, so a test can read the count from the Script while the
  // tracker owns the classifier. Each Script starts its own count at zero.
  std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
  VoiceActivityTracker tracker() const {
    return VoiceActivityTracker([d = decisions, c = calls](std::span<const std::int16_t> frame) {
      EXPECT_EQ(frame.size(), kVadFrameSamples);
      std::size_t i = (*c)++;
      // Frames past the end of the script count as calls and are unvoiced, so a test need only
      // script the frames it cares about.
      if (i >= d.size()) return 0;
      return d[i] == '1' ? 1 : d[i] == '0' ? 0 : -1;
    });
  }
};

const std::vector<std::int16_t> kFrame(kVadFrameSamples, 0);

// Pushes one frame per decision and collects the status after each.
std::vector<VoiceActivityStatus> run_frames(VoiceActivityTracker& t, std::size_t frames) {
  std::vector<VoiceActivityStatus> out;
  for (std::size_t i = 0; i < frames; ++i) out.push_back(vad_push(t, kFrame));
  return out;
}

TEST(VoiceActivity, SpeechNeedsEightOfTwelveFrames) {
  struct Case {
    const char* decisions;
    bool speech_seen;
    std::uint64_t silence_ms;
  };
  // The flag needs 8 voiced frames within the last 12, and each unvoiced frame after that adds 20
  // ms. In "111101111000" the eighth voiced frame is the ninth overall, and the three that follow
  // give 60 ms.
  const Case cases[] = {
      {"11111111", true, 0},
      {"1111111", false, 0},
      {"0000000001111111", false, 0},
      {"101010101010101", false, 0},  // never more than 6 of 12
      {"11110111101", true, 0},       // 8 voiced among 11
      {"111101111000", true, 60},     // set on the 9th frame, then 3 unvoiced
      {"1111011110", true, 20},       // set on the 9th frame, then one unvoiced
      {"111111110001", true, 0},      // one voiced frame resets the silence
      {"1111111100000000000000000000", true, 400},
      {"100000000000111111", false, 0},  // the old voiced frame slid out of the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decisions);
    Script s{c.decisions};
    auto t = s.tracker();
    auto statuses = run_frames(t, std::string(c.decisions).size());
    // Only the status after the last frame is compared, so a script must hold at least one
    // decision.
    EXPECT_EQ(statuses.back(), (VoiceActivityStatus{c.silence_ms, c.speech_seen, false}));
  }
}

TEST(VoiceActivity, EighthVoicedFrameSetsSpeech) {
  Script s{"11111111"};
  auto t = s.tracker();
  auto statuses = run_frames(t, 8);
  EXPECT_FALSE(statuses[6].speech_seen);
  EXPECT_TRUE(statuses[7].speech_seen);
}

TEST(VoiceActivity, SilenceBeforeSpeechIsNotCounted) {
  // 500 unvoiced frames are ten seconds, yet the count stays 0 because it starts only once speech
  // has been seen.
  Script s{std::string(500, '0')};
  auto t = s.tracker();
  EXPECT_EQ(run_frames(t, 500).back(), (VoiceActivityStatus{0, false, false}));
}

TEST(VoiceActivity, TwoSecondsOfSilenceAfterSpeech) {
  // Indexes 0 to 7 are voiced and 8 to 107 unvoiced, so index 107 holds 100 * 20 = 2000 ms. The
  // voiced frame at 108 clears the count but keeps the speech flag, and 109 starts again at 20.
  Script s{std::string(8, '1') + std::string(100, '0') + "1" + "0"};
  auto t = s.tracker();
  auto statuses = run_frames(t, 110);
  EXPECT_EQ(statuses[107].silence_ms, 2000u);
  EXPECT_EQ(statuses[108], (VoiceActivityStatus{0, true, false}));
  EXPECT_EQ(statuses[109].silence_ms, 20u);
}

TEST(VoiceActivity, FramesStraddleChunks) {
  Script s{"1"};
  auto t = s.tracker();
  // A frame is 320 samples: 100 + 220 completes the first, 319 leaves the second one short, and a
  // single sample completes it.
  std::vector<std::int16_t> a(100, 0), b(220, 0), c(319, 0);
  vad_push(t, a);
  EXPECT_EQ(*s.calls, 0u);
  vad_push(t, b);
  EXPECT_EQ(*s.calls, 1u);  // classified at the end of the second call
  vad_push(t, c);
  EXPECT_EQ(*s.calls, 1u);
  vad_push(t, std::vector<std::int16_t>(1, 0));
  EXPECT_EQ(*s.calls, 2u);
  // An empty push completes no frame and returns the current status.
  EXPECT_EQ(vad_push(t, {}), t.status());
}

TEST(VoiceActivity, DetectorErrorStopsTheTrackerForGood) {
  Script s{
      "11111111"
      "00"
      "e"
      "1111"};
  auto t = s.tracker();
  // One chunk of 14 frames: the error on frame 11 ends the call there.
  std::vector<std::int16_t> chunk(14 * kVadFrameSamples, 0);
  // Eight voiced frames set the flag, two unvoiced ones give 40 ms, and the eleventh call fails.
  // The status keeps those values beside the failure, and the second push must not reach the
  // detector again.
  auto status = vad_push(t, chunk);
  EXPECT_EQ(status, (VoiceActivityStatus{40, true, true}));
  EXPECT_EQ(*s.calls, 11u);
  EXPECT_EQ(vad_push(t, chunk), status);
  EXPECT_EQ(*s.calls, 11u);
}

TEST(VoiceActivity, MissingDetectorFailsOnTheFirstFrame) {
  VoiceActivityTracker t{FrameClassifier{}};
  // An empty classifier goes unnoticed while no frame is complete; the 320th sample triggers the
  // failure.
  EXPECT_EQ(vad_push(t, std::vector<std::int16_t>(319, 0)), (VoiceActivityStatus{0, false, false}));
  EXPECT_EQ(vad_push(t, std::vector<std::int16_t>(1, 0)), (VoiceActivityStatus{0, false, true}));
}

TEST(Fvad, RefusesBadSettingsAndFrameLengths) {
  std::unique_ptr<Fvad, decltype(&fvad_free)> vad(fvad_new(), fvad_free);
  ASSERT_TRUE(vad);
  EXPECT_EQ(fvad_set_mode(vad.get(), 4), -1);
  EXPECT_EQ(fvad_set_mode(vad.get(), -1), -1);
  EXPECT_EQ(fvad_set_mode(vad.get(), 2), 0);
  EXPECT_EQ(fvad_set_sample_rate(vad.get(), 44100), -1);
  EXPECT_EQ(fvad_set_sample_rate(vad.get(), 16000), 0);
  // Sized for the longest accepted frame. At 16000 Hz the lengths 160, 320 and 480 are 10, 20 and
  // 30 ms, so the sample rate has to be set before these calls.
  std::vector<std::int16_t> frame(480, 0);
  EXPECT_EQ(fvad_process(vad.get(), frame.data(), 321), -1);
  EXPECT_EQ(fvad_process(vad.get(), frame.data(), 160), 0);
  EXPECT_EQ(fvad_process(vad.get(), frame.data(), 320), 0);
  EXPECT_EQ(fvad_process(vad.get(), frame.data(), 480), 0);
  EXPECT_EQ(fvad_process(nullptr, frame.data(), 320), -1);
}

// The real detector on real speech and on silence.
TEST(VoiceActivityDetector, FindsSpeechAndNotSilence) {
  if (!testing::have_program("espeak-ng") || !testing::have_program("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_speech_wav(dir / "speech.wav", "hello world, this is the dictation test"));
  ASSERT_TRUE(testing::convert_to_pcm16k(dir / "speech.wav", dir / "speech.raw"));
  auto speech = testing::read_pcm(dir / "speech.raw");
  // More than one second of samples, so an empty or cut-off conversion fails here and not as a
  // missed detection.
  ASSERT_GT(speech.size(), 16000u);

  auto t = vad_new();
  auto status = vad_push(t, speech);
  EXPECT_TRUE(status.speech_seen);
  EXPECT_FALSE(status.failed);

  auto quiet = vad_new();
  std::vector<std::int16_t> silence(16000 * 3, 0);
  EXPECT_EQ(vad_push(quiet, silence), (VoiceActivityStatus{0, false, false}));

  // Silence after speech is counted frame by frame.
  auto after = vad_new();
  vad_push(after, speech);
  auto end = vad_push(after, silence);
  EXPECT_TRUE(end.speech_seen);
  // Three seconds are 150 frames, or 3000 ms. The bound leaves 100 ms, five frames, for the
  // detector to settle after the speech, since a late voiced frame restarts the count.
  EXPECT_GE(end.silence_ms, 2900u);
}

}  // namespace
}  // namespace kiv::audio
