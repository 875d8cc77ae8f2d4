/*
 * Checks the silence replay at three levels: the argument and size rules through the mode function
 * with string streams, the timing through a tracker with a scripted detector, and the built
 * program on synthesized speech. The scripted runs give exact times, since each character decides
 * one frame. The runs on real speech can only bound the stop time, because the detector and the
 * synthesizer decide where speech ends. Expected messages and JSON are spelled out here in full,
 * so a change of wording or key order fails a test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "audio/testing/audio_fixtures.hpp"
#include "probes/silence_fixture.hpp"

namespace kiv::audio {
namespace {

struct ModeRun {
  int code = -1;
  std::string out, err;
};

// Runs the mode inside the test process and captures both streams; the input stream is empty.
ModeRun run_mode(ArgumentList args) {
  std::ostringstream out, err;
  std::istringstream in;
  ModeIo io{out, err, in};
  ModeRun r;
  r.code = run_silence_fixture_mode(args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Ends with the newline the mode adds after each message, so it compares equal to the whole error
// output.
constexpr const char* kPcmRule = "Expected up to 120 seconds of mono 16 kHz signed PCM16\n";

TEST(SilenceDelay, ParsesDecimalBytes) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> value;
  };
  // 255 and 256 sit on either side of the byte limit. The signs, spaces and non-ASCII bytes show
  // that only one leading '+' and the digits 0 to 9 are accepted, and the long run of zeros that
  // the length of the text does not matter.
  const Case cases[] = {{"7", 7},
                        {"+7", 7},
                        {"007", 7},
                        {"255", 255},
                        {"256", std::nullopt},
                        {"300", std::nullopt},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {"-0", std::nullopt},
                        {" 7", std::nullopt},
                        {"7 ", std::nullopt},
                        {"++7", std::nullopt},
                        {"0000000000000000000012", 12},
                        {"\xd9\xa7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_u8_decimal(c.text), c.value) << c.text;
}

class SilenceFixtureMode : public ::testing::Test {
 protected:
  // Makes a file of exactly the given size and returns its path in the form the argument list
  // takes.
  std::string file(const std::string& name, std::size_t bytes) {
    auto p = dir_ / name;
    testing::write_bytes(p, bytes);
    return p.string();
  }
  testing::TempDir dir_;
};

TEST_F(SilenceFixtureMode, ArgumentErrors) {
  // 640 bytes are 320 samples, one 20 ms frame: a valid file, so the delay cases can fail on the
  // delay alone.
  auto ok = file("ok.raw", 640);
  struct Case {
    ArgumentList args;
    int code;
    std::string err;
  };
  // The second case has a bad delay as well as no path, and pins down that the path is reported
  // first. The directory case passes the open and fails at the first read, which is why its
  // message differs from that of the missing file.
  const Case cases[] = {
      {{"kiv", "--verify-silence-fixture"}, 2, "Expected a PCM16 fixture path\n"},
      {{"kiv", "--silence-seconds", "31", "--verify-silence-fixture"}, 2, "Expected a PCM16 fixture path\n"},
      {{"kiv", "--verify-silence-fixture", ok, "--silence-seconds", "31"},
       2,
       "Expected a silence delay of 2–30 seconds\n"},
      {{"kiv", "--verify-silence-fixture", ok, "--silence-seconds", "0"},
       2,
       "Expected a silence delay of 2–30 seconds\n"},
      {{"kiv", "--verify-silence-fixture", ok, "--silence-seconds", "1"},
       2,
       "Expected a silence delay of 2–30 seconds\n"},
      // Only the first occurrence counts.
      {{"kiv", "--verify-silence-fixture", ok, "--silence-seconds", "1", "--silence-seconds", "5"},
       2,
       "Expected a silence delay of 2–30 seconds\n"},
      {{"kiv", "--verify-silence-fixture", (dir_ / "missing.raw").string()},
       2,
       "No such file or directory (os error 2)\n"},
      {{"kiv", "--verify-silence-fixture", dir_.path().string()}, 2, "Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_mode(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// An empty file is valid and gives a report with no times and 0 ms of input, so the delay is the
// only part of the output that varies. Values that cannot be read as a byte, or are absent after
// the option, fall back to 5.
TEST_F(SilenceFixtureMode, DelayDefaultsToFiveUnlessReadable) {
  auto ok = file("ok.raw", 0);
  struct Case {
    ArgumentList extra;
    int delay;
  };
  const Case cases[] = {{{}, 5},
                        {{"--silence-seconds", "300"}, 5},
                        {{"--silence-seconds", "abc"}, 5},
                        {{"--silence-seconds", ""}, 5},
                        {{"--silence-seconds"}, 5},
                        {{"--silence-seconds", "+7"}, 7},
                        {{"--silence-seconds", "30"}, 30},
                        {{"--silence-seconds", "2"}, 2}};
  for (const auto& c : cases) {
    ArgumentList args{"kiv", "--verify-silence-fixture", ok};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_mode(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"first_speech_ms":null,"first_stop_ms":null,"input_ms":0,"microphone":false,)"
                     R"("model_requests":0,"silence_seconds":)" +
                         std::to_string(c.delay) + R"(,"unavailable":false})" + "\n");
  }
}

TEST_F(SilenceFixtureMode, SizeRules) {
  struct Case {
    std::size_t bytes;
    int code;
  };
  // The limit itself is accepted. 3,840,002 is even, so only the size can refuse it; 639 and 1 are
  // small, so only the odd length can.
  const Case cases[] = {{3'840'000, 0}, {3'840'002, 2}, {639, 2}, {1, 2}, {0, 0}, {638, 0}};
  for (const auto& c : cases) {
    auto r = run_mode({"kiv", "--verify-silence-fixture", file("f.raw", c.bytes)});
    EXPECT_EQ(r.code, c.code) << c.bytes;
    EXPECT_EQ(r.err, c.code == 0 ? "" : kPcmRule) << c.bytes;
  }
  // 319 samples feed no frame.
  auto r = run_mode({"kiv", "--verify-silence-fixture", file("short.raw", 638)});
  // 319 / 16 is 19.9, rounded down to 19: the input time counts samples that are too few to make a
  // frame.
  EXPECT_EQ(r.out, R"({"first_speech_ms":null,"first_stop_ms":null,"input_ms":19,"microphone":false,)"
                   R"("model_requests":0,"silence_seconds":5,"unavailable":false})"
                   "\n");
}

TEST_F(SilenceFixtureMode, OversizedSpecialFileIsCutOffAtTheLimit) {
  // /dev/zero reports no size and never ends: the read must stop at the limit.
  auto r = run_mode({"kiv", "--verify-silence-fixture", "/dev/zero"});
  // The path is not a regular file, so the size check before reading does not apply and the
  // refusal comes from the read loop, once it holds one byte more than the limit.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kPcmRule);
}

TEST(SilenceReplay, ReportsSpeechAndStopTimes) {
  // 8 voiced frames, then 100 unvoiced: speech at 160 ms, stop at 2 s of silence.
  std::string script = std::string(8, '1') + std::string(100, '0');
  // The detector ignores the samples and answers from the script, one character per frame: 1 for
  // voice, 0 for none. The index lives in the lambda's own capture, so it moves along with the
  // tracker.
  auto tracker = VoiceActivityTracker([script, i = std::size_t{0}](std::span<const std::int16_t>) mutable {
    return i < script.size() && script[i++] == '1' ? 1 : 0;
  });
  // The extra 100 samples are no complete frame. They add to input_ms but must not take another
  // step in the script.
  std::vector<std::int16_t> samples(108 * kVadFrameSamples + 100, 0);
  auto report = replay_silence(samples, 2, std::move(tracker));
  EXPECT_EQ(report.first_speech_ms, 160u);
  // Silence starts after frame 8 and reaches 2000 ms with its hundredth frame, frame 108: 108 * 20
  // = 2160.
  EXPECT_EQ(report.first_stop_ms, 160u + 2000u);
  EXPECT_EQ(report.input_ms, samples.size() / 16);
  EXPECT_FALSE(report.unavailable);
}

TEST(SilenceReplay, DetectorFailureEndsStopReports) {
  // Speech, then the detector fails before the silence is long enough.
  std::string script = std::string(8, '1') + std::string(50, '0') + "e";
  // The 50 unvoiced frames make 1000 ms of silence, half the delay, before 'e' returns -1 on frame
  // 59.
  auto tracker = VoiceActivityTracker([script, i = std::size_t{0}](std::span<const std::int16_t>) mutable {
    // After the script the detector answers 0 again, for 341 more frames. That is far more silence
    // than the delay needs, so the test also shows that a failure lasts: no stop is reported later
    // and unavailable is still true at the end.
    if (i >= script.size()) return 0;
    char c = script[i++];
    return c == '1' ? 1 : c == '0' ? 0 : -1;
  });
  std::vector<std::int16_t> samples(400 * kVadFrameSamples, 0);
  auto report = replay_silence(samples, 2, std::move(tracker));
  EXPECT_EQ(report.first_speech_ms, 160u);
  EXPECT_FALSE(report.first_stop_ms.has_value());
  EXPECT_TRUE(report.unavailable);
  EXPECT_EQ(json::write(silence_report_json(report)),
            R"({"first_speech_ms":160,"first_stop_ms":null,"input_ms":8000,"microphone":false,)"
            R"("model_requests":0,"silence_seconds":2,"unavailable":true})");
}

// The built program on fixtures made from espeak-ng speech and silence.
class SilenceFixtureProgram : public ::testing::Test {
 protected:
  // Skips where the speech tools are not installed. Once they are, a failed step is a test
  // failure, and a fatal one here keeps the test body from running.
  void SetUp() override {
    if (!testing::have_program("espeak-ng") || !testing::have_program("sox")) {
      GTEST_SKIP() << "espeak-ng or sox missing";
    }
    ASSERT_TRUE(testing::make_speech_wav(dir_ / "speech.wav", "hello world, this is the dictation test"));
    ASSERT_TRUE(testing::convert_to_pcm16k(dir_ / "speech.wav", dir_ / "speech.raw"));
    speech_ = testing::read_pcm(dir_ / "speech.raw");
    // More than one second of samples, so an empty or cut-off conversion is caught here and not in
    // the timing checks.
    ASSERT_GT(speech_.size(), 16000u);
  }
  // Starts the built program with the given arguments and returns its exit code and output.
  testing::ProcessResult kiv(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_BINARY_DIR "/desktop/kiv");
    return testing::run_process(args);
  }
  // A fatal assertion cannot be used in a function that returns a value, so bad JSON is recorded
  // as a failure and a default value is returned.
  static json::Value parse(const std::string& out) {
    auto v = json::parse(out);
    EXPECT_TRUE(v.has_value()) << out;
    return v.value_or(json::Value());
  }
  testing::TempDir dir_;
  std::vector<std::int16_t> speech_;
};

TEST_F(SilenceFixtureProgram, SpeechThenSilenceStopsAfterTheDelay) {
  auto samples = speech_;
  // Eight seconds outlast the longer delay of 5 s, so both runs have enough silence to reach a
  // stop.
  samples.resize(speech_.size() + 16000 * 8, 0);  // 8 s of silence after the speech
  testing::write_pcm(dir_ / "fixture.raw", samples);
  for (int delay : {2, 5}) {
    auto r =
        kiv({"--verify-silence-fixture", (dir_ / "fixture.raw").string(), "--silence-seconds", std::to_string(delay)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.back(), '\n');
    auto report = parse(r.out);
    ASSERT_TRUE(report["first_speech_ms"].is_number()) << r.out;
    ASSERT_TRUE(report["first_stop_ms"].is_number()) << r.out;
    const auto speech_ms = report["first_speech_ms"].get<std::uint64_t>();
    const auto stop_ms = report["first_stop_ms"].get<std::uint64_t>();
    const std::uint64_t speech_end_ms = speech_.size() / 16;
    EXPECT_LT(speech_ms, 1000u);
    // The stop comes the delay after the speech ended (give or take the
    // detector's tail and espeak's trailing quiet).
    EXPECT_GE(stop_ms, speech_ms + delay * 1000u);
    // With speech samples ending at 2500 ms and a delay of 2 s, this bound and the next accept a
    // stop from 3700 to 4540 ms: up to 800 ms early for quiet at the end of the recording, and up
    // to two frames late.
    EXPECT_LE(stop_ms, speech_end_ms + delay * 1000u + 40u);
    EXPECT_GE(stop_ms + 800u, speech_end_ms + delay * 1000u);
    EXPECT_EQ(report["input_ms"], samples.size() / 16);
    EXPECT_EQ(report["silence_seconds"], delay);
    EXPECT_EQ(report["microphone"], false);
    EXPECT_EQ(report["model_requests"], 0);
    EXPECT_EQ(report["unavailable"], false);
  }
}

TEST_F(SilenceFixtureProgram, SilenceAloneAndShortPausesNeverStop) {
  // Ten seconds is twice the default delay, yet no stop is reported, because one needs speech to
  // have been seen first.
  std::vector<std::int16_t> silence(16000 * 10, 0);
  testing::write_pcm(dir_ / "silence.raw", silence);
  auto r = kiv({"--verify-silence-fixture", (dir_ / "silence.raw").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"first_speech_ms":null,"first_stop_ms":null,"input_ms":10000,"microphone":false,)"
                   R"("model_requests":0,"silence_seconds":5,"unavailable":false})"
                   "\n");

  // Speech, 1 s pause, speech, 1 s of silence: speech is found, no stop at 2 s.
  auto samples = speech_;
  // The two added silences total 2 s, the delay itself. A count that did not start again at the
  // second stretch of speech would reach it and report a stop.
  samples.resize(samples.size() + 16000, 0);
  samples.insert(samples.end(), speech_.begin(), speech_.end());
  samples.resize(samples.size() + 16000, 0);
  testing::write_pcm(dir_ / "pauses.raw", samples);
  r = kiv({"--verify-silence-fixture", (dir_ / "pauses.raw").string(), "--silence-seconds", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = parse(r.out);
  EXPECT_TRUE(report["first_speech_ms"].is_number());
  EXPECT_TRUE(report["first_stop_ms"].is_null());
}

// Checks that the refusals reach the caller of the real program as exit code 2 with the same
// messages. The last case uses the valid speech file, so the delay of 31 is the only reason to
// refuse.
TEST_F(SilenceFixtureProgram, RefusalsEndWithExitCodeTwo) {
  testing::write_bytes(dir_ / "odd.raw", 639);
  auto r = kiv({"--verify-silence-fixture", (dir_ / "odd.raw").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, kPcmRule);
  EXPECT_EQ(r.out, "");
  r = kiv({"--verify-silence-fixture"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Expected a PCM16 fixture path\n");
  r = kiv({"--verify-silence-fixture", (dir_ / "speech.raw").string(), "--silence-seconds", "31"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Expected a silence delay of 2–30 seconds\n");
}

}  // namespace
}  // namespace kiv::audio
