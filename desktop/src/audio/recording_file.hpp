#pragma once
// A recording on disk: raw 16 kHz mono signed 16-bit little-endian samples
// in an unnamed temporary file that only the current user can open and that
// vanishes when its last holder lets go (also after a crash). One thread
// appends; readers come after the writer has finished.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::audio {

inline constexpr const char* kAudioStorageUnavailable = "无法创建安全录音缓冲 / Audio storage unavailable";
inline constexpr const char* kAudioBufferWriteFailed = "录音缓冲写入失败，已保留此前录音 / Audio buffer interrupted";
inline constexpr const char* kInvalidAudioRange = "无效的音频片段 / Invalid audio range";
inline constexpr const char* kRecordingUnreadable = "无法读取本次录音";
// The longest range read at once: 120 s.
inline constexpr std::uint64_t kMaxReadSamples = 1'920'000;
inline constexpr std::uint32_t kRecordingRate = 16000;

class RecordingFile {
 public:
  explicit RecordingFile(int fd) : fd_(fd) {}
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  std::uint64_t samples() const { return samples_.load(); }
  // A written sample had a magnitude of 4 or more.
  bool has_audio() const { return has_audio_.load(); }
  int descriptor() const { return fd_; }

 private:
  friend Status write_recording_chunk(RecordingFile&, std::span<const std::int16_t>);
  friend Result<std::vector<float>> read_recording_range(const RecordingFile&, std::uint64_t, std::uint64_t);
  int fd_;
  mutable std::mutex mutex_;  // one transfer at a time
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<bool> has_audio_{false};
};

// A finished recording: its file and, when the capture was interrupted, why.
struct Recording {
  std::optional<std::string> error;
  std::shared_ptr<RecordingFile> file;
};

// A new empty file in $TMPDIR (else /tmp): unnamed (O_TMPFILE), mode 0600,
// close-on-exec; where the file system refuses unnamed files, a random
// ".kiv-audio-" name created exclusively without following links and
// unlinked at once.
Result<std::shared_ptr<RecordingFile>> create_recording_file();

// Appends samples (an empty run changes nothing).
Status write_recording_chunk(RecordingFile& file, std::span<const std::int16_t> samples);

// Samples start to end − 1 as value ÷ 32767.
Result<std::vector<float>> read_recording_range(const RecordingFile& file, std::uint64_t start, std::uint64_t end);
Result<std::vector<float>> read_recording_range(const Recording& recording, std::uint64_t start, std::uint64_t end);

// The 16 kHz mono 16-bit WAV image of samples given as −1.0 … 1.0.
std::vector<std::uint8_t> wav_image(std::span<const float> samples);

// The WAV image of samples start to end − 1.
Result<std::vector<std::uint8_t>> read_recording_wav(const RecordingFile& file, std::uint64_t start, std::uint64_t end);
Result<std::vector<std::uint8_t>> read_recording_wav(const Recording& recording, std::uint64_t start,
                                                     std::uint64_t end);

}  // namespace kiv::audio
