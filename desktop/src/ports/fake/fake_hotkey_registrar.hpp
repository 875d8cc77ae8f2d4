#pragma once
// Hotkeys for tests: chords other programs hold are refused, the registered
// ones are listed, and the test presses chords by identifier.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ports/hotkey_registrar.hpp"

namespace kiv::ports {

class FakeHotkeyRegistrar final : public HotkeyRegistrar {
 public:
  Status register_hotkey(const HotkeyChord& chord) override {
    if (on_register) on_register(chord.identifier);
    std::lock_guard lock(mutex_);
    if (taken.count(chord.identifier)) return fail("the chord is grabbed by another client");
    if (std::find(registered_.begin(), registered_.end(), chord.identifier) != registered_.end()) {
      return fail("the chord is already registered");
    }
    registered_.push_back(chord.identifier);
    return {};
  }
  Status unregister_hotkey(const HotkeyChord& chord) override {
    std::lock_guard lock(mutex_);
    if (refuse_removal.count(chord.identifier)) return fail("the chord cannot be released");
    auto it = std::find(registered_.begin(), registered_.end(), chord.identifier);
    if (it == registered_.end()) return fail("the chord is not registered");
    registered_.erase(it);
    return {};
  }
  void set_press_handler(std::function<void(std::uint32_t, bool)> handler) override { handler_ = std::move(handler); }

  // Presses (and releases) a chord as the desktop would.
  void press(std::uint32_t identifier, bool released = false) {
    if (handler_) handler_(identifier, released);
  }
  std::vector<std::uint32_t> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  std::set<std::uint32_t> taken;           // held by other programs
  std::set<std::uint32_t> refuse_removal;  // removal fails
  // Runs at each registration, on the registering thread, before it is made.
  std::function<void(std::uint32_t)> on_register;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> registered_;
  std::function<void(std::uint32_t, bool)> handler_;
};

}  // namespace kiv::ports
