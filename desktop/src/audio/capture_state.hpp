#pragma once
// State a recording shares between its threads: the level meter written by
// the input callback and the error slot that says why a recording was
// interrupted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::audio {

// Peak level of the latest input buffer, 0 to 10000; relaxed loads and stores.
using LevelMeter = std::atomic<std::uint32_t>;

// Why the recording was interrupted; a later text replaces an earlier one.
class ErrorSlot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool has_text() const {
    std::lock_guard lock(mutex_);
    return text_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

inline constexpr const char* kMicrophoneDisconnected = "麦克风连接中断，已保留此前录音 / Microphone disconnected";
inline constexpr const char* kAudioBufferBusy = "录音缓冲繁忙，已保留此前录音 / Audio buffer interrupted";

}  // namespace kiv::audio
