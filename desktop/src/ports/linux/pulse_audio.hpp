#pragma once
// The capture layer over PulseAudio (also served by PipeWire's pulse
// server). Every query opens its own short connection; every stream owns a
// connection with its own threaded main loop, whose thread runs the stream's
// callbacks.
#include <optional>
#include <string>

#include "ports/audio.hpp"

namespace kiv::ports {

class PulseAudioPort final : public AudioPort {
 public:
  // The server's default source, or the named source in its place.
  PulseAudioPort() = default;
  explicit PulseAudioPort(std::string source) : source_(std::move(source)) {}

  std::optional<InputDevice> default_input_device() override;
  Result<InputConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override;

 private:
  std::optional<std::string> source_;
};

}  // namespace kiv::ports
