#pragma once
// A bare window for the input self-test that takes pastes but offers nothing
// to read back: it reports Ctrl+V and Return, and the clipboard text each
// paste fetched.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "ports/window_system.hpp"

namespace kiv::ports {

struct OpaqueHostEvents {
  std::function<void()> paste;                        // Ctrl+V was pressed
  std::function<void()> enter;                        // Return was pressed
  std::function<void(std::string_view)> pasted_text;  // the text a paste fetched
};

class OpaqueHost {
 public:
  virtual ~OpaqueHost() = default;
  // Creates the window and waits up to 2 s for it to be viewable: its id, 0
  // without a display.
  virtual WindowId open() = 0;
  // Serves the window's events for up to `slice` on the calling thread;
  // false once the connection failed.
  virtual bool serve(std::chrono::milliseconds slice, const OpaqueHostEvents& events) = 0;
  // Takes the window off the screen; any thread.
  virtual void hide() = 0;
};

}  // namespace kiv::ports
