/*
 * Connects command names to the functions that act on the session and turns the outcome into a
 * JSON reply or a failed result. Both permission commands also receive an opener, which tries the
 * microphone by starting a recorder on the blocking pool while the calling thread waits for the
 * answer. The bodies keep no state of their own and reach the session and services through the app
 * in the call.
 */
#include "session/session_commands.hpp"

#include "audio/recorder.hpp"
#include "context/services.hpp"
#include "session/dictation.hpp"

namespace kiv {

MicrophoneOpener open_microphone_with_recorder(App& app) {
  return [&app] {
    Services& sv = app.state<Services>();
    // Shared ownership lets the pool task still set its answer after the 60 second wait has given
    // up and this frame is gone.
    auto answer = std::make_shared<Handoff<bool>>();
    // The blocking pool carries the wait for the device.
    bool posted = sv.blocking->post([answer, &sv] {
      auto recorder = audio::start_recorder(false, 0, *sv.audio);
      answer->set(recorder.has_value());
    });
    if (!posted) return MicrophoneAttempt::interrupted;
    auto opened =
        answer->wait(system_monotonic_clock(), system_monotonic_clock().now() + std::chrono::seconds(60), nullptr);
    // No answer in time counts as interrupted, like a refused post; failed means that the recorder
    // reported it could not start.
    if (!opened) return MicrophoneAttempt::interrupted;
    return *opened ? MicrophoneAttempt::opened : MicrophoneAttempt::failed;
  };
}

void register_session_commands(CommandDispatcher& d) {
  (void)d.register_body("cancel", [](CommandCall& c) -> Result<json::Value> {
    cancel_session(c.app);
    return json::Value(nullptr);
  });

  (void)d.register_body("toggle_recording", [](CommandCall& c) -> Result<json::Value> {
    if (auto s = toggle_session(c.app); !s) return fail(s.error());
    return json::Value(nullptr);
  });

  (void)d.register_body("toggle_translation", [](CommandCall& c) -> Result<json::Value> {
    auto translating = switch_translation(c.app);
    if (!translating) return fail(translating.error());
    return json::Value(*translating);
  });

  (void)d.register_body("dismiss_answer",
                        [](CommandCall& c) -> Result<json::Value> { return dismiss_answer(c.app, c.window); });

  (void)d.register_body("request_permission", [](CommandCall& c) -> Result<json::Value> {
    Services& sv = c.app.state<Services>();
    return check_microphone_permission(c.text("kind"), open_microphone_with_recorder(c.app), *sv.audio);
  });

  (void)d.register_body("repair_permission", [](CommandCall& c) -> Result<json::Value> {
    Services& sv = c.app.state<Services>();
    return repair_permission(
        c.text("kind"), c.app.arguments(), [&c] { return dictation_busy(c.app); }, open_microphone_with_recorder(c.app),
        c.app.ports().launcher, *sv.audio);
  });
}

}  // namespace kiv
