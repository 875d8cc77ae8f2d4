#pragma once
// One dictation's microphone capture: a microphone thread that owns the
// input stream, the capture layer's callbacks that hand 16 kHz chunks over a
// bounded queue, and a processing thread that appends them to the recording
// file and, with auto-stop, tracks voice activity. Dropping a recorder stops
// the capture and waits for both threads; without a take-over its file is
// deleted with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "audio/capture_state.hpp"
#include "audio/recording_file.hpp"
#include "audio/voice_activity.hpp"
#include "core/base/result.hpp"
#include "ports/audio.hpp"

namespace kiv::audio {

inline constexpr const char* kMicrophoneStartTimeout = "麦克风准备超时，请重试";

struct RecordingStatus {
  std::uint8_t silence_seconds = 0;
  std::uint64_t silence_ms = 0;
  bool speech_seen = false;
  bool unavailable = false;  // the detector failed or the recording was interrupted
  bool operator==(const RecordingStatus&) const = default;
};

class Recorder {
 public:
  struct Shared;
  Recorder(std::shared_ptr<Shared> shared, std::thread microphone, std::thread processing,
           std::uint8_t silence_seconds);
  ~Recorder();  // stop()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stops the capture and waits for both threads; again does nothing.
  void stop();
  // None when started without auto-stop. Short locks only.
  std::optional<RecordingStatus> status() const;
  // Peak level of the latest buffer, 0 … 10000.
  std::uint32_t level() const;
  // Samples written to the file so far.
  std::uint64_t samples() const;
  // The file and the interruption text, once stopped.
  Recording recording() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread microphone_;
  std::thread processing_;
  std::uint8_t silence_seconds_;
};

// Makes the voice-activity tracker of a recording with auto-stop.
using TrackerFactory = std::function<VoiceActivityTracker()>;

// Opens the default microphone and starts recording; blocks until the
// stream plays, fails, or 30 s pass. Call it on a blocking thread.
Result<std::unique_ptr<Recorder>> start_recorder(bool auto_stop, std::uint8_t silence_seconds, ports::AudioPort& port,
                                                 TrackerFactory tracker = vad_new);

// Stops the recorder and hands its recording on; an error text when the
// capture was interrupted before any sample was written.
Result<Recording> take_recording(std::unique_ptr<Recorder> recorder);

}  // namespace kiv::audio
