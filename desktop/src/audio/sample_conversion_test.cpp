/*
 * Pins exact integer results for quantising, per-format scaling, resampling and the input callback
 * that joins them and hands chunks to a queue. Some expected values depend on single-precision
 * rounding and would differ by one if the product were taken in double. The callback tests need no
 * audio device: each push on the fixture is one device buffer, which updates the level and hands
 * over one chunk, and next takes a chunk off the queue. A refused hand-over sets the stopped flag,
 * after which further buffers change neither queue nor level.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/microphone.hpp"
#include "audio/sample_conversion.hpp"

namespace kiv::audio {
namespace {

// Builds a float from its exact bit pattern, so that a rounding-sensitive input does not depend on
// how a decimal literal is converted.
float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(SampleQuantize, MatchesSinglePrecisionTable) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Halves show the truncation: 0.5 × 32767 = 16383.5 becomes 16383, and the negative case mirrors
  // it.
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},  // -32768 never occurs
      {2.5f, 32767},
      {-7.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1.0f / 32767.0f, 1},
      {0x1p-15f, 0},  // 0.99997 truncates toward zero
      {-0x1p-15f, 0},
      // The product rounds up to the next integer in single precision
      // (a double product would truncate to one less).
      {bits(0x3f0f1b1e), 18317},
      {-bits(0x3f0f1b1e), -18317},
      {bits(0x3edaa5b5), 13993},
  };
  for (const auto& c : cases) EXPECT_EQ(quantize(c.in), c.out) << c.in;
}

TEST(SampleToFloat, ConvertsEachFormat) {
  EXPECT_EQ(sample_to_float(0.1), 0.1f);  // double rounded to nearest single
  EXPECT_EQ(sample_to_float(-0.25f), -0.25f);
  EXPECT_EQ(sample_to_float(std::int32_t{std::numeric_limits<std::int32_t>::max()}), 1.0f);  // rounds up
  EXPECT_EQ(sample_to_float(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f);
  // 65536 × 2^-31 = 2^-15, the same value a 16-bit sample of 1 gives.
  EXPECT_EQ(sample_to_float(std::int32_t{1 << 16}), 0x1p-15f);
  EXPECT_EQ(sample_to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(sample_to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(sample_to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(sample_to_float(std::uint16_t{32768}), 0.0f);
  // 65535 - 32768 = 32767, so unsigned full scale stops one step short of 1.0.
  EXPECT_EQ(sample_to_float(std::uint16_t{65535}), 32767.0f / 32768.0f);
}

std::vector<std::int16_t> resample(double rate, const std::vector<float>& in) {
  LinearResampler r(rate);
  std::vector<std::int16_t> out;
  for (float x : in) resample_push(r, x, out);
  return out;
}

TEST(LinearResampler, EqualRateQuantisesEachSample) {
  EXPECT_EQ(resample(16000, {0.5f, -1.0f, 1.0f, 0.0f}), (std::vector<std::int16_t>{16383, -32767, 32767, 0}));
}

TEST(LinearResampler, FortyEightKilohertzTakesEveryThirdStartingWithTheFirst) {
  std::vector<float> in;
  for (int i = 0; i < 10; ++i) in.push_back(static_cast<float>(i) / 10.0f);
  auto out = resample(48000, in);
  // Positions 0, 3, 6 and 9 fall on whole inputs. There the weight of the current sample is 1 and
  // that of the previous one 0, so the input passes through unblended.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], quantize(in[0]));
  EXPECT_EQ(out[1], quantize(in[3]));
  EXPECT_EQ(out[2], quantize(in[6]));
  EXPECT_EQ(out[3], quantize(in[9]));
}

TEST(LinearResampler, FortyFourKilohertzInterpolatesInSinglePrecision) {
  // Output positions 0, 2.75625, 5.5125: the second output is
  // 0.75625 x[3] + 0.24375 x[2]. Expected values worked out independently.
  auto out = resample(44100, {0.1f, -0.3f, 0.5f, 0.7f, -0.2f, 0.9f, 0.33f, -0.8f});
  // The third output blends 0.5125 × 0.33 + 0.4875 × 0.9 = 0.607875, which scales to 19918. The
  // next position, 8.26875, lies beyond the last input, index 7, so nothing more is emitted.
  EXPECT_EQ(out, (std::vector<std::int16_t>{3276, 21339, 19918}));
}

TEST(LinearResampler, StatePersistsAcrossCalls) {
  LinearResampler whole(44100), split(44100);
  std::vector<std::int16_t> a, b;
  for (int i = 0; i < 1000; ++i) {
    float x = std::sin(static_cast<float>(i) * 0.05f) * 0.8f;
    resample_push(whole, x, a);
    resample_push(split, x, b);
  }
  EXPECT_EQ(a, b);
  // Outputs k = 0 to 362 fit: 362 × 2.75625 = 997.76 is within the last input index 999, while k =
  // 363 would need position 1000.5.
  EXPECT_EQ(a.size(), 363u);  // ceil(1000 / 2.75625)
}

// The data callback, driven directly with one state per case.
struct Callback {
  // Wires one callback state to a fresh queue and keeps the receiving end, the meter and the error
  // slot, so that a test can see what the callback did.
  explicit Callback(std::uint32_t channels, double rate, std::size_t capacity = kChunkQueueCapacity)
      : level(std::make_shared<LevelMeter>(0)), error(std::make_shared<ErrorSlot>()) {
    auto [tx, rx] = make_chunk_queue(capacity);
    receiver = std::move(rx);
    state = std::make_unique<InputCallbackState>(std::move(tx), level, error, channels, rate);
  }
  template <class Sample>
  void push(const std::vector<Sample>& samples) {
    on_audio_samples<Sample>(*state, std::as_bytes(std::span(samples)));
  }
  Chunk next() {
    // A deadline of now is enough because push has already run to its end on this thread; waiting
    // longer could not bring another chunk.
    auto c = receiver.receive_until(std::chrono::steady_clock::now());
    EXPECT_TRUE(c.has_value());
    return c.value_or(Chunk{});
  }
  std::uint32_t level_now() const { return level->load(std::memory_order_relaxed); }

  std::shared_ptr<LevelMeter> level;
  std::shared_ptr<ErrorSlot> error;
  ChunkReceiver receiver;
  std::unique_ptr<InputCallbackState> state;
};

TEST(InputCallback, StereoFloatAtFortyEightKilohertzAveragesChannels) {
  Callback cb(2, 48000);
  // Frames (L, R): (0.5, 0.25) (9, 9) (9, 9) (-0.5, 0.1) ...
  cb.push<float>({0.5f, 0.25f, 0.9f, 0.9f, 0.9f, 0.9f, -0.5f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f});
  // With a step of 3, frames 0 and 3 are the ones emitted: (0.5 + 0.25) / 2 = 0.375 and (-0.5 +
  // 0.1) / 2 = -0.2.
  EXPECT_EQ(cb.next(), (Chunk{quantize(0.375f), quantize(-0.2f)}));
  // The level comes from the loudest frame, 0.9 × 10000, even though the resampler emits nothing
  // at that frame.
  EXPECT_EQ(cb.level_now(), 9000u);
}

TEST(InputCallback, SixteenKilohertzMonoInt16MovesOneStepTowardZero) {
  Callback cb(1, 16000);
  cb.push<std::int16_t>({1, -1, 100, 32767, -32768, 0, -100});
  // Dividing by 32768 and multiplying by 32767 loses a little, and truncation turns that into a
  // whole step: 100 becomes 99.997 and then 99.
  EXPECT_EQ(cb.next(), (Chunk{0, 0, 99, 32766, -32767, 0, -99}));
  EXPECT_EQ(cb.level_now(), 10000u);
}

TEST(InputCallback, EveryFormatReachesTheSameChunk) {
  // Full-scale positive, half, zero, negative half at 16 kHz mono.
  const Chunk expected{32767, 16383, 0, -16383};
  {
    Callback cb(1, 16000);
    cb.push<double>({1.0, 0.5, 0.0, -0.5});
    EXPECT_EQ(cb.next(), expected);
  }
  {
    Callback cb(1, 16000);
    cb.push<std::int32_t>({std::numeric_limits<std::int32_t>::max(), 1 << 30, 0, -(1 << 30)});
    EXPECT_EQ(cb.next(), expected);
  }
  {
    Callback cb(1, 16000);
    cb.push<std::uint16_t>({65535, 49152, 32768, 16384});
    // Unsigned full scale is 32767/32768, which scales to just over 32766, so this format cannot
    // share the first expected value.
    EXPECT_EQ(cb.next(), (Chunk{32766, 16383, 0, -16383}));
  }
}

TEST(InputCallback, ShortBufferIsOnePartialFrameDividedByAllChannels) {
  Callback cb(4, 16000);
  // Dividing by the two channels present would give 0.6 instead of 0.3.
  cb.push<float>({0.8f, 0.4f});  // (0.8 + 0.4) / 4
  EXPECT_EQ(cb.next(), (Chunk{quantize(0.3f)}));
  EXPECT_EQ(cb.level_now(), static_cast<std::uint32_t>(0.3f * 10000.0f));
}

TEST(InputCallback, BufferWithoutCompletedOutputHandsOverAnEmptyChunk) {
  Callback cb(1, 48000);
  cb.push<float>({0.5f});  // position 0: one output
  EXPECT_EQ(cb.next().size(), 1u);
  cb.push<float>({0.5f});  // position 1 completes nothing (next output at 3)
  EXPECT_EQ(cb.next(), Chunk{});
  // Even an empty buffer resets the meter, so the 0.5 of the buffer before it no longer shows in
  // the level below.
  cb.push<float>({});  // no samples at all
  EXPECT_EQ(cb.next(), Chunk{});
  EXPECT_EQ(cb.level_now(), 0u);
}

TEST(InputCallback, NonFiniteValuesFeedZeroAndSetTheLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Callback cb(1, 16000);
  cb.push<float>({0.25f, inf, -0.5f});
  EXPECT_EQ(cb.next(), (Chunk{quantize(0.25f), 0, -16383}));
  // Infinity counts as a full-scale peak although the resampler is fed 0 for it; the finite
  // samples alone would give 5000.
  EXPECT_EQ(cb.level_now(), 10000u);
  cb.push<float>({0.25f, nan, 0.125f});
  EXPECT_EQ(cb.next(), (Chunk{quantize(0.25f), 0, quantize(0.125f)}));
  EXPECT_EQ(cb.level_now(), 2500u);  // NaN left the peak unchanged
  cb.push<float>({nan});
  EXPECT_EQ(cb.level_now(), 0u);
  Callback stereo(2, 16000);
  stereo.push<float>({inf, -inf});  // the mono value is NaN
  EXPECT_EQ(stereo.next(), (Chunk{0}));
}

TEST(InputCallback, LevelIsTruncatedInSinglePrecision) {
  const float peak = bits(0x3f5205bc);  // x 10000 rounds up to 8204 in single precision
  Callback cb(1, 16000);
  cb.push<float>({0.1f, -peak});
  // The peak is taken over magnitudes, so the negative sample outweighs the 0.1.
  EXPECT_EQ(cb.level_now(), 8204u);
  cb.push<float>({0.00001f});
  EXPECT_EQ(cb.level_now(), 0u);  // 0.1 truncated
}

TEST(InputCallback, RefusedHandOverStopsForwardingForGood) {
  Callback cb(1, 16000, 3);
  for (int i = 0; i < 3; ++i) cb.push<float>({0.5f});
  EXPECT_FALSE(cb.error->has_text());
  cb.push<float>({0.25f});  // the queue holds 3: refused
  EXPECT_EQ(cb.error->get(), std::string(kAudioBufferBusy));
  EXPECT_TRUE(cb.state->stopped);
  // The meter is updated for the refused buffer too: 0.25 × 10000.
  EXPECT_EQ(cb.level_now(), 2500u);
  // Draining the queue does not bring the forwarding back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cb.next(), (Chunk{16383}));
  cb.push<float>({1.0f});
  EXPECT_EQ(cb.receiver.queued(), 0u);
  EXPECT_EQ(cb.level_now(), 2500u);  // the meter keeps its last value
}

TEST(InputCallback, GoneReceiverCountsAsRefusal) {
  Callback cb(1, 16000);
  cb.receiver.close();
  cb.push<float>({0.5f});
  EXPECT_EQ(cb.error->get(), std::string(kAudioBufferBusy));
  EXPECT_TRUE(cb.state->stopped);
}

TEST(InputCallback, SixtyFifthChunkWhileSixtyFourWaitIsRefused) {
  Callback cb(1, 16000);
  for (std::size_t i = 0; i < kChunkQueueCapacity; ++i) cb.push<float>({0.1f});
  EXPECT_FALSE(cb.state->stopped);
  cb.push<float>({0.1f});
  EXPECT_TRUE(cb.state->stopped);
  // The refused chunk is not queued, and the 64 already waiting are kept.
  EXPECT_EQ(cb.receiver.queued(), kChunkQueueCapacity);
}

}  // namespace
}  // namespace kiv::audio
