#pragma once
// A small wrapper around the WebRTC voice activity detector exported by
// libwebrtc-audio-processing, with the usual fvad calling convention.
#include <cstddef>
#include <cstdint>

namespace kiv {

struct Fvad;

// A detector at 8000 Hz in mode 0; nullptr when memory is exhausted.
Fvad* fvad_new();
void fvad_free(Fvad* inst);
// Mode 0 (quality) to 3 (very aggressive); 0 on success, -1 for another mode.
int fvad_set_mode(Fvad* inst, int mode);
// 8000, 16000, 32000 or 48000 Hz; 0 on success, -1 otherwise.
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
// Classifies one frame of 10, 20 or 30 ms at the sample rate: 1 voiced,
// 0 unvoiced, -1 for an invalid frame length or a detector error.
int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length);

}  // namespace kiv
