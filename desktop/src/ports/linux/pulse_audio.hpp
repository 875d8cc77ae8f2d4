#pragma once
// The capture layer over PulseAudio (also served by PipeWire's pulse
// server). Every query opens its own short connection; every stream owns a
// connection with its own threaded main loop, whose thread runs the stream's
// callbacks.
#include "ports/audio.hpp"

namespace kiv::ports {

class PulseAudioPort final : public AudioPort {
 public:
  std::optional<InputDevice> default_input_device() override;
  Result<InputConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override;
};

}  // namespace kiv::ports
