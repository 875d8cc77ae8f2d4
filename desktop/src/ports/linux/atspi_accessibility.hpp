#pragma once
// The accessibility tree over AT-SPI. A window's element is the ACTIVE
// frame of the application with the window's process; its focused element
// the deepest FOCUSED descendant. Offsets are converted between AT-SPI's
// code points and UTF-16 units. Windows of applications without an
// accessible tree (or with no accessibility bus at all) are opaque
// elements: the focused X window, focused and enabled, without text.
// It talks to the accessibility bus over a connection of its own, so the
// process's GTK main loop never sees its replies. Create and use it on one
// thread only.
#include <memory>

#include "ports/accessibility.hpp"
#include "ports/window_system.hpp"

namespace kiv::ports {

// `windows` must outlive the result.
std::unique_ptr<Accessibility> make_atspi_accessibility(WindowSystem& windows);

}  // namespace kiv::ports
