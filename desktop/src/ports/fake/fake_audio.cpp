/*
 * Implements the in-memory capture layer: one shared `live_` record stands for the device, and
 * `build_input_stream` fills it with the caller's callbacks. `play` on the returned stream marks
 * it running, after which `deliver` and `report_error` call those callbacks on the test's own
 * thread. Where both locks are needed, `delivery_mutex_` is taken before `mutex_`.
 */
#include "ports/fake/fake_audio.hpp"

namespace kiv::ports {

class FakeInputStream final : public InputStream {
 public:
  explicit FakeInputStream(FakeAudioPort& port) : port_(port) {}
  ~FakeInputStream() override {
    // Declared before the locks so that the callbacks are destroyed last, after both locks are
    // released.
    InputDataCallback data;
    InputErrorCallback error;
    // Waits for a delivery in progress, whose callback pointer refers into `live_`. The mutex is
    // not recursive, so a callback must not drop the stream itself.
    std::lock_guard delivering(port_.delivery_mutex_);
    {
      std::lock_guard lock(port_.mutex_);
      port_.live_.alive = false;
      port_.live_.playing = false;
      data = std::move(port_.live_.on_data);
      error = std::move(port_.live_.on_error);
      port_.live_.on_data = nullptr;
      port_.live_.on_error = nullptr;
    }
    // Released outside the lock, as a real layer releases them on drop.
  }
  Status play() override {
    std::lock_guard lock(port_.mutex_);
    if (port_.settings_.play_faults.fail_next()) return fail("fake start refused");
    port_.live_.playing = true;
    return {};
  }

 private:
  FakeAudioPort& port_;
};

void FakeAudioPort::set(Settings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

std::optional<InputDevice> FakeAudioPort::default_input_device() {
  std::lock_guard lock(mutex_);
  return settings_.device;
}

Result<InputConfig> FakeAudioPort::default_input_config(const InputDevice&) {
  std::lock_guard lock(mutex_);
  return settings_.config;
}

Result<std::unique_ptr<InputStream>> FakeAudioPort::build_input_stream(const InputDevice&, const InputConfig& config,
                                                                       InputDataCallback on_data,
                                                                       InputErrorCallback on_error) {
  auto probe = std::make_shared<int>(0);
  {
    std::lock_guard lock(mutex_);
    // Counted before the fault check, so `streams_built` includes refused builds.
    ++built_;
    released_probe_ = probe;
    if (settings_.build_faults.fail_next()) return fail("fake build refused");
    live_.config = config;
    // The probe lives as long as the callbacks do.
    live_.on_data = [probe, cb = std::move(on_data)](const InputBuffer& b) { cb(b); };
    live_.on_error = std::move(on_error);
    live_.alive = true;
    live_.playing = false;
  }
  return std::unique_ptr<InputStream>(new FakeInputStream(*this));
}

bool FakeAudioPort::deliver(std::span<const std::byte> bytes) {
  std::lock_guard delivering(delivery_mutex_);
  InputDataCallback* cb = nullptr;
  SampleFormat format;
  {
    std::lock_guard lock(mutex_);
    if (!live_.alive || !live_.playing || !live_.on_data) return false;
    // Only the pointer is taken under the state lock, so the callback may itself ask
    // `stream_alive` or `stream_playing` without a deadlock.
    cb = &live_.on_data;
    format = live_.config.format;
  }
  // Called outside the state lock; the delivery lock keeps the stream alive.
  (*cb)(InputBuffer{format, bytes});
  return true;
}

bool FakeAudioPort::report_error(std::string_view detail) {
  std::lock_guard delivering(delivery_mutex_);
  InputErrorCallback* cb = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Unlike `deliver`, this does not require `playing`: an error can arrive before `play`.
    if (!live_.alive || !live_.on_error) return false;
    cb = &live_.on_error;
  }
  (*cb)(detail);
  return true;
}

bool FakeAudioPort::stream_alive() const {
  std::lock_guard lock(mutex_);
  return live_.alive;
}

bool FakeAudioPort::stream_playing() const {
  std::lock_guard lock(mutex_);
  return live_.playing;
}

int FakeAudioPort::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

bool FakeAudioPort::callbacks_released() const {
  std::lock_guard lock(mutex_);
  // Also true before the first build, when the probe is still empty.
  return released_probe_.expired();
}

}  // namespace kiv::ports
