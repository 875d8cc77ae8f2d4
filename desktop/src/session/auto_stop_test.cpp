// The silence watcher on real speech: espeak-ng speech through the fake
// capture layer and the real voice-activity detector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "session/dictation.hpp"
#include "session/testing/session_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> speech_samples(const std::filesystem::path& dir) {
  auto wav = dir / "speech.wav";
  auto raw = dir / "speech.raw";
  std::string make = "espeak-ng -w '" + wav.string() + "' 'please write this down for me' && sox '" + wav.string() +
                     "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
  if (std::system(make.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

using AutoStop = testing::SessionFixture;

TEST_F(AutoStop, StopsAfterTheSilenceThatFollowsSpeechButNotBefore) {
  auto speech = speech_samples(dir);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing";
  store_settings([](Settings& s) {
    s.auto_stop = true;
    s.silence_seconds = 2;
  });
  start_listening();
  // Silence before any speech never stops the recording.
  speak(48000, 0);
  for (int i = 0; i < 5; ++i) clock.advance(100ms);
  EXPECT_EQ(phase(), SessionPhase::listening);
  ASSERT_TRUE(audio.deliver_samples(speech));
  ASSERT_TRUE(wait_until([&] { return recorded() >= 48000 + speech.size(); }));
  speak(16000, 0);  // 1 s of silence: not yet
  for (int i = 0; i < 5; ++i) clock.advance(100ms);
  EXPECT_EQ(phase(), SessionPhase::listening);
  models->transcription_gate.hold();
  ASSERT_TRUE(audio.deliver_samples(std::vector<std::int16_t>(20000, 0)));  // 2.25 s in all
  ASSERT_TRUE(wait_until([&] {
    clock.advance(100ms);
    return phase() != SessionPhase::listening;
  }));
  ASSERT_TRUE(models->transcription_gate.wait_for_waiting(1));
  EXPECT_TRUE(read([](SessionData& s) { return s.auto_stopped; }));
  // The record shortcut pressed while the stop it made is processed: the
  // user meant to stop, and it has stopped; no busy message, no new start.
  const std::uint64_t id = read([](SessionData& s) { return s.session.id; });
  EXPECT_TRUE(toggle_session(*app));
  run_hotkey_action(*app, HotkeySlot::record);
  EXPECT_EQ(read([](SessionData& s) { return s.error; }), "");
  EXPECT_EQ(read([](SessionData& s) { return s.session.id; }), id);
  EXPECT_EQ(phase(), SessionPhase::processing);
  models->transcription_gate.release();
  ASSERT_TRUE(wait_until([&] { return phase() >= SessionPhase::completed; }));
  EXPECT_EQ(phase(), SessionPhase::completed);
}

}  // namespace
}  // namespace kiv
