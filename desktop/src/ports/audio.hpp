#pragma once
// The audio capture layer: the system's default input device, its default
// input configuration, and input streams that deliver interleaved buffers to
// a data callback. Both callbacks of a stream run on one thread owned by the
// layer, never concurrently with each other. Dropping a stream stops the
// capture; no callback runs after the drop has returned.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv::ports {

// Sample formats a device may report. The capture code serves five of them.
enum class SampleFormat : std::uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

struct InputDevice {
  std::string id;           // the layer's name for the device
  std::string description;  // for people
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

// One captured buffer: interleaved samples in the stream's format, in the
// machine's byte order. Only whole samples are delivered.
struct InputBuffer {
  SampleFormat format = SampleFormat::f32;
  std::span<const std::byte> bytes;
};

using InputDataCallback = std::function<void(const InputBuffer&)>;
// The detail is the layer's own wording; callers do not show it.
using InputErrorCallback = std::function<void(std::string_view detail)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual Status play() = 0;
};

class AudioPort {
 public:
  virtual ~AudioPort() = default;
  // The default capture device, or none (no sound server, no source, or a
  // default source that only monitors an output).
  virtual std::optional<InputDevice> default_input_device() = 0;
  // The device's default input configuration; fails when the device cannot
  // be queried or is not a capture device.
  virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
  // An input stream with the configuration's channel count, rate and format
  // and the layer's default buffer size, not yet playing.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                                  InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;
};

}  // namespace kiv::ports
