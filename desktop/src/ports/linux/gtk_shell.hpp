#pragma once
// The shell on GTK 3 + WebKitGTK 4.1 (X11). Pages come from the setup's page
// function under <scheme>://<host>/ with the content-security policy as a
// response header; a bridge script injected at document start offers the
// pages `__KIV__.invoke(name, args)` and `__KIV__.listen(event, callback)`.
// A page whose load makes no progress for the setup's patience, fails, or
// loses its web process is loaded again, and the page-trouble hook hears of it.
#include <filesystem>
#include <memory>

#include "ports/shell.hpp"

namespace kiv::ports {

class GtkShell : public Shell {
 public:
  // Opens the display and prepares the web context; no window yet.
  // `runtime_folder` is a private folder for the tray image.
  static Result<std::unique_ptr<GtkShell>> create(ShellSetup setup, ShellHooks hooks,
                                                  std::filesystem::path runtime_folder);
  // Runs the event loop on the calling (main) thread until exit(); answers
  // the exit code.
  virtual int run() = 0;
};

// The script injected into every page at document start.
std::string_view bridge_script();

}  // namespace kiv::ports
