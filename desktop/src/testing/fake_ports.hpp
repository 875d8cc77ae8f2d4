#pragma once
// The application's ports as fakes, for tests that build an App.
#include "context/app.hpp"
#include "ports/fake/fake_audio.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "ports/fake/fake_launcher.hpp"

namespace kiv::testing {

struct FakePorts {
  ports::FakeCredentialStore credentials;
  ports::FakeAudioPort audio;
  ports::FakeLauncher launcher;

  AppPorts app_ports() { return AppPorts{credentials, audio, launcher}; }
};

}  // namespace kiv::testing
