#pragma once
// The delivery layer on an in-memory desktop, for the targets that drive it:
// one desktop with the program's adapter (and its worker threads) for the
// whole run. Each input sets the focused field, runs, and settles the state
// back to where it began, so a run holds no memory of the inputs before it.
#include <atomic>

#include "delivery/desktop_adapter.hpp"
#include "ports/fake/fake_desktop.hpp"

namespace kiv::fuzz {

struct FakeDelivery {
  static constexpr ports::WindowId kEditor = 0x10;
  static constexpr ports::WindowId kTerminal = 0x20;
  static constexpr std::uint32_t kEditorPid = 100;
  static constexpr std::uint32_t kTerminalPid = 200;

  FakeDelivery() : platform(parts()) {
    desk.add_process(1, {3, "kiv", true});
    desk.add_process(kEditorPid, {5, "editor", true});
    desk.add_process(kTerminalPid, {6, "xterm", true});
    desk.add_window(kEditor, {kEditorPid, 0x11, true, false, ports::PasteChord::ctrl_v});
    desk.add_window(kTerminal, {kTerminalPid, 0, true, false, ports::PasteChord::shift_insert_primary});
    desk.set_round_size(1 << 20);
    field = desk.add_element(blank());
    ports::FakeDesktop::FakeElement shell;
    shell.window = kTerminal;
    shell.info.control_type = ports::kControlWindow;
    shell.info.enabled = true;
    shell.info.pid = kTerminalPid;
    terminal = desk.add_element(shell);
  }

  // An edit field of the editor that takes and shows text as it is given.
  static ports::FakeDesktop::FakeElement editable() {
    ports::FakeDesktop::FakeElement e;
    e.window = kEditor;
    e.info.control_type = ports::kControlEdit;
    e.info.enabled = e.info.focusable = e.info.editable = e.info.has_text = e.info.can_set_text = true;
    e.info.pid = kEditorPid;
    return e;
  }

  // Makes `element` the editor's field, with the focus, and the clipboard
  // the user's.
  void begin(ports::FakeDesktop::FakeElement element, bool live_mode) {
    {
      std::lock_guard lock(desk.mutex());
      desk.element(field) = std::move(element);
    }
    desk.focus_element(field);
    desk.user_copy(ports::Selection::clipboard, {{"UTF8_STRING", "UTF8_STRING", 8, "the user's"}});
    live = live_mode;
  }

  std::u16string field_text() {
    std::lock_guard lock(desk.mutex());
    return desk.element(field).text;
  }

  // Back to the state before `begin`: no capture, no paste target, no
  // restore pending, nothing recorded.
  void settle() {
    {
      std::lock_guard lock(desk.mutex());
      desk.element(field) = blank();
    }
    desk.focus_element(field);
    json::Value target = json::Value::object();
    target["action"] = "target";
    target["selection"] = false;
    (void)platform.perform(std::move(target));
    platform.clear_paste_target();
    platform.clipboard().hand_over();
    desk.user_copy(ports::Selection::clipboard, {});
    desk.user_copy(ports::Selection::primary, {});
    desk.clear_records();
  }

  ports::FakeDesktop desk;
  FakeRandom random;
  std::atomic<bool> live{true};
  delivery::DesktopAdapter platform;
  int field = 0;
  int terminal = 0;

 private:
  // A field that is no text input: nothing can be captured in it.
  static ports::FakeDesktop::FakeElement blank() {
    ports::FakeDesktop::FakeElement e;
    e.window = kEditor;
    e.info.enabled = e.info.focusable = true;
    e.info.pid = kEditorPid;
    return e;
  }
  delivery::PlatformParts parts() {
    delivery::PlatformParts p;
    p.windows = desk.window_system();
    p.clipboard = desk.clipboard();
    p.accessibility = [this] { return desk.accessibility(); };
    p.random = &random;
    p.trace = [](json::Value) {};
    p.live = [this] { return live.load(); };
    return p;
  }
};

// The one instance, never destroyed (its threads run until the process ends).
inline FakeDelivery& fake_delivery() {
  static FakeDelivery& world = *new FakeDelivery;
  return world;
}

}  // namespace kiv::fuzz
