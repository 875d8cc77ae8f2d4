#pragma once
// The desktop adapter of the screen tests and bench: the delivery layer on
// the test screen's X display, its clipboard and the accessibility bus, put
// together the way the program does it.
#include <memory>

#include "delivery/desktop_adapter.hpp"
#include "ports/linux/atspi_accessibility.hpp"
#include "ports/linux/x11_clipboard.hpp"
#include "ports/linux/x11_window_system.hpp"

namespace kiv::delivery {

inline std::unique_ptr<ports::PlatformAdapter> make_platform_adapter() {
  PlatformParts parts;
  parts.windows = ports::make_x11_window_system();
  parts.clipboard = ports::make_x11_clipboard();
  parts.accessibility = [windows = parts.windows.get()] { return ports::make_atspi_accessibility(*windows); };
  return std::make_unique<DesktopAdapter>(std::move(parts));
}

}  // namespace kiv::delivery
