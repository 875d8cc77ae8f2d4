/*
 * Runs the microphone opener against a fake audio port, so device faults, sample buffers and
 * stream errors are made on demand. Each opening test goes through one helper that makes a chunk
 * queue, gives its sending end to the opener and keeps the receiving end with the level meter and
 * error slot. What the stream does is then seen from both sides: the port tells whether stream and
 * callbacks still exist, and the queue tells whether its sender is gone. The last test repeats
 * this with separate threads for delivering, receiving and dropping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/microphone.hpp"
#include "ports/fake/fake_audio.hpp"

namespace kiv::audio {
namespace {

using ports::FakeAudioPort;
using ports::InputConfig;
using ports::SampleFormat;

// Everything a test needs to watch one stream. Level and error are shared with the opened stream,
// so the test reads the same objects that the callbacks write to.
struct Opened {
  Result<MicrophoneStream> stream;
  ChunkReceiver receiver;
  std::shared_ptr<LevelMeter> level = std::make_shared<LevelMeter>(0);
  std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
};

// The queue's sender is moved into the opener and no copy stays here; otherwise sender_gone could
// not show that the stream let go of it.
Opened open_with(FakeAudioPort& port) {
  auto [tx, rx] = make_chunk_queue();
  // The failure is only a placeholder: level and error must exist before they can be passed to the
  // opener, whose result then replaces it.
  Opened o{fail(""), std::move(rx)};
  o.stream = open_microphone(std::move(tx), o.level, o.error, port);
  return o;
}

// The queue's end once the sender is gone: receive answers nullopt at once.
bool sender_gone(ChunkReceiver& rx) {
  // Chunks still queued are read and thrown away first. The loop ends either because the queue is
  // closed or because 5 s pass without a chunk, and only the flag tells the two apart.
  bool timed_out = false;
  while (rx.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), &timed_out)) {
  }
  return !timed_out;
}

TEST(OpenMicrophone, RefusesWhatCannotBeCaptured) {
  struct Case {
    const char* name;
    FakeAudioPort::Settings settings;
    const char* error;
  };
  // Starts from the default settings and changes one thing, so each case fails for the reason it
  // names.
  auto with = [](auto change) {
    FakeAudioPort::Settings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"no device", with([](auto& s) { s.device.reset(); }), kNoMicrophone},
      {"config unreadable", with([](auto& s) { s.config = fail("gone"); }), kMicrophoneConfigUnreadable},
      {"rate zero", with([](auto& s) {
         s.config = InputConfig{0, 2, SampleFormat::f32};
       }),
       kMicrophoneConfigUnreadable},
      {"no channels", with([](auto& s) {
         s.config = InputConfig{48000, 0, SampleFormat::f32};
       }),
       kMicrophoneConfigUnreadable},
      {"8-bit signed", with([](auto& s) {
         s.config = InputConfig{48000, 1, SampleFormat::i8};
       }),
       kMicrophoneFormatUnsupported},
      {"8-bit unsigned", with([](auto& s) {
         s.config = InputConfig{48000, 1, SampleFormat::u8};
       }),
       kMicrophoneFormatUnsupported},
      {"64-bit signed", with([](auto& s) {
         s.config = InputConfig{48000, 1, SampleFormat::i64};
       }),
       kMicrophoneFormatUnsupported},
      {"32-bit unsigned", with([](auto& s) {
         s.config = InputConfig{48000, 1, SampleFormat::u32};
       }),
       kMicrophoneFormatUnsupported},
      {"64-bit unsigned", with([](auto& s) {
         s.config = InputConfig{48000, 1, SampleFormat::u64};
       }),
       kMicrophoneFormatUnsupported},
      {"build refused", with([](auto& s) { s.build_faults = ports::FaultPlan::always(); }), kMicrophoneOpenFailed},
      {"start refused", with([](auto& s) { s.play_faults = ports::FaultPlan::always(); }), kMicrophoneStartFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioPort port(c.settings);
    auto o = open_with(port);
    ASSERT_FALSE(o.stream.has_value());
    EXPECT_EQ(o.stream.error(), c.error);
    // Whatever was built is released again, with the queue's sending end.
    EXPECT_FALSE(port.stream_alive());
    // Checked after a failed opening too: callbacks that lived on would keep the sender, and a
    // receiving thread would wait for chunks that never come.
    EXPECT_TRUE(port.callbacks_released());
    EXPECT_TRUE(sender_gone(o.receiver));
  }
}

TEST(OpenMicrophone, RunningStreamConvertsBuffersAndReportsErrors) {
  FakeAudioPort port(FakeAudioPort::Settings{.config = InputConfig{48000, 2, SampleFormat::i16}});
  auto o = open_with(port);
  ASSERT_TRUE(o.stream.has_value()) << o.stream.error();
  EXPECT_TRUE(port.stream_playing());

  // Three stereo frames at 48 kHz give one output sample: (L + R) / 2 of the first.
  EXPECT_TRUE(port.deliver_samples<std::int16_t>({16384, 0, 1, 1, 1, 1}));
  auto chunk = o.receiver.receive();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (Chunk{quantize(0.25f)}));
  // The meter sees the mixed signal: left 0.5 and right 0 give 0.25, which is 2500 on the scale to
  // 10000. The left channel alone would give 5000.
  EXPECT_EQ(o.level->load(), 2500u);

  EXPECT_TRUE(port.report_error("device removed"));
  EXPECT_EQ(o.error->get(), std::string(kMicrophoneDisconnected));
  // The stream keeps running after an error.
  EXPECT_TRUE(port.deliver_samples<std::int16_t>({0, 0}));
  // One stereo frame is enough here. The first three frames made a full group, so this fourth one
  // opens the next group and gives its sample at once.
  EXPECT_TRUE(o.receiver.receive());

  o.stream->reset();
  EXPECT_FALSE(port.stream_alive());
  EXPECT_TRUE(port.callbacks_released());
  EXPECT_TRUE(sender_gone(o.receiver));
}

TEST(OpenMicrophone, ReportsWhetherADefaultDeviceExists) {
  FakeAudioPort port;
  EXPECT_TRUE(default_microphone_present(port));
  // Changes the settings of the same port, so the second answer must come from a fresh look at the
  // device.
  port.set(FakeAudioPort::Settings{.device = std::nullopt});
  EXPECT_FALSE(default_microphone_present(port));
}

// A device thread delivering while the processing side receives, then a
// drop of the stream from a third thread while buffers are still coming.
TEST(MicrophoneConcurrent, BuffersCrossThreadsInOrderUntilTheDrop) {
  // At 16 kHz mono each one-sample buffer becomes one received sample, which lets the final check
  // compare values by index.
  FakeAudioPort port(FakeAudioPort::Settings{.config = InputConfig{16000, 1, SampleFormat::i16}});
  auto o = open_with(port);
  ASSERT_TRUE(o.stream.has_value());

  constexpr int kBuffers = 2000;
  // A receiver that stops taking buffers fails the test here rather than
  // leaving both waits below spinning.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<int> delivered{0};
  std::atomic<bool> receiver_stalled{false};
  std::thread device([&] {
    for (int i = 0; i < kBuffers; ++i) {
      // Samples 2..n move one step toward zero: send i + 1 to receive i.
      std::vector<std::int16_t> buf{static_cast<std::int16_t>((i % 30000) + 1)};
      // Delivery is refused once the stream is dropped, which is the expected way out of this
      // loop.
      if (!port.deliver_samples(buf)) break;
      delivered.fetch_add(1);
      // Keep the queue from filling: wait until the receiver caught up a bit.
      while (o.receiver.queued() > 32) {
        if (!before_deadline()) {
          receiver_stalled = true;
          return;
        }
        std::this_thread::yield();
      }
    }
  });
  // Needs no lock: only the processing thread touches it until that thread is joined.
  std::vector<std::int16_t> got;
  std::thread processing([&] {
    while (auto c = o.receiver.receive()) got.insert(got.end(), c->begin(), c->end());
  });
  while (delivered.load() < kBuffers / 2 && before_deadline()) std::this_thread::yield();
  // Not an ASSERT, because leaving the test here would destroy threads that are still joinable and
  // end the whole process.
  EXPECT_GE(delivered.load(), kBuffers / 2) << "the device could not hand over half the buffers in time";
  std::thread dropper([&] { o.stream->reset(); });
  // The joins follow the shutdown: the drop makes deliveries fail, which ends the device thread,
  // and closes the queue, which ends the processing thread.
  dropper.join();
  device.join();
  processing.join();

  EXPECT_FALSE(receiver_stalled.load()) << "the receiver stopped taking buffers";
  EXPECT_FALSE(o.error->has_text());
  // Buffers handed over before the drop must still arrive, so closing the queue may not discard
  // what is in it.
  ASSERT_GE(got.size(), static_cast<std::size_t>(kBuffers / 2));
  // A lost, doubled or swapped buffer shifts the values against the index and fails at the first
  // wrong place.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int16_t>(i % 30000)) << i;
}

}  // namespace
}  // namespace kiv::audio
