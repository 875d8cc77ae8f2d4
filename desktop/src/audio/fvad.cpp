/*
 * Wraps the C detector in a handle that keeps the sample rate beside it, because the detector
 * takes the rate with each frame. A handle from fvad_new is ready for use, and its core is never
 * null, which the later calls rely on. The setters and fvad_process check their arguments before
 * touching the detector and report failure as -1.
 */
#include "audio/fvad.hpp"

#include <new>

// The detector's entry points; the library ships no header for them.
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create(void);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audio_frame, std::size_t frame_length);
void WebRtcVad_Free(WebRtcVadInst* handle);
}

namespace kiv {

struct Fvad {
  WebRtcVadInst* core = nullptr;
  int rate = 8000;
};

namespace {
bool valid_rate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }
}  // namespace

Fvad* fvad_new() {
  auto* inst = new (std::nothrow) Fvad;
  if (!inst) return nullptr;
  inst->core = WebRtcVad_Create();
  // Init must come first: an uninitialised detector refuses the mode and
  // every frame.
  if (!inst->core || WebRtcVad_Init(inst->core) != 0 || WebRtcVad_set_mode(inst->core, 0) != 0) {
    // fvad_free accepts a null core, so this one path cleans up after any of the three failures.
    fvad_free(inst);
    return nullptr;
  }
  return inst;
}

void fvad_free(Fvad* inst) {
  if (!inst) return;
  if (inst->core) WebRtcVad_Free(inst->core);
  delete inst;
}

int fvad_set_mode(Fvad* inst, int mode) {
  if (!inst || mode < 0 || mode > 3) return -1;
  return WebRtcVad_set_mode(inst->core, mode) == 0 ? 0 : -1;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate) {
  if (!inst || !valid_rate(sample_rate)) return -1;
  inst->rate = sample_rate;
  return 0;
}

int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length) {
  if (!inst || !frame) return -1;
  // At 16000 Hz this is 16 samples, so only lengths of 160, 320 and 480 pass.
  const std::size_t per_ms = static_cast<std::size_t>(inst->rate / 1000);
  if (length != 10 * per_ms && length != 20 * per_ms && length != 30 * per_ms) return -1;
  const int rv = WebRtcVad_Process(inst->core, inst->rate, frame, length);
  if (rv < 0) return -1;
  return rv > 0 ? 1 : 0;
}

}  // namespace kiv
