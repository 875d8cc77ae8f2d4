/*
 * Cuts incoming samples into 20 ms frames, has a detector judge each one and keeps the speech and
 * silence state in the tracker. Failure is final: later pushes return the frozen status and ignore
 * their samples.
 */
#include "audio/voice_activity.hpp"

#include <bit>
#include <limits>
#include <memory>

#include "audio/fvad.hpp"

namespace kiv::audio {

VoiceActivityTracker vad_new() {
  std::shared_ptr<Fvad> detector(fvad_new(), fvad_free);
  if (!detector || fvad_set_sample_rate(detector.get(), 16000) != 0 || fvad_set_mode(detector.get(), 2) != 0) {
    return VoiceActivityTracker(FrameClassifier{});
  }
  // The captured shared pointer keeps the detector alive as long as the classifier and frees it
  // through fvad_free afterwards.
  return VoiceActivityTracker([detector](std::span<const std::int16_t> frame) {
    return fvad_process(detector.get(), frame.data(), frame.size());
  });
}

VoiceActivityStatus vad_push(VoiceActivityTracker& t, std::span<const std::int16_t> samples) {
  if (t.failed_ || samples.empty()) return t.status();
  for (std::int16_t sample : samples) {
    t.frame_[t.filled_++] = sample;
    if (t.filled_ < kVadFrameSamples) continue;
    t.filled_ = 0;
    const int decision = t.detector_ ? t.detector_(std::span<const std::int16_t>(t.frame_)) : -1;
    if (decision != 0 && decision != 1) {
      t.failed_ = true;
      break;
    }
    const bool voiced = decision == 1;
    // The mask drops the frame that leaves the 12-frame window: 0xFFF followed by an unvoiced
    // frame becomes 0xFFE, which has 11 voiced frames.
    t.history_ = static_cast<std::uint16_t>(((t.history_ * 2) & 0xFFE) | (voiced ? 1 : 0));
    if (std::popcount(t.history_) > 7) t.speech_seen_ = true;
    if (voiced) {
      t.silence_ms_ = 0;
    } else if (t.speech_seen_) {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      t.silence_ms_ = t.silence_ms_ > max - 20 ? max : t.silence_ms_ + 20;
    }
  }
  return t.status();
}

}  // namespace kiv::audio
