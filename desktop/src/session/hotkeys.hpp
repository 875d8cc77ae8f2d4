#pragma once
// The global shortcuts: their registration with the desktop (bound to the
// main thread), the routing of presses to the shortcut actions or to a
// capture armed by the settings page, and the change of the shortcuts.
//
// Lock order: the session data, then `Hotkeys`, then the database.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/monotonic_clock.hpp"
#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/session/shortcut_chord.hpp"
#include "ports/hotkey_registrar.hpp"
#include "store/settings.hpp"

namespace kiv {

inline constexpr std::string_view kShortcutUnavailable = "快捷键被占用或系统拒绝 / Shortcut unavailable: ";
inline constexpr std::string_view kRollbackIncomplete =
    "; 原快捷键恢复不完整，请重新设置或重启 / Rollback incomplete: ";
inline constexpr std::string_view kOwnerThreadOnly = "Shortcut registration requires its owner thread";
inline constexpr std::string_view kManagerUnavailable = "Shortcut manager unavailable";
inline constexpr std::string_view kManagerInitialized = "Shortcut manager already initialized on this thread";
inline constexpr std::string_view kFinishSessionFirst =
    "请结束或取消当前录音后再修改 / Finish or cancel the session first";
inline constexpr std::string_view kRestartRequired = "快捷键服务不可用，请重启 / Restart required";
inline constexpr std::string_view kCancelUnavailable = "取消快捷键被占用 / Cancel shortcut unavailable: ";
inline constexpr std::string_view kUpdateInterrupted = "快捷键更新未完成 / Shortcut update interrupted";
inline constexpr std::string_view kFinishRecordingBeforeCapture = "请先结束录音 / Finish recording first";

// The registrar of the application and the thread it is bound to.
struct HotkeyManager {
  std::thread::id owner;
  std::shared_ptr<ports::HotkeyRegistrar> registrar;
};

// The registered chords (always what the desktop holds) and the chords of
// the three slots.
struct Hotkeys {
  std::thread::id owner;
  std::mutex mutex;
  std::vector<ShortcutChord> registered;
  ShortcutChord record;
  ShortcutChord translate;
  ShortcutChord cancel;
};

// The local capture record: armed and disarmed together with the capture
// below, on the main thread. A key listener of the program's own would fill
// it; this platform has none, so nothing reads it.
struct LocalCapture {
  std::mutex mutex;
  std::optional<MonotonicClock::time_point> deadline;
  std::vector<std::uint16_t> buffer;
  std::uint16_t pending_key = 0;
  std::uint16_t modifiers = 0;
};

// The capture state of the settings page's shortcut editor.
struct NativeKeys {
  std::mutex mutex;
  std::optional<MonotonicClock::time_point> capture_deadline;
  std::optional<MonotonicClock::time_point> suppress_until;
  bool session_active = false;
  std::array<std::string, 3> native_texts;
  std::vector<std::uint16_t> captured;
  std::atomic<bool> native_ready{false};
  LocalCapture local;
};

// Both answer an error text when not called on the registrar's thread.
Status register_hotkey(App& app, const ShortcutChord& chord);
Status unregister_hotkey(App& app, const ShortcutChord& chord);

// Once, on the main thread, after AppState and NativeKeys are registered.
Status init_shortcut_manager(App& app, std::shared_ptr<ports::HotkeyRegistrar> registrar);
// Main thread: record and translate, plus cancel while `active`.
void sync_registered_hotkeys(App& app, bool active);
// Main thread: the registrar's press handler.
void route_hotkey_press(App& app, std::uint32_t identifier, bool released);

// Main thread: while a capture is open, closes it, holds the shortcut
// actions back for 60 s and hands `text` to the pages as "shortcut-captured".
// Answers whether a capture was open.
bool deliver_captured_chord(App& app, const std::string& text);

void arm_shortcut_capture(App& app, bool enabled);
void set_capture_suppression(App& app, bool enabled);
// Main thread: the local capture's deadline (now + 12 s, or none), its
// buffer and fields emptied.
void arm_local_capture(App& app, bool enabled);
// The main window lost the focus: capture and suppression end.
void end_shortcut_capture(App& app);

// Worker thread: validates, hands the change to the main thread and waits.
Result<json::Value> request_shortcut_update(App& app, const Shortcuts& shortcuts);
json::Value shortcut_status(App& app);

// save_shortcuts, shortcut_status, shortcut_capture.
void register_shortcut_commands(CommandDispatcher& dispatcher);

}  // namespace kiv
