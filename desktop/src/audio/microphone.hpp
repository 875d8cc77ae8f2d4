#pragma once
// The default microphone as a stream of 16 kHz mono 16-bit chunks, with a
// peak level meter. The callbacks run on the capture layer's device thread:
// they convert, resample and hand each chunk over without waiting.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "audio/capture_state.hpp"
#include "audio/chunk_channel.hpp"
#include "audio/sample_conversion.hpp"
#include "core/base/result.hpp"
#include "ports/audio.hpp"

namespace kiv::audio {

inline constexpr const char* kNoMicrophone = "未找到麦克风 / No microphone";
inline constexpr const char* kMicrophoneConfigUnreadable = "无法读取麦克风配置";
inline constexpr const char* kMicrophoneFormatUnsupported = "不支持的麦克风格式";
inline constexpr const char* kMicrophoneOpenFailed = "无法打开麦克风，请检查设备与权限";
inline constexpr const char* kMicrophoneStartFailed = "麦克风启动失败，请检查系统权限";

// Owned by the data callback; lives until the stream is dropped.
struct InputCallbackState {
  InputCallbackState(ChunkSender sender, std::shared_ptr<LevelMeter> level_meter, std::shared_ptr<ErrorSlot> error_slot,
                     std::uint32_t channel_count, double sample_rate)
      : chunk_sender(std::move(sender)),
        level(std::move(level_meter)),
        error(std::move(error_slot)),
        channels(channel_count),
        resampler(sample_rate) {}

  ChunkSender chunk_sender;
  std::shared_ptr<LevelMeter> level;
  std::shared_ptr<ErrorSlot> error;
  std::uint32_t channels;
  LinearResampler resampler;
  bool stopped = false;  // a hand-over was refused; nothing more is forwarded
};

// The data callback for one interleaved buffer of `Sample`s (float, double,
// int32, int16 or uint16). `bytes` holds whole samples in machine order.
template <class Sample>
void on_audio_samples(InputCallbackState& state, std::span<const std::byte> bytes) {
  if (state.stopped) return;
  const std::size_t n = bytes.size() / sizeof(Sample);
  const std::uint32_t channels = state.channels;
  Chunk chunk;
  if (n >= channels) chunk.reserve(n / channels);
  const float divisor = static_cast<float>(channels);
  float peak = 0.0f;
  for (std::size_t start = 0; start < n; start += channels) {
    const std::size_t end = std::min<std::size_t>(start + channels, n);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) {
      Sample s;
      std::memcpy(&s, bytes.data() + i * sizeof(Sample), sizeof(Sample));
      sum += sample_to_float(s);
    }
    const float m = sum / divisor;
    resample_push(state.resampler, std::isfinite(m) ? m : 0.0f, chunk);
    const float magnitude = std::fabs(m);
    if (magnitude > peak) peak = magnitude;  // NaN never compares greater
  }
  const float level = std::min(peak, 1.0f) * 10000.0f;
  state.level->store(static_cast<std::uint32_t>(level), std::memory_order_relaxed);
  if (!state.chunk_sender.try_send(std::move(chunk))) {
    state.stopped = true;
    state.error->set(kAudioBufferBusy);
  }
}

// The error callback: whatever went wrong, the recording counts as
// disconnected; the stream keeps running.
void on_microphone_error(ErrorSlot& error);

// Dispatches one buffer to the conversion of its format. Formats other than
// the five served are ignored (open_microphone refuses them up front).
void on_input_buffer(InputCallbackState& state, const ports::InputBuffer& buffer);

// True for the five formats the conversion serves.
bool is_supported_format(ports::SampleFormat format);

using MicrophoneStream = std::unique_ptr<ports::InputStream>;

// Opens the default microphone and starts it. On success the stream is
// playing; dropping it stops the capture and releases the callbacks, and
// with them the chunk queue's sending end.
Result<MicrophoneStream> open_microphone(ChunkSender chunk_sender, std::shared_ptr<LevelMeter> level,
                                         std::shared_ptr<ErrorSlot> error, ports::AudioPort& port);

// True when a default capture device exists right now.
bool default_microphone_present(ports::AudioPort& port);

}  // namespace kiv::audio
