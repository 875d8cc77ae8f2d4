#pragma once
#include "context/arguments.hpp"
#include "views/setup.hpp"

namespace kiv {

// Assembles the desktop application and runs its event loop; answers the
// process exit code.
int run_application(const ArgumentList& args);

// The global shortcuts' start on the X display: the capture state, the
// cancel shortcut's switch for the dictation, and the registrar on the main
// thread (GTK initialised there).
ShortcutStarter shortcut_starter();

}  // namespace kiv
