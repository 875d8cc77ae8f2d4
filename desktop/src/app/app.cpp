/*
 * Keeps the parts the application is built from and announces session changes through an installed
 * hook or, without one, as a bare shell event with a null payload.
 */
#include "app/app.hpp"

namespace kiv {

App::App(ports::Shell& shell, ApplicationContext context, ArgumentList args, Spawner spawner, AppPorts ports)
    : shell_(shell),
      context_(std::move(context)),
      args_(std::move(args)),
      spawner_(std::move(spawner)),
      ports_(ports) {}

void App::emit_session_updated(bool place_bar) {
  if (emit_session_updated_) {
    emit_session_updated_(*this, place_bar);
  } else {
    (void)shell_.emit("session-updated", json::Value());
  }
}

}  // namespace kiv
