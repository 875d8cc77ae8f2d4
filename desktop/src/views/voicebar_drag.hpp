#pragma once
// Moving the voice bar with the mouse: the page sends `drag_voicebar` on a
// press, and the window follows the pointer, relative to where the drag
// started, until the left button is released, the bar hides, an error
// occurs or the time limit passes. At most one drag runs in the process.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/shell.hpp"

namespace kiv {

struct DragTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> wait;
  std::chrono::seconds limit{60};
  std::chrono::milliseconds step{16};
};

// One step on the main thread: true to go on, false when the drag ends.
Result<bool> voicebar_drag_step(ports::Shell& shell, ports::WindowRect start, ports::PointerState origin);

// The whole drag; runs off the main thread and waits for each step. A drag
// that finds another one running answers null at once.
Result<json::Value> run_voicebar_drag(ports::Shell& shell, const DragTiming& timing);

// Validates a fit height and posts the resize; answers at once.
Result<json::Value> fit_voicebar(ports::Shell& shell, double height, std::function<void(double)> resize);

}  // namespace kiv
