#pragma once
// The desktop as the delivery layer sees it: top-level windows, their
// processes, the keyboard focus inside them, activation, the keyboard state
// and synthetic key input, on a monotonic clock that tests can drive.
// Calls may come from any thread; an implementation that needs a connection
// per thread keeps one per calling thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace kiv::ports {

using WindowId = std::uint64_t;
using MonotonicTime = std::chrono::steady_clock::time_point;

// How a window takes a paste: Ctrl+V from CLIPBOARD, or Shift+Insert from
// PRIMARY (terminals of the xterm family), or Ctrl+Shift+V (other terminals,
// where Ctrl+V is a key for the shell). Every chord but Ctrl+V is a
// terminal's.
enum class PasteChord { ctrl_v, ctrl_shift_v, shift_insert_primary };

// What a paste chord achieved: its events accepted, and the display
// server's clock (milliseconds) just before and just after them, which the
// application's request for the paste carries.
struct ChordOutcome {
  int accepted = 0;
  std::uint32_t keys_from = 0;
  std::uint32_t keys_to = 0;
};

// What a typing run achieved.
struct TypingOutcome {
  bool completed = false;           // every character was sent
  std::size_t units_sent = 0;       // UTF-16 units whose keys went out
  bool refused_before_any = false;  // nothing was sent at all (no spare keys, no keyboard)
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual MonotonicTime now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // The active top-level window; 0 when there is none.
  virtual WindowId foreground_window() = 0;
  virtual bool is_window(WindowId window) = 0;
  // The process owning a window; nullopt when the window is gone.
  virtual std::optional<std::uint32_t> window_process(WindowId window) = 0;
  // The window holding the keyboard focus inside the top-level `window`
  // (the top-level itself when the focus sits on it); nullopt when the focus
  // lies elsewhere.
  virtual std::optional<WindowId> focus_in_window(WindowId window) = 0;
  virtual bool is_enabled(WindowId window) = 0;
  // The title of the top-level holding `window` (UTF-8); empty when it has
  // none or cannot be read.
  virtual std::string window_title(WindowId window) = 0;
  // The process's start time; an error when it cannot be read.
  virtual Result<std::uint64_t> process_start_time(std::uint32_t pid) = 0;
  // The file name of the process image; empty when it cannot be read.
  virtual std::string process_image_name(std::uint32_t pid) = 0;
  virtual std::uint32_t own_process_id() = 0;

  virtual bool is_iconic(WindowId window) = 0;
  virtual void restore_window(WindowId window) = 0;
  // Asks for `window` to become active; false when the request cannot be
  // sent. Confirmation is the caller's poll of the foreground window.
  virtual bool request_activation(WindowId window) = 0;

  // True while any key or pointer button is held down.
  virtual bool keys_held() = 0;

  virtual PasteChord paste_chord(WindowId window) = 0;
  // Sends the four events of the chord (modifier down, key down, key up,
  // modifier up) while the keyboard focus lies inside `target`; none when it
  // lies elsewhere. Answers how many were accepted and the server's times
  // around them.
  virtual ChordOutcome send_paste_chord(PasteChord chord, WindowId target) = 0;
  // Sends the key-ups owed after `accepted` of the four events.
  virtual void release_paste_chord(PasteChord chord, int accepted) = 0;

  // Types the UTF-16 text while the keyboard focus lies inside `target`:
  // the focus is confirmed before every small batch of keys, and the typing
  // stops at the first batch that would go elsewhere. `between_rounds` runs
  // before every round after the first; false stops the typing.
  virtual TypingOutcome type_text(std::u16string_view text, WindowId target,
                                  const std::function<bool()>& between_rounds) = 0;
};

}  // namespace kiv::ports
