#pragma once
// The services the dictation and its neighbours reach through the
// application handle: the model service, the platform adapter, the audio
// and credential ports, the monotonic clock, the blocking pool (beside the
// command workers) and the timer thread. `run_application` registers the
// real ones (or their stand-ins while a subsystem is missing); tests
// register fakes.
//
//   auto& services = app.state<Services>();
//   services.blocking->post([...] { services.platform->perform(request); });
#include <functional>
#include <memory>

#include "base/monotonic_clock.hpp"
#include "context/blocking_pool.hpp"
#include "context/timer_thread.hpp"
#include "models/model_service.hpp"
#include "ports/audio.hpp"
#include "ports/credential_store.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv {

struct Services {
  std::shared_ptr<ModelService> models;
  std::shared_ptr<ports::PlatformAdapter> platform;
  ports::AudioPort* audio = nullptr;
  ports::CredentialStore* credentials = nullptr;
  MonotonicClock* clock = nullptr;
  BlockingPool* blocking = nullptr;
  TimerThread* timers = nullptr;
  // Registers (true) or releases (false) the cancel shortcut beside the
  // other two; set by the global shortcuts once they run. Must not wait.
  std::function<void(bool active)> session_shortcuts;
};

}  // namespace kiv
