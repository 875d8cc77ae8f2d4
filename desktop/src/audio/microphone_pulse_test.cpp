// Capture through a real PulseAudio server. Under scripts/with-desktop.sh a
// private server runs; elsewhere these tests skip unless one is reachable.
// Each test feeds a null sink of its own through a remapped source of its
// own, so tests running side by side never hear each other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "audio/microphone.hpp"
#include "audio/recorder.hpp"
#include "audio/testing/audio_fixtures.hpp"
#include "audio/voice_activity.hpp"
#include "ports/linux/pulse_audio.hpp"
#include "testing/scoped_env.hpp"

namespace kiv::audio {
namespace {

using namespace std::chrono_literals;

bool inside_test_desktop() { return std::getenv("KIV_DESKTOP_ROOT") != nullptr; }

bool server_reachable() { return testing::run_process({"pactl", "info"}).exit_code == 0; }

// A 48 kHz stereo null sink and a real (non-monitor) source remapped from
// its monitor, like the test desktop's virtual microphone.
class PrivateMicrophone {
 public:
  PrivateMicrophone() {
    static std::atomic<int> counter{0};
    base_ = "kivtest" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    sink_module_ =
        load({"pactl", "load-module", "module-null-sink", "sink_name=" + sink(), "rate=48000", "channels=2"});
    if (sink_module_.empty()) return;
    source_module_ = load({"pactl", "load-module", "module-remap-source", "master=" + sink() + ".monitor",
                           "source_name=" + source(), "source_properties=device.description=KivTestMic"});
  }
  ~PrivateMicrophone() {
    if (!source_module_.empty()) testing::run_process({"pactl", "unload-module", source_module_});
    if (!sink_module_.empty()) testing::run_process({"pactl", "unload-module", sink_module_});
  }
  bool ready() const { return !sink_module_.empty() && !source_module_.empty(); }
  std::string sink() const { return base_ + "_feed"; }
  std::string source() const { return base_ + "_mic"; }

 private:
  static std::string load(std::vector<std::string> argv) {
    auto r = testing::run_process(argv);
    if (r.exit_code != 0) return {};
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
    return r.out;
  }
  std::string base_, sink_module_, source_module_;
};

struct Captured {
  std::vector<std::int16_t> samples;
  std::uint32_t max_level = 0;
  VoiceActivityStatus vad;
  std::optional<std::string> error;
  bool sender_released = false;
};

// Opens the microphone, plays `wav` into `sink` in real time, keeps
// receiving for `tail` after the player ended, then drops the stream. The
// receiving side works like the recording's processing thread.
Captured capture_while_playing(ports::AudioPort& port, const std::string& sink, const std::string& wav,
                               std::chrono::milliseconds tail) {
  Captured out;
  auto [tx, rx] = make_chunk_queue();
  auto level = std::make_shared<LevelMeter>(0);
  auto error = std::make_shared<ErrorSlot>();
  auto stream = open_microphone(std::move(tx), level, error, port);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error());
  if (!stream) return out;

  auto tracker = vad_new();
  int player = testing::start_process({"paplay", "-d", sink, wav});
  EXPECT_GT(player, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::size_t> stop_at;
  while (std::chrono::steady_clock::now() < deadline) {
    bool timed_out = false;
    auto chunk = rx.receive_until(std::chrono::steady_clock::now() + 2s, &timed_out);
    // A loaded machine may pause the stream for a while; only its end stops
    // the wait early.
    if (!chunk && timed_out) continue;
    if (!chunk) break;
    out.samples.insert(out.samples.end(), chunk->begin(), chunk->end());
    out.vad = vad_push(tracker, *chunk);
    out.max_level = std::max(out.max_level, level->load(std::memory_order_relaxed));
    if (!stop_at && player > 0) {
      int status = 0;
      if (::waitpid(player, &status, WNOHANG) == player) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed";
        player = -1;
        stop_at = out.samples.size() + static_cast<std::size_t>(tail.count()) * 16;
      }
    }
    if (stop_at && out.samples.size() >= *stop_at) break;
  }
  EXPECT_TRUE(stop_at.has_value()) << "the player did not finish in time";
  if (player > 0) testing::wait_process(player);
  stream->reset();
  // The drop released the sending end: the queue drains and ends.
  bool timed_out = false;
  while (auto rest = rx.receive_until(std::chrono::steady_clock::now() + 5s, &timed_out)) {
    out.samples.insert(out.samples.end(), rest->begin(), rest->end());
  }
  out.sender_released = !timed_out;
  out.error = error->get();
  return out;
}

// How well the captured audio's energy envelope follows the reference's:
// the best correlation over whole-frame shifts, with the capture's start
// also tried at sub-frame offsets (where the speech falls inside a 20 ms
// frame depends on the server's timing).
double envelope_match(const std::vector<std::int16_t>& captured, const std::vector<std::int16_t>& reference) {
  const auto env_ref = testing::energy_envelope(reference);
  double best = -1;
  for (std::size_t offset = 0; offset < 320 && offset < captured.size(); offset += 40) {
    const std::vector<std::int16_t> shifted(captured.begin() + static_cast<std::ptrdiff_t>(offset), captured.end());
    const auto env_got = testing::energy_envelope(shifted);
    best = std::max(best, testing::best_envelope_correlation(env_got, env_ref, static_cast<int>(env_got.size())));
  }
  return best;
}

double rms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

class PulseCaptureConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool tools = testing::have_program("pactl") && testing::have_program("paplay") &&
                       testing::have_program("espeak-ng") && testing::have_program("sox");
    if (!tools || !server_reachable()) {
      if (inside_test_desktop()) FAIL() << "the test desktop's sound server or tools are missing";
      GTEST_SKIP() << "no PulseAudio server reachable (run under scripts/with-desktop.sh)";
    }
    mic_ = std::make_unique<PrivateMicrophone>();
    ASSERT_TRUE(mic_->ready()) << "could not load the private null sink and source";
    port_ = std::make_unique<ports::PulseAudioPort>(mic_->source());
  }
  testing::TempDir dir_;
  std::unique_ptr<PrivateMicrophone> mic_;
  std::unique_ptr<ports::PulseAudioPort> port_;
};

TEST_F(PulseCaptureConcurrent, DeviceAndConfigurationOfTheSource) {
  auto device = port_->default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, mic_->source());
  EXPECT_EQ(device->description, "KivTestMic");
  auto config = port_->default_input_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, ports::SampleFormat::i16);

  // A monitor source is no microphone, and neither is a source that is gone.
  ports::PulseAudioPort monitor(mic_->sink() + ".monitor");
  EXPECT_FALSE(monitor.default_input_device());
  ports::PulseAudioPort missing(mic_->source() + "-gone");
  EXPECT_FALSE(missing.default_input_device());
  auto [tx, rx] = make_chunk_queue();
  auto opened = open_microphone(std::move(tx), std::make_shared<LevelMeter>(0), std::make_shared<ErrorSlot>(), monitor);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNoMicrophone);
}

TEST_F(PulseCaptureConcurrent, TheTestDesktopDefaultIsTheVirtualMicrophone) {
  if (!inside_test_desktop()) GTEST_SKIP() << "only the test desktop fixes the default source";
  ports::PulseAudioPort port;
  auto device = port.default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "virtmic");
  EXPECT_TRUE(default_microphone_present(port));
}

TEST_F(PulseCaptureConcurrent, CapturedAudioIsTheSpeechThatWasFed) {
  ASSERT_TRUE(testing::make_speech_wav(dir_ / "speech.wav", "hello world, this is the dictation test"));
  ASSERT_TRUE(testing::convert_to_pcm16k(dir_ / "speech.wav", dir_ / "reference.raw"));
  auto reference = testing::read_pcm(dir_ / "reference.raw");

  auto got = capture_while_playing(*port_, mic_->sink(), (dir_ / "speech.wav").string(), 600ms);
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_TRUE(got.sender_released);
  // At least the whole speech came through, at 16 kHz.
  ASSERT_GE(got.samples.size(), reference.size());
  EXPECT_GT(got.max_level, 1000u);
  EXPECT_TRUE(got.vad.speech_seen);
  EXPECT_FALSE(got.vad.failed);

  // The energy envelopes line up: captured speech matches the reference.
  double corr = envelope_match(got.samples, reference);
  EXPECT_GT(corr, 0.95) << "envelope correlation " << corr;
  EXPECT_GT(rms(got.samples), 300.0);
}

TEST_F(PulseCaptureConcurrent, FedSilenceStaysSilent) {
  ASSERT_TRUE(testing::make_silence_wav(dir_ / "silence.wav", 1.5, 48000, 2));
  auto got = capture_while_playing(*port_, mic_->sink(), (dir_ / "silence.wav").string(), 300ms);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.sender_released);
  EXPECT_GE(got.samples.size(), 16000u);
  EXPECT_EQ(got.max_level, 0u);
  EXPECT_EQ(rms(got.samples), 0.0);
  EXPECT_FALSE(got.vad.speech_seen);
}

TEST_F(PulseCaptureConcurrent, RemovedSourceReportsADisconnection) {
  auto [tx, rx] = make_chunk_queue();
  auto error = std::make_shared<ErrorSlot>();
  auto stream = open_microphone(std::move(tx), std::make_shared<LevelMeter>(0), error, *port_);
  ASSERT_TRUE(stream) << stream.error();
  auto first = rx.receive_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first) << "no buffer arrived";
  mic_.reset();  // unloads the source under the running stream
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!error->has_text() && std::chrono::steady_clock::now() < deadline) {
    rx.receive_until(std::min(deadline, std::chrono::steady_clock::now() + 100ms));
  }
  EXPECT_EQ(error->get(), std::optional<std::string>(kMicrophoneDisconnected));
  stream->reset();
}

// Descriptors of this process open on the file with that device and inode.
int descriptors_of(dev_t device, ino_t inode) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ++count;
  }
  return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(PulseCaptureConcurrent, TheRecorderFileHoldsTheSpeechAndTheSilenceAfterItIsCounted) {
  ASSERT_TRUE(testing::make_speech_wav(dir_ / "speech.wav", "hello world, this is the dictation test"));
  ASSERT_TRUE(testing::convert_to_pcm16k(dir_ / "speech.wav", dir_ / "reference.raw"));
  auto reference = testing::read_pcm(dir_ / "reference.raw");

  auto recorder = start_recorder(true, 2, *port_);
  ASSERT_TRUE(recorder) << recorder.error();
  int player = testing::start_process({"paplay", "-d", mic_->sink(), (dir_ / "speech.wav").string()});
  ASSERT_GT(player, 0);
  EXPECT_EQ(testing::wait_process(player), 0);
  // The speech was heard, then two seconds of the sink's silence.
  ASSERT_TRUE(wait_for(
      [&] {
        auto status = (*recorder)->status();
        return status && status->speech_seen && status->silence_ms >= 2000;
      },
      30s))
      << "silence after the speech was not counted";
  EXPECT_FALSE((*recorder)->status()->unavailable);

  auto recording = take_recording(std::move(*recorder));
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_FALSE(recording->error);
  const std::uint64_t total = recording->file->samples();
  ASSERT_GE(total, reference.size());  // the clip ends in silence of its own
  auto floats = read_recording_range(*recording, 0, std::min<std::uint64_t>(total, kMaxReadSamples));
  ASSERT_TRUE(floats) << floats.error();
  std::vector<std::int16_t> samples;
  samples.reserve(floats->size());
  for (float f : *floats) samples.push_back(static_cast<std::int16_t>(std::lround(f * 32767.0F)));
  double corr = envelope_match(samples, reference);
  EXPECT_GT(corr, 0.95) << "envelope correlation " << corr;
}

TEST_F(PulseCaptureConcurrent, ADroppedRecorderLeavesNoDescriptorOfItsFile) {
  auto recorder = start_recorder(false, 2, *port_);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_for([&] { return (*recorder)->samples() >= 1600; }, 10s));
  struct stat st {};
  {
    auto file = (*recorder)->recording().file;
    ASSERT_EQ(::fstat(file->descriptor(), &st), 0);
  }
  EXPECT_EQ(descriptors_of(st.st_dev, st.st_ino), 1);
  recorder->reset();  // a cancelled dictation drops its recorder without a take-over
  EXPECT_EQ(descriptors_of(st.st_dev, st.st_ino), 0);
}

TEST(PulseWithoutServer, NoServerMeansNoMicrophone) {
  kiv::testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/kiv-test/native");
  ports::PulseAudioPort port;
  EXPECT_FALSE(port.default_input_device());
  auto [tx, rx] = make_chunk_queue();
  auto opened = open_microphone(std::move(tx), std::make_shared<LevelMeter>(0), std::make_shared<ErrorSlot>(), port);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNoMicrophone);
}

}  // namespace
}  // namespace kiv::audio
