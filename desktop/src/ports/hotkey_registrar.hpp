#pragma once
// System-wide hotkeys: a chord is registered for the whole desktop, and its
// presses are reported with the chord's identifier. Bound to the thread that
// created it (the main thread); registration and removal happen there, and
// presses are reported there.
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/result.hpp"

namespace kiv::ports {

struct HotkeyChord {
  std::uint32_t identifier = 0;
  // Modifier bits: 1 shift, 2 control, 4 alt, 8 super.
  std::uint8_t modifiers = 0;
  // The key's canonical name: "KeyT", "Space", "F5", "Escape", ...
  std::string key;
};

class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  // All or nothing: the error text says why the desktop refused.
  virtual Status register_hotkey(const HotkeyChord& chord) = 0;
  virtual Status unregister_hotkey(const HotkeyChord& chord) = 0;
  // Called for every press (released false) and release (released true) of
  // a registered chord; a held chord reports one press.
  virtual void set_press_handler(std::function<void(std::uint32_t identifier, bool released)> handler) = 0;
};

}  // namespace kiv::ports
