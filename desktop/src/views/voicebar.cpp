/*
 * Works out where the voice bar belongs on a display and moves its window there through the shell.
 * Placing and resizing both go through one rectangle calculation: placing centres the bar at the
 * remembered height, while resizing anchors it at its present left and bottom edges and remembers
 * the new height. That height is shared by the whole process, so a resize affects every later
 * placement. Ending a dictation goes through the session's links when they are set and otherwise
 * hides the bar directly.
 */
#include "views/voicebar.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "context/events.hpp"
#include "context/session_links.hpp"

namespace kiv {

namespace {
std::atomic<std::uint32_t> g_overlay_height{74};

// Edges are added in 64 bits and narrowed only here, so a sum outside the 32-bit range saturates
// instead of overflowing.
std::int32_t clamp_to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

std::int32_t to_pixels(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // half away from zero
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

ports::WindowRect overlay_rect(const ports::DisplayInfo& d, std::int32_t width, double height,
                               std::optional<OverlayAnchor> anchor) {
  std::int64_t area_w = std::int64_t{d.right} - d.left;
  std::int64_t area_h = std::int64_t{d.bottom} - d.top;
  std::int64_t w = std::max<std::int64_t>(1, std::min<std::int64_t>(width, area_w));
  // Not-a-number is replaced first, since it would pass through clamp unchanged. The limits apply
  // before scaling: a height of 50 at scale 1.5 becomes 74 * 1.5 = 111 pixels.
  double logical = std::clamp(std::isnan(height) ? kOverlayMinHeight : height, kOverlayMinHeight, kOverlayMaxHeight);
  std::int64_t h = std::max<std::int64_t>(1, std::min<std::int64_t>(to_pixels(logical * d.scale), area_h));
  std::int64_t margin = to_pixels(kOverlayBottomMargin * d.scale);
  std::int64_t x = 0;
  std::int64_t y = 0;
  if (anchor) {
    x = anchor->x;
    y = std::int64_t{anchor->bottom} - h;
  } else {
    x = d.left + (area_w - w) / 2;
    y = d.bottom - margin - h;
  }
  // On a work area smaller than the bar the left and top edges win.
  x = std::max<std::int64_t>(d.left, std::min<std::int64_t>(x, d.right - w));
  y = std::max<std::int64_t>(d.top, std::min<std::int64_t>(y, d.bottom - h));
  return ports::WindowRect{clamp_to_i32(x), clamp_to_i32(y), clamp_to_i32(w), clamp_to_i32(h)};
}

std::uint32_t overlay_height() { return g_overlay_height.load(); }

Status protect_overlay_window(App& app) { return app.shell().protect_overlay(kVoicebarLabel); }

Status place_overlay(App& app) {
  auto display = app.shell().display_info(kVoicebarLabel, true);
  if (!display) return fail(display.error());
  std::int32_t width = to_pixels(kOverlayWidth * display->scale);
  ports::WindowRect rect = overlay_rect(*display, width, overlay_height(), std::nullopt);
  if (!app.shell().place_window(kVoicebarLabel, rect)) return fail("Overlay placement failed");
  return {};
}

Status resize_overlay(App& app, double height) {
  auto display = app.shell().display_info(kVoicebarLabel, false);
  if (!display) return fail(display.error());
  auto current = app.shell().window_rect(kVoicebarLabel);
  if (!current) return fail("Overlay unavailable");
  ports::WindowRect rect =
      overlay_rect(*display, current->width, height,
                   OverlayAnchor{current->x, clamp_to_i32(std::int64_t{current->y} + current->height)});
  // The height is stored before the window moves, so it stays remembered even if placing fails. It
  // is not limited here; overlay_rect raises a stored 0 to 74 when it is used.
  double stored = std::isnan(height) ? 0 : std::round(height);
  g_overlay_height = static_cast<std::uint32_t>(
      std::clamp(stored, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  // Only the height is compared, so a position changed by the work area's limits does not move the
  // bar by itself.
  if (rect.height == current->height) return {};
  if (!app.shell().place_window(kVoicebarLabel, rect)) return fail("Overlay sizing failed");
  return {};
}

void show_voicebar_window(App& app) {
  (void)place_overlay(app);
  (void)app.shell().show_without_activation(kVoicebarLabel);
}

void announce_hidden_bar(App& app) {
  SessionLinks* links = session_links(app);
  // Without the links the bar is hidden by a posted task and the pages are told directly.
  if (links && links->session_updated) {
    links->session_updated(app, false);
  } else {
    (void)app.shell().post([&app] { (void)app.shell().hide_window(kVoicebarLabel); });
    (void)broadcast_session_updated(app);
  }
  if (links && links->session_shortcuts) links->session_shortcuts(app, false);
}

}  // namespace kiv
