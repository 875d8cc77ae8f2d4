#pragma once
// A whole application around the dictation, with fakes for everything that
// leaves the process: the shell, the model service, the platform adapter,
// the capture layer (16 kHz mono 16-bit), the credential store and the
// monotonic clock. The database lives in the test's own folder; the user's
// own connections are stored with their keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "context/app.hpp"
#include "context/app_state.hpp"
#include "context/blocking_pool.hpp"
#include "context/services.hpp"
#include "context/timer_thread.hpp"
#include "models/fake_model_service.hpp"
#include "ports/fake/fake_audio.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "ports/fake/fake_launcher.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/fake/fake_shell.hpp"
#include "session/dictation.hpp"
#include "views/setup.hpp"

namespace kiv::testing {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Polls `done` (draining the main-thread queue) for up to 20 s.
  bool wait_until(const std::function<bool()>& done);
  SessionPhase phase();
  // A copy of the session data's plain fields (no recorder).
  template <class F>
  auto read(F&& f) {
    auto s = app->state<AppState>().session.lock();
    return f(*s);
  }
  void store_settings(const std::function<void(Settings&)>& change);
  // Starts a dictation and waits until it listens.
  void start_listening(bool translation = false);
  // Delivers `samples` samples of the value `amplitude` and waits until the
  // recorder has written them.
  void speak(std::size_t samples, std::int16_t amplitude = 2000);
  std::uint64_t recorded();
  // Stops the dictation by hand and waits until it has ended.
  void stop_and_wait();
  // The answer of a failed session: the phase is written first and the answer
  // just after it, so this waits until the answer is there.
  std::string failure_answer();
  std::vector<std::string> event_names();

  ports::FakeShell shell;
  // The set-up's shortcut start (none: the shortcuts stay inactive).
  ShortcutStarter starter;
  std::filesystem::path dir;
  std::shared_ptr<FakeModelService> models = std::make_shared<FakeModelService>();
  std::shared_ptr<ports::FakePlatformAdapter> platform = std::make_shared<ports::FakePlatformAdapter>();
  ports::FakeAudioPort audio;
  ports::FakeCredentialStore credentials;
  ports::FakeLauncher launcher;
  FakeMonotonicClock clock;
  BlockingPool blocking;
  std::unique_ptr<TimerThread> timers;
  std::unique_ptr<App> app;
  int active_calls = 0;
  std::vector<bool> shortcut_switches;
  std::mutex switches_mutex;
};

}  // namespace kiv::testing
