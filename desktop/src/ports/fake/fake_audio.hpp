#pragma once
// An in-memory capture layer for tests: the test decides whether a default
// device exists, what it reports and at which call building or starting a
// stream fails, and then plays the device thread itself by delivering
// buffers and errors to the running stream.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/audio.hpp"
#include "ports/fake/fault_plan.hpp"

namespace kiv::ports {

class FakeAudioPort final : public AudioPort {
 public:
  struct Settings {
    std::optional<InputDevice> device = InputDevice{"fake-mic", "Fake microphone"};
    Result<InputConfig> config = InputConfig{48000, 2, SampleFormat::f32};
    FaultPlan build_faults = {};  // build_input_stream
    FaultPlan play_faults = {};   // InputStream::play
  };

  FakeAudioPort() = default;
  explicit FakeAudioPort(Settings settings) : settings_(std::move(settings)) {}

  void set(Settings settings);

  std::optional<InputDevice> default_input_device() override;
  Result<InputConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override;

  // The device thread's side, for the stream built last. Buffers reach the
  // data callback only while the stream exists and plays; answers whether
  // they did. Deliveries are serialised like a device thread's, and a drop
  // of the stream waits for a delivery in progress.
  bool deliver(std::span<const std::byte> bytes);
  template <class Sample>
  bool deliver_samples(const std::vector<Sample>& samples) {
    return deliver(std::as_bytes(std::span(samples)));
  }
  bool report_error(std::string_view detail);

  bool stream_alive() const;
  bool stream_playing() const;
  int streams_built() const;
  // Whether the last stream's callbacks were released (stream dropped or
  // build refused).
  bool callbacks_released() const;

 private:
  friend class FakeInputStream;
  struct Live {
    InputConfig config;
    InputDataCallback on_data;
    InputErrorCallback on_error;
    bool playing = false;
    bool alive = false;
  };
  std::mutex delivery_mutex_;  // taken first
  mutable std::mutex mutex_;
  Settings settings_;
  Live live_;
  int built_ = 0;
  std::weak_ptr<int> released_probe_;
};

}  // namespace kiv::ports
