// Local overhead of a dictation's end: from the stop to the stored result
// and the delivery request at the fake adapter, with the real recorder on
// the fake capture layer (10 s of sound), the store in a temporary folder,
// the real text engine and a fake model that answers at once; beside the
// same fake model calls made directly.
//
//   dictation_bench   (inside scripts/with-desktop.sh)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "audio/recording_file.hpp"
#include "context/app_state.hpp"
#include "context/services.hpp"
#include "models/fake_model_service.hpp"
#include "models/routes.hpp"
#include "ports/fake/fake_audio.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "ports/fake/fake_launcher.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/fake/fake_shell.hpp"
#include "session/dictation.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

// The app and the services point into this struct's members, so `app` is declared last: members go
// in reverse order, and the app is destroyed before the ports, the pool and the timers it uses.
struct Rig {
  Rig() {
    dir = std::filesystem::temp_directory_path() / ("kiv-dictation-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ports::FakeAudioPort::Settings mic;
    mic.config = ports::InputConfig{16000, 1, ports::SampleFormat::i16};
    audio.set(mic);
    app = std::make_unique<App>(
        shell, build_application_context(),
        ArgumentList{"kiv", "--windows-smoke", "--smoke-test", (dir / "r.json").string()},
        [this](std::function<void()> t) { (void)blocking.post(std::move(t)); }, AppPorts{credentials, audio, launcher});
    for (const auto& w : app->context().windows) (void)shell.create_window(w);
    auto services = std::make_shared<Services>();
    services->models = models;
    services->platform = platform;
    services->audio = &audio;
    services->credentials = &credentials;
    services->clock = &system_monotonic_clock();
    services->blocking = &blocking;
    services->timers = &timers;
    app->manage(services);
    (void)setup_app(*app, ShortcutStarter());
    // This lock lives to the end of the constructor and covers the settings written below.
    auto db = app->state<AppState>().database.lock();
    Settings s = load_settings(*db);
    // Each base address is repeated in the matching save_key call, which stores the key together
    // with the address.
    s.asr = ConnectionConfig{"https://asr.example.com/v1", "whisper-1", "openai_audio"};
    s.llm = ConnectionConfig{"https://llm.example.com/v1", "gpt-x", "openai_chat"};
    (void)store_settings(*db, s);
    (void)save_key(credentials, "asr", "k", "https://asr.example.com/v1");
    (void)save_key(credentials, "llm", "k", "https://llm.example.com/v1");
    models->set_default_transcript("我们明天下午三点开会讨论预算，请大家准备好材料。");
  }
  // The order matters: the cancel ends a dictation still running, the join waits for its pool
  // work, and only then can the folder with the store be removed.
  ~Rig() {
    cancel_session(*app);
    blocking.join();
    timers.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SessionPhase phase() { return app->state<AppState>().session.lock()->session.phase; }

  std::filesystem::path dir;
  ports::FakeShell shell;
  std::shared_ptr<FakeModelService> models = std::make_shared<FakeModelService>();
  std::shared_ptr<ports::FakePlatformAdapter> platform = std::make_shared<ports::FakePlatformAdapter>();
  ports::FakeAudioPort audio;
  ports::FakeCredentialStore credentials;
  ports::FakeLauncher launcher;
  BlockingPool blocking;
  TimerThread timers{system_monotonic_clock()};
  std::unique_ptr<App> app;
};

void StopToStoredAndDelivered(benchmark::State& state) {
  Rig rig;
  std::vector<std::int16_t> second(16000);
  // A sawtooth from -6400 to 6200 that repeats every 64 samples, far above the level that ends a
  // dictation as having no audio.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>((i % 64) * 200 - 6400);
  for (auto _ : state) {
    state.PauseTiming();
    (void)toggle_session(*rig.app);
    // Ten blocks of 16,000 samples make the 160,000 awaited next, so the recorder's catching up
    // stays outside the measured time.
    for (int s = 0; s < 10; ++s) (void)rig.audio.deliver_samples(second);
    while (rig.app->state<AppState>().session.lock()->recorder->samples() < 160000) std::this_thread::yield();
    // The adapter keeps its requests across iterations, so the new delivery shows only as growth
    // over this count.
    auto before = rig.platform->requests_of("deliver_current").size();
    // The measured span starts here: the second toggle is the stop, and the span ends when the
    // delivery request appears.
    state.ResumeTiming();
    (void)toggle_session(*rig.app);
    while (rig.platform->requests_of("deliver_current").size() == before) std::this_thread::yield();
    // The phase reaches completed after the request; without this untimed wait the next toggle
    // could meet a busy session instead of starting one.
    state.PauseTiming();
    while (rig.phase() != SessionPhase::completed) std::this_thread::yield();
    state.ResumeTiming();
  }
}
// Real time is reported because the processing runs on pool threads while this one only polls.
BENCHMARK(StopToStoredAndDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void SameModelCallsDirectly(benchmark::State& state) {
  FakeModelService models;
  // Ten seconds at 16 kHz, as in the dictation; built once, so encoding is not part of the
  // baseline.
  std::vector<std::uint8_t> wav = audio::wav_image(std::vector<float>(160000, 0.1f));
  for (auto _ : state) {
    std::stop_source stop;
    auto t = models.transcribe_audio(stop.get_token(), wav, {}, "k", "auto", {});
    RefinementRequest request;
    request.transcript = std::get<std::string>(t);
    // The budget of 2 is what a dictation passes to its first text model call.
    benchmark::DoNotOptimize(models.refine_with_review(stop.get_token(), {}, "k", request, 2));
  }
}
BENCHMARK(SameModelCallsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
