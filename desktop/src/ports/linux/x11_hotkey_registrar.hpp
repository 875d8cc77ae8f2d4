#pragma once
// Global hotkeys on X11: a passive key grab on the root window of GDK's
// display, once per lock variant (none, Lock, NumLock, both), with the
// root's key events read through a GDK event filter. A chord is grabbed all
// or nothing; a held chord's repeated presses are reported once.
#include <memory>

#include "core/base/result.hpp"
#include "ports/hotkey_registrar.hpp"

namespace kiv::ports {

// Needs GTK initialised on the calling (main) thread.
Result<std::shared_ptr<HotkeyRegistrar>> create_x11_hotkey_registrar();

// The X keysym of a canonical key name ("KeyT" → XK_t), 0 when unknown.
unsigned long keysym_of_key_name(std::string_view name);

}  // namespace kiv::ports
