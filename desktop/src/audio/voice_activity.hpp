#pragma once
// Voice-activity tracking over 16 kHz mono audio: the detector judges each
// 20 ms frame; speech counts as seen once 8 of some 12 consecutive frames
// were voiced, and from then on the tracker counts the silence since the
// last voiced frame.
#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace kiv::audio {

inline constexpr std::size_t kVadFrameSamples = 320;  // 20 ms at 16 kHz

struct VoiceActivityStatus {
  std::uint64_t silence_ms = 0;
  bool speech_seen = false;
  bool failed = false;
  bool operator==(const VoiceActivityStatus&) const = default;
};

// Judges one full frame: 1 voiced, 0 unvoiced, anything else an error.
using FrameClassifier = std::function<int(std::span<const std::int16_t>)>;

class VoiceActivityTracker {
 public:
  // An empty classifier counts as a failed detector.
  explicit VoiceActivityTracker(FrameClassifier classifier) : detector_(std::move(classifier)) {}
  VoiceActivityTracker(VoiceActivityTracker&&) = default;
  VoiceActivityTracker& operator=(VoiceActivityTracker&&) = default;
  VoiceActivityTracker(const VoiceActivityTracker&) = delete;
  VoiceActivityTracker& operator=(const VoiceActivityTracker&) = delete;

  VoiceActivityStatus status() const { return {silence_ms_, speech_seen_, failed_}; }

 private:
  friend VoiceActivityStatus vad_push(VoiceActivityTracker&, std::span<const std::int16_t>);
  FrameClassifier detector_;
  std::array<std::int16_t, kVadFrameSamples> frame_{};
  std::size_t filled_ = 0;
  std::uint16_t history_ = 0;  // newest frame in bit 0, 12 bits used
  bool speech_seen_ = false;
  std::uint64_t silence_ms_ = 0;
  bool failed_ = false;
};

// A tracker over a fresh WebRTC detector at 16000 Hz in mode 2. When the
// detector cannot be created the tracker fails on its first frame.
VoiceActivityTracker vad_new();

// Feeds samples (frames may straddle calls); answers the status after the
// last complete frame.
VoiceActivityStatus vad_push(VoiceActivityTracker& tracker, std::span<const std::int16_t> samples);

}  // namespace kiv::audio
