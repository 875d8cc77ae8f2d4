#pragma once
// The shell's loop in a screen test, ended with 3 when its deadline passes
// first, so a case that waits on a window or a page never hangs the run.
#include <glib.h>

#include <chrono>

#include "ports/linux/gtk_shell.hpp"

namespace kiv::testing {

inline constexpr int kDeadlinePassed = 3;

inline int run_within(ports::GtkShell& shell, std::chrono::seconds deadline) {
  const guint timeout = g_timeout_add_seconds(
      static_cast<guint>(deadline.count()),
      [](gpointer p) {
        static_cast<ports::GtkShell*>(p)->exit(kDeadlinePassed);
        return G_SOURCE_REMOVE;
      },
      &shell);
  const int code = shell.run();
  if (code != kDeadlinePassed) g_source_remove(timeout);
  return code;
}

}  // namespace kiv::testing
