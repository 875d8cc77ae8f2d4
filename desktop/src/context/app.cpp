/*
 * Stores the shell and ports as references, which must outlive the App, and owns the rest.
 */
#include "context/app.hpp"

namespace kiv {

App::App(ports::Shell& shell, ApplicationContext context, ArgumentList args, Spawner spawner, AppPorts ports)
    : shell_(shell),
      context_(std::move(context)),
      args_(std::move(args)),
      spawner_(std::move(spawner)),
      ports_(ports) {}

}  // namespace kiv
