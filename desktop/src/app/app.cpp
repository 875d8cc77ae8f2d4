#include "app/app.hpp"

namespace kiv {

App::App(Shell& shell, ApplicationContext context, ArgumentList args, Spawner spawner)
    : shell_(shell), context_(std::move(context)), args_(std::move(args)), spawner_(std::move(spawner)) {}

}  // namespace kiv
