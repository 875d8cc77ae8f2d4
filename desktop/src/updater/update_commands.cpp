/*
 * Registers the update commands. Each body fetches the shared objects it needs from the
 * application's state, runs one update step on them and turns the outcome into JSON or an error.
 * Check, download and status query answer with the update status, while the hand-over answers null
 * and then posts the program's exit. The objects must already be managed by the application when a
 * command runs.
 */
#include "updater/update_commands.hpp"

#include "context/app_state.hpp"
#include "context/services.hpp"
#include "ports/program_image.hpp"
#include "updater/update_messages.hpp"
#include "updater/update_steps.hpp"

namespace kiv {

namespace {

using updater::UpdaterSettings;
using updater::Updates;

// Where the staging and the hand-over run: the pool for blocking work. A
// task the pool refuses (the program is quitting) is dropped unrun.
updater::BlockingRunner blocking_runner(App& app) {
  BlockingPool* pool = app.state<Services>().blocking;
  return [pool](std::function<void()> task) { (void)pool->post(std::move(task)); };
}

json::Value status_value(const updater::UpdateStatus& status) {
  return json::to_value(updater::update_status_to_json(status));
}

Result<json::Value> status_answer(Result<updater::UpdateStatus> status) {
  if (!status) return fail(status.error());
  return status_value(*status);
}

}  // namespace

void register_update_commands(CommandDispatcher& d) {
  (void)d.register_body("check_update", [](CommandCall& c) -> Result<json::Value> {
    return status_answer(updater::check_update_manifest(c.app.state<Updates>(), c.app.state<UpdaterSettings>()));
  });

  (void)d.register_body("download_update", [](CommandCall& c) -> Result<json::Value> {
    return status_answer(updater::download_update_installer(c.app.state<Updates>(), c.app.state<UpdaterSettings>(),
                                                            blocking_runner(c.app)));
  });

  (void)d.register_body("update_status", [](CommandCall& c) -> Result<json::Value> {
    return status_value(updater::current_update_status(c.app.state<Updates>()));
  });

  (void)d.register_body("install_update", [](CommandCall& c) -> Result<json::Value> {
    App& app = c.app;
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one whether the hand-over worked. A task dropped by the pool leaves the outer one empty.
    auto done = updater::run_and_wait<Status>(blocking_runner(app), [&app] {
      auto& state = app.state<AppState>();
      // The phase goes in as a callable, so the step reads it under the session lock when it asks,
      // not when the command arrived.
      return updater::install_staged_update(
          app.state<Updates>(), app.state<UpdaterSettings>(), [&state] { return state.session.lock()->session.phase; },
          app.state<ports::ImageStarter>());
    });
    if (!done) return fail(std::string(updater::msg::kInstallInterrupted));
    // A failed hand-over returns before the exit is posted, so the program stays open.
    if (!*done) return fail(done->error());
    (void)app.shell().post([&app] { app.shell().exit(0); });
    return json::Value(nullptr);
  });
}

}  // namespace kiv
