#include "views/voicebar_checks.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "context/configuration.hpp"
#include "views/voicebar.hpp"

namespace kiv {

namespace {

constexpr std::string_view kBar = kVoicebarLabel;

// The one answer of a posted step; an answer dropped unset is "lost".
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<json::Value>> value;
  bool lost = false;
};

struct Setter {
  std::shared_ptr<Slot> slot;
  std::function<Result<json::Value>()> step;
  ~Setter() {
    std::lock_guard lock(slot->mutex);
    if (!slot->value) slot->lost = true;
    slot->ready.notify_all();
  }
  void run() {
    auto v = step();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(v);
  }
};

Result<json::Value> round_trip(App& app, std::function<Result<json::Value>()> step, std::string_view interrupted) {
  ports::Shell& shell = app.shell();
  if (shell.on_main_thread()) return step();
  auto slot = std::make_shared<Slot>();
  auto setter = std::make_shared<Setter>();
  setter->slot = slot;
  setter->step = std::move(step);
  auto posted = shell.post([setter] { setter->run(); });
  setter.reset();  // the queue holds the only other reference
  if (!posted) return fail(posted.error());
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->value || slot->lost; });
  if (!slot->value) return fail(std::string(interrupted));
  return std::move(*slot->value);
}

std::int32_t shifted(std::int32_t v, std::int32_t by) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      std::int64_t{v} + by, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool frameless(const ports::OverlayTreatment& t) { return !t.decorated; }
bool edgeless(const ports::OverlayTreatment& t) { return t.border_width == 0 && t.frame_extents == 0; }

// How long the display server and its window manager get to show the bar or
// to move it; a loaded desktop's manager may take seconds.
constexpr auto kServerWait = std::chrono::seconds(10);

// The bar's rectangle once the server has its top-left corner at (x, y), or
// as it is when the window manager has not put it there in time.
Result<ports::WindowRect> rect_once_at(ports::Shell& shell, std::int32_t x, std::int32_t y) {
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  while (true) {
    auto r = shell.window_rect(kBar);
    if (!r || (r->x == x && r->y == y) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Hides the bar again when it goes, if the checks showed it.
struct ShownForChecks {
  ports::Shell& shell;
  bool shown = false;
  ~ShownForChecks() {
    if (shown) (void)shell.hide_window(kBar);
  }
};

// `on_screen`: the server shows the bar. A bar that never came on the screen
// is not clicked (the click would land on whatever is beneath it) and its
// moves are not waited for; its click check fails.
Result<json::Value> run_checks(App& app, std::uint64_t foreground, bool on_screen) {
  ports::Shell& shell = app.shell();
  if (auto placed = place_overlay(app); !placed) return fail(placed.error());
  // The bar's native window exists once it has been placed on a display.
  const std::uint64_t bar = shell.native_handle(kBar);
  if (bar == 0) return fail("Overlay unavailable");
  auto r0 = shell.window_rect(kBar);
  if (!r0) return fail(r0.error());
  if (auto resized = resize_overlay(app, 120); !resized) return fail(resized.error());
  auto r1 = shell.window_rect(kBar);
  if (!r1) return fail(r1.error());

  // Another program's attempt at a frame, the input focus and an edge; the
  // guard has taken them back by the time they are read.
  if (auto unsettled = shell.unsettle_overlay(kBar); !unsettled) return fail(unsettled.error());
  auto styles = shell.overlay_treatment(kBar);
  if (!styles) return fail(styles.error());

  if (on_screen) {
    if (auto clicked = shell.click_window(kBar, 4, 4); !clicked) return fail(clicked.error());
  }
  const std::uint64_t after_click = shell.active_window();
  auto r2 = shell.window_rect(kBar);
  if (!r2) return fail(r2.error());

  const std::int32_t to_x = shifted(r1->x, 32), to_y = shifted(r1->y, 16);
  if (!shell.move_window(kBar, to_x, to_y)) return fail("Could not move overlay");
  auto r3 = on_screen ? rect_once_at(shell, to_x, to_y) : shell.window_rect(kBar);
  if (!r3) return fail(r3.error());
  auto r4 = shell.window_rect(kBar);
  if (!r4) return fail(r4.error());
  auto dragged = shell.overlay_treatment(kBar);
  if (!dragged) return fail(dragged.error());

  const bool frame_free = frameless(*styles);
  const bool no_activate = !styles->takes_input;
  const bool no_edge = edgeless(*styles);
  json::Value checks = json::Value::object();
  checks["bottom_retained"] = r1->y + r1->height == r0->y + r0->height && r1->x == r0->x;
  checks["click_no_activate"] = on_screen && no_activate && after_click == foreground && after_click != bar;
  checks["click_preserves_position"] = *r2 == *r1;
  checks["content_height_changed"] = r0->height != r1->height;
  checks["drag_moves_without_frame"] = r3->x == to_x && r3->y == to_y && frameless(*dragged);
  checks["focus_preserved"] = shell.active_window() == foreground;
  checks["frame_free"] = frame_free;
  checks["no_activate"] = no_activate;
  checks["no_edge"] = no_edge;
  checks["release_stops_drag"] = *r4 == *r3;
  checks["style_guarded"] = frame_free && no_activate && no_edge;

  if (shell.move_window(kBar, r1->x, r1->y) && on_screen) (void)rect_once_at(shell, r1->x, r1->y);
  if (auto restored = resize_overlay(app, kOverlayMinHeight); !restored) return fail(restored.error());
  return checks;
}

bool same_display(const ports::DisplayInfo& a, const ports::DisplayInfo& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom && a.scale == b.scale;
}

bool inside(const ports::WindowRect& r, const ports::DisplayInfo& d) {
  return r.x >= d.left && r.y >= d.top && std::int64_t{r.x} + r.width <= d.right &&
         std::int64_t{r.y} + r.height <= d.bottom;
}

}  // namespace

Result<json::Value> measure_voicebar_displays(App& app) {
  ports::Shell& shell = app.shell();
  const auto displays = shell.displays();
  if (displays.empty()) return fail("Display unavailable");
  std::optional<ports::WindowRect> before;
  if (shell.native_handle(kBar) != 0) {
    if (auto r = shell.window_rect(kBar)) before = *r;
  }
  ShownForChecks shown{shell};
  json::Value entries = json::Value::array();
  for (const auto& display : displays) {
    const ports::WindowRect wanted =
        overlay_rect(display, to_pixels(kOverlayWidth * display.scale), overlay_height(), std::nullopt);
    json::Value entry = json::Value::object();
    bool on_screen = false;
    std::optional<ports::WindowRect> seen;
    if (shell.place_window(kBar, wanted)) {
      if (!shell.is_visible(kBar)) {
        if (auto s = shell.show_without_activation(kBar); !s) return fail(s.error());
        shown.shown = true;
      }
      on_screen = shell.await_on_screen(kBar, kServerWait);
      if (auto r = on_screen ? rect_once_at(shell, wanted.x, wanted.y) : shell.window_rect(kBar)) seen = *r;
    }
    auto on = shell.display_info(kBar, false);
    entry["contained"] = on_screen && seen && inside(*seen, display);
    entry["screen_matches"] = on_screen && on && same_display(*on, display);
    entry["size_matches"] = seen && seen->width == wanted.width && seen->height == wanted.height;
    entries.push_back(std::move(entry));
  }
  json::Value restored(nullptr);
  if (before) {
    bool back = false;
    if (shell.place_window(kBar, *before)) {
      auto r = shell.is_visible(kBar) && shell.await_on_screen(kBar, kServerWait)
                   ? rect_once_at(shell, before->x, before->y)
                   : shell.window_rect(kBar);
      back = r && *r == *before;
    }
    restored = back;
  }
  for (auto& entry : entries) entry["position_restored"] = restored;
  return entries;
}

Result<json::Value> check_overlay_behaviour(App& app) {
  ports::Shell& shell = app.shell();
  const std::uint64_t foreground = shell.active_window();
  // The checks click, move and read the bar on the screen: a hidden bar
  // (the readiness report runs at start) is shown for them without the
  // focus, and hidden again after.
  ShownForChecks shown{shell};
  if (!shell.is_visible(kBar)) {
    if (auto s = shell.show_without_activation(kBar); !s) return fail(s.error());
    shown.shown = true;
  }
  return run_checks(app, foreground, shell.await_on_screen(kBar, kServerWait));
}

Result<json::Value> inspect_voicebar_focus(App& app) {
  ports::Shell& shell = app.shell();
  const std::uint64_t bar = shell.native_handle(kBar);
  if (bar == 0) return fail("Overlay unavailable");
  auto treatment = shell.overlay_treatment(kBar);
  if (!treatment) return fail(treatment.error());
  json::Value evidence = json::Value::object();
  evidence["key"] = shell.active_window() == bar;
  evidence["main"] = false;
  evidence["nonactivating_panel"] = !treatment->takes_input;
  return evidence;
}

bool post_overlay_test_event(App&, std::int32_t, std::int32_t, std::string_view) { return false; }

Result<bool> check_overlay_visibility(App& app) {
  auto seen = round_trip(
      app, [&app]() -> Result<json::Value> { return json::Value(app.shell().is_visible(kBar)); },
      kVisibilityInterrupted);
  if (!seen) return fail(seen.error());
  return seen->get<bool>();
}

Status restore_overlay_position(App& app) {
  auto done = round_trip(
      app, []() -> Result<json::Value> { return json::Value(); }, kRestoreInterrupted);
  if (!done) return fail(done.error());
  return {};
}

Result<json::Value> inspect_overlay_window(App& app) {
  return round_trip(
      app, []() -> Result<json::Value> { return fail("Platform not supported"); }, kInspectionInterrupted);
}

Result<json::Value> nonactivating_window_evidence(App& app, std::string interrupted) {
  return round_trip(
      app, [&app] { return inspect_voicebar_focus(app); }, interrupted);
}

bool overlay_event_step(App&) { return false; }

}  // namespace kiv
