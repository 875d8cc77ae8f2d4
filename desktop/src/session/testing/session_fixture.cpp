/*
 * Builds an app on fakes and drives dictations through the same session functions that the
 * commands call. Work runs on the real blocking pool and timer thread, so the helpers change
 * something, then poll under the session lock until the effect shows. Polling also drains the
 * shell's queue, which lets main-thread work proceed on the test's thread. Teardown opens the
 * gates and cancels the session before it joins the pool.
 */
#include "session/testing/session_fixture.hpp"

#include <thread>

#include "models/routes.hpp"
#include "store/settings.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"

namespace kiv::testing {

void SessionFixture::SetUp() {
  dir = fresh_test_dir();
  ports::FakeAudioPort::Settings mic;
  mic.config = ports::InputConfig{16000, 1, ports::SampleFormat::i16};
  audio.set(mic);
  timers = std::make_unique<TimerThread>(clock);
  app = std::make_unique<App>(
      shell, build_application_context(),
      ArgumentList{"kiv", "--windows-smoke", "--smoke-test", (dir / "report.json").string()},
      [this](std::function<void()> t) { (void)blocking.post(std::move(t)); }, AppPorts{credentials, audio, launcher});
  for (const auto& w : app->context().windows) ASSERT_TRUE(shell.create_window(w));
  // The services hold plain pointers to fixture members. Those members are declared before app and
  // so outlive it; keep that order when adding one.
  auto services = std::make_shared<Services>();
  services->models = models;
  services->platform = platform;
  services->audio = &audio;
  services->credentials = &credentials;
  services->clock = &clock;
  services->blocking = &blocking;
  services->timers = timers.get();
  services->session_shortcuts = [this](bool active) {
    // Switches are recorded in call order under the mutex, which a test should also hold to read
    // the list while work is running.
    std::lock_guard lock(switches_mutex);
    shortcut_switches.push_back(active);
  };
  app->manage(services);
  ASSERT_TRUE(setup_app(*app, starter));
  platform->target = json::Value{{"pid", 4242}, {"name", "Editor"}, {"bundle", "editor"}, {"hwnd", 77}};
  store_settings([](Settings& s) {
    s.asr = ConnectionConfig{"https://asr.example.com/v1", "whisper-1", "openai_audio"};
    s.llm = ConnectionConfig{"https://llm.example.com/v1", "gpt-x", "openai_chat"};
  });
  ASSERT_TRUE(save_key(credentials, "asr", "speech-key", "https://asr.example.com/v1"));
  ASSERT_TRUE(save_key(credentials, "llm", "text-key", "https://llm.example.com/v1"));
}

void SessionFixture::TearDown() {
  // A task still held at a gate would keep the join below from returning, so the gates open first.
  models->transcription_gate.release();
  models->refinement_gate.release();
  platform->gate.release();
  cancel_session(*app);
  blocking.join();
  timers->stop();
  shell.drain();
}

bool SessionFixture::wait_until(const std::function<bool()>& done) {
  // Measured on the real clock, since the fake one would not end a stuck wait by itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    shell.drain();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Runs what was queued by the time the condition became true, so the test sees those effects
  // too.
  shell.drain();
  return true;
}

SessionPhase SessionFixture::phase() {
  return read([](SessionData& s) { return s.session.phase; });
}

void SessionFixture::store_settings(const std::function<void(Settings&)>& change) {
  // The lock covers load, change and store, so no other holder can write in between; the callback
  // must not lock the database again.
  auto db = app->state<AppState>().database.lock();
  Settings s = load_settings(*db);
  change(s);
  // The qualifier is needed because the member of the same name hides the free function.
  ASSERT_TRUE(kiv::store_settings(*db, s));
}

void SessionFixture::start_listening(bool translation) {
  Status started = toggle_session(*app);
  if (translation) {
    auto switched = switch_translation(*app);
    started = switched ? Status{} : Status(fail(switched.error()));
  }
  ASSERT_TRUE(started) << started.error();
  // The phase is checked at once, without polling, so the session must already be listening when
  // toggle_session returns.
  ASSERT_EQ(phase(), SessionPhase::listening) << read([](SessionData& s) { return s.error; });
}

std::uint64_t SessionFixture::recorded() {
  return read([](SessionData& s) -> std::uint64_t { return s.recorder ? s.recorder->samples() : 0; });
}

void SessionFixture::speak(std::size_t samples, std::int16_t amplitude) {
  // Read before delivery, or samples written early would be missed: from 1600, speaking 800 waits
  // for 2400.
  std::uint64_t before = recorded();
  ASSERT_TRUE(audio.deliver_samples(std::vector<std::int16_t>(samples, amplitude)));
  ASSERT_TRUE(wait_until([&] { return recorded() >= before + samples; }));
}

void SessionFixture::stop_and_wait() {
  ASSERT_TRUE(toggle_session(*app));
  // Relies on the order of SessionPhase: completed and the values after it count as ended.
  ASSERT_TRUE(wait_until([&] { return phase() >= SessionPhase::completed; }));
}

std::string SessionFixture::failure_answer() {
  auto answer = [&] { return read([](SessionData& s) { return s.answer; }); };
  // EXPECT is used because ASSERT cannot return from a function with a result; after a timeout the
  // answer returned may be empty.
  EXPECT_TRUE(wait_until([&] { return !answer().empty(); }));
  return answer();
}

std::vector<std::string> SessionFixture::event_names() {
  std::vector<std::string> names;
  for (const auto& e : shell.events()) names.push_back(e.name);
  return names;
}

}  // namespace kiv::testing
