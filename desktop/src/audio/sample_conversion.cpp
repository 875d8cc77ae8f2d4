/*
 * Turns device-rate float samples into 16-bit output by linear interpolation, keeping the position
 * in the caller's LinearResampler so that a stream may be split across buffers.
 */
#include "audio/sample_conversion.hpp"

#include <algorithm>

namespace kiv::audio {

std::int16_t quantize(float v) {
  float c = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  c = std::clamp(c, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(c);  // truncates toward zero
}

void resample_push(LinearResampler& r, float x, std::vector<std::int16_t>& chunk) {
  const double n = static_cast<double>(r.input_count);
  // At 48000 Hz the step is 3, so inputs 0, 3 and 6 emit one sample each; at 8000 Hz the step is
  // 0.5 and input 1 emits two.
  while (r.next_position <= n) {
    if (r.input_count == 0) {
      chunk.push_back(quantize(x));
    } else {
      const float t = static_cast<float>(std::clamp(r.next_position - (n - 1.0), 0.0, 1.0));
      const float a = t * x;
      const float b = (1.0f - t) * r.previous;
      chunk.push_back(quantize(a + b));
    }
    r.next_position += r.step;
  }
  r.previous = x;
  r.input_count += 1;
}

}  // namespace kiv::audio
