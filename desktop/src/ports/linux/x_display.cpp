/*
 * Both functions hold one process-wide mutex while connecting, so XCB and Xlib connects never
 * overlap; the null name selects the display from DISPLAY.
 */
#include "ports/linux/x_display.hpp"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <mutex>

namespace kiv::ports {

namespace {

std::mutex& connect_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

xcb_connection_t* connect_x_display() {
  std::lock_guard lock(connect_mutex());
  return xcb_connect(nullptr, nullptr);
}

Display* open_x_display() {
  std::lock_guard lock(connect_mutex());
  return XOpenDisplay(nullptr);
}

}  // namespace kiv::ports
