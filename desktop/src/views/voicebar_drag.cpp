/*
 * Moves the voice bar after the pointer and passes height requests on to the main thread. A drag
 * reads the bar's rectangle and the pointer once, then repeats a step on the main thread, waiting
 * between steps on its own thread. Each step measures from that first reading, so a late or
 * skipped step leaves no lasting offset.
 */
#include "views/voicebar_drag.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "context/configuration.hpp"

namespace kiv {

namespace {

std::atomic<bool> drag_running{false};

// Adds in 64 bits and clamps, so a far pointer cannot overflow the coordinate: 2147483647 + 10
// stays 2147483647.
std::int32_t saturated_sum(std::int32_t base, std::int64_t delta) {
  std::int64_t v = std::int64_t{base} + delta;
  v = std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<bool> voicebar_drag_step(ports::Shell& shell, ports::WindowRect start, ports::PointerState origin) {
  if (!shell.is_visible(kVoicebarLabel)) return false;
  auto pointer = shell.pointer_state();
  if (!pointer) return fail("Mouse position unavailable");
  if (!pointer->left_button) return false;
  std::int64_t dx = std::int64_t{pointer->x} - origin.x;
  std::int64_t dy = std::int64_t{pointer->y} - origin.y;
  // A dead zone, so a plain click never moves the bar.
  if (dx >= -3 && dx <= 3 && dy >= -3 && dy <= 3) return true;
  // The full distance counts, dead zone included: a pointer 4 to the right of its origin puts the
  // bar at start.x + 4.
  if (!shell.move_window(kVoicebarLabel, saturated_sum(start.x, dx), saturated_sum(start.y, dy))) {
    return fail("Could not move overlay");
  }
  return true;
}

Result<json::Value> run_voicebar_drag(ports::Shell& shell, const DragTiming& timing) {
  // Returns before Clear exists, so a drag that is turned away does not reset the running drag's
  // flag.
  if (drag_running.exchange(true, std::memory_order_acq_rel)) return json::Value(nullptr);
  struct Clear {
    ~Clear() { drag_running.store(false, std::memory_order_release); }
  } clear;

  struct Start {
    ports::WindowRect rect;
    ports::PointerState pointer;
  };
  // Filled on the main thread and read here only after that call has succeeded.
  std::optional<Start> start;
  auto found = ports::run_on_main_status(shell, [&]() -> Status {
    auto rect = shell.window_rect(kVoicebarLabel);
    if (!rect) return fail(rect.error());
    auto pointer = shell.pointer_state();
    if (!pointer) return fail("Overlay position unavailable");
    start = Start{*rect, *pointer};
    return {};
  });
  if (!found) return fail(found.error());

  const auto deadline = timing.now() + timing.limit;
  for (;;) {
    auto step = ports::run_on_main(
        shell,
        [&]() -> Result<json::Value> {
          auto go_on = voicebar_drag_step(shell, start->rect, start->pointer);
          if (!go_on) return fail(go_on.error());
          return json::Value(*go_on);
        },
        "Overlay drag interrupted");
    if (!step) return fail(step.error());
    if (!step->get<bool>()) break;
    // Tested after the step, so even a limit of zero gives one step.
    if (timing.now() >= deadline) break;
    timing.wait(timing.step);
  }
  return json::Value(nullptr);
}

Result<json::Value> fit_voicebar(ports::Shell& shell, double height, std::function<void(double)> resize) {
  // NaN compares false with both bounds and needs the isfinite test; 74 and 360 themselves pass.
  if (!std::isfinite(height) || height < 74 || height > 360) return fail("Invalid overlay height");
  // Resize errors never reach the page: its next change of height tries again.
  if (auto posted = shell.post([resize = std::move(resize), height] { resize(height); }); !posted) {
    return fail(posted.error());
  }
  return json::Value(nullptr);
}

}  // namespace kiv
