/*
 * Builds a WAV file in memory, header first and then samples, all through byte helpers that write
 * the low byte first on any machine.
 */
#include "models/wav_image.hpp"

namespace kiv {

namespace {
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
// The array type admits only four-character literals; their closing zero is not written.
void tag(std::vector<std::uint8_t>& out, const char (&t)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
}
}  // namespace

std::vector<std::uint8_t> wav_image_16k_mono(std::span<const std::int16_t> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  tag(out, "RIFF");
  // The size leaves out the 8 bytes of the tag and itself: 16000 samples give 32000 data bytes,
  // 32036 here and 32044 in all.
  put32(out, 36 + data_bytes);
  tag(out, "WAVE");
  tag(out, "fmt ");
  put32(out, 16);     // format chunk size
  put16(out, 1);      // PCM
  put16(out, 1);      // channels
  put32(out, 16000);  // sample rate
  put32(out, 32000);  // bytes per second
  put16(out, 2);      // bytes per frame
  put16(out, 16);     // bits per sample
  tag(out, "data");
  put32(out, data_bytes);
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace kiv
