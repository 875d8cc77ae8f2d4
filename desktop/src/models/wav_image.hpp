#pragma once
// The in-memory WAV file of 16 kHz mono signed 16-bit samples: the 44-byte
// RIFF/WAVE header and the little-endian samples.
#include <cstdint>
#include <span>
#include <vector>

namespace kiv {

std::vector<std::uint8_t> wav_image_16k_mono(std::span<const std::int16_t> samples);

}  // namespace kiv
