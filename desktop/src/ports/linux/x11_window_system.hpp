#pragma once
// The window system on an X display: windows and processes through XCB
// (X-Resource for the owning process, /proc for its start time and image),
// activation through the window manager's _NET_ACTIVE_WINDOW (or the input
// focus without one), keys through XTest with characters the keyboard lacks
// put on spare keycodes for the time of typing. Each calling thread gets its
// own connections; no Xlib error handler is ever installed.
#include <memory>

#include "ports/window_system.hpp"

namespace kiv::ports {

std::unique_ptr<WindowSystem> make_x11_window_system();

}  // namespace kiv::ports
