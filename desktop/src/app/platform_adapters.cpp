/*
 * Builds the X11 window system and clipboard, adds a factory for AT-SPI accessibility, and hands
 * them all to one DesktopAdapter.
 */
#include "app/platform_adapters.hpp"

#include "delivery/desktop_adapter.hpp"
#include "ports/linux/atspi_accessibility.hpp"
#include "ports/linux/x11_clipboard.hpp"
#include "ports/linux/x11_window_system.hpp"

namespace kiv {

std::unique_ptr<ports::PlatformAdapter> make_platform_adapter(
    std::function<bool()> on_main_thread, std::function<Result<json::Value>(std::string_view action)> transfer) {
  delivery::PlatformParts parts;
  parts.windows = ports::make_x11_window_system();
  parts.clipboard = ports::make_x11_clipboard();
  // Moving parts later does not move the window system itself, so this pointer stays good. The
  // factory must not be called after that object is destroyed.
  parts.accessibility = [windows = parts.windows.get()] { return ports::make_atspi_accessibility(*windows); };
  parts.on_main_thread = std::move(on_main_thread);
  parts.transfer = std::move(transfer);
  return std::make_unique<delivery::DesktopAdapter>(std::move(parts));
}

}  // namespace kiv
