#pragma once
// Checks of the voice bar on the running window: that it stays frameless,
// never takes the focus, keeps its bottom edge when resized and follows a
// drag. Window work runs on the main thread; the round trips post it there
// and wait for the one answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::string_view kVisibilityInterrupted = "Overlay visibility check interrupted";
inline constexpr std::string_view kRestoreInterrupted = "Overlay position restore interrupted";
inline constexpr std::string_view kInspectionInterrupted = "Overlay inspection interrupted";

// Main thread. The behaviour checks: an object from check name to boolean
// (keys in ascending order), or the error that ended them. They run on the
// bar as the display server shows it: a hidden bar is shown for them without
// the focus and hidden again after; one that never comes on the screen is not
// clicked and fails the click check. The bar ends at the position it had
// after the resize, with the bar's minimum height.
Result<json::Value> check_overlay_behaviour(App& app);

// Main thread. The bar placed on each connected display in turn and read
// back from the display server: per display {"contained": inside its work
// area, "screen_matches": the server has it on that display, "size_matches":
// the size it was given, "position_restored": back where it was after the
// last display (null when it had no position to go back to)}. A hidden bar is
// shown for it without the focus and hidden again after. "Display
// unavailable" when no display is connected.
Result<json::Value> measure_voicebar_displays(App& app);

// Main thread. {"key": the bar is the active window, "main": false,
// "nonactivating_panel": the bar asks the server for no input focus}, or an
// error when the bar has no native window.
Result<json::Value> inspect_voicebar_focus(App& app);

// Main thread. Synthetic pointer events for the bar are not simulated in
// this build: nothing is posted and the answer is false.
bool post_overlay_test_event(App& app, std::int32_t x, std::int32_t y, std::string_view kind);

// Any thread but the main one: round trips to the main thread. A failed post
// answers the shell's error text; an answer lost on the way answers the
// operation's interruption text.
Result<bool> check_overlay_visibility(App& app);
Status restore_overlay_position(App& app);
Result<json::Value> inspect_overlay_window(App& app);
Result<json::Value> nonactivating_window_evidence(App& app, std::string interrupted);
// Synthetic overlay events are not simulated: false, the window untouched.
bool overlay_event_step(App& app);

}  // namespace kiv
