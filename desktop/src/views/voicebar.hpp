#pragma once
// The voice bar's native treatment, placement and sizing. Sizes in logical
// pixels are multiplied by the display's scale; all window work runs on the
// main thread.
#include <cstdint>
#include <optional>

#include "context/app.hpp"

namespace kiv {

inline constexpr double kOverlayWidth = 380;
inline constexpr double kOverlayMinHeight = 74;
inline constexpr double kOverlayMaxHeight = 360;
inline constexpr double kOverlayBottomMargin = 28;

// Rounds half away from zero and saturates at the limits of a signed 32-bit
// value; not-a-number gives 0.
std::int32_t to_pixels(double value);

struct OverlayAnchor {
  std::int32_t x = 0;
  std::int32_t bottom = 0;
};

// The bar's rectangle on a display: width in physical pixels, height in
// logical pixels (limited to 74 … 360), centred above the bottom margin or
// kept at the anchor, and kept inside the work area.
ports::WindowRect overlay_rect(const ports::DisplayInfo& display, std::int32_t width, double height,
                               std::optional<OverlayAnchor> anchor);

// The height later placements use (starts at 74).
std::uint32_t overlay_height();

// Makes the window a non-activating, frameless, always-on-top bar without a
// taskbar entry.
Status protect_overlay_window(App& app);
// Places the bar on its display (the pinned one when set): "Overlay placement
// failed" on failure.
Status place_overlay(App& app);
// Resizes the bar keeping its left and bottom edges; remembers the height.
Status resize_overlay(App& app, double height);
// Places the bar and shows it without activating it (placement errors are
// ignored). The dictation session decides when.
void show_voicebar_window(App& app);

// A dictation's review or result is over: "session-updated" with the voice
// bar hidden, and the dictation's shortcuts released.
void announce_hidden_bar(App& app);

}  // namespace kiv
