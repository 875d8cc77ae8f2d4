#pragma once
// Conversion of device samples to 16 kHz mono 16-bit: per-format conversion
// to single precision, quantisation and a linear resampler without
// filtering. All arithmetic is single precision where stated; the build
// forbids contraction into fused multiply-adds, so results are exact.
#include <cstdint>
#include <vector>

namespace kiv::audio {

inline constexpr double kTargetRate = 16000.0;

// One device sample as single precision.
inline float sample_to_float(float x) { return x; }
inline float sample_to_float(double x) { return static_cast<float>(x); }
inline float sample_to_float(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float sample_to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * 0x1p-15f;
}

// q(v): clamp to [-1, 1], scale by 32767, clamp to the 16-bit range and
// truncate toward zero. Full-scale -1.0 gives -32767.
std::int16_t quantize(float v);

struct LinearResampler {
  explicit LinearResampler(double device_rate) : step(device_rate / kTargetRate) {}
  std::uint64_t input_count = 0;  // index of the next input sample
  double next_position = 0.0;     // position of the next output, in input samples
  double step;                    // input samples per output sample
  float previous = 0.0f;          // the last input sample
};

// Pushes one mono input sample; appends the 16 kHz samples it completes.
void resample_push(LinearResampler& r, float x, std::vector<std::int16_t>& chunk);

}  // namespace kiv::audio
